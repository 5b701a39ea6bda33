/*
 * Chooses the Google client id and Firebase app id for the running bundle from its info
 * dictionary, and checks that the sign-in callback can reach the app. resolve() first tries a
 * direct QuilloryGoogleBundleID match, then the signed profile table keyed by bundle id. It then
 * requires the client to end with the expected suffix and its reversed-dot scheme() to be listed
 * under CFBundleURLTypes. configuration() feeds it the Config's bundle identifier, info dictionary
 * and suffix.
 */
#include "google/GoogleClientProfile.h"

#include <vector>

#include "core/Config.h"
#include "core/HostError.h"

namespace quillory {

namespace {

// Thrown through googleIssue() with code 1 for a missing or unusable configuration. The callback
// message uses code 2.
constexpr const char* kNoConfiguration = "Chưa có cấu hình Google cho bản Quillory đang cài.";
constexpr const char* kNoCallback = "Thiếu địa chỉ quay lại Quillory sau khi đăng nhập.";

// Empty for a non-object, a missing key or a non-string value. Callers treat empty as absent.
std::string stringAt(const nlohmann::json& object, const char* key) {
    if (!object.is_object() || !object.contains(key) || !object.at(key).is_string()) {
        return {};
    }
    return object.at(key).get<std::string>();
}

bool isStringDictionary(const nlohmann::json& value) {
    if (!value.is_object()) {
        return false;
    }
    for (const auto& [key, item] : value.items()) {
        if (!item.is_string()) {
            return false;
        }
    }
    return true;
}

// The URL schemes "CFBundleURLTypes" registers: every string of every entry's
// "CFBundleURLSchemes".
bool registersScheme(const nlohmann::json& info, const std::string& scheme) {
    if (!info.contains("CFBundleURLTypes") || !info.at("CFBundleURLTypes").is_array()) {
        return false;
    }
    // Entries that are not objects, or lack a scheme array, are skipped. Schemes compare exactly,
    // letter case included.
    for (const auto& entry : info.at("CFBundleURLTypes")) {
        if (!entry.is_object() || !entry.contains("CFBundleURLSchemes") ||
            !entry.at("CFBundleURLSchemes").is_array()) {
            continue;
        }
        for (const auto& registered : entry.at("CFBundleURLSchemes")) {
            if (registered.is_string() && registered.get_ref<const std::string&>() == scheme) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace

std::string GoogleClientProfile::scheme() const {
    std::vector<std::string_view> pieces;
    std::string_view rest = client;
    // Splits at dots and drops empty pieces: "a..b." gives a and b, and the reversed join is
    // "b.a".
    while (!rest.empty()) {
        const auto dot = rest.find('.');
        const auto piece = rest.substr(0, dot);
        if (!piece.empty()) {
            pieces.push_back(piece);
        }
        if (dot == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(dot + 1);
    }
    std::string reversed;
    for (auto piece = pieces.rbegin(); piece != pieces.rend(); ++piece) {
        if (!reversed.empty()) {
            reversed += '.';
        }
        reversed += *piece;
    }
    return reversed;
}

std::string GoogleClientProfile::redirectUri() const {
    return scheme() + ":/oauthredirect";
}

GoogleClientProfile GoogleClientProfile::resolve(const std::optional<std::string>& bundleID,
                                                 const nlohmann::json& info,
                                                 std::string_view clientSuffix) {
    if (!bundleID || bundleID->empty() || !info.is_object()) {
        throw googleIssue(kNoConfiguration, 1);
    }
    GoogleClientProfile profile;
    // A direct match wins even when the signed table also lists the bundle.
    if (stringAt(info, "QuilloryGoogleBundleID") == *bundleID) {
        profile.client = stringAt(info, "QuilloryGoogleClientID");
        profile.appID = stringAt(info, "QuilloryFirebaseAppID");
    } else if (info.contains("QuillorySignedGoogleProfiles")) {
        const nlohmann::json& profiles = info.at("QuillorySignedGoogleProfiles");
        bool wellFormed = profiles.is_object();
        if (wellFormed) {
            // One entry that is not an all-string object makes the whole table unusable.
            for (const auto& entry : profiles) {
                wellFormed = wellFormed && isStringDictionary(entry);
            }
        }
        if (wellFormed && profiles.contains(*bundleID)) {
            profile.client = stringAt(profiles.at(*bundleID), "client");
            profile.appID = stringAt(profiles.at(*bundleID), "app");
        }
    }
    // A missing client or app id, or a client without the expected suffix, all raise the
    // no-configuration issue.
    if (profile.client.empty() || !profile.client.ends_with(clientSuffix) ||
        profile.appID.empty()) {
        throw googleIssue(kNoConfiguration, 1);
    }
    if (!registersScheme(info, profile.scheme())) {
        throw googleIssue(kNoCallback, 2);
    }
    return profile;
}

GoogleClientProfile GoogleClientProfile::configuration(const Config& config) {
    std::string suffix(kDefaultClientSuffix);
    // A non-string clientIdSuffix is ignored, and the default suffix stays.
    if (const auto found = config.googleInfo.find("clientIdSuffix");
        found != config.googleInfo.end() && found->is_string()) {
        suffix = found->get<std::string>();
    }
    return resolve(config.bundleIdentifier, config.googleInfo, suffix);
}

}  // namespace quillory
