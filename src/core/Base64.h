#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillory::base64 {

// Standard alphabet (RFC 4648 §4), "=" padding, no line breaks.
std::string encode(std::span<const std::uint8_t> bytes);
std::string encode(std::string_view bytes);

// Appends the encoding of `bytes` to `out`. `bytes.size()` must be a multiple of 3 unless this is
// the last piece of a stream, so that pieces concatenate to the encoding of the whole.
void encodeAppend(std::span<const std::uint8_t> bytes, std::string& out);

// The length encode() produces for `size` bytes.
constexpr std::size_t encodedSize(std::size_t size) { return (size + 2) / 3 * 4; }

// Strict decoding of text received from the page: standard alphabet only, length a multiple of
// four, "=" only as one or two final padding characters. Whitespace, line breaks, URL-safe
// characters or a data-URL prefix make the whole text invalid (nullopt).
std::optional<std::vector<std::uint8_t>> decode(std::string_view text);

// Strict decoding into caller-owned memory: `out` must hold at least decodedSizeBound(text) bytes.
// Returns the number of bytes written, or nullopt when the text is not strict base64.
std::optional<std::size_t> decodeInto(std::string_view text, std::uint8_t* out);
constexpr std::size_t decodedSizeBound(std::size_t length) { return length / 4 * 3; }

// Lenient decoding: characters outside the alphabet (other than "=") are skipped first; what is
// left must then be valid padded base64.
std::optional<std::vector<std::uint8_t>> decodeIgnoringUnknown(std::string_view text);

}  // namespace quillory::base64
