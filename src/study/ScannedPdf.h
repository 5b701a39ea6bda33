#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace quillory {

// A PDF of scanned pages made with MuPDF's PDF writer, one page at a time: each page shows one
// JPEG, passed through unchanged as a DCTDecode image, on a page of half its pixel size in
// points. Holds the JPEGs until finish(); not thread-safe.
class ScannedPdf {
  public:
    ScannedPdf();
    ~ScannedPdf();
    ScannedPdf(const ScannedPdf&) = delete;
    ScannedPdf& operator=(const ScannedPdf&) = delete;

    // Adds a page showing `jpeg`, `width` × `height` pixels. Throws HostError.
    void addPage(const std::string& jpeg, int width, int height);
    int pages() const { return pages_; }
    // What the finished file will about weigh: the images plus what the writer adds around
    // each page. A little below the real size, so that a limit checked against it never
    // refuses a file that would have fitted; check the finished bytes for the exact size.
    std::size_t estimatedSize() const { return estimate_; }
    // The PDF file's bytes; the document is released. Throws HostError.
    std::string finish();

  private:
    struct Document;
    std::unique_ptr<Document> document_;
    int pages_ = 0;
    std::size_t estimate_ = 0;
};

}  // namespace quillory
