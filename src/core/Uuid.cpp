/*
 * Creates, parses and prints 16-byte UUIDs in 8-4-4-4-12 text form. random fills the bytes from
 * secureRandomBytes and stamps version 4 and the RFC 4122 variant bits. parse accepts exactly 36
 * characters, with dashes at fixed positions and hex digits in either case, and does not check
 * version bits. format writes the bytes back with lower- or upper-case digits.
 */
#include "core/Uuid.h"

#include <algorithm>

#include "core/Digest.h"

namespace quillory {

namespace {

// Text positions of the dashes. They fall after bytes 4, 6, 8 and 10, matching where format
// inserts them.
constexpr bool isDashPosition(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string format(const std::array<std::uint8_t, 16>& bytes, const char* digits) {
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            out.push_back('-');
        }
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0x0F]);
    }
    return out;
}

}  // namespace

Uuid Uuid::random() {
    const auto raw = secureRandomBytes(16);
    Uuid uuid;
    std::copy(raw.begin(), raw.end(), uuid.bytes_.begin());
    // The high nibble becomes 4 (version 4), e.g. 0xFF becomes 0x4F.
    uuid.bytes_[6] = static_cast<std::uint8_t>((uuid.bytes_[6] & 0x0F) | 0x40);
    // The top two bits become 10 (RFC 4122 variant), e.g. 0xFF becomes 0xBF.
    uuid.bytes_[8] = static_cast<std::uint8_t>((uuid.bytes_[8] & 0x3F) | 0x80);
    return uuid;
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
    if (text.size() != 36) {
        return std::nullopt;
    }
    Uuid uuid;
    // Counts hex digits 0 to 31, two per byte, skipping dashes.
    std::size_t nibble = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (isDashPosition(i)) {
            if (text[i] != '-') {
                return std::nullopt;
            }
            continue;
        }
        const int v = hexValue(text[i]);
        if (v < 0) {
            return std::nullopt;
        }
        auto& byte = uuid.bytes_[nibble / 2];
        // An even digit overwrites the byte with its high nibble, and an odd digit ORs in the low
        // one, so "ab" gives 0xA0 and then 0xAB.
        byte = static_cast<std::uint8_t>(nibble % 2 == 0 ? v << 4 : byte | v);
        ++nibble;
    }
    return uuid;
}

std::string Uuid::lowercase() const { return format(bytes_, "0123456789abcdef"); }
std::string Uuid::uppercase() const { return format(bytes_, "0123456789ABCDEF"); }

}  // namespace quillory
