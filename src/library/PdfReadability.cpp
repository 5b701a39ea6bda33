/*
 * Turns an optionally parsed PDF into a usable document, or throws an account-domain refusal. It
 * checks, in order, that the file parsed, that it opens without a password and that it reports
 * pages.
 */
#include "library/PdfReadability.h"

#include "core/HostError.h"

namespace quillory {

PdfDocument readable(std::optional<PdfDocument> document) {
    if (!document) {
        throw accountIssue("Không đọc được định dạng PDF của tệp.");
    }
    if (document->needsPassword() && !document->authenticate("")) {
        throw accountIssue("Tệp PDF này yêu cầu mật khẩu mở tài liệu.");
    }
    const auto pages = document->pageCount();
    // A page count that cannot be read is refused in the same way as a count of zero.
    if (!pages || *pages <= 0) {
        throw accountIssue("Tệp PDF không có trang đọc được.");
    }
    return std::move(*document);
}

PdfDocument openReadable(const std::filesystem::path& file) {
    return readable(PdfDocument::open(file));
}

}  // namespace quillory
