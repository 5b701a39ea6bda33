// The account operations of the bridge against the fake identity service.

#include <gmock/gmock.h>

#include "account/AccountTestKit.h"

namespace quillory::accounttest {
namespace {

using fakes::FakeIdentityService;

// The refusal texts several tests compare against, kept in one place.
constexpr const char* kInvalidOperation = "Thao tác tài khoản không hợp lệ.";
constexpr const char* kIdentityRefused =
    "Firebase chưa xác nhận được yêu cầu. Hãy kiểm tra thông tin đăng nhập.";
constexpr const char* kSignInChanged = "Lần đăng nhập đã thay đổi.";
constexpr const char* kKeepOneMethod = "Cần giữ ít nhất một phương thức đăng nhập.";

// The base fixture supplies the fake identity, the service, a clock, the secret store and the
// handle, login, stored and errorOf helpers these tests use.
class AccountOperationsTest : public AccountServiceFixture {
  protected:
    // Adds a user named "An" to the fake, signs in through login, and returns the uid the fake
    // gave that user.
    std::string signedIn(const std::string& email = "an@example.com",
                         const std::string& password = "secret-pass") {
        const std::string uid = identity.addUser(email, password, "An");
        login(email, password);
        return uid;
    }
    // Every request the fake identity service has seen.
    std::size_t networkCalls() const { return identity.server().requestCount(); }
};

// Each name is a known operation with a different case, a prefix of one, or a name that is not in
// the table. Matching is therefore exact and case-sensitive, and every refusal comes before any
// request reaches the network.
TEST_F(AccountOperationsTest, NamesOutsideTheTableAndLaterOperationsAreRefused) {
    for (const char* op : {"accountcontentreport", "aiNope", "aiask", "aiSetKey", "accountNope",
                           "account", "ai", "accountstatus", "accountGoogle", "accountMicrosoft"}) {
        EXPECT_EQ(errorOf([&] { handle(op, {{"scope", "guest"}}); }), kInvalidOperation) << op;
    }
    EXPECT_EQ(networkCalls(), 0u);
}

// Status ignores the scope: a foreign scope and a request that is not even an object both give
// null while nobody is signed in.
TEST_F(AccountOperationsTest, StatusRepliesNullOrThePublicInfoWhateverTheScope) {
    EXPECT_EQ(handle("accountStatus", {{"scope", "someone"}}), nullptr);
    EXPECT_EQ(handle("accountStatus", json::array()), nullptr) << "a request that is no object";
    const std::string uid = signedIn();
    // Once signed in, even the guest scope gets the stored login's public info.
    const json status = handle("accountStatus", {{"scope", "guest"}});
    EXPECT_EQ(status, stored()->publicInfo());
    EXPECT_EQ(status["uid"], uid);
    EXPECT_EQ(status["providers"], json::array({"password"}));
    EXPECT_EQ(status["providersKnown"], true);
    // Neither the access token nor the refresh token appears anywhere in the reply.
    EXPECT_FALSE(status.dump().find(stored()->token) != std::string::npos);
    EXPECT_FALSE(status.dump().find(stored()->refresh) != std::string::npos);
}

// --- registration and sign-in -----------------------------------------------------------------

TEST_F(AccountOperationsTest, RegistrationIsValidatedBeforeAnyNetworkCall) {
    struct Case {
        json request;
        const char* text;
    };
    const json base = {{"scope", "guest"},
                       {"email", "new@example.com"},
                       {"password", "long-enough"},
                       {"name", "Lan"}};
    // Starts from a valid request; a null value removes the key, so the nullptr cases test an
    // absent field rather than a JSON null.
    const auto with = [&](const char* key, json value) {
        json request = base;
        if (value.is_null()) {
            request.erase(key);
        } else {
            request[key] = std::move(value);
        }
        return request;
    };
    // A name of 101 characters is one over the limit. The blanks-only name, including the
    // ideographic space U+3000, trims to empty. An empty password gets the email-and-password
    // text, while a 7-character one gets the length text. A scope other than guest, or none, is
    // refused as a changed library.
    const std::vector<Case> cases = {
        {with("name", std::string(101, 'n')), "Hãy nhập tên và mật khẩu ít nhất 8 ký tự."},
        {with("name", " \n\t\u3000 "), "Hãy nhập tên và mật khẩu ít nhất 8 ký tự."},
        {with("name", nullptr), "Hãy nhập tên và mật khẩu ít nhất 8 ký tự."},
        {with("name", 42), "Hãy nhập tên và mật khẩu ít nhất 8 ký tự."},
        {with("password", "7-chars"), "Hãy nhập tên và mật khẩu ít nhất 8 ký tự."},
        {with("password", ""), "Hãy nhập email và mật khẩu."},
        {with("email", nullptr), "Hãy nhập email và mật khẩu."},
        {with("email", 5), "Hãy nhập email và mật khẩu."},
        {with("scope", "someone"), "Thư viện đã đổi tài khoản."},
        {with("scope", nullptr), "Thư viện đã đổi tài khoản."},
    };
    // None of the cases reached the network or stored a login.
    for (const auto& [request, text] : cases) {
        EXPECT_EQ(errorOf([&] { handle("accountRegister", request); }), text) << request.dump();
    }
    EXPECT_EQ(networkCalls(), 0u);
    EXPECT_FALSE(stored());
}

TEST_F(AccountOperationsTest, RegisterSignsInWithTheTrimmedNameAndSwitchesTheScope) {
    // 100 characters of three bytes each, with blanks around.
    std::string vietnamese;
    for (int i = 0; i < 100; ++i) {
        vietnamese += "ầ";
    }
    const json info = handle("accountRegister", {{"scope", "guest"},
                                                 {"email", "new@example.com"},
                                                 {"password", "long-enough"},
                                                 {"name", "\n  " + vietnamese + " \u00A0"}});
    EXPECT_EQ(info["name"], vietnamese);
    EXPECT_EQ(info["email"], "new@example.com");
    EXPECT_EQ(info["providers"], json::array({"password"}));
    const auto uid = identity.localIdOf("new@example.com");
    ASSERT_TRUE(uid);
    EXPECT_EQ(info["uid"], *uid);
    // Registration opens the new account's scope.
    EXPECT_EQ(service.currentScope(), *uid);
    EXPECT_EQ(identity.user(*uid)->displayName, vietnamese);

    // After signing out, registering the same email again is refused as already taken, and nothing
    // is stored.
    handle("accountLogout", {{"scope", *uid}});
    EXPECT_EQ(errorOf([&] {
                  handle("accountRegister", {{"scope", "guest"},
                                             {"email", "new@example.com"},
                                             {"password", "another-one"},
                                             {"name", "Lan"}});
              }),
              "Email này đã được đăng ký.");
    EXPECT_FALSE(stored());
}

TEST_F(AccountOperationsTest, RegisterKeepsTheSignUpWhenNamingFails) {
    // The naming step fails with a 400 error. Registration still succeeds, with an empty name, and
    // the login is kept.
    identity.override("update", fakes::answerJson(fakes::identityError(400, "INTERNAL"), 400));
    const json info = handle("accountRegister", {{"scope", "guest"},
                                                 {"email", "new@example.com"},
                                                 {"password", "long-enough"},
                                                 {"name", "Lan"}});
    EXPECT_EQ(info["name"], "");
    EXPECT_EQ(stored()->uid, info["uid"]);
}

// Unlike registration, sign-in sends a 3-character password unchanged and maps the service's
// refusal to kIdentityRefused. The request body is compared exactly.
TEST_F(AccountOperationsTest, LoginSendsShortPasswordsAndMapsTheRefusal) {
    identity.addUser("an@example.com", "secret-pass");
    EXPECT_EQ(errorOf([&] { login("an@example.com", "abc"); }), kIdentityRefused);
    EXPECT_EQ(identity.calls("signInWithPassword"), 1u);
    const auto sent = identity.server().requests().back().json();
    EXPECT_EQ(
        sent,
        (json{{"email", "an@example.com"}, {"password", "abc"}, {"returnSecureToken", true}}));
    EXPECT_FALSE(stored());

    const json info = login("an@example.com", "secret-pass");
    EXPECT_EQ(stored()->uid, info["uid"]);
    EXPECT_EQ(errorOf([&] { login("an@example.com", "secret-pass"); }),
              "Thư viện đã đổi tài khoản.")
        << "signing in again needs the open library's scope";
}

// The sign-in request is held at the fake server. waitForHeld makes sure the cancel arrives while
// it is in flight; after release the sign-in fails, stores nothing and never reads the profile.
TEST_F(AccountOperationsTest, CancelDuringASignInMakesItFail) {
    identity.addUser("an@example.com", "secret-pass");
    identity.override("signInWithPassword", fakes::stall(identity.handler("signInWithPassword")));
    auto signIn =
        std::async(std::launch::async, [&] { return login("an@example.com", "secret-pass"); });
    ASSERT_TRUE(identity.server().waitForHeld(1));
    EXPECT_EQ(handle("accountCancel", {{"scope", "guest"}}), true);
    identity.server().release();
    EXPECT_EQ(errorOf([&] { signIn.get(); }), kSignInChanged);
    EXPECT_FALSE(stored());
    EXPECT_EQ(identity.calls("lookup"), 0u);

    // Cancelling for a scope that is not open changes nothing, and still replies true.
    identity.clearOverride("signInWithPassword");
    // The override is cleared first, so the later sign-in goes through.
    EXPECT_EQ(handle("accountCancel", {{"scope", "someone"}}), true);
    EXPECT_NO_THROW(login("an@example.com", "secret-pass"));
}

// This time the profile read is held, not the sign-in. The cancel lands after the tokens arrived,
// which gives a different refusal text.
TEST_F(AccountOperationsTest, ChangeWhileTheProfileIsReadDropsTheSignIn) {
    identity.addUser("an@example.com", "secret-pass");
    identity.override("lookup", fakes::stall(identity.handler("lookup")));
    auto signIn =
        std::async(std::launch::async, [&] { return login("an@example.com", "secret-pass"); });
    ASSERT_TRUE(identity.server().waitForHeld(1));
    handle("accountCancel", {{"scope", "guest"}});
    identity.server().release();
    EXPECT_EQ(errorOf([&] { signIn.get(); }), "Tài khoản đã thay đổi trong lúc xác nhận.");
    EXPECT_FALSE(stored());
}

// The first sign-in request stalls and the second is answered at once. The second sign-in
// completes while the first is held, so the first fails on release and the second account stays
// stored.
TEST_F(AccountOperationsTest, OnlyTheLaterOfTwoSignInsCompletes) {
    identity.addUser("an@example.com", "secret-pass");
    identity.addUser("binh@example.com", "other-pass");
    identity.override("signInWithPassword",
                      fakes::sequence({fakes::stall(identity.handler("signInWithPassword")),
                                       identity.handler("signInWithPassword")}));
    auto first =
        std::async(std::launch::async, [&] { return login("an@example.com", "secret-pass"); });
    ASSERT_TRUE(identity.server().waitForHeld(1));
    const json second = login("binh@example.com", "other-pass");
    identity.server().release();
    EXPECT_EQ(errorOf([&] { first.get(); }), kSignInChanged);
    EXPECT_EQ(stored()->uid, second["uid"]);
}

// Valid credentials of another account are refused, and the stored login stays equal to the copy
// taken before.
TEST_F(AccountOperationsTest, ReauthenticationNeedsThePasswordOfTheOpenAccount) {
    const std::string uid = signedIn();
    identity.addUser("binh@example.com", "other-pass");
    const NotebookLogin before = *stored();
    const json request = {
        {"scope", uid}, {"email", "binh@example.com"}, {"password", "other-pass"}};
    EXPECT_EQ(errorOf([&] { handle("accountReauthPassword", request); }),
              "Hãy chọn đúng phương thức của hồ sơ hiện tại.");
    EXPECT_EQ(*stored(), before);

    const json info =
        handle("accountReauthPassword",
               {{"scope", uid}, {"email", "an@example.com"}, {"password", "secret-pass"}});
    EXPECT_EQ(info["uid"], uid);
    EXPECT_NE(stored()->token, before.token);
}

// --- profile and security changes -------------------------------------------------------------

TEST_F(AccountOperationsTest, RenameTrimsAndChecksTheLength) {
    const std::string uid = signedIn();
    // Empty, blanks only, 101 characters, and a number are all refused before any update request.
    for (const json& name : {json(""), json(" \n "), json(std::string(101, 'x')), json(5)}) {
        EXPECT_EQ(errorOf([&] {
                      handle("accountRename", {{"scope", uid}, {"name", name}});
                  }),
                  "Tên cần có từ 1 đến 100 ký tự.")
            << name.dump();
    }
    EXPECT_EQ(identity.calls("update"), 0u);
    const json info = handle("accountRename", {{"scope", uid}, {"name", "  Bình \n"}});
    EXPECT_EQ(info["name"], "Bình");
    EXPECT_EQ(stored()->name, "Bình");
    EXPECT_EQ(identity.user(uid)->displayName, "Bình");
    EXPECT_EQ(errorOf([&] {
                  // Renaming under the guest scope is refused.
                  handle("accountRename", {{"scope", "guest"}, {"name", "X"}});
              }),
              "Hãy đăng nhập đúng tài khoản Quillory.");
}

// A 7-character password is refused on length before the recency check.
TEST_F(AccountOperationsTest, PasswordChangeNeedsARecentSignInAndRevokesOldTokens) {
    const std::string uid = signedIn();
    EXPECT_EQ(errorOf([&] {
                  handle("accountPassword", {{"scope", uid}, {"password", "7-chars"}});
              }),
              "Mật khẩu cần ít nhất 8 ký tự.");

    // Six minutes after sign-in, the sign-in no longer counts as recent, so a security change
    // first needs reauthentication.
    clock.advance(6min);
    EXPECT_EQ(errorOf([&] {
                  handle("accountPassword", {{"scope", uid}, {"password", "new-password"}});
              }),
              "Hãy xác nhận lại danh tính trước khi thay đổi bảo mật.");
    handle("accountReauthPassword",
           {{"scope", uid}, {"email", "an@example.com"}, {"password", "secret-pass"}});
    const NotebookLogin before = *stored();

    // The change brings new tokens. The old refresh token then fails, and only the new password
    // signs in again.
    const json info = handle("accountPassword", {{"scope", uid}, {"password", "new-password"}});
    EXPECT_EQ(info["uid"], uid);
    EXPECT_EQ(identity.user(uid)->password, "new-password");
    EXPECT_NE(stored()->refresh, before.refresh);
    // The new tokens keep working; the old refresh token was revoked by the change.
    EXPECT_EQ(service.current(uid, true).uid, uid);
    EXPECT_EQ(errorOf([&] { service.refresh(before); }),
              "Hãy xác nhận lại phiên đăng nhập Quillory.");

    handle("accountLogout", {{"scope", uid}});
    EXPECT_EQ(errorOf([&] { login("an@example.com", "secret-pass"); }), kIdentityRefused);
    EXPECT_EQ(login("an@example.com", "new-password")["uid"], uid);
}

TEST_F(AccountOperationsTest, UnlinkKeepsAtLeastOneMethod) {
    const std::string uid = signedIn();
    struct Case {
        json provider;
        const char* why;
    };
    // Every case is refused with kKeepOneMethod, and each one renews the token first. That is why
    // the token count below equals the number of cases, 5.
    const std::vector<Case> onlyPassword = {
        {"password", "the only method"},
        {"google.com", "not linked"},
        {"github.com", "not unlinkable"},
        {42, "not text"},
        {nullptr, "absent"},
    };
    for (const auto& [provider, why] : onlyPassword) {
        json request = {{"scope", uid}};
        if (!provider.is_null()) {
            request["provider"] = provider;
        }
        EXPECT_EQ(errorOf([&] { handle("accountUnlink", request); }), kKeepOneMethod) << why;
    }
    EXPECT_EQ(identity.calls("update"), 0u);
    EXPECT_EQ(identity.calls("token"), onlyPassword.size()) << "unlinking renews first";

    // The fake links a second provider, and the refresh brings that into the stored login, in this
    // order.
    identity.linkGoogle(uid, "google-sub");
    handle("accountRefresh", {{"scope", uid}});
    EXPECT_EQ(stored()->providers, (std::vector<std::string>{"password", "google.com"}));
    // A provider that is not linked is still refused, even with two linked.
    EXPECT_EQ(errorOf([&] {
                  handle("accountUnlink", {{"scope", uid}, {"provider", "github.com"}});
              }),
              kKeepOneMethod);
    // Unlinking the second provider leaves only the password. The update request names the
    // provider in deleteProvider.
    const json info = handle("accountUnlink", {{"scope", uid}, {"provider", "google.com"}});
    EXPECT_EQ(info["providers"], json::array({"password"}));
    EXPECT_EQ(identity.user(uid)->providers, std::vector<std::string>{"password"});
    const auto sent = identity.server().requests();
    const auto update = std::find_if(sent.begin(), sent.end(), [](const auto& request) {
        return request.path == "/v1/accounts:update";
    });
    ASSERT_NE(update, sent.end());
    EXPECT_EQ(update->json()["deleteProvider"], json::array({"google.com"}));
}

TEST_F(AccountOperationsTest, UpdateReplyWithoutTokensKeepsTheLoginsTokens) {
    const std::string uid = signedIn();
    const NotebookLogin before = *stored();
    // The update reply carries no tokens; even ten minutes later, the stored tokens and the expiry
    // stay the same.
    identity.override("update", fakes::answerJson({{"localId", uid}, {"displayName", "Lan"}}));
    clock.advance(10min);
    handle("accountRename", {{"scope", uid}, {"name", "Lan"}});
    EXPECT_EQ(stored()->token, before.token);
    EXPECT_EQ(stored()->refresh, before.refresh);
    EXPECT_EQ(stored()->expires, before.expires) << "whole seconds left, counted from now";

    // A reply for another localId is refused.
    identity.override("update", fakes::answerJson({{"localId", "someone-else"}}));
    EXPECT_EQ(errorOf([&] {
                  handle("accountRename", {{"scope", uid}, {"name", "X"}});
              }),
              "Hãy chọn đúng phương thức của hồ sơ hiện tại.");
}

// --- mails, refresh, sign-out -----------------------------------------------------------------

TEST_F(AccountOperationsTest, MailsGoOutForTheRightRequests) {
    // Reset needs only a non-empty email; verify needs the open account's scope.
    EXPECT_EQ(errorOf([&] { handle("accountReset", {{"email", ""}}); }), "Hãy nhập email.");
    EXPECT_EQ(errorOf([&] {
                  handle("accountVerify", {{"scope", "guest"}});
              }),
              "Hãy đăng nhập đúng tài khoản Quillory.");
    const std::string uid = signedIn();
    identity.addUser("taken@example.com", "whatever-pass");

    // Reset mails go out whatever the scope is.
    EXPECT_EQ(handle("accountReset", {{"scope", "whatever"}, {"email", "an@example.com"}}), true);
    EXPECT_EQ(handle("accountVerify", {{"scope", uid}}), true);
    EXPECT_EQ(errorOf([&] {
                  handle("accountEmail", {{"scope", uid}, {"email", ""}});
              }),
              "Hãy nhập địa chỉ email.");
    EXPECT_EQ(errorOf([&] {
                  handle("accountEmail", {{"scope", uid}, {"email", "taken@example.com"}});
              }),
              "Email này đã được đăng ký.");
    // Requesting an email change sends a mail but leaves the stored login equal to the copy.
    const NotebookLogin before = *stored();
    EXPECT_EQ(handle("accountEmail", {{"scope", uid}, {"email", "new@example.com"}}), true);
    EXPECT_EQ(*stored(), before) << "the login changes only when the new address is confirmed";

    // Three mails, in request order: reset, verify, and change of email.
    const auto mails = identity.mails();
    ASSERT_EQ(mails.size(), 3u);
    EXPECT_EQ(mails[0], (json{{"requestType", "PASSWORD_RESET"}, {"email", "an@example.com"}}));
    EXPECT_EQ(mails[1], (json{{"requestType", "VERIFY_EMAIL"}, {"email", "an@example.com"}}));
    EXPECT_EQ(mails[2], (json{{"requestType", "VERIFY_AND_CHANGE_EMAIL"},
                              {"email", "an@example.com"},
                              {"newEmail", "new@example.com"}}));
}

// A refresh makes exactly one token request, stores a new token and replies with the stored public
// info.
TEST_F(AccountOperationsTest, RefreshAlwaysRenews) {
    const std::string uid = signedIn();
    const NotebookLogin before = *stored();
    const json info = handle("accountRefresh", {{"scope", uid}});
    EXPECT_EQ(info, stored()->publicInfo());
    EXPECT_NE(stored()->token, before.token);
    EXPECT_EQ(identity.calls("token"), 1u);
}

TEST_F(AccountOperationsTest, LogoutNeedsTheOpenScope) {
    EXPECT_EQ(errorOf([&] {
                  handle("accountLogout", {{"scope", "guest"}});
              }),
              "Phiên tài khoản đã thay đổi.");
    const std::string uid = signedIn();
    EXPECT_EQ(errorOf([&] {
                  handle("accountLogout", {{"scope", "guest"}});
              }),
              "Phiên tài khoản đã thay đổi.");
    // A running job registered under the uid with ":1" appended is asked to stop by the sign-out.
    // The sign-out sends nothing to the network and returns the scope to guest.
    std::stop_source running;
    service.addRunning(uid + ":1", running);
    const std::size_t before = networkCalls();
    EXPECT_EQ(handle("accountLogout", {{"scope", uid}}), true);
    EXPECT_EQ(networkCalls(), before) << "the identity service is not told";
    EXPECT_TRUE(running.stop_requested());
    EXPECT_FALSE(stored());
    EXPECT_EQ(service.currentScope(), "guest");

    signedIn("binh@example.com");
    // When the vault cannot remove the item, sign-out is refused with its own text.
    secrets.failRemove = SecretStatus::failed;
    EXPECT_EQ(errorOf([&] {
                  handle("accountLogout", {{"scope", stored()->uid}});
              }),
              "Chưa đăng xuất được.");
}

}  // namespace
}  // namespace quillory::accounttest
