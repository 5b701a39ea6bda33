/*
 * Puts Tesseract behind the TextRecognizer interface. The engine is initialised on the first
 * recognize() call with whichever of the Vietnamese and English data files exist. Each call then
 * crops the requested region out of the RGB bitmap, runs recognition, and walks the results line
 * by line and word by word. Boxes are reported as fractions of the whole image, with the crop
 * offset added back, so callers see the same coordinates whether or not a region was cut. The
 * loaded model persists between calls, while each call's image and results are cleared at the end.
 */
#include "library/TextRecognizer.h"

#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>

#include "core/HostError.h"

namespace quillory {

namespace {

// Where Tesseract looks for its language data unless told otherwise.
constexpr const char* kDefaultData = "/usr/share/tesseract-ocr/5/tessdata";

// The installed languages of the ones we read, in the order they are tried: "vie+eng".
std::string installedLanguages() {
    // A non-empty TESSDATA_PREFIX replaces the built-in data directory; an empty one is ignored.
    const char* prefix = std::getenv("TESSDATA_PREFIX");
    const std::filesystem::path data = prefix != nullptr && prefix[0] != '\0' ? prefix : kDefaultData;
    std::string languages;
    // Vietnamese is tried before English. The result is "vie+eng", "vie", "eng" or "" depending on
    // which files exist.
    for (const char* language : {"vie", "eng"}) {
        // With the error_code overload, an unreadable directory counts as missing instead of
        // throwing.
        std::error_code error;
        if (std::filesystem::exists(data / (std::string(language) + ".traineddata"), error)) {
            languages += (languages.empty() ? "" : "+") + std::string(language);
        }
    }
    return languages;
}

std::string trimmed(const char* text) {
    // A null pointer becomes ""; otherwise space, tab, CR and LF are trimmed from both ends.
    std::string value = text != nullptr ? text : "";
    const auto end = value.find_last_not_of(" \t\r\n");
    // When the text is all whitespace, end is npos and everything is erased.
    value.erase(end == std::string::npos ? 0 : end + 1);
    const auto start = value.find_first_not_of(" \t\r\n");
    value.erase(0, start == std::string::npos ? value.size() : start);
    return value;
}

class TesseractRecognizer final : public TextRecognizer {
  public:
    ~TesseractRecognizer() override {
        // End() runs only when Init() succeeded in start().
        if (started_) {
            api_.End();
        }
    }

    std::vector<RecognizedLine> recognize(const Bitmap& image,
                                          const std::optional<TextBox>& region) override {
        start();
        // The region is cut out of the picture rather than handed to SetRectangle, which reads
        // garbage from RGB data when the rectangle spans the full width.
        int left = 0;
        int top = 0;
        int width = image.width;
        int height = image.height;
        if (region) {
            // The offset truncates and the size rounds. For example, region x 0.25 and w 0.5 on a
            // 2000-pixel-wide image give left 500 and width 1000. The clamps keep the crop inside
            // the image.
            left = std::clamp(static_cast<int>(region->x * image.width), 0, image.width);
            top = std::clamp(static_cast<int>(region->y * image.height), 0, image.height);
            width = std::clamp(static_cast<int>(std::lround(region->w * image.width)), 0,
                               image.width - left);
            height = std::clamp(static_cast<int>(std::lround(region->h * image.height)), 0,
                                image.height - top);
        }
        // A region that rounds to nothing returns no lines without running Tesseract.
        if (width <= 0 || height <= 0) {
            return {};
        }
        std::vector<std::uint8_t> cut;
        const std::uint8_t* pixels = image.pixels.data();
        if (region) {
            // Rows are read with a stride of image.width*3, so the bitmap must be packed 3-byte
            // pixels with no row padding.
            cut.resize(static_cast<std::size_t>(width) * height * 3);
            for (int row = 0; row < height; ++row) {
                std::copy_n(image.pixels.data() +
                                (static_cast<std::size_t>(top + row) * image.width + left) * 3,
                            static_cast<std::size_t>(width) * 3,
                            cut.data() + static_cast<std::size_t>(row) * width * 3);
            }
            pixels = cut.data();
        }
        api_.SetImage(pixels, width, height, 3, width * 3);
        // Images come at about this density (pages drawn 2000 points on their longer side);
        // without one Tesseract guesses and says so on stderr.
        api_.SetSourceResolution(150);
        // Clearing before throwing leaves the engine ready for the next call.
        if (api_.Recognize(nullptr) != 0) {
            api_.Clear();
            throw platformError("tesseract", "Text recognition failed.");
        }
        std::vector<RecognizedLine> lines;
        const std::unique_ptr<tesseract::ResultIterator> it(api_.GetIterator());
        // Boxes as fractions of the whole picture.
        const auto boxOf = [&](tesseract::PageIteratorLevel level) -> std::optional<TextBox> {
            int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
            if (!it->BoundingBox(level, &x0, &y0, &x1, &y1)) {
                return std::nullopt;
            }
            return TextBox{static_cast<double>(left + x0) / image.width,
                           static_cast<double>(top + y0) / image.height,
                           static_cast<double>(x1 - x0) / image.width,
                           static_cast<double>(y1 - y0) / image.height};
        };
        const auto textOf = [&](tesseract::PageIteratorLevel level) {
            const std::unique_ptr<char[]> text(it->GetUTF8Text(level));
            return trimmed(text.get());
        };
        // The iterator can be null when recognition found nothing, leaving lines empty.
        if (it) {
            do {
                // Inside do-while, continue jumps to the loop condition, so an empty line still
                // advances to the next one.
                if (it->Empty(tesseract::RIL_TEXTLINE)) {
                    continue;
                }
                RecognizedLine line;
                line.text = textOf(tesseract::RIL_TEXTLINE);
                line.box = boxOf(tesseract::RIL_TEXTLINE).value_or(TextBox{});
                // Walks the words of the current line. The final-element check stops before
                // Next(RIL_WORD) would cross into the next line, leaving the outer
                // Next(RIL_TEXTLINE) to move on.
                do {
                    if (it->Empty(tesseract::RIL_WORD)) {
                        continue;
                    }
                    if (const auto box = boxOf(tesseract::RIL_WORD)) {
                        line.words.push_back({textOf(tesseract::RIL_WORD), *box});
                    }
                } while (!it->IsAtFinalElement(tesseract::RIL_TEXTLINE, tesseract::RIL_WORD) &&
                         it->Next(tesseract::RIL_WORD));
                // A line whose trimmed text is empty is dropped even when words were found in it.
                if (!line.text.empty()) {
                    lines.push_back(std::move(line));
                }
            } while (it->Next(tesseract::RIL_TEXTLINE));
        }
        // Clear() drops the image and results while keeping the loaded model for the next call.
        api_.Clear();
        return lines;
    }

  private:
    void start() {
        if (started_) {
            return;
        }
        const std::string languages = installedLanguages();
        // No installed data passes nullptr, letting Tesseract fall back to its default language.
        if (api_.Init(nullptr, languages.empty() ? nullptr : languages.c_str(),
                      tesseract::OEM_LSTM_ONLY) != 0) {
            throw platformError("tesseract",
                                "Text recognition is not available: no language data for " +
                                    (languages.empty() ? std::string("the default language")
                                                       : languages) +
                                    ".");
        }
        // Sends Tesseract's debug output to /dev/null, where it is discarded.
        api_.SetVariable("debug_file", "/dev/null");
        api_.SetPageSegMode(tesseract::PSM_AUTO);
        started_ = true;
    }

    tesseract::TessBaseAPI api_;
    bool started_ = false;
};

}  // namespace

// Only constructs the recogniser; Init() is deferred to the first recognize() call.
std::unique_ptr<TextRecognizer> TextRecognizer::tesseract() {
    return std::make_unique<TesseractRecognizer>();
}

}  // namespace quillory
