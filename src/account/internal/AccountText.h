#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Text rules the account operations share, and how they refuse.
namespace quillory::accounttext {

// Whether `text` matches "^[A-Za-z0-9_-]{min,max}$": user ids, API keys.
bool matchesToken(std::string_view text, std::size_t min, std::size_t max);

// Throws the account issue whose reply text is `message`.
[[noreturn]] void fail(std::string_view message);

}  // namespace quillory::accounttext
