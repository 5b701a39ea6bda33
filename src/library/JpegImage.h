#pragma once

#include <optional>
#include <string>

#include "library/PdfDocument.h"

namespace quillory {

// The JPEG bytes of `bitmap` at `quality` (1–100) with 4:2:0 chroma subsampling, through
// libjpeg-turbo; none when it cannot encode them.
std::optional<std::string> encodeJpeg(const Bitmap& bitmap, int quality);

}  // namespace quillory
