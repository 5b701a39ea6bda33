#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "library/PdfDocument.h"

namespace quillory::pdfcontents {

// The table of contents the page shows for a document: its outline entries {"title", "index",
// "level" 1–3}; for a document without a usable outline, the entries of a contents page found
// through the links of its first 36 pages; possibly empty.
nlohmann::json of(const PdfDocument& document, int pageCount);

// `text` folded for comparing headings: lower case, without diacritics ("Mục lục" → "muc luc").
std::string foldHeading(std::string_view text);

}  // namespace quillory::pdfcontents
