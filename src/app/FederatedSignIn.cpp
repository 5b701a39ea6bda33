/*
 * Runs the Google and Microsoft sign-ins that need a web sheet. google starts a federated attempt
 * on the account service, then authorizes in the given sheet with no account hint. It finishes
 * with the ID token and that attempt's generation. For linking, microsoft first gathers a proof of
 * the open account, either its password or a Google sign-in in the held Google sheet. It then
 * passes that proof and a Google client profile, built on demand, to MicrosoftAccount::signIn.
 */
#include "app/FederatedSignIn.h"

#include "account/AccountService.h"
#include "account/AccountVault.h"
#include "account/MicrosoftAccount.h"
#include "core/Arguments.h"
#include "core/Config.h"
#include "core/HostError.h"
#include "google/GoogleOAuth.h"

namespace quillory {

namespace {

using json = nlohmann::json;

constexpr const char* kGoogleSheetOpen = "Một cửa sổ Google đang mở.";

// A Google sign-in with the identity scopes only; `hint` names the expected account.
GoogleAuthorization signInToGoogle(const std::shared_ptr<WebAuthSheet>& sheet,
                                   const Config& config, const std::string& hint) {
    NativeGoogleBrowser browser(sheet, config);
    GoogleAuthorizationOptions options;
    options.hint = hint;
    return browser.authorize(options);
}

// The Google proof of "accountLinkMicrosoft", in the window's Google sheet, which is held for
// exactly as long as the Google step runs.
SignInProof googleProof(const MicrosoftSheets& sheets, const Config& config,
                        AccountService& account, const std::string& scope,
                        const std::string& email) {
    // When the Google sheet cannot be held, the link is refused with kGoogleSheetOpen before any
    // sign-in starts.
    const auto held = sheets.holdGoogleSheet();
    if (!held) {
        throw AccountVault::issue(kGoogleSheetOpen);
    }
    // The guard releases the sheet on every exit, including when the sign-in or the identity check
    // throws.
    struct Release {
        const MicrosoftSheets& sheets;
        ~Release() { sheets.releaseGoogleSheet(); }
    } release{sheets};
    const GoogleAuthorization authorization = signInToGoogle(*held, config, email);
    // The grant's subject is checked against `scope` before its tokens become the proof; a throw
    // here ends the link.
    account.checkGoogleIdentity(authorization.grant.subject, scope);
    return SignInProof::withGoogle(authorization.idToken, authorization.grant.access);
}

}  // namespace

namespace federated {

json google(const std::string& op, const json& request, const std::shared_ptr<WebAuthSheet>& sheet,
            const Config& config, AccountService& account) {
    const std::string scope = args::stringOr(request, "scope", guestScope);
    // The generation is taken before the sheet opens and is passed back to finishGoogle with the
    // result.
    const std::int64_t generation = account.beginFederated(scope);
    // An empty hint, so the sheet does not name an expected account.
    const GoogleAuthorization authorization = signInToGoogle(sheet, config, {});
    return account.finishGoogle(authorization.idToken, generation, scope,
                                op == "accountLinkGoogle", op == "accountReauthGoogle");
}

json microsoft(const std::string& op, const json& request, const MicrosoftSheets& sheets,
               const Config& config, AccountService& account) {
    const std::string scope = args::stringOr(request, "scope", guestScope);
    std::optional<SignInProof> proof;
    if (op == "accountLinkMicrosoft") {
        const NotebookLogin login = account.current(scope, false);
        const std::string* kind = args::string(request, "proof");
        const std::string* password = args::string(request, "password");
        // Only an explicit "password" proof that also has a password string uses the password.
        // Anything else, including a missing password, falls back to the Google proof.
        if (kind != nullptr && *kind == "password" && password != nullptr) {
            proof = SignInProof::withPassword(login.email, *password);
        } else {
            proof = googleProof(sheets, config, account, scope, login.email);
        }
    }
    // googleClient is a callable, so the Google client profile is read from the configuration only
    // when signIn calls it.
    const MicrosoftAccount::Context context{
        .account = account,
        .googleClient =
            [&config] {
                const GoogleClientProfile profile = NativeGoogleBrowser::configuration(config);
                return std::make_pair(profile.client, profile.appID);
            },
        .sheet = sheets.sheet(),
    };
    return MicrosoftAccount::signIn(context, scope, op == "accountReauthMicrosoft", proof);
}

}  // namespace federated

}  // namespace quillory
