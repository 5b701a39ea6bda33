#pragma once

#include <optional>
#include <string>
#include <string_view>

// Percent-encoding of URL parts (RFC 3986).
namespace quillory::percent {

// Letters, digits and "-._~" as they are; every other byte as %XX (upper-case hexadecimal).
std::string encoded(std::string_view text);

// Each %XX decoded ("+" stays "+", as in a path or a query item read by a server that does not
// treat it as a space); none when an escape is broken.
std::optional<std::string> decoded(std::string_view text);

}  // namespace quillory::percent
