#pragma once

#include <string>
#include <string_view>

namespace quillory::utf8 {

// Appends the UTF-8 form of `code`; a value that is no Unicode scalar value (a surrogate, or
// past U+10FFFF) becomes U+FFFD.
void append(std::string& out, char32_t code);

std::string encode(std::u32string_view text);

// The code points of UTF-8 `text`; each byte that does not start a well-formed sequence
// becomes U+FFFD.
std::u32string decode(std::string_view text);

// One step of reading UTF-8: at `at`, either a well-formed sequence of `length` bytes
// (`valid`), or the `length` bytes (at least one) that begin a sequence which never completes
// well-formed — the "maximal subpart" that a decoder replacing bad input with U+FFFD replaces
// with one U+FFFD. Well-formed excludes overlong forms, surrogates and values past U+10FFFF.
struct Step {
    std::size_t length;
    bool valid;
};
Step step(std::string_view text, std::size_t at);

// `text` with each maximal subpart of ill-formed UTF-8 replaced by one U+FFFD (the WHATWG and
// Unicode's recommended practice).
std::string replacingInvalid(std::string_view text);

// `text` without white space and line breaks (Unicode's White_Space set) at either end.
std::string trimmed(std::string_view text);

// Unicode's White_Space property: the characters a regular expression's \s matches.
bool isWhitespace(char32_t code);
// Line separators: LF, VT, FF, CR, NEL, LINE SEPARATOR, PARAGRAPH SEPARATOR.
bool isNewline(char32_t code);

}  // namespace quillory::utf8
