#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "library/PdfDocument.h"
#include "library/TextRecognizer.h"

namespace quillory {

// The PDF document service of one window: one open document at a time, and what the page asks
// of it: page count, outline, text, word and link boxes, page images and text recognition.
// Runs on the files queue, so it needs no lock. Coordinates sent to the page are normalised:
// x to the right and y downwards, 0–1 across the page as displayed (rotation applied).
//
// The text of a page comes from MuPDF's structured text (PdfPageText): the characters of every
// text block in reading order, each line's characters in order, and one "\n" between two lines
// and between two blocks. The page text, the word boxes ("\S+" runs over those characters), the
// text under a link and the region of recognition all read that same sequence.
class PdfService {
  public:
    using RecognizerFactory = std::function<std::unique_ptr<TextRecognizer>()>;

    // `recognizer` makes the text recogniser when one is first needed.
    explicit PdfService(RecognizerFactory recognizer = TextRecognizer::tesseract);
    ~PdfService();
    PdfService(const PdfService&) = delete;
    PdfService& operator=(const PdfService&) = delete;

    // Whether `op` is one of the names served here.
    static bool serves(std::string_view op);

    // Serves `op`. `libraryOf` gives the library file of a scope (for "pdfOpen" with "ref") and
    // throws the storage lookup's refusal. Throws HostError with the reply text.
    nlohmann::json perform(const std::string& op, const nlohmann::json& request,
                           const std::function<std::filesystem::path(std::string_view)>& libraryOf);

    // Closes the open document (the signed-in account changed).
    void close();

    // The longer side of page images, thumbnails and pages drawn for recognition, in pixels.
    static constexpr float pageSide = 1800;
    static constexpr float thumbnailSide = 440;
    static constexpr float recognitionSide = 2000;

  private:
    nlohmann::json open(const nlohmann::json& request,
                        const std::function<std::filesystem::path(std::string_view)>& libraryOf);
    nlohmann::json outline(const nlohmann::json& request);
    nlohmann::json embedded(const nlohmann::json& request);
    nlohmann::json links(const nlohmann::json& request);
    nlohmann::json words(const nlohmann::json& request);
    nlohmann::json text(const nlohmann::json& request);
    nlohmann::json image(const nlohmann::json& request, float side);
    nlohmann::json recognizeInk(const nlohmann::json& request);

    // The page the request names; `missing` is the refusal when the page object cannot be had.
    PdfPage lookup(const nlohmann::json& request, const char* missing) const;
    // The open document when the request's "key" names it.
    const PdfDocument* named(const nlohmann::json& request) const;
    void requireCopying() const;
    TextRecognizer& recognizer();

    std::optional<PdfDocument> document_;
    std::string key_;
    std::optional<nlohmann::json> cachedOutline_;
    RecognizerFactory makeRecognizer_;
    std::unique_ptr<TextRecognizer> recognizer_;
};

}  // namespace quillory
