#pragma once

#include <filesystem>
#include <optional>

#include "library/PdfDocument.h"

namespace quillory {

// The check that a document is a usable PDF: it parsed, it opens with the empty password, and
// it has at least one page. Returns the document, or throws the refusal in the
// "Quillory.Account" domain. Shared by the imports and the PDF service.
PdfDocument readable(std::optional<PdfDocument> document);

// Opens `file` and applies readable(); returns the document.
PdfDocument openReadable(const std::filesystem::path& file);

}  // namespace quillory
