#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/Time.h"
#include "google/GoogleClientProfile.h"
#include "google/GoogleGrant.h"
#include "net/HttpClient.h"
#include "platform/WebAuthSheet.h"

namespace quillory {

struct Config;

// Google's scope URIs and the identity scopes every authorization asks for.
namespace googlescope {
inline constexpr const char* appData = "https://www.googleapis.com/auth/drive.appdata";
inline constexpr const char* sharedFiles = "https://www.googleapis.com/auth/drive.file";
inline constexpr const char* calendarList =
    "https://www.googleapis.com/auth/calendar.calendarlist.readonly";
inline constexpr const char* calendarEvents = "https://www.googleapis.com/auth/calendar.events";
}  // namespace googlescope

// Google's token endpoint: the authorization-code and refresh-token grants of an installed-app
// client. Redirects are never followed. Safe to use from several threads.
class GoogleOAuthToken {
  public:
    explicit GoogleOAuthToken(const Config& config);

    // One form POST to the token endpoint; the JSON object of a 200 reply. Any other status, or
    // a JSON reply that is not an object: "Google chưa xác nhận phiên. Hãy kết nối lại.". A
    // body that is not JSON throws the parser's error.
    nlohmann::json exchange(const std::vector<std::pair<std::string, std::string>>& form) const;

    // A grant renewed with its refresh token: access token from the reply, refresh token from
    // the reply or else the old one, expiry from "expires_in" (one hour without it), the rest
    // kept. None when the reply carries no access token. The grant must have a refresh token.
    std::optional<GoogleGrant> renew(const GoogleGrant& grant,
                                     const GoogleClientProfile& profile) const;
    // The form of the refresh-token grant for `grant` (which must have a refresh token).
    static std::vector<std::pair<std::string, std::string>> renewalForm(
        const GoogleGrant& grant, const GoogleClientProfile& profile);
    // `grant` renewed from the token endpoint's `reply` to renewalForm() at `now`, as renew()
    // makes it; none when the reply carries no access token.
    static std::optional<GoogleGrant> renewed(const GoogleGrant& grant, const nlohmann::json& reply,
                                              TimePoint now);

    // A grant is used as it is while it expires more than 90 seconds from `now`.
    static bool stillFresh(const GoogleGrant& grant, TimePoint now);

  private:
    std::string endpoint_;
    HttpClient http_;
};

// What one authorization asks Google for.
struct GoogleAuthorizationOptions {
    bool drive = false;
    std::string hint{};  // the login hint; none when empty
    bool sharing = false;
    bool calendar = false;

    // The scopes beyond the identity ones: calendar, else one Drive scope, else none.
    std::vector<std::string> selectedScopes() const;
};

// One authorization attempt's secrets and its URL.
struct GoogleAuthorizationAttempt {
    std::string state;
    std::string nonce;
    std::string verifier;
    std::vector<std::string> selectedScopes;
    std::string url;

    // Draws state, nonce and verifier (in that order) and builds the authorization URL on
    // `authorizationEndpoint`.
    static GoogleAuthorizationAttempt begin(const GoogleClientProfile& profile,
                                            const GoogleAuthorizationOptions& options,
                                            const std::string& authorizationEndpoint);
};

namespace googleoauth {

// 32 secure random bytes in unpadded base64url (43 characters).
std::string randomValue();
// The S256 challenge of `verifier`: SHA-256 of its bytes in unpadded base64url.
std::string codeChallenge(const std::string& verifier);
// The code of a callback URL for `scheme` that carries `state`; throws the texts of a
// mismatching address, a mismatching session, or a missing code.
std::string codeFromCallback(const std::string& callback, const std::string& scheme,
                             const std::string& state);
// The authorization from the token endpoint's `reply`: the ID token's claims checked against
// the client, the nonce, the issuer (`issuerHost` with and without "https://") and `now`, and
// every selected scope granted.
GoogleAuthorization readTokenReply(const nlohmann::json& reply,
                                   const GoogleAuthorizationAttempt& attempt,
                                   const GoogleClientProfile& profile,
                                   const std::string& issuerHost, bool calendar, TimePoint now);

}  // namespace googleoauth

// Runs Google's authorization-code flow with PKCE in a web-authentication sheet of the window,
// and checks what comes back. One sheet at a time per browser. authorize() and callbackFor()
// block their (worker) thread while the sheet is open on the main thread.
class NativeGoogleBrowser {
  public:
    NativeGoogleBrowser(std::shared_ptr<WebAuthSheet> sheet, const Config& config);

    // The client profile of this installation (GoogleClientProfile::configuration).
    static GoogleClientProfile configuration(const Config& config);

    GoogleAuthorization authorize(const GoogleAuthorizationOptions& options);
    // Opens the sheet at `url` and waits for the navigation to `scheme`.
    std::string callbackFor(const std::string& url, const std::string& scheme);
    // Closes the open sheet, which fails the waiting authorization as cancelled.
    void cancel();

  private:
    std::shared_ptr<WebAuthSheet> sheet_;
    const Config& config_;
    std::mutex mutex_;
    bool open_ = false;  // guarded by mutex_
};

}  // namespace quillory
