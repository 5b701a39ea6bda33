/*
 * Tests the base64 codec. decode is strict: it takes only padded standard-alphabet text whose
 * length is a multiple of four, with padding only at the end and no whitespace or other bytes.
 * decodeInto must agree with decode and write no more than decodedSizeBound bytes. encode and
 * encodeAppend produce standard padded text, and round trips are checked over every short length,
 * every byte value and large random data. decodeIgnoringUnknown skips characters outside the
 * alphabet but still refuses misplaced padding and an unfinished final quad, including in long
 * wrapped input.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/Base64.h"

namespace quillory {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytesOf(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// Seeded, so each size always gets the same bytes and a failure can be reproduced.
Bytes randomBytes(std::size_t size, std::uint32_t seed) {
    std::mt19937 generator(seed);
    std::uniform_int_distribution<int> byte(0, 255);
    Bytes out(size);
    for (auto& b : out) {
        b = static_cast<std::uint8_t>(byte(generator));
    }
    return out;
}

struct DecodeCase {
    const char* label;
    std::string text;
    std::optional<Bytes> expected;  // nullopt: the text must be refused
};

// Built through std::string because a string literal would end at the embedded NUL.
std::string withNul(std::string_view a, std::string_view b) {
    std::string out(a);
    out.push_back('\0');
    out.append(b);
    return out;
}

const std::vector<DecodeCase>& strictCases() {
    // Built once on first use and shared by every caller.
    static const std::vector<DecodeCase> cases = {
        {"empty", "", Bytes{}},
        {"no padding", "Zm9vYmFy", bytesOf("foobar")},
        {"one padding char", "Zm9vYmE=", bytesOf("fooba")},
        {"two padding chars", "Zm9vYg==", bytesOf("foob")},
        {"single quad", "Zm9v", bytesOf("foo")},
        {"plus and slash", "+/+/", Bytes{0xFB, 0xFF, 0xBF}},
        {"all zero bits", "AAAA", Bytes{0, 0, 0}},
        {"all one bits", "////", Bytes{0xFF, 0xFF, 0xFF}},

        {"leading space", " Zm9vYmE", std::nullopt},
        {"trailing space", "Zm9vYmE ", std::nullopt},
        {"space inside", "Zm 9vYmF", std::nullopt},
        {"space making length a multiple of four", "Zm9 ", std::nullopt},
        {"only spaces", "    ", std::nullopt},
        {"only line breaks", "\n\n\n\n", std::nullopt},
        {"tab", "Zm9v\tYmF", std::nullopt},
        {"line break between quads", "Zm9v\nYmF", std::nullopt},
        {"CRLF inside", "Zm9vYmFy\r\nZm", std::nullopt},
        {"trailing newline", "Zm9vYg=\n", std::nullopt},
        {"trailing line break after full quad", "Zm9vYmFyZm9\n", std::nullopt},
        {"data-URL prefix", "data:application/pdf;base64,JVBERg==", std::nullopt},
        {"data-URL prefix of an audio file", "data:audio/mp4;base64,Zm9vYg", std::nullopt},
        {"URL-safe minus", "-/+/", std::nullopt},
        {"URL-safe underscore", "+_+/", std::nullopt},
        {"URL-safe only", "-_-_", std::nullopt},

        {"padding then data", "Zg==Zm9v", std::nullopt},
        {"padding char in third place only", "Zm=v", std::nullopt},
        {"padding char in second place", "Z=9v", std::nullopt},
        {"padding char in first place", "=m9v", std::nullopt},
        {"padding before the last char", "Zg=A", std::nullopt},
        {"three padding chars", "Z===", std::nullopt},
        {"four padding chars", "====", std::nullopt},
        {"padding quad at the end", "Zm9v====", std::nullopt},
        {"equals sign alone", "=", std::nullopt},
        {"two equals signs", "==", std::nullopt},
        {"three equals signs", "===", std::nullopt},

        {"length 1", "Z", std::nullopt},
        {"length 2, unpadded", "Zg", std::nullopt},
        {"length 3, unpadded", "Zm8", std::nullopt},
        {"length 3, short padding", "Zg=", std::nullopt},
        {"length 5", "Zm9vY", std::nullopt},
        {"length 7", "Zm9vYmE", std::nullopt},

        {"UTF-8 letter", "Zm\xC3\xA9", std::nullopt},
        {"high byte", "Zm9\xFF", std::nullopt},
        {"high byte in first quad of two", "\x80m9vZm9v", std::nullopt},
        {"NUL byte", withNul("Zm9", ""), std::nullopt},
        {"NUL byte inside", withNul("Zm9vZm", "="), std::nullopt},
        {"NUL after padding", withNul("Zg==", "AAA"), std::nullopt},
    };
    return cases;
}

TEST(Base64, StrictDecodingAcceptsOnlyPaddedStandardAlphabet) {
    for (const auto& c : strictCases()) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(base64::decode(c.text), c.expected);

        // decodeInto must agree and stay inside the documented bound (the buffer is exactly that
        // large, so an overrun shows up under the sanitizers).
        Bytes buffer(base64::decodedSizeBound(c.text.size()));
        // The written count must exist exactly when decode accepts the text.
        const auto written = base64::decodeInto(c.text, buffer.data());
        ASSERT_EQ(written.has_value(), c.expected.has_value());
        if (written) {
            // Trimmed to the number of bytes written, then compared with what decode returned.
            buffer.resize(*written);
            EXPECT_EQ(buffer, *c.expected);
        }
    }
}

TEST(Base64, EncodesRfc4648Vectors) {
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : vectors) {
        // string_view selects the text overload; the byte-vector overload is checked below.
        EXPECT_EQ(base64::encode(std::string_view(plain)), encoded) << plain;
    }
    EXPECT_EQ(base64::encode(Bytes{0xFB, 0xFF, 0xBF}), "+/+/");
}

TEST(Base64, RoundTripsEveryLengthUpTo64) {
    // Lengths 0 to 64 hit each remainder mod 3 many times, and with it every padding form.
    for (std::size_t size = 0; size <= 64; ++size) {
        SCOPED_TRACE(size);
        const Bytes data = randomBytes(size, static_cast<std::uint32_t>(size) + 1);
        const std::string text = base64::encode(data);
        // Four characters per started group of three bytes, so 64 bytes make 22 groups and 88
        // characters.
        EXPECT_EQ(text.size(), base64::encodedSize(size));
        EXPECT_EQ(text.find_first_not_of(
                      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
                  std::string::npos);
        EXPECT_EQ(base64::decode(text), data);
        // On clean text the lenient decoder must agree with the strict one.
        EXPECT_EQ(base64::decodeIgnoringUnknown(text), data);
    }
}

TEST(Base64, RoundTripsEveryByteValueAndLargeRandomData) {
    Bytes every(256);
    for (std::size_t i = 0; i < every.size(); ++i) {
        every[i] = static_cast<std::uint8_t>(i);
    }
    EXPECT_EQ(base64::decode(base64::encode(every)), every);

    // 999, 1000 and 1001 cover the three remainders mod 3, and 65538 lies just over 64 KiB.
    for (const std::size_t size : {999u, 1000u, 1001u, 65536u + 2u}) {
        const Bytes data = randomBytes(size, static_cast<std::uint32_t>(size));
        EXPECT_EQ(base64::decode(base64::encode(data)), data) << size;
    }
}

TEST(Base64, CorruptingAnyCharacterOfLongTextIsRefused) {
    // The fast path handles full quads in bulk; a bad character must be noticed wherever it is.
    const std::string text = base64::encode(randomBytes(300, 7));
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Each position in turn gets a line break, a URL-safe character, a padding sign, a NUL and
        // a non-ASCII byte.
        for (const char bad : {'\n', '-', '=', '\0', '\xC3'}) {
            if (bad == '=' && i + 1 == text.size()) {
                continue;  // a final "=" is legitimate padding
            }
            std::string corrupt = text;
            corrupt[i] = bad;
            EXPECT_EQ(base64::decode(corrupt), std::nullopt) << "at " << i << " char " << int(bad);
        }
    }
}

TEST(Base64, EncodeAppendPiecesConcatenateToTheWhole) {
    const Bytes data = randomBytes(1000, 42);
    std::mt19937 generator(3);
    for (int round = 0; round < 20; ++round) {
        std::string out = "prefix:";
        std::size_t at = 0;
        while (at < data.size()) {
            // Pieces are multiples of three (empty ones included) except the last.
            std::size_t piece = 3 * std::uniform_int_distribution<std::size_t>(0, 40)(generator);
            // What remains is always one more than a multiple of three, because 1000 is 3 × 333 +
            // 1. So only the clipped final piece ends in padding.
            piece = std::min(piece, data.size() - at);
            base64::encodeAppend(std::span(data).subspan(at, piece), out);
            at += piece;
        }
        // encodeAppend appends, so the prefix must survive unchanged.
        EXPECT_EQ(out, "prefix:" + base64::encode(data));
    }
}

TEST(Base64, LenientDecodingSkipsUnknownCharactersButNotBadPadding) {
    // Whitespace, URL-safe characters, punctuation, NUL and non-ASCII bytes are skipped. Padding
    // followed by data, three padding signs, padding with no data, a single leftover character and
    // a short quad without padding are refused.
    const std::vector<DecodeCase> cases = {
        {"clean", "Zm9vYmFy", bytesOf("foobar")},
        {"empty", "", Bytes{}},
        {"only whitespace", " \r\n\t", Bytes{}},
        {"line breaks every few chars", "Zm9v\nYmFy\n", bytesOf("foobar")},
        {"CRLF and spaces", " Zm9v\r\nYg==\r\n", bytesOf("foob")},
        {"spaces between padding chars", "Zm9vYg= =", bytesOf("foob")},
        {"URL-safe and punctuation skipped", "Zm-9_v*", bytesOf("foo")},
        {"non-ASCII and NUL skipped", withNul("Zm\xC3\xA9", "9v"), bytesOf("foo")},

        {"padding in the middle", "Zg==\nZm9v", std::nullopt},
        {"three padding chars", "Zm9vY===", std::nullopt},
        {"padding alone", " = ", std::nullopt},
        {"missing padding", "Zm9vYg\n", std::nullopt},
        {"leftover single char", "Zm9v Y", std::nullopt},
        {"padding between data", "Z=g=", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(base64::decodeIgnoringUnknown(c.text), c.expected);
    }
}

TEST(Base64, LenientDecodingOfLongWrappedText) {
    // Line-wrapped text much longer than any internal buffer, with the breaks and the padding
    // at every alignment.
    for (const std::size_t size : {3000u, 3071u, 3072u, 3073u, 20000u, 20001u, 20002u}) {
        SCOPED_TRACE(size);
        const Bytes data = randomBytes(size, static_cast<std::uint32_t>(size));
        const std::string text = base64::encode(data);
        for (const std::size_t width : {1u, 64u, 76u, 4096u}) {
            std::string wrapped;
            // Every chunk, the last one included, is followed by CRLF, so the text always ends in
            // unknown characters.
            for (std::size_t at = 0; at < text.size(); at += width) {
                wrapped += text.substr(at, width);
                wrapped += "\r\n";
            }
            EXPECT_EQ(base64::decodeIgnoringUnknown(wrapped), data) << "width " << width;
        }
    }
}

TEST(Base64, LenientDecodingRefusesPaddingBeforeTheEndOfLongText) {
    // A padded quad followed by more data must be refused wherever it falls, including at the
    // end of one internal block with the rest in the next.
    const std::string body = base64::encode(randomBytes(3 * 2000, 9));  // 8000 chars, no padding
    // quadEnd walks every quad boundary, and that quad's last character becomes '='. This is valid
    // padding only in the final quad.
    for (std::size_t quadEnd = 4; quadEnd <= body.size(); quadEnd += 4) {
        std::string text = body;
        text[quadEnd - 1] = '=';
        const bool last = quadEnd == body.size();
        EXPECT_EQ(base64::decodeIgnoringUnknown(text).has_value(), last) << quadEnd;
        // Every 1024 characters and at the end, a trailing line break must leave the result equal
        // to strict decoding of the same text.
        if (quadEnd % 1024 == 0 || last) {
            EXPECT_EQ(base64::decodeIgnoringUnknown(text + "\n"), base64::decode(text)) << quadEnd;
        }
    }
    // Padding that ends the text may be followed by unknown characters only.
    EXPECT_TRUE(base64::decodeIgnoringUnknown(body + "Zg==\n \t"));
    // A second padded quad after the first is refused, and so is surplus padding.
    EXPECT_FALSE(base64::decodeIgnoringUnknown(body + "Zg==\nZg=="));
    EXPECT_FALSE(base64::decodeIgnoringUnknown(body + "Zg===="));
}

}  // namespace
}  // namespace quillory
