#include "core/Base64.h"

#include <array>
#include <bit>
#include <cstring>

namespace quillory::base64 {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
static_assert(std::endian::native == std::endian::little, "the quad tables assume little-endian");
constexpr std::uint32_t kBad = 0x01FFFFFF;

// Four tables, one per position in a quad, each holding the 6 bits already shifted into place
// (little-endian byte order of the three output bytes), so a quad decodes with four loads and
// three ORs; an invalid character sets bits above 24 in the result.
struct DecodeTables {
    std::array<std::uint32_t, 256> d0{}, d1{}, d2{}, d3{};
    constexpr DecodeTables() {
        for (std::size_t i = 0; i < 256; ++i) {
            d0[i] = d1[i] = d2[i] = d3[i] = kBad;
        }
        for (std::uint32_t v = 0; v < 64; ++v) {
            const auto c = static_cast<unsigned char>(kAlphabet[v]);
            d0[c] = v << 2;
            d1[c] = ((v >> 4) & 0x03) | ((v & 0x0F) << 12);
            d2[c] = ((v >> 2) & 0x0F) << 8 | ((v & 0x03) << 22);
            d3[c] = v << 16;
        }
    }
};
constexpr DecodeTables kTables;

// Two output characters per 12 input bits.
struct EncodeTable {
    std::array<std::uint16_t, 4096> pairs{};
    constexpr EncodeTable() {
        for (std::size_t i = 0; i < 4096; ++i) {
            const auto hi = static_cast<std::uint16_t>(static_cast<unsigned char>(kAlphabet[i >> 6]));
            const auto lo = static_cast<std::uint16_t>(static_cast<unsigned char>(kAlphabet[i & 63]));
            pairs[i] = static_cast<std::uint16_t>(hi | (lo << 8));  // memory order: hi then lo
        }
    }
};
constexpr EncodeTable kEncode;

inline std::uint32_t quad(const unsigned char* p) {
    return kTables.d0[p[0]] | kTables.d1[p[1]] | kTables.d2[p[2]] | kTables.d3[p[3]];
}

}  // namespace

void encodeAppend(std::span<const std::uint8_t> bytes, std::string& out) {
    const std::size_t start = out.size();
    out.resize(start + encodedSize(bytes.size()));
    char* dst = out.data() + start;
    const std::uint8_t* src = bytes.data();
    std::size_t n = bytes.size();
    while (n >= 3) {
        const std::uint32_t v = (std::uint32_t{src[0]} << 16) | (std::uint32_t{src[1]} << 8) | src[2];
        std::memcpy(dst, &kEncode.pairs[v >> 12], 2);
        std::memcpy(dst + 2, &kEncode.pairs[v & 0xFFF], 2);
        src += 3;
        dst += 4;
        n -= 3;
    }
    if (n == 1) {
        dst[0] = kAlphabet[src[0] >> 2];
        dst[1] = kAlphabet[(src[0] & 0x03) << 4];
        dst[2] = '=';
        dst[3] = '=';
    } else if (n == 2) {
        dst[0] = kAlphabet[src[0] >> 2];
        dst[1] = kAlphabet[((src[0] & 0x03) << 4) | (src[1] >> 4)];
        dst[2] = kAlphabet[(src[1] & 0x0F) << 2];
        dst[3] = '=';
    }
}

std::string encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    encodeAppend(bytes, out);
    return out;
}

std::string encode(std::string_view bytes) {
    return encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::optional<std::size_t> decodeInto(std::string_view text, std::uint8_t* out) {
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    if (text.empty()) {
        return std::size_t{0};
    }
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t quads = text.size() / 4;
    std::uint8_t* dst = out;

    // Every quad but the last has no padding.
    for (std::size_t i = 0; i + 1 < quads; ++i, p += 4, dst += 3) {
        const std::uint32_t v = quad(p);
        if (v >= kBad) {
            return std::nullopt;
        }
        std::memcpy(dst, &v, 3);  // little-endian: bytes 0..2 are the output in order
    }

    if (p[3] != '=') {
        const std::uint32_t v = quad(p);
        if (v >= kBad) {
            return std::nullopt;
        }
        std::memcpy(dst, &v, 3);
        dst += 3;
    } else if (p[2] == '=') {
        const std::uint32_t v = kTables.d0[p[0]] | kTables.d1[p[1]];
        if (v >= kBad) {
            return std::nullopt;
        }
        *dst++ = static_cast<std::uint8_t>(v);
    } else {
        const std::uint32_t v = kTables.d0[p[0]] | kTables.d1[p[1]] | kTables.d2[p[2]];
        if (v >= kBad) {
            return std::nullopt;
        }
        std::memcpy(dst, &v, 2);
        dst += 2;
    }
    return static_cast<std::size_t>(dst - out);
}

std::optional<std::vector<std::uint8_t>> decode(std::string_view text) {
    std::vector<std::uint8_t> out(decodedSizeBound(text.size()));
    const auto written = decodeInto(text, out.data());
    if (!written) {
        return std::nullopt;
    }
    out.resize(*written);
    return out;
}

// The kept characters go through a small block that is decoded strictly whenever it fills, so
// that a large text (a recording's data URL) is not copied whole before decoding. Only the last
// quad of the whole text may be padded: once a padded quad has been decoded, nothing else may be
// kept.
std::optional<std::vector<std::uint8_t>> decodeIgnoringUnknown(std::string_view text) {
    static constexpr auto kKeep = [] {
        std::array<std::uint8_t, 256> keep{};
        for (std::size_t i = 0; i < 256; ++i) {
            keep[i] = kTables.d0[i] != kBad || i == '=' ? 1 : 0;
        }
        return keep;
    }();
    constexpr std::size_t kBlock = 4096;  // a multiple of four
    char block[kBlock];
    std::size_t kept = 0;
    bool padded = false;
    std::vector<std::uint8_t> out;
    out.reserve(decodedSizeBound(text.size()));

    const auto flush = [&] {
        if (padded) {
            return false;
        }
        const std::size_t start = out.size();
        out.resize(start + decodedSizeBound(kept));
        const auto written = decodeInto(std::string_view(block, kept), out.data() + start);
        if (!written) {
            return false;
        }
        padded = *written < decodedSizeBound(kept);
        out.resize(start + *written);
        kept = 0;
        return true;
    };

    for (const char c : text) {
        block[kept] = c;  // overwritten by the next character unless kept
        kept += kKeep[static_cast<unsigned char>(c)];
        if (kept == kBlock && !flush()) {
            return std::nullopt;
        }
    }
    if (kept % 4 != 0 || (kept > 0 && !flush())) {
        return std::nullopt;
    }
    return out;
}

}  // namespace quillory::base64
