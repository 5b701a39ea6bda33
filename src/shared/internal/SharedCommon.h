#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "account/AccountVault.h"

// What the shared-notebook units have in common: their refusals and the reading of query
// results.
namespace quillory::sharednotes {

// A refusal of the shared-notebook ops: an account issue, as every message here is.
inline HostError issue(const char* message) {
    return AccountVault::issue(message);
}

// The value at `key` of the request, or null when it is absent (so the validators refuse it).
const nlohmann::json& argument(const nlohmann::json& request, std::string_view key);

// The "fields" of a query result that has a document with a string "name", a non-empty
// "fields" object, a "uid" string value and an "updatedAt" timestamp value; else nullptr.
const nlohmann::json* sessionFields(const nlohmann::json& result);

// The listing record {"id", "title", "role"} of a notebook document the caller has a role in;
// else "Tài khoản hiện tại không có quyền mở sổ.".
nlohmann::json listing(const nlohmann::json& document, const std::string& uid);

// "a/b/c" → {"a", "b", "c"} (empty segments kept).
std::vector<std::string_view> segments(std::string_view path);

// Unicode lower case of UTF-8 text.
std::string lowerCase(std::string_view text);

}  // namespace quillory::sharednotes
