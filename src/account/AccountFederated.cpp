// Google sign-in through the identity service: the ID token of the host's own Google
// authorization handed to "signInWithIdp", and the check that a Google account belongs to the
// open account.

#include <string>
#include <string_view>

#include "account/AccountService.h"
#include "account/internal/AccountText.h"
#include "core/Arguments.h"
#include "core/HostError.h"

namespace quillory {

namespace {

using json = nlohmann::json;

// finishGoogle raises this when the generation or scope has moved on since the flow began.
constexpr std::string_view kSignInNoLongerValid = "Lần đăng nhập không còn hiệu lực.";
// checkGoogleIdentity raises this for every way the lookup can fail to match.
constexpr std::string_view kChooseLinkedGoogle =
    "Hãy chọn tài khoản Google đã liên kết với hồ sơ hiện tại.";

using accounttext::fail;

}  // namespace

std::string AccountService::Endpoints::accountSiteOrigin() const {
    const auto schemeEnd = accountSite.find("://");
    if (schemeEnd == std::string::npos) {
        return accountSite;
    }
    return accountSite.substr(0, accountSite.find_first_of("/?#", schemeEnd + 3));
}

// Checks the generation and scope under the mutex, then builds the signInWithIdp body. sameUser
// sets autoCreate to false. link adds the open account's token so the Google identity is attached
// to it. finishFederated then checks again and, when either flag is set, requires the reply's
// localId to equal scope.
json AccountService::finishGoogle(const std::string& idToken, std::int64_t generation,
                                  const std::string& scope, bool link, bool sameUser) {
    {
        const std::lock_guard lock(mutex_);
        // The lock covers only this check and is released before the network call.
        if (generation != generation_ || currentScopeLocked() != scope) {
            fail(kSignInNoLongerValid);
        }
    }
    json body = {
        {"postBody", formBody({{"id_token", idToken}, {"providerId", endpoints_.googleProvider}})},
        {"requestUri", endpoints_.accountSiteOrigin()},
        {"returnSecureToken", true},
    };
    if (sameUser) {
        body["autoCreate"] = false;
    }
    if (link) {
        body["idToken"] = current(scope, false).token;
    }
    const json reply = auth("signInWithIdp", body);
    return finishFederated(reply, generation, scope, link || sameUser);
}

// Looks up the open account by its token. The first user's localId must equal scope, and one
// providerUserInfo entry must have the Google provider id with rawId equal to subject. Any other
// outcome fails.
void AccountService::checkGoogleIdentity(const std::string& subject, const std::string& scope) {
    const NotebookLogin login = current(scope, false);
    const json found = auth("lookup", {{"idToken", login.token}});
    const auto users = found.find("users");
    if (users == found.end() || !users->is_array() || users->empty()) {
        fail(kChooseLinkedGoogle);
    }
    const json& user = users->at(0);
    const std::string* localId = args::string(user, "localId");
    if (localId == nullptr || *localId != scope) {
        fail(kChooseLinkedGoogle);
    }
    const auto linked = user.find("providerUserInfo");
    if (linked != user.end() && linked->is_array()) {
        for (const json& entry : *linked) {
            const std::string* provider = args::string(entry, "providerId");
            const std::string* rawId = args::string(entry, "rawId");
            if (provider != nullptr && *provider == endpoints_.googleProvider && rawId != nullptr &&
                *rawId == subject) {
                return;
            }
        }
    }
    fail(kChooseLinkedGoogle);
}

}  // namespace quillory
