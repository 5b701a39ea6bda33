/*
 * Runs a Microsoft sign-in through the identity service, one flow at a time under a process-wide
 * flag, with its options resolved once and cached. signIn first starts a federated attempt to get
 * a generation and, when a password or Google proof is given, confirms the open account so the
 * Microsoft identity can be linked to it. It then asks createAuthUri for a session, shows the web
 * sheet until it reaches the callback page, sends that callback to signInWithIdp and passes the
 * tokens with the generation to finishFederated. Helpers read non-empty texts, the account site's
 * host and expiresIn as whole seconds.
 */
#include "account/MicrosoftAccount.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <mutex>
#include <utility>
#include <vector>

#include "account/AccountService.h"
#include "account/AccountVault.h"
#include "account/internal/AccountText.h"
#include "core/Arguments.h"
#include "core/HostError.h"

namespace quillory {

namespace {

using json = nlohmann::json;

constexpr std::string_view kMicrosoftOpen = "Một cửa sổ Microsoft đang mở.";
constexpr std::string_view kConfirmWithOpenAccount = "Hãy xác nhận bằng tài khoản Quillory đang mở.";
constexpr std::string_view kNotFinished = "Microsoft chưa hoàn tất xác thực.";
constexpr std::string_view kConfigurationMissing = "Thiếu cấu hình Microsoft cho iPad.";
constexpr std::string_view kSessionNotOpened = "Chưa mở được phiên Microsoft.";
constexpr std::string_view kCancelled = "Đã hủy đăng nhập Microsoft.";
constexpr std::string_view kNoWindow = "Chưa thấy cửa sổ Quillory.";

// Set by the Presenting constructor and cleared by its destructor.
std::atomic<bool> presentingFlag{false};

std::mutex optionsMutex;
// The first options resolved; later calls return this copy.
std::optional<MicrosoftAccount::Options> resolvedOptions;  // guarded by optionsMutex

using accounttext::fail;

// A non-empty text member, or none.
const std::string* filledText(const json& object, std::string_view key) {
    const std::string* text = args::string(object, key);
    // An empty string counts the same as a missing member.
    return text != nullptr && !text->empty() ? text : nullptr;
}

// The host of a base address, without user, port or path.
std::string hostOfBase(std::string_view base) {
    const auto schemeEnd = base.find("://");
    std::string_view rest = schemeEnd == std::string_view::npos ? base : base.substr(schemeEnd + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (const auto at = rest.rfind('@'); at != std::string_view::npos) {
        rest.remove_prefix(at + 1);
    }
    // A bracketed IPv6 host such as "[::1]:80" gives "::1", since the colon cut would split inside
    // the address.
    if (rest.starts_with('[')) {
        return std::string(rest.substr(1, rest.find(']') - 1));
    }
    return std::string(rest.substr(0, rest.find(':')));
}

// The identity service's "expiresIn" as whole seconds in decimal; "0" for anything else.
std::string wholeSeconds(const json& reply) {
    const std::string* text = args::string(reply, "expiresIn");
    long long seconds = 0;
    if (text != nullptr) {
        const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), seconds);
        // "3600" gives "3600"; "-5", "1.5", "+5" and "36x" all become 0 (negative, trailing text,
        // or no parse), as does a missing member.
        if (error != std::errc() || end != text->data() + text->size() || seconds < 0) {
            seconds = 0;
        }
    }
    return std::to_string(seconds);
}

// Ends the flow however it ends.
struct Presenting {
    Presenting() {
        // exchange sets the flag and returns its old value, so a second flow fails here; because
        // its constructor threw, its destructor does not run and the first flow's flag stays set.
        if (presentingFlag.exchange(true)) {
            fail(kMicrosoftOpen);
        }
    }
    ~Presenting() { presentingFlag = false; }
    Presenting(const Presenting&) = delete;
    Presenting& operator=(const Presenting&) = delete;
};

// The identity service's user of the proof credential.
json signInWithProof(AccountService& account, const SignInProof& proof) {
    // A password proof uses signInWithPassword; a Google proof goes through signInWithIdp with
    // autoCreate off, so proving can never create a user.
    if (proof.kind == SignInProof::Kind::password) {
        return account.auth("signInWithPassword", {{"email", proof.email},
                                                   {"password", proof.password},
                                                   {"returnSecureToken", true}});
    }
    const auto& endpoints = account.endpoints();
    return account.auth(
        "signInWithIdp",
        {{"postBody", AccountService::formBody({{"id_token", proof.idToken},
                                                {"access_token", proof.accessToken},
                                                {"providerId", endpoints.googleProvider}})},
         {"requestUri", endpoints.accountSiteOrigin()},
         {"returnSecureToken", true},
         {"autoCreate", false}});
}

}  // namespace

SignInProof SignInProof::withPassword(std::string email, std::string password) {
    SignInProof proof;
    proof.kind = Kind::password;
    proof.email = std::move(email);
    proof.password = std::move(password);
    return proof;
}

SignInProof SignInProof::withGoogle(std::string idToken, std::string accessToken) {
    SignInProof proof;
    proof.kind = Kind::google;
    proof.idToken = std::move(idToken);
    proof.accessToken = std::move(accessToken);
    return proof;
}

bool MicrosoftAccount::presenting() { return presentingFlag; }

// The sheet stops when it reaches the handler path on the account site's host.
SheetStop MicrosoftAccount::callbackStop(std::string_view accountSite) {
    return SheetStop::atPage(hostOfBase(accountSite), std::string(kHandlerPath),
                             "Đăng nhập Microsoft");
}

MicrosoftAccount::Options MicrosoftAccount::authentication(const Context& context) {
    {
        const std::lock_guard lock(optionsMutex);
        if (resolvedOptions) {
            return *resolvedOptions;
        }
    }
    const auto [client, appID] = context.googleClient();
    std::vector<std::string> pieces;
    // Splits the app ID on ':' and skips empty pieces; "1:234:ios:abc" yields "1", "234", "ios",
    // "abc", and "1::234" yields "1", "234", so the sender is "234" in both.
    for (std::size_t start = 0; start <= appID.size();) {
        const auto colon = std::min(appID.find(':', start), appID.size());
        if (colon > start) {
            pieces.push_back(appID.substr(start, colon - start));
        }
        start = colon + 1;
    }
    // Nothing is cached on this failure, so a later call tries again.
    if (pieces.size() < 2) {
        fail(kConfigurationMissing);
    }
    Options options{
        .appID = appID,
        .senderID = pieces[1],
        .apiKey = context.account.configurationKey(),
        .projectID = context.account.endpoints().projectId,
        .clientID = client,
    };
    const std::lock_guard lock(optionsMutex);
    if (!resolvedOptions) {
        resolvedOptions = std::move(options);
    }
    return *resolvedOptions;
}

json MicrosoftAccount::signIn(const Context& context, const std::string& scope, bool sameUser,
                              const std::optional<SignInProof>& proof) {
    // Claimed before the window check, so a second flow is refused even when no window is
    // available.
    const Presenting presenting;
    if (!context.sheet) {
        fail(kNoWindow);
    }
    AccountService& account = context.account;
    const std::int64_t generation = account.beginFederated(scope);
    // Called only for its check and cache: missing configuration fails here, before any request
    // goes out.
    authentication(context);
    const auto& endpoints = account.endpoints();
    const std::string origin = endpoints.accountSiteOrigin();

    // The user the Microsoft account is linked to, when linking.
    std::optional<std::string> linkTo;
    if (proof) {
        const json user = signInWithProof(account, *proof);
        const std::string* localId = args::string(user, "localId");
        // The proof must sign in the very user whose library is open; a different localId is
        // refused.
        if (localId == nullptr || *localId != scope) {
            fail(kConfirmWithOpenAccount);
        }
        const std::string* idToken = filledText(user, "idToken");
        if (idToken == nullptr) {
            fail(kNotFinished);
        }
        // The attempt is checked against its generation and scope after the proof's network call
        // and before its token is kept for linking.
        account.checkAttempt(generation, scope);
        linkTo = *idToken;
    }

    const json session = account.auth(
        "createAuthUri", {{"providerId", endpoints.microsoftProvider},
                          {"continueUri", origin + std::string(kHandlerPath)},
                          {"customParameter", {{"prompt", "select_account"}}}});
    const std::string* authUri = args::string(session, "authUri");
    const std::string* sessionId = filledText(session, "sessionId");
    // The sheet is opened only for an https address and a non-empty session id.
    if (authUri == nullptr || !authUri->starts_with("https://") || sessionId == nullptr) {
        fail(kSessionNotOpened);
    }

    const std::optional<WebAuthOutcome> outcome =
        runSheet(context.sheet, *authUri, callbackStop(endpoints.accountSite));
    if (!outcome) {
        fail(kNoWindow);
    }
    if (!outcome->callback) {
        // A sheet that closed without a callback reports its own failure text, or the cancel text
        // when it gave none.
        throw AccountVault::issue(outcome->failure.value_or(std::string(kCancelled)));
    }

    json body = {
        {"requestUri", *outcome->callback},
        {"sessionId", *sessionId},
        {"returnSecureToken", true},
    };
    // Linking sends the confirmed user's token so the Microsoft identity is attached to that user.
    if (linkTo) {
        body["idToken"] = *linkTo;
    } else if (sameUser) {
        // A re-authentication never creates an account: one made here would hold the Microsoft
        // identity and keep it from being linked to the account it belongs to.
        body["autoCreate"] = false;
    }
    const json user = account.auth("signInWithIdp", body);
    const std::string* idToken = filledText(user, "idToken");
    const std::string* refreshToken = filledText(user, "refreshToken");
    // localId may be missing; an empty string is passed on in that case.
    const std::string* localId = args::string(user, "localId");
    if (idToken == nullptr || refreshToken == nullptr) {
        fail(kNotFinished);
    }
    // The last argument is true whenever the same user is expected, whether through a proof or a
    // re-authentication.
    return account.finishFederated({{"idToken", *idToken},
                                    {"refreshToken", *refreshToken},
                                    {"localId", localId != nullptr ? *localId : std::string()},
                                    {"expiresIn", wholeSeconds(user)}},
                                   generation, scope, proof.has_value() || sameUser);
}

}  // namespace quillory
