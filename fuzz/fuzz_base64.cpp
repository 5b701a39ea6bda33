// Strict base64: whatever decodes must encode back to the same text, and the lenient decoder
// must never accept less than the strict one.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/Base64.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto strict = quillory::base64::decode(text);
    if (strict) {
        // Canonical texts round-trip; non-canonical final bits are the only allowed difference.
        const auto again = quillory::base64::decode(quillory::base64::encode(*strict));
        if (!again || *again != *strict) {
            std::abort();
        }
        if (!quillory::base64::decodeIgnoringUnknown(text)) {
            std::abort();
        }
    }
    const auto encoded = quillory::base64::encode(text);
    const auto decoded = quillory::base64::decode(encoded);
    if (!decoded || std::string_view(reinterpret_cast<const char*>(decoded->data()), decoded->size()) != text) {
        std::abort();
    }
    return 0;
}
