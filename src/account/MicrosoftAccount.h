#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/WebAuthSheet.h"

namespace quillory {

class AccountService;

// What proves that the person linking Microsoft controls the open account, as the identity
// service demands before it links another provider.
struct SignInProof {
    enum class Kind { password, google };
    Kind kind = Kind::password;
    std::string email;        // password proofs: the open account's email …
    std::string password;     // … and its password
    std::string idToken;      // Google proofs: Google's ID token …
    std::string accessToken;  // … and access token of a Google account linked to it

    static SignInProof withPassword(std::string email, std::string password);
    static SignInProof withGoogle(std::string idToken, std::string accessToken);
};

// Microsoft sign-in through the identity service's web flow, over its REST interface: the
// service opens a session and names Microsoft's authorization page ("createAuthUri"), the user
// signs in to Microsoft in a sheet that ends at the account web site's handler page, and the
// service completes the sign-in from that page's URL ("signInWithIdp"). The flow's user — the
// identity service's tokens of the Microsoft sign-in — lives in memory for one flow only; the
// login the host keeps is written by AccountService::finishFederated.
//
// One flow at a time per process. signIn() blocks its (worker) thread while the sheet is open on
// the main thread.
class MicrosoftAccount {
  public:
    MicrosoftAccount() = delete;

    // What the flow works with.
    struct Context {
        AccountService& account;
        // The installation's Google OAuth client: its client id and the identity service's app
        // id paired with it. What reading them throws is passed on.
        std::function<std::pair<std::string, std::string>()> googleClient;
        // The sheet the Microsoft sign-in is shown in; null when there is no window.
        std::shared_ptr<WebAuthSheet> sheet;
    };

    // The client options of the flow, resolved once per process.
    struct Options {
        std::string appID;
        std::string senderID;
        std::string apiKey;
        std::string projectID;
        std::string clientID;
    };

    // Signs in to the library `scope` with a Microsoft account and returns the login's
    // publicInfo. `sameUser`: a re-authentication, which never creates an account and must come
    // back as the open account. With a `proof`, the Microsoft account is linked to the account
    // the proof signs in to, which must be the open one.
    static nlohmann::json signIn(const Context& context, const std::string& scope, bool sameUser,
                                 const std::optional<SignInProof>& proof);
    // The client options, checked and kept on first use.
    static Options authentication(const Context& context);
    // Whether a flow is running.
    static bool presenting();

    // The navigation that completes the web flow: the account web site's handler page, host
    // compared without letter case. `accountSite` is the site's base address.
    static SheetStop callbackStop(std::string_view accountSite);
    static constexpr std::string_view kHandlerPath = "/__/auth/handler";
};

}  // namespace quillory
