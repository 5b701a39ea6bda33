#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct fz_context;
struct fz_document;
struct fz_page;

namespace quillory {

// A rectangle on a page as it is displayed: points, x to the right and y downwards from the
// top-left corner of the page, the page's rotation already applied.
struct PdfRect {
    float x0 = 0, y0 = 0, x1 = 0, y1 = 0;

    float width() const { return x1 - x0; }
    float height() const { return y1 - y0; }
    bool empty() const { return !(x1 > x0) || !(y1 > y0); }
};

// An 8-bit RGB image, rows packed top to bottom.
struct Bitmap {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;  // width × height × 3
};

// The text of a page as MuPDF's structured text reads it, one entry per character: the text
// blocks in reading order, their lines in order, each line's characters in order. A line break
// ("\n", without a box) stands between two lines and between two blocks; nothing else is
// added, so the characters and their boxes line up one to one with the text.
struct PdfPageText {
    std::u32string characters;
    std::vector<PdfRect> boxes;  // an empty box for the line breaks
};

// A link on a page: its area, and where it leads (a page of this document or a URI).
struct PdfLink {
    PdfRect area;
    std::optional<int> page;
    std::string uri;  // set when `page` is not
};

class PdfPage;

// One MuPDF document with the context it was opened in, closed when dropped. MuPDF reports its
// failures by long-jumping; every call it makes here goes through a small adapter that catches
// the jump inside C-style code, so no jump ever crosses a C++ frame. MuPDF's own messages are
// not printed. Not thread-safe: one thread uses a document (and its pages) at a time.
class PdfDocument {
  public:
    // Opens `file` as a PDF; none when it does not parse as one.
    static std::optional<PdfDocument> open(const std::filesystem::path& file);
    // Opens PDF bytes held in memory; none when they do not parse as a PDF.
    static std::optional<PdfDocument> open(std::span<const std::uint8_t> bytes);

    PdfDocument(PdfDocument&&) noexcept;
    PdfDocument& operator=(PdfDocument&&) noexcept;
    ~PdfDocument();

    // The document is encrypted and still locked.
    bool needsPassword() const;
    // Tries `password`; true when the document is now unlocked.
    bool authenticate(std::string_view password);
    // The number of pages, or none when the page tree cannot be read.
    std::optional<int> pageCount() const;
    // Whether the document lets its text be copied out.
    bool allowsCopying() const;

    // The page at `index`, or none when it cannot be loaded.
    std::optional<PdfPage> page(int index) const;
    // The page a link or outline URI leads to within this document, or none.
    std::optional<int> pageOf(const char* uri) const;

    // One item of the outline, as read from the document.
    struct OutlineItem {
        std::string title;  // empty when the item has none
        std::optional<int> page;
        std::vector<OutlineItem> children;
    };
    // The outline's top-level items; empty when there is none or it cannot be read. Items
    // nested deeper than `maxDepth` are left out.
    std::vector<OutlineItem> outline(int maxDepth) const;

    fz_context* context() const;
    fz_document* document() const;

  private:
    struct Handles;
    explicit PdfDocument(std::unique_ptr<Handles> handles);
    static std::optional<PdfDocument> openWith(std::unique_ptr<Handles> handles,
                                               std::span<const std::uint8_t> bytes,
                                               const std::filesystem::path* file);
    std::unique_ptr<Handles> handles_;
};

// One loaded page of a PdfDocument, which must outlive it.
class PdfPage {
  public:
    PdfPage(PdfPage&&) noexcept;
    PdfPage& operator=(PdfPage&&) noexcept;
    ~PdfPage();

    // The page as displayed: its crop box with the rotation applied, from (0, 0).
    PdfRect bounds() const;
    // The text and character boxes; empty when the page has no text or it cannot be read.
    PdfPageText text() const;
    // The text under `area` (lines separated by "\n"), as a selection of that area would hold.
    std::string textIn(const PdfRect& area) const;
    // The links of the page, in annotation order.
    std::vector<PdfLink> links() const;
    // How many annotations of the page are links.
    int linkAnnotationCount() const;
    // The page drawn at `scale` (pixels per point) on white; none when it cannot be drawn.
    std::optional<Bitmap> render(float scale) const;

  private:
    friend class PdfDocument;
    PdfPage(const PdfDocument& document, fz_page* page);
    void release();

    const PdfDocument* document_;
    fz_page* page_;
    // The page's structured text (an fz_stext_page, which has no name to declare here),
    // extracted on first use and kept with the page.
    mutable void* text_ = nullptr;
    mutable bool textRead_ = false;
};

// Decodes a PNG or JPEG image into RGB; none when the bytes are not such an image.
std::optional<Bitmap> decodeImage(std::span<const std::uint8_t> bytes);

}  // namespace quillory
