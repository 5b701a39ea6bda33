#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "fakes/FakeServer.h"

namespace quillory::fakes {

// Microsoft's identity platform authorization endpoint (v2.0, "common" tenant) as the identity
// service's web flow uses it: GET "/common/oauth2/v2.0/authorize" with client_id,
// response_type=code, redirect_uri, scope, state and prompt. The user signs in as the account the
// test picks and the answer is a 302 to redirect_uri with "code" and "state" in the query, as
// Microsoft does with response_mode=query. An unknown client or a redirect address the client
// has not registered gets Microsoft's error page (200, HTML, an "AADSTS" code), never a
// redirect. Codes are single-use and redeemed by the identity fake, the way the real service
// exchanges them server-side.
class FakeMicrosoftAuthorization {
  public:
    static constexpr std::string_view host = "login.microsoftonline.com";
    static constexpr std::string_view authorizePath = "/common/oauth2/v2.0/authorize";
    // The OAuth client the identity service's project has registered with Microsoft.
    static constexpr std::string_view clientId = "6731de76-14a6-49ae-97bc-6eba6914391e";

    FakeMicrosoftAuthorization();
    ~FakeMicrosoftAuthorization();
    FakeMicrosoftAuthorization(const FakeMicrosoftAuthorization&) = delete;
    FakeMicrosoftAuthorization& operator=(const FakeMicrosoftAuthorization&) = delete;

    FakeServer& server() { return server_; }
    void applyTo(Config& config) const { server_.applyTo(config); }

    struct Account {
        std::string subject;  // the account's object id
        std::string email;
        std::string name;
    };
    void addAccount(Account account);
    // The account the user signs in as. Until this is called: the first added one.
    void chooseAccount(const std::string& email);
    // Allows `redirectUri` for the client (the identity service's handler page).
    void registerRedirect(const std::string& redirectUri);
    // The base the authorization URL is built on: "https://login.microsoftonline.com" unless
    // changed (a web view reaches the fake as https://localhost:port).
    void setBase(std::string base);
    std::string authorizeUrl(const std::string& redirectUri, const std::string& state,
                             const std::string& prompt) const;

    // --- knobs -----------------------------------------------------------------------------
    // Writes the host of the redirect in capital letters (hosts are case-insensitive).
    void capitaliseHost(bool capitalise);
    // Answers the authorization endpoint with `behaviour` until cleared: fakes::stall(handler())
    // keeps the user on the page, fakes::answer(200, html) shows a page that never redirects.
    void override(Behaviour behaviour);
    void clearOverride();
    Behaviour handler();
    std::size_t calls() const;

    // The account behind `code` when it was issued for `redirectUri` and not redeemed before.
    std::optional<Account> redeem(const std::string& code, const std::string& redirectUri);

  private:
    struct Issued {
        std::string subject;
        std::string redirectUri;
    };

    void authorize(Exchange& exchange);

    FakeServer server_;
    mutable std::mutex mutex_;
    std::map<std::string, Account> accounts_;  // guarded by mutex_, by subject
    std::string first_;                        // guarded by mutex_
    std::string chosen_;                       // guarded by mutex_
    std::map<std::string, bool> redirects_;    // guarded by mutex_
    std::map<std::string, Issued> codes_;      // guarded by mutex_
    std::string base_;                         // guarded by mutex_
    bool capitalise_ = false;                  // guarded by mutex_
    Behaviour override_;                       // guarded by mutex_
    std::size_t calls_ = 0;                    // guarded by mutex_
    std::uint64_t counter_ = 0;                // guarded by mutex_
};

}  // namespace quillory::fakes
