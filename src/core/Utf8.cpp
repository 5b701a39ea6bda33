/*
 * UTF-8 helpers: encoding code points, decoding to UTF-32, strict one-sequence validation,
 * repairing bad input, trimming Unicode white space, and classifying characters. step is the
 * strict validator; replacingInvalid builds on it, and JSON writing uses it to check strings.
 * decode applies its own looser rule that replaces one byte at a time. spaceAt matches white space
 * directly on UTF-8 bytes, so trimmed never has to decode.
 */
#include "core/Utf8.h"

#include <algorithm>
#include <cstdint>

namespace quillory::utf8 {

namespace {

// The length of white space or a line break (Unicode's White_Space set) at `at`, 0 for none.
std::size_t spaceAt(std::string_view text, std::size_t at) {
    // Positions past the end read as 0, which matches no pattern, so a truncated sequence at the
    // end is never taken for a space or read beyond.
    const auto byte = [&](std::size_t i) {
        return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u;
    };
    const unsigned lead = byte(at);
    // 0x09 to 0x0D are TAB, LF, VT, FF and CR.
    if (lead == ' ' || (lead >= 0x09 && lead <= 0x0D)) {
        return 1;
    }
    if (lead == 0xC2 && (byte(at + 1) == 0x85 || byte(at + 1) == 0xA0)) {
        return 2;  // U+0085, U+00A0
    }
    if (lead == 0xE1 && byte(at + 1) == 0x9A && byte(at + 2) == 0x80) {
        return 3;  // U+1680
    }
    if (lead == 0xE2) {
        const unsigned second = byte(at + 1);
        const unsigned third = byte(at + 2);
        if (second == 0x80 &&
            ((third >= 0x80 && third <= 0x8A) || third == 0xA8 || third == 0xA9 || third == 0xAF)) {
            return 3;  // U+2000…U+200A, U+2028, U+2029, U+202F
        }
        if (second == 0x81 && third == 0x9F) {
            return 3;  // U+205F
        }
    }
    if (lead == 0xE3 && byte(at + 1) == 0x80 && byte(at + 2) == 0x80) {
        return 3;  // U+3000
    }
    return 0;
}

}  // namespace


void append(std::string& out, char32_t code) {
    if ((code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) {
        code = 0xFFFD;
    }
    // Example: U+00E9 becomes C3 A9, and U+20AC becomes E2 82 AC.
    if (code < 0x80) {
        out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code >> 6)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (code >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (code >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

std::string encode(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char32_t code : text) {
        append(out, code);
    }
    return out;
}

std::u32string decode(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<std::uint8_t>(text[i]);
        std::size_t length = 0;
        char32_t code = 0;
        char32_t lowest = 0;
        // On a bad sequence only the lead byte is consumed, so each leftover byte becomes its own
        // U+FFFD. For example, E2 82 41 decodes to U+FFFD U+FFFD 'A', whereas replacingInvalid
        // gives one U+FFFD and 'A'.
        if (lead < 0x80) {
            out.push_back(lead);
            ++i;
            continue;
        }
        if ((lead & 0xE0) == 0xC0) {
            length = 2, code = lead & 0x1F, lowest = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3, code = lead & 0x0F, lowest = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4, code = lead & 0x07, lowest = 0x10000;
        }
        // A lead byte that matches no pattern (a continuation byte, or F8 and above) leaves length
        // at 0, and a sequence cut off by the end of text is also invalid.
        bool valid = length != 0 && i + length <= text.size();
        for (std::size_t k = 1; valid && k < length; ++k) {
            const auto next = static_cast<std::uint8_t>(text[i + k]);
            valid = (next & 0xC0) == 0x80;
            code = (code << 6) | (next & 0x3F);
        }
        // Overlong forms fail the `lowest` test, e.g. C0 80 gives code 0. Leads F5 to F7 fail the
        // U+10FFFF limit.
        if (!valid || code < lowest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        out.push_back(code);
        i += length;
    }
    return out;
}

Step step(std::string_view text, std::size_t at) {
    // Requires at < text.size(): the lead byte is read without a bounds check.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned lead = byte(at);
    if (lead < 0x80) {
        return {1, true};
    }
    // The length of the sequence `lead` starts and the range its second byte must fall in.
    std::size_t length = 0;
    unsigned low = 0x80;
    unsigned high = 0xBF;
    // Leads C0 and C1 could only start overlong two-byte forms, so they fall through to the
    // invalid branch.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // E0 needs a second byte of A0 or more, which rules out overlong forms below U+0800. ED
        // needs 9F or less, which rules out surrogates. F0 needs 90 or more and F4 needs 8F or
        // less, which rules out overlong forms and values past U+10FFFF.
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return {1, false};
    }
    std::size_t taken = 1;
    // Stops at the end of text or at the first byte out of range. E2 82 41 takes 2 bytes, invalid;
    // E0 80 takes 1, since 80 is below A0.
    while (taken < length && at + taken < text.size()) {
        const unsigned next = byte(at + taken);
        if (taken == 1 ? next < low || next > high : next < 0x80 || next > 0xBF) {
            break;
        }
        ++taken;
    }
    return {taken, taken == length};
}

std::string replacingInvalid(std::string_view text) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const Step next = step(text, i);
        // Each maximal subpart, however many bytes it spans, becomes a single U+FFFD.
        out.append(next.valid ? text.substr(i, next.length) : kReplacement);
        i += next.length;
    }
    return out;
}

std::string trimmed(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const std::size_t length = spaceAt(text, begin);
        if (length == 0) {
            break;
        }
        begin += length;
    }
    // Scan forward so that multi-byte spaces at the end are recognised from their lead byte.
    std::size_t end = begin;
    // `end` follows the end of the last character that is not a space. In "a" followed by U+3000,
    // 'a' sets end to 1, and the three-byte space is skipped, giving "a".
    for (std::size_t i = begin; i < text.size();) {
        const std::size_t length = spaceAt(text, i);
        if (length == 0) {
            const auto lead = static_cast<unsigned char>(text[i]);
            // Stray continuation bytes advance by one. min clamps a truncated final sequence to
            // the text's length.
            i += lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
            end = std::min(i, text.size());
        } else {
            i += length;
        }
    }
    return std::string(text.substr(begin, end - begin));
}

bool isWhitespace(char32_t code) {
    // The same set spaceAt recognises from bytes, here tested on decoded code points.
    return (code >= 0x09 && code <= 0x0D) || code == 0x20 || code == 0x85 || code == 0xA0 ||
           code == 0x1680 || (code >= 0x2000 && code <= 0x200A) || code == 0x2028 ||
           code == 0x2029 || code == 0x202F || code == 0x205F || code == 0x3000;
}

bool isNewline(char32_t code) {
    // TAB is white space but not a line break, so the range starts at LF.
    return (code >= 0x0A && code <= 0x0D) || code == 0x85 || code == 0x2028 || code == 0x2029;
}

}  // namespace quillory::utf8
