#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "fakes/FakeServer.h"

namespace quillory {
struct Config;
}

namespace quillory::fakes {

// Google's OAuth 2.0 for an installed-app client, stateful, on Google's own host names: the
// authorization endpoint (the user consents as the account the test picks, one hop through a
// consent page, then a 302 to the app's callback with state and a single-use code containing
// "/"), the token endpoint (authorization-code grant with PKCE and redirect_uri checks, refresh
// grant, revocation), JWT ID tokens and the OpenID Connect userinfo endpoint. The same server
// also answers for the Google APIs hosts, where a Drive fake can be installed. A browser that
// cannot be pointed at the fake by name (a web view) reaches the authorization pages as
// https://localhost:port().
class FakeGoogle {
  public:
    static constexpr std::string_view accountsHost = "accounts.google.com";
    static constexpr std::string_view oauthHost = "oauth2.googleapis.com";
    static constexpr std::string_view apisHost = "www.googleapis.com";
    static constexpr std::string_view contentHost = "content.googleapis.com";
    static constexpr std::string_view openIdHost = "openidconnect.googleapis.com";

    // The installed client the fake knows, and what applyTo() writes into the configuration.
    static constexpr std::string_view bundleId = "app.quillory.ipad";
    static constexpr std::string_view clientId =
        "271828182845-quillorytest0fake0client.apps.googleusercontent.com";
    static constexpr std::string_view appId = "1:271828182845:ios:0123456789abcdef";
    static constexpr std::string_view scheme =
        "com.googleusercontent.apps.271828182845-quillorytest0fake0client";

    // Endpoint names for override() and calls().
    static constexpr std::string_view authorize = "authorize";
    static constexpr std::string_view consent = "consent";
    static constexpr std::string_view token = "token";
    static constexpr std::string_view userinfo = "userinfo";

    FakeGoogle();
    ~FakeGoogle();
    FakeGoogle(const FakeGoogle&) = delete;
    FakeGoogle& operator=(const FakeGoogle&) = delete;

    // Transport overrides plus the Google client profile keys of the installed client.
    void applyTo(Config& config) const;
    FakeServer& server() { return server_; }

    struct Account {
        std::string subject;
        std::string email;
        bool emailVerified = true;
    };
    void addAccount(Account account);
    // The account the consent page signs in as. Until this is called: the account the request's
    // login_hint names, else the first added one.
    void chooseAccount(const std::string& email);

    // --- knobs (each stays until changed) --------------------------------------------------
    // The scopes the user grants: all requested ones when none.
    void grantOnly(std::optional<std::set<std::string>> scopes);
    // Merged into the next ID tokens' claims (null values remove a claim).
    void patchClaims(nlohmann::json patch);
    // Rewrites the callback URL the consent page redirects to.
    void rewriteCallback(std::function<std::string(const std::string&)> rewrite);
    // Whether the token reply of the code grant carries a refresh token (default: when offline
    // access with consent was asked, as Google does).
    void sendRefreshToken(std::optional<bool> send);
    // "expires_in" of token replies; none leaves it out.
    void expiresIn(std::optional<int> seconds);
    // Replaces an endpoint's answer (see the names above).
    void override(std::string_view endpoint, Behaviour behaviour);
    void clearOverride(std::string_view endpoint);
    // The real behaviour of `endpoint`, so that an override can hold or wrap it:
    // override(token, stall(google.handler(token))).
    Behaviour handler(std::string_view endpoint);

    // --- what happened ---------------------------------------------------------------------
    std::size_t calls(std::string_view endpoint) const;

    // Who an access token belongs to; none when unknown, expired or revoked.
    struct Caller {
        std::string subject;
        std::string email;
        std::set<std::string> scopes;
    };
    std::optional<Caller> caller(std::string_view accessToken) const;
    // Revokes every token of the account (its refresh tokens then fail with invalid_grant).
    void revoke(const std::string& email);
    // Makes access tokens issued so far expire now.
    void expireAccessTokens();

    // An ID token as Google signs it (the signature is random bytes: the host does not verify).
    static std::string jwt(const nlohmann::json& claims);

  private:
    struct PendingCode {
        std::string subject;
        std::string clientId;
        std::string redirectUri;
        std::string challenge;
        std::string nonce;
        std::set<std::string> scopes;
        bool offline = false;
    };
    struct Issued {
        std::string subject;
        std::set<std::string> scopes;
        std::chrono::steady_clock::time_point expires;
        bool revoked = false;
    };
    struct Refresh {
        std::string subject;
        std::set<std::string> scopes;
        bool revoked = false;
    };

    void serve(std::string_view endpoint, Exchange& exchange);
    void route(std::string_view endpoint, Exchange& exchange);
    void authorizePage(Exchange& exchange);
    void consentPage(Exchange& exchange);
    void tokenEndpoint(Exchange& exchange);
    void userinfoEndpoint(Exchange& exchange);
    nlohmann::json issueTokens(const std::string& subject, const std::set<std::string>& scopes,
                               const std::string& nonce, bool withRefresh);
    std::string randomToken(std::size_t bytes);

    FakeServer server_;
    mutable std::mutex mutex_;
    std::map<std::string, Account> accounts_;  // by subject
    bool picked_ = false;                      // guarded by mutex_; chooseAccount() was called
    std::string chosen_;                       // subject
    std::optional<std::set<std::string>> granted_;
    nlohmann::json claimsPatch_ = nlohmann::json::object();
    std::function<std::string(const std::string&)> rewriteCallback_;
    std::optional<bool> sendRefresh_;
    std::optional<int> expiresIn_ = 3599;
    std::map<std::string, Behaviour, std::less<>> overrides_;
    std::map<std::string, std::size_t, std::less<>> calls_;
    std::map<std::string, nlohmann::json> transactions_;  // consent txn → the auth request
    std::map<std::string, PendingCode> codes_;
    std::map<std::string, Issued> accessTokens_;
    std::map<std::string, Refresh> refreshTokens_;
    std::uint64_t counter_ = 0;
};

// Google's OAuth error body: {"error": code, "error_description": description}.
nlohmann::json oauthError(const std::string& code, const std::string& description);

}  // namespace quillory::fakes
