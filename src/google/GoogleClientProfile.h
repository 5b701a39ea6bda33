#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace quillory {

struct Config;

// The Google OAuth client of this installation: an installed-app client (no secret) and the
// identity service's app id paired with it.
struct GoogleClientProfile {
    // The suffix Google gives the ids of installed-app OAuth clients.
    static constexpr std::string_view kDefaultClientSuffix = ".apps.googleusercontent.com";

    std::string client;
    std::string appID;

    // The callback URL scheme: the client id's dot-separated pieces in reverse order.
    std::string scheme() const;
    // scheme() + ":/oauthredirect".
    std::string redirectUri() const;

    // The profile for `bundleID` from the client settings `info` (the keys
    // "QuilloryGoogleBundleID", "QuilloryGoogleClientID", "QuilloryFirebaseAppID",
    // "QuillorySignedGoogleProfiles", "CFBundleURLTypes"). Throws HostError in "Quillory.Google":
    // code 1 when there is no usable client for this build, code 2 when the callback scheme is
    // not registered.
    static GoogleClientProfile resolve(const std::optional<std::string>& bundleID,
                                       const nlohmann::json& info,
                                       std::string_view clientSuffix = kDefaultClientSuffix);
    // resolve() with the configuration's bundle identifier and "google" keys
    // ("google.clientIdSuffix" overrides the suffix).
    static GoogleClientProfile configuration(const Config& config);
};

}  // namespace quillory
