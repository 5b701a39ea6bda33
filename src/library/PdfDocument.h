#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct fz_context;
struct fz_document;

namespace quillory {

// One MuPDF document with the context it was opened in, closed when dropped. MuPDF reports its
// failures by long-jumping; every call it makes here goes through a small adapter that catches
// the jump inside C-style code, so no jump ever crosses a C++ frame. MuPDF's own messages are
// not printed. Not thread-safe: one thread uses a document at a time.
class PdfDocument {
  public:
    // Opens `file` as a PDF; none when it does not parse as one.
    static std::optional<PdfDocument> open(const std::filesystem::path& file);

    PdfDocument(PdfDocument&&) noexcept;
    PdfDocument& operator=(PdfDocument&&) noexcept;
    ~PdfDocument();

    // The document is encrypted and still locked.
    bool needsPassword() const;
    // Tries `password`; true when the document is now unlocked.
    bool authenticate(std::string_view password);
    // The number of pages, or none when the page tree cannot be read.
    std::optional<int> pageCount() const;

    fz_context* context() const;
    fz_document* document() const;

  private:
    struct Handles;
    explicit PdfDocument(std::unique_ptr<Handles> handles);
    std::unique_ptr<Handles> handles_;
};

}  // namespace quillory
