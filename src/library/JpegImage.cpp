/*
 * Encodes a tightly packed RGB bitmap as JPEG through TurboJPEG. Two unique_ptr deleters release
 * the compressor handle and the library-allocated output on every return path.
 */
#include "library/JpegImage.h"

#include <turbojpeg.h>

#include <memory>

namespace quillory {

namespace {

struct CompressorFree {
    void operator()(void* handle) const { tjDestroy(handle); }
};
struct JpegFree {
    void operator()(unsigned char* bytes) const { tjFree(bytes); }
};

}  // namespace

std::optional<std::string> encodeJpeg(const Bitmap& bitmap, int quality) {
    // A 4×2 bitmap must hold exactly 24 bytes: three per pixel with unpadded rows, matching the
    // pitch width*3 passed below.
    if (bitmap.width <= 0 || bitmap.height <= 0 ||
        bitmap.pixels.size() != static_cast<std::size_t>(bitmap.width) * bitmap.height * 3) {
        return std::nullopt;
    }
    const std::unique_ptr<void, CompressorFree> compressor(tjInitCompress());
    if (!compressor) {
        return std::nullopt;
    }
    unsigned char* output = nullptr;
    unsigned long size = 0;
    const int failed =
        tjCompress2(compressor.get(), bitmap.pixels.data(), bitmap.width, bitmap.width * 3,
                    bitmap.height, TJPF_RGB, &output, &size, TJSAMP_420, quality, 0);
    // Owned before the failure check, so output that a failed call allocated is still freed.
    const std::unique_ptr<unsigned char, JpegFree> owned(output);
    if (failed != 0 || output == nullptr) {
        return std::nullopt;
    }
    return std::string(reinterpret_cast<const char*>(output), size);
}

}  // namespace quillory
