#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Time.h"

namespace quillory {

// The signed-in identity as kept in the account vault. Tokens never leave the native side:
// the page sees publicInfo() only.
struct NotebookLogin {
    std::string uid;    // the identity service's user id; the library scope of the account
    std::string email;  // empty when the service has none
    std::string name;   // display name; empty when none
    bool verified = false;
    std::string refresh;  // refresh token
    std::string token;    // current ID token
    TimePoint expires{};  // when `token` expires
    // Provider ids linked to the account; absent until an account lookup has filled it.
    std::optional<std::vector<std::string>> providers;

    // Stored form: {"uid", "email", "name", "verified", "refresh", "token", "expires",
    // "providers"}, with "expires" in seconds since 2001-01-01T00:00:00Z and "providers" left
    // out when absent.
    nlohmann::json toJson() const;
    // Reads the stored form. Every key but "providers" is required with its type ("providers"
    // may be absent or null); throws HostError describing the first problem.
    static NotebookLogin fromJson(const nlohmann::json& stored);

    // toJson() as UTF-8 JSON text; throws HostError when a field is not valid UTF-8.
    std::string encode() const;
    // Parses JSON text and reads it with fromJson(); throws HostError on either failure.
    static NotebookLogin decode(std::string_view bytes);

    // What the web application may see: exactly "uid", "email", "name", "verified",
    // "providers" (an empty array when absent) and "providersKnown" (whether it was present).
    nlohmann::json publicInfo() const;

    friend bool operator==(const NotebookLogin&, const NotebookLogin&) = default;
};

}  // namespace quillory
