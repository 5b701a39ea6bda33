// The account operations the bridge hands to AccountService::handle, and the sign-in
// completion they share with the federated flows.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>

#include "account/AccountService.h"
#include "account/internal/AccountText.h"
#include "core/Arguments.h"
#include "core/Utf8.h"
#include "core/HostError.h"
#include "core/Time.h"

namespace quillory {

namespace {

using json = nlohmann::json;

// Each message is passed to fail as it stands; the functions below choose which one applies to
// each rejected case.
constexpr std::string_view kInvalidOperation = "Thao tác tài khoản không hợp lệ.";
constexpr std::string_view kSessionChanged = "Phiên tài khoản đã thay đổi.";
constexpr std::string_view kEnterEmailAndPassword = "Hãy nhập email và mật khẩu.";
constexpr std::string_view kLibraryChangedAccount = "Thư viện đã đổi tài khoản.";
constexpr std::string_view kNameAndPassword = "Hãy nhập tên và mật khẩu ít nhất 8 ký tự.";
constexpr std::string_view kNameLength = "Tên cần có từ 1 đến 100 ký tự.";
constexpr std::string_view kPasswordLength = "Mật khẩu cần ít nhất 8 ký tự.";
constexpr std::string_view kEnterEmailAddress = "Hãy nhập địa chỉ email.";
constexpr std::string_view kKeepOneMethod = "Cần giữ ít nhất một phương thức đăng nhập.";
constexpr std::string_view kEnterEmail = "Hãy nhập email.";
// finishFederated raises kSignInChanged before it reads the reply and kChangedDuringConfirmation
// after.
constexpr std::string_view kSignInChanged = "Lần đăng nhập đã thay đổi.";
constexpr std::string_view kChooseRightMethod = "Hãy chọn đúng phương thức của hồ sơ hiện tại.";
constexpr std::string_view kChangedDuringConfirmation = "Tài khoản đã thay đổi trong lúc xác nhận.";

// Both limits are counted in characters with args::characterCount, not in bytes.
constexpr std::size_t kMaxNameLength = 100;
constexpr std::size_t kMinPasswordLength = 8;

using accounttext::fail;

// A non-empty string argument, or none.
const std::string* filled(const json& request, std::string_view key) {
    // An empty string counts as missing, the same as an absent or non-string value.
    const std::string* text = args::string(request, key);
    return text != nullptr && !text->empty() ? text : nullptr;
}


}  // namespace


// --- the operation table ------------------------------------------------------------------------

json AccountService::handle(const std::string& op, const json& request) {
    // A missing scope becomes "". Operations are matched by exact name, so their order does not
    // matter, and any unknown name fails.
    const std::string scope = args::stringOr(request, "scope", "");
    if (op == "accountContentReport") {
        return contentReport(request, scope);
    }
    if (op == "accountStatus") {
        // Reads the session slot directly, with no scope check. Returns null when nothing is
        // stored.
        const auto stored = storage_.loadIdentity(AccountVault::sessionSlot);
        return stored ? stored->publicInfo() : json(nullptr);
    }
    if (op == "accountLogout") {
        return logout(scope);
    }
    if (op == "accountCancel") {
        return cancel(scope);
    }
    if (op == "accountLogin" || op == "accountRegister" || op == "accountReauthPassword") {
        return signInWithPassword(op, request, scope);
    }
    if (op == "accountRename" || op == "accountPassword" || op == "accountUnlink") {
        return changeProfile(op, request, scope);
    }
    if (op == "accountEmail") {
        return changeEmail(request, scope);
    }
    if (op == "accountReset") {
        return resetPassword(request);
    }
    if (op == "accountVerify") {
        return verifyEmail(scope);
    }
    if (op == "accountRefresh") {
        // Passes true to current, where the email and verify operations pass false.
        return current(scope, true).publicInfo();
    }
    if (op == "aiAsk" || op == "aiImage") {
        return runAI(op, request, scope);
    }
    if (op == "aiCancel") {
        return cancelAI(request, scope);
    }
    if (op == "aiRemoveKey") {
        // Passing nullopt as the key removes the one stored for the named provider.
        changeProviderKey(scope, args::stringOr(request, "provider", ""), std::nullopt);
        return true;
    }
    if (op == "aiUsage") {
        return usage(scope);
    }
    fail(kInvalidOperation);
}

// --- sign-in completion -------------------------------------------------------------------------

json AccountService::finishFederated(const json& reply, std::int64_t generation,
                                     const std::string& scope, bool sameUser) {
    {
        // The first check rejects a stale flow before local(reply) runs. The lock is released
        // during that call.
        const std::lock_guard lock(mutex_);
        if (generation != generation_ || currentScopeLocked() != scope) {
            fail(kSignInChanged);
        }
    }
    // Used by re-authentication and profile changes: the reply must be for the account that scope
    // names.
    if (sameUser) {
        const std::string* localId = args::string(reply, "localId");
        if (localId == nullptr || *localId != scope) {
            fail(kChooseRightMethod);
        }
    }
    const NotebookLogin login = local(reply);

    // Held until return, so the check and the save see the same generation; a logout or cancel
    // during local(reply) leaves the session untouched.
    const std::lock_guard lock(mutex_);
    if (generation != generation_ || currentScopeLocked() != scope) {
        fail(kChangedDuringConfirmation);
    }
    storage_.saveIdentity(login, AccountVault::sessionSlot);
    return login.publicInfo();
}

// --- sign-out and cancel ------------------------------------------------------------------------

json AccountService::logout(const std::string& scope) {
    // Fails unless the stored session's uid equals scope. It bumps generation_ so any sign-in in
    // flight fails its check, cancels running work and clears the slot.
    const std::lock_guard lock(mutex_);
    const auto stored = storage_.loadIdentity(AccountVault::sessionSlot);
    if (!stored || stored->uid != scope) {
        fail(kSessionChanged);
    }
    ++generation_;
    cancelRunningLocked();
    storage_.saveIdentity(std::nullopt, AccountVault::sessionSlot);
    return true;
}

json AccountService::cancel(const std::string& scope) {
    const std::lock_guard lock(mutex_);
    // A cancel for another scope changes nothing but still returns true.
    if (currentScopeLocked() == scope) {
        ++generation_;
    }
    return true;
}

// --- password sign-in, registration, re-authentication ------------------------------------------

json AccountService::signInWithPassword(const std::string& op, const json& request,
                                        const std::string& scope) {
    const std::string* email = filled(request, "email");
    const std::string* password = filled(request, "password");
    if (email == nullptr || password == nullptr) {
        fail(kEnterEmailAndPassword);
    }
    // A scope that no longer matches the current one is rejected before any network call.
    if (currentScope() != scope) {
        fail(kLibraryChangedAccount);
    }
    const bool registering = op == "accountRegister";
    std::string name;
    if (registering) {
        // The name is trimmed before it is counted, so "  Ann " becomes "Ann" with a length of 3.
        name = utf8::trimmed(args::stringOr(request, "name", ""));
        const std::size_t length = args::characterCount(name);
        if (length == 0 || length > kMaxNameLength ||
            args::characterCount(*password) < kMinPasswordLength) {
            fail(kNameAndPassword);
        }
    }
    // The generation returned here lets finishFederated notice a logout or cancel that happens
    // during the exchange.
    const std::int64_t generation = beginFederated(scope);

    json reply = auth(registering ? "signUp" : "signInWithPassword",
                      {{"email", *email}, {"password", *password}, {"returnSecureToken", true}});
    // Fields of the update reply overwrite the sign-up reply's, so a newer token replaces the
    // older one. An update failure is ignored.
    if (registering && reply.contains("idToken")) {
        try {
            const json named = auth("update", {{"idToken", reply["idToken"]},
                                               {"displayName", name},
                                               {"returnSecureToken", true}});
            for (const auto& [key, value] : named.items()) {
                reply[key] = value;
            }
        } catch (const HostError&) {
            // The account exists either way; the name can be set later with a rename.
        }
    }
    // Re-authentication requires the signed-in account to be the one scope names.
    return finishFederated(reply, generation, scope, op == "accountReauthPassword");
}

// --- profile and security changes ---------------------------------------------------------------

json AccountService::changeProfile(const std::string& op, const json& request,
                                   const std::string& scope) {
    // Captured under the lock before any work, so a later logout or cancel makes finishFederated
    // fail.
    std::int64_t generation = 0;
    {
        const std::lock_guard lock(mutex_);
        generation = generation_;
    }
    const bool unlinking = op == "accountUnlink";
    const NotebookLogin login = current(scope, unlinking);

    json body = {{"idToken", login.token}, {"returnSecureToken", true}};
    if (op == "accountRename") {
        const std::string name = utf8::trimmed(args::stringOr(request, "name", ""));
        const std::size_t length = args::characterCount(name);
        if (length == 0 || length > kMaxNameLength) {
            fail(kNameLength);
        }
        body["displayName"] = name;
    } else if (op == "accountPassword") {
        const std::string* password = args::string(request, "password");
        if (password == nullptr || args::characterCount(*password) < kMinPasswordLength) {
            fail(kPasswordLength);
        }
        body["password"] = *password;
    } else {
        const std::string* provider = args::string(request, "provider");
        // Only these three providers can be removed. The provider must also be among the login's
        // providers, and at least two must be linked. With {password, google}, unlinking password
        // passes; with {password} alone, it fails.
        const std::array<std::string_view, 3> unlinkable = {endpoints_.googleProvider, "password",
                                                            endpoints_.microsoftProvider};
        const bool known = provider != nullptr && std::find(unlinkable.begin(), unlinkable.end(),
                                                            *provider) != unlinkable.end();
        const bool linked =
            provider != nullptr && login.providers && login.providers->size() >= 2 &&
            std::find(login.providers->begin(), login.providers->end(), *provider) !=
                login.providers->end();
        if (!known || !linked) {
            fail(kKeepOneMethod);
        }
        body["deleteProvider"] = json::array({*provider});
    }

    json reply = auth("update", body);
    // When update returns no token, the current one is reused. Its remaining lifetime is sent as
    // whole seconds, clamped at 0, so expiry 90 s ahead gives "90".
    if (!reply.contains("idToken")) {
        const auto left = std::chrono::duration_cast<std::chrono::seconds>(login.expires -
                                                                           Clock::current().now());
        reply["idToken"] = login.token;
        reply["expiresIn"] = std::to_string(std::max<std::int64_t>(0, left.count()));
    }
    if (!reply.contains("refreshToken")) {
        reply["refreshToken"] = login.refresh;
    }
    // sameUser is true, so the reply must belong to the scope's account before it is saved.
    return finishFederated(reply, generation, scope, true);
}

// --- mails --------------------------------------------------------------------------------------

json AccountService::changeEmail(const json& request, const std::string& scope) {
    // Only asks the service to mail the new address; nothing local changes, and the result is
    // true.
    const NotebookLogin login = current(scope, false);
    const std::string* email = filled(request, "email");
    if (email == nullptr) {
        fail(kEnterEmailAddress);
    }
    auth("sendOobCode", {{"requestType", "VERIFY_AND_CHANGE_EMAIL"},
                         {"idToken", login.token},
                         {"newEmail", *email}});
    return true;
}

// Needs no session or scope: only a non-empty email.
json AccountService::resetPassword(const json& request) {
    const std::string* email = filled(request, "email");
    if (email == nullptr) {
        fail(kEnterEmail);
    }
    auth("sendOobCode", {{"requestType", "PASSWORD_RESET"}, {"email", *email}});
    return true;
}

// Sends the verification mail for the current login's address and returns true.
json AccountService::verifyEmail(const std::string& scope) {
    const NotebookLogin login = current(scope, false);
    auth("sendOobCode", {{"requestType", "VERIFY_EMAIL"}, {"idToken", login.token}});
    return true;
}

}  // namespace quillory
