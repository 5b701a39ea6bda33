/*
 * Turns a GoogleGrant into JSON and back, and keeps one such JSON text per owner under a service
 * name in the secret store. read returns none only when the item is missing. Other store failures,
 * text that is not JSON and JSON of the wrong shape all throw; the last two are thrown as "json"
 * platform errors.
 */
#include "google/GoogleGrant.h"

#include "account/AccountVault.h"
#include "core/HostError.h"
#include "platform/SecretStore.h"

namespace quillory {

namespace {

constexpr const char* kLocked = "Hãy mở khóa iPad để sử dụng kết nối Google.";
constexpr const char* kNotSaved = "Chưa lưu được quyền truy cập Google trên iPad.";
constexpr const char* kNotRemoved = "Chưa ngắt được kết nối Google.";

// Marked [[noreturn]] so the checks in fromJson, including its lambda, need no return path after
// calling it.
[[noreturn]] void undecodable(const std::string& what) {
    throw platformError("json", "The stored Google grant is not valid: " + what);
}

}  // namespace

nlohmann::json GoogleGrant::toJson() const {
    nlohmann::json json = {{"subject", subject},
                           {"email", email},
                           {"access", access},
                           {"expires", timefmt::secondsSince2001(expires)},
                           {"scopes", scopes}};
    // The key is left out rather than written as null, so fromJson reads the refresh token back as
    // absent.
    if (refresh) {
        json["refresh"] = *refresh;
    }
    return json;
}

GoogleGrant GoogleGrant::fromJson(const nlohmann::json& json) {
    if (!json.is_object()) {
        undecodable("not an object");
    }
    // For required string members, a missing key and a key of another type fail the same way.
    const auto text = [&](const char* key) {
        const auto found = json.find(key);
        if (found == json.end() || !found->is_string()) {
            undecodable(std::string("\"") + key + "\" is not a string");
        }
        return found->get<std::string>();
    };
    GoogleGrant grant;
    grant.subject = text("subject");
    grant.email = text("email");
    grant.access = text("access");
    if (const auto refresh = json.find("refresh"); refresh != json.end()) {
        if (!refresh->is_string()) {
            undecodable("\"refresh\" is not a string");
        }
        grant.refresh = refresh->get<std::string>();
    }
    const auto expires = json.find("expires");
    if (expires == json.end() || !expires->is_number()) {
        undecodable("\"expires\" is not a number");
    }
    // Any JSON number, integral or not, is accepted and read as seconds since 2001.
    grant.expires = timefmt::fromSecondsSince2001(expires->get<double>());
    const auto scopes = json.find("scopes");
    if (scopes == json.end() || !scopes->is_array()) {
        undecodable("\"scopes\" is not an array");
    }
    for (const auto& scope : *scopes) {
        if (!scope.is_string()) {
            undecodable("\"scopes\" holds something other than strings");
        }
        // Scopes form a set, so duplicates in the array collapse into one.
        grant.scopes.insert(scope.get<std::string>());
    }
    return grant;
}

// Uses the secret store of AccountVault::shared().
GoogleGrantVault::GoogleGrantVault(std::string_view service)
    : GoogleGrantVault(service, AccountVault::shared().secrets()) {}

GoogleGrantVault::GoogleGrantVault(std::string_view service, SecretStore& secrets)
    : service_(service), secrets_(&secrets) {}

std::optional<GoogleGrant> GoogleGrantVault::read(std::string_view owner) const {
    const SecretRead found = secrets_->read(service_, owner);
    // Only notFound means an empty slot; any other status, or an ok status without bytes, is
    // reported as kLocked.
    if (found.status == SecretStatus::notFound) {
        return std::nullopt;
    }
    if (found.status != SecretStatus::ok || !found.bytes) {
        throw AccountVault::issue(kLocked);
    }
    nlohmann::json json;
    try {
        json = nlohmann::json::parse(*found.bytes);
    } catch (const nlohmann::json::exception& error) {
        throw platformError("json", error.what(), error.id);
    }
    return GoogleGrant::fromJson(json);
}

void GoogleGrantVault::write(const std::optional<GoogleGrant>& grant,
                             std::string_view owner) const {
    if (!grant) {
        const SecretOutcome removed = secrets_->remove(service_, owner);
        // notFound counts as success, so clearing an empty slot does not throw.
        if (!removed.ok() && removed.status != SecretStatus::notFound) {
            throw AccountVault::issue(kNotRemoved);
        }
        return;
    }
    // The grant is stored as its dumped JSON text.
    const SecretWrite written = secrets_->write(service_, owner, grant->toJson().dump());
    if (!written.ok()) {
        throw AccountVault::issue(kNotSaved);
    }
}

}  // namespace quillory
