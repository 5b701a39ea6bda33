#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/Time.h"
#include "fakes/FakeServer.h"

namespace quillory::fakes {

class FakeMicrosoftAuthorization;

// The identity service as the account code sees it, over TLS on loopback:
// - the account web site's "/__/firebase/init.json" ({"projectId", "apiKey", …});
// - Identity Toolkit v1 "/v1/accounts:<method>?key=K" for "signInWithPassword", "signUp",
//   "lookup", "update", "sendOobCode", "signInWithIdp", "createAuthUri" and "delete" (JSON
//   bodies); the Microsoft web flow is "createAuthUri" (a session and Microsoft's authorization
//   URL), then "signInWithIdp" with the session and the handler page's URL Microsoft returned
//   to, whose code the service redeems with Microsoft itself;
// - Secure Token v1 "/v1/token?key=K" (form body grant_type=refresh_token&refresh_token=…).
// Replies and error bodies have the real services' shapes ({"error": {"code": 400, "message":
// "EMAIL_EXISTS", "errors": […]}}). It keeps real state — users, passwords, display names,
// provider links, ID tokens that expire by Clock::current() and refresh tokens that are new on
// every renewal — and checks what the real one checks: the API key, the host each service is
// reached on, the ID token's validity, recent sign-in for security changes. A password change
// revokes every token issued before it.
//
// Any endpoint can be told to answer otherwise with override(): its name ("init.json",
// "token", or an Identity Toolkit method) and a behaviour; handler(name) is the real
// behaviour, so fakes::stall(service.handler("token")) holds the real answer.
class FakeIdentityService {
  public:
    static constexpr std::string_view accountSiteHost = "scribbit-42ec8.web.app";
    static constexpr std::string_view identityToolkitHost = "identitytoolkit.googleapis.com";
    static constexpr std::string_view secureTokenHost = "securetoken.googleapis.com";
    static constexpr std::string_view projectId = "scribbit-42ec8";
    static constexpr std::string_view apiKey = "AIzaSyFakeQuilloryKey_0123456789abcdefg";
    // How every ID token and every refresh token this fake issues begins.
    static constexpr std::string_view idTokenPrefix = "eyJhbGciOiJSUzI1NiJ9.";
    static constexpr std::string_view refreshTokenPrefix = "AMf-vB+";
    // How long an ID token lasts, and how recent a sign-in must be for a security change.
    static constexpr std::chrono::seconds tokenLifetime{3600};
    static constexpr std::chrono::seconds recentSignIn{300};

    FakeIdentityService();
    ~FakeIdentityService();
    FakeIdentityService(const FakeIdentityService&) = delete;
    FakeIdentityService& operator=(const FakeIdentityService&) = delete;

    FakeServer& server() { return server_; }
    const FakeServer& server() const { return server_; }
    // Trusts the fake's authority and sends the three services' real host names to it.
    void applyTo(Config& config) const { server_.applyTo(config); }

    // Answers requests to `endpoint` with `behaviour` until cleared.
    void override(const std::string& endpoint, Behaviour behaviour);
    void clearOverride(const std::string& endpoint);
    // The real behaviour of `endpoint`.
    Behaviour handler(const std::string& endpoint);

    // --- arranging and checking state ----------------------------------------------------------

    // Creates a password account directly; returns its localId.
    std::string addUser(const std::string& email, const std::string& password,
                        const std::string& displayName = "");
    // A Google ID token signInWithIdp accepts, for the Google account `subject`.
    void addGoogleToken(const std::string& idToken, const std::string& subject,
                        const std::string& email);
    // Links a Google account to a user directly.
    void linkGoogle(const std::string& localId, const std::string& subject);
    // Accepts Google ID tokens issued to `clientId` (signed JWTs from `issuer`, with or without
    // "https://", that have not expired), as the project's Google provider is configured to.
    void trustGoogleClient(const std::string& clientId,
                           const std::string& issuer = "accounts.google.com");
    // The Microsoft provider: sessions send the user to `microsoft`, which must outlive this
    // fake; the account site's handler page is registered there as the redirect address.
    void useMicrosoft(FakeMicrosoftAuthorization& microsoft);
    // Links a Microsoft account to a user directly.
    void linkMicrosoft(const std::string& localId, const std::string& subject);
    // Marks the user's address as verified, as following the verification mail would.
    void verifyEmail(const std::string& localId);

    struct UserView {
        std::string localId;
        std::string email;
        std::string password;
        std::string displayName;
        bool emailVerified = false;
        std::vector<std::string> providers;
    };
    std::optional<UserView> user(const std::string& localId) const;
    std::optional<std::string> localIdOf(const std::string& email) const;
    // The localId behind `idToken` while the token is valid: made here, not expired by
    // Clock::current() and not revoked by a later password change. None otherwise.
    std::optional<std::string> uidOf(std::string_view idToken) const;
    // The out-of-band mails "sent" so far: {"requestType", "email", "newEmail"?}.
    std::vector<nlohmann::json> mails() const;
    // How many requests reached `endpoint` (overridden ones included).
    std::size_t calls(const std::string& endpoint) const;

  private:
    struct User {
        std::string localId;
        std::string email;
        std::string password;  // empty: no password provider
        std::string displayName;
        bool emailVerified = false;
        std::map<std::string, std::string> federated;  // providerId → raw id
        std::int64_t epoch = 0;                        // tokens of older epochs are revoked
        std::int64_t createdAt = 0;
    };
    struct IdToken {
        std::string localId;
        TimePoint expires;
        TimePoint authTime;  // when the user last proved who they are
        std::int64_t epoch = 0;
    };
    struct RefreshToken {
        std::string localId;
        TimePoint authTime;
        std::int64_t epoch = 0;
    };
    struct GoogleToken {
        std::string subject;
        std::string email;
    };

    void serve(const std::string& endpoint, Exchange& exchange);
    void route(const std::string& endpoint, Exchange& exchange);

    // All with mutex_ held; they answer through `exchange`.
    void initJson(Exchange& exchange);
    void token(Exchange& exchange);
    void signUp(Exchange& exchange, const nlohmann::json& body);
    void signInWithPassword(Exchange& exchange, const nlohmann::json& body);
    void lookup(Exchange& exchange, const nlohmann::json& body);
    void update(Exchange& exchange, const nlohmann::json& body);
    void sendOobCode(Exchange& exchange, const nlohmann::json& body);
    void signInWithIdp(Exchange& exchange, const nlohmann::json& body);
    void createAuthUri(Exchange& exchange, const nlohmann::json& body);
    void signInWithSession(Exchange& exchange, const nlohmann::json& body);
    // The Google account of a Google ID token this service accepts.
    std::optional<std::pair<std::string, std::string>> googleAccountOf(const std::string& token);
    // Answers a sign-in with a provider account: links it to the user of "idToken" when given,
    // signs in its owner, or creates one (unless "autoCreate" is false).
    void federatedSignIn(Exchange& exchange, const nlohmann::json& body,
                         const std::string& provider, const std::string& subject,
                         const std::string& email, bool emailVerified,
                         const nlohmann::json& rawUserInfo);    void deleteAccount(Exchange& exchange, const nlohmann::json& body);

    // The user of a valid ID token, or none after answering the error.
    User* userFor(Exchange& exchange, const nlohmann::json& idToken, bool recentRequired);
    nlohmann::json issueTokens(const User& user, TimePoint authTime);
    nlohmann::json userInfo(const User& user) const;
    std::string newId(std::string_view prefix, std::size_t length);

    FakeServer server_;
    mutable std::mutex mutex_;
    std::map<std::string, Behaviour> overrides_;         // guarded by mutex_
    std::map<std::string, std::size_t> calls_;           // guarded by mutex_
    std::map<std::string, User> users_;                  // guarded by mutex_, by localId
    std::map<std::string, IdToken> idTokens_;            // guarded by mutex_
    std::map<std::string, RefreshToken> refreshTokens_;  // guarded by mutex_
    std::map<std::string, GoogleToken> googleTokens_;    // guarded by mutex_
    std::vector<nlohmann::json> mails_;                  // guarded by mutex_
    std::string googleClient_;                           // guarded by mutex_
    std::string googleIssuer_;                           // guarded by mutex_
    FakeMicrosoftAuthorization* microsoft_ = nullptr;    // guarded by mutex_
    struct Session {
        std::string providerId;
        std::string continueUri;
        std::string state;
    };
    std::map<std::string, Session> sessions_;  // guarded by mutex_, by sessionId
    std::uint64_t counter_ = 0;                          // guarded by mutex_
};

// The identity service's error reply: {"error": {"code", "message", "errors": [...]}}.
nlohmann::json identityError(int code, const std::string& message);

}  // namespace quillory::fakes
