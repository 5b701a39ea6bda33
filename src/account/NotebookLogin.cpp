/*
 * Converts the stored login between the struct, its JSON object and JSON text, and builds the
 * page-facing view of it. fromJson checks the keys in a fixed order through the required and text
 * helpers, which throw a platform error naming the key and its problem, so the first bad key in
 * that order is the one reported. decode parses without exceptions, so a damaged record is refused
 * before fromJson sees it. encode turns the library's dump exceptions into the same kind of error.
 */
#include "account/NotebookLogin.h"

#include "core/HostError.h"

namespace quillory {

namespace {

using json = nlohmann::json;

constexpr const char* kDamaged =
    "The stored login could not be read because it is not in the correct format.";

// The message names the key; a missing "uid" gives: Stored login: "uid" is missing.
[[noreturn]] void invalid(std::string_view key, std::string_view problem) {
    throw platformError("JSON",
                        "Stored login: \"" + std::string(key) + "\" " + std::string(problem));
}

// Returns a reference into `stored`, which must already be an object; fromJson checks this before
// any lookup.
const json& required(const json& stored, std::string_view key) {
    const auto found = stored.find(key);
    if (found == stored.end()) {
        invalid(key, "is missing");
    }
    return *found;
}

std::string text(const json& stored, std::string_view key) {
    const json& value = required(stored, key);
    if (!value.is_string()) {
        invalid(key, "is not a string");
    }
    return value.get<std::string>();
}

}  // namespace

// "providers" is written only when known, so absent and empty survive a round trip: an empty
// vector is stored as [] and read back as an empty list, while an absent one is left out.
json NotebookLogin::toJson() const {
    json stored = {
        {"uid", uid},
        {"email", email},
        {"name", name},
        {"verified", verified},
        {"refresh", refresh},
        {"token", token},
        {"expires", timefmt::secondsSince2001(expires)},
    };
    if (providers) {
        stored["providers"] = *providers;
    }
    return stored;
}

NotebookLogin NotebookLogin::fromJson(const json& stored) {
    if (!stored.is_object()) {
        throw platformError("JSON", "Stored login: not a JSON object");
    }
    NotebookLogin login;
    login.uid = text(stored, "uid");
    login.email = text(stored, "email");
    login.name = text(stored, "name");
    const json& verified = required(stored, "verified");
    if (!verified.is_boolean()) {
        invalid("verified", "is not a Boolean");
    }
    login.verified = verified.get<bool>();
    login.refresh = text(stored, "refresh");
    login.token = text(stored, "token");
    // Any JSON number is accepted, integers included, and is read as a double of seconds.
    const json& expires = required(stored, "expires");
    if (!expires.is_number()) {
        invalid("expires", "is not a number");
    }
    login.expires = timefmt::fromSecondsSince2001(expires.get<double>());
    // A null "providers" is treated like an absent one and leaves the list unknown.
    if (const auto found = stored.find("providers"); found != stored.end() && !found->is_null()) {
        if (!found->is_array()) {
            invalid("providers", "is not an array");
        }
        std::vector<std::string> ids;
        ids.reserve(found->size());
        for (const json& id : *found) {
            if (!id.is_string()) {
                invalid("providers", "holds a value that is not a string");
            }
            ids.push_back(id.get<std::string>());
        }
        login.providers = std::move(ids);
    }
    return login;
}

std::string NotebookLogin::encode() const {
    try {
        // dump's default error handler throws on a field that is not valid UTF-8.
        return toJson().dump();
    } catch (const json::exception& error) {
        throw platformError("JSON", error.what());
    }
}

NotebookLogin NotebookLogin::decode(std::string_view bytes) {
    // The parser's own message quotes the bytes it stopped at, and these bytes hold tokens:
    // a damaged record is reported without any of its content.
    const json stored = json::parse(bytes, nullptr, false);
    if (stored.is_discarded()) {
        throw platformError("JSON", kDamaged);
    }
    return fromJson(stored);
}

json NotebookLogin::publicInfo() const {
    // "providersKnown" lets the page tell an account with no linked providers from one never
    // looked up.
    return {
        {"uid", uid},
        {"email", email},
        {"name", name},
        {"verified", verified},
        {"providers", providers ? json(*providers) : json::array()},
        {"providersKnown", providers.has_value()},
    };
}

}  // namespace quillory
