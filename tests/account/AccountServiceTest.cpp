// The account service's network side against the fake identity service: the request routine,
// the configuration document, the identity call's error texts, logins from sign-in replies,
// renewal and the attempt counter.

#include <gmock/gmock.h>

#include "account/AccountTestKit.h"

namespace quillory::accounttest {
namespace {

using fakes::FakeIdentityService;
using ::testing::HasSubstr;

// Expected texts shared by several tests. errorOf compares them verbatim, so any change in the
// service's wording has to be mirrored here.
constexpr const char* kConfigurationMissing = "Chưa tải được cấu hình tài khoản Quillory.";
constexpr const char* kIdentityRefused =
    "Firebase chưa xác nhận được yêu cầu. Hãy kiểm tra thông tin đăng nhập.";
constexpr const char* kSignInRightAccount = "Hãy đăng nhập đúng tài khoản Quillory.";
constexpr const char* kConfirmSession = "Hãy xác nhận lại phiên đăng nhập Quillory.";
constexpr const char* kAccountChanged = "Tài khoản đang dùng đã thay đổi.";

class AccountServiceTest : public AccountServiceFixture {
  protected:
    // Signs a fresh password account in and returns its uid.
    std::string signedIn(const std::string& email = "an@example.com") {
        // addUser returns the fake's uid, and login goes through accountLogin under scope "guest".
        // After this call the vault holds a login whose uid becomes the current scope.
        const std::string uid = identity.addUser(email, "secret-pass", "An");
        login(email, "secret-pass");
        return uid;
    }

    // Lets the ID token of the stored login have `left` before it expires.
    void expireIn(std::chrono::seconds left) { clock.set(stored()->expires - left); }
};

// --- the request routine ----------------------------------------------------------------------

TEST_F(AccountServiceTest, RequestRoutineSendsItsHeadersAndEscapesPlusInForms) {
    // The fake answers /echo with a JSON array, not an object, so the routine's handling of a
    // non-object body can be checked below.
    identity.server().on("POST", "/echo", fakes::answer(200, "[1, 2]", "application/json"));
    const auto echo = identity.server().urlOn(FakeIdentityService::identityToolkitHost, "/echo");

    // A single request carries a form, a bearer token and the AI key, so every header check below
    // reads the same recorded request.
    const auto form = service.get({.url = echo,
                                   .form = AccountService::Form{{"refresh_token", "a+b/c d"},
                                                                {"grant_type", "refresh_token"}},
                                   .bearer = "bearer-token",
                                   .anthropic = "anthropic-key"});
    // When the reply parses to something other than an object, the result's object is an empty
    // JSON object rather than the array.
    EXPECT_TRUE(form.object.is_object() && form.object.empty()) << "a JSON array is no object";
    const auto sent = identity.server().requests().back();
    EXPECT_EQ(sent.method, "POST");
    // Plus, slash and space are all percent-encoded. A plain "+" in a form body would be read back
    // as a space by the receiving side.
    EXPECT_EQ(sent.body, "refresh_token=a%2Bb%2Fc%20d&grant_type=refresh_token");
    EXPECT_EQ(sent.header("Accept"), "application/json");
    EXPECT_EQ(sent.header("User-Agent"), "Quillory/1 (iPadOS)");
    EXPECT_EQ(sent.header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(sent.header("Authorization"), "Bearer bearer-token");
    EXPECT_EQ(sent.header("anthropic-version"), "2023-06-01");
    EXPECT_EQ(sent.header("x-api-key"), "anthropic-key");

    // A json body instead of a form switches the Content-Type to application/json and still sends
    // POST.
    const auto posted = service.get({.url = echo, .json = json{{"k", "v"}}});
    EXPECT_EQ(identity.server().requests().back().header("Content-Type"), "application/json");
    EXPECT_EQ(identity.server().requests().back().json(), (json{{"k", "v"}}));
    EXPECT_EQ(posted.response.status, 200);

    // With neither a form nor a json body, the routine sends GET.
    service.get({.url = echo});
    EXPECT_EQ(identity.server().requests().back().method, "GET");
}

TEST_F(AccountServiceTest, RequestRoutineRefusesAnythingButHttps) {
    // Rejected shapes include plain http, an upper-case scheme, an empty or missing host, another
    // scheme, no scheme, a space in the host and the empty string.
    for (const std::string url :
         {"http://identitytoolkit.googleapis.com/echo", "HTTPS://identitytoolkit.googleapis.com/",
          "https://", "https:///path", "ftp://example.com", "identitytoolkit.googleapis.com",
          "https://exa mple.com/", ""}) {
        EXPECT_EQ(errorOf([&] { service.get({.url = url}); }), "Địa chỉ không hợp lệ.") << url;
    }
    // No request reached the fake, so the address check runs before anything is sent.
    EXPECT_EQ(identity.server().requestCount(), 0u);
}

TEST_F(AccountServiceTest, JsonThatCannotBeSerializedFailsBeforeSending) {
    const auto url = identity.server().urlOn(FakeIdentityService::identityToolkitHost, "/echo");
    const HostError error = [&] {
        try {
            // The value holds bytes that are not valid UTF-8. Serialising it throws, and the
            // service reports that as a HostError in the "JSON" domain.
            service.get({.url = url, .json = json{{"bad", std::string("\xFF\xFE")}}});
        } catch (const HostError& thrown) {
            return thrown;
        }
        // The fallback has an empty domain, so the domain check fails if nothing was thrown.
        return HostError("", 0, "no error");
    }();
    EXPECT_EQ(error.domain(), "JSON");
    EXPECT_EQ(identity.server().requestCount(), 0u);
}

// --- the configuration document ---------------------------------------------------------------

TEST_F(AccountServiceTest, ConfigurationDocumentIsCheckedAndOnlyASuccessIsKept) {
    struct Case {
        const char* what;
        fakes::Behaviour answer;
        bool accepted;
    };
    // Builds an init.json body. The project defaults to the fake's own project id, so only the key
    // varies unless a case passes another project.
    const auto document = [](json apiKey, json project = FakeIdentityService::projectId) {
        return json{{"projectId", project}, {"apiKey", apiKey}};
    };
    // The 19/20/80/81 rows pin the accepted key length to the range 20 through 80. The remaining
    // rows show a "+" in the key, a numeric key, a foreign or missing project, any status other
    // than 200, non-JSON and a redirect are each refused.
    const std::vector<Case> cases = {
        {"19 characters", fakes::answerJson(document(std::string(19, 'k'))), false},
        {"20 characters", fakes::answerJson(document(std::string(20, 'k'))), true},
        {"80 characters", fakes::answerJson(document(std::string(80, '_'))), true},
        {"81 characters", fakes::answerJson(document(std::string(81, '-'))), false},
        {"a plus sign", fakes::answerJson(document("AIzaSyAbcdefghij+klmnopqrst")), false},
        {"a number", fakes::answerJson(document(12345678901234567890u)), false},
        {"another project", fakes::answerJson(document(std::string(30, 'k'), "other-project")),
         false},
        {"no project", fakes::answerJson({{"apiKey", std::string(30, 'k')}}), false},
        {"status 201", fakes::answerJson(document(std::string(30, 'k')), 201), false},
        {"an empty object", fakes::answerJson(json::object()), false},
        {"no JSON", fakes::answer(200, "<html></html>", "text/html"), false},
        {"a redirect", fakes::redirect("https://scribbit-42ec8.web.app/elsewhere.json"), false},
    };
    for (const auto& [what, answer, accepted] : cases) {
        // A fresh service per case keeps a key cached by an earlier case from hiding this case's
        // answer.
        AccountService fresh(config, AccountService::Storage::over(vault));
        identity.override("init.json", answer);
        // The count is taken per case because the fake's counter keeps running across the loop.
        const std::size_t before = identity.calls("init.json");
        if (accepted) {
            EXPECT_EQ(fresh.key().size() >= 20, true) << what;
            // The second key() must not fetch again: a good document is cached, so only one call
            // is added.
            fresh.key();
            EXPECT_EQ(identity.calls("init.json"), before + 1) << what << ": kept after success";
        } else {
            EXPECT_EQ(errorOf([&] { fresh.key(); }), kConfigurationMissing) << what;
            // A refusal is not cached. Once the fake answers normally again, the next key()
            // fetches anew, so this case adds two calls.
            identity.clearOverride("init.json");
            EXPECT_EQ(fresh.key(), FakeIdentityService::apiKey) << what << ": retried";
            EXPECT_EQ(identity.calls("init.json"), before + 2) << what;
        }
    }
    const auto requests = identity.server().requests();
    // No recorded request targets the redirect's path, so a redirect answer is treated as a
    // failure and never followed.
    for (const auto& request : requests) {
        EXPECT_NE(request.path, "/elsewhere.json") << "a redirect is never followed";
    }
}

TEST_F(AccountServiceTest, ConfigurationDocumentComesFromTheAccountSiteWithOurHeaders) {
    // This is the first request of the fixture's service, so front() is the configuration fetch
    // itself.
    EXPECT_EQ(service.configurationKey(), FakeIdentityService::apiKey);
    const auto request = identity.server().requests().front();
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.host(), FakeIdentityService::accountSiteHost);
    EXPECT_EQ(request.path, "/__/firebase/init.json");
    EXPECT_EQ(request.header("Accept"), "application/json");
    EXPECT_EQ(request.header("User-Agent"), "Quillory/1 (iPadOS)");
}

// Identity settings start from defaults and can be replaced from the "identity" object of a JSON
// config.
TEST(AccountConfiguration, IdentityConstantsAreConfigurable) {
    const Config defaults = Config::defaults();
    EXPECT_EQ(defaults.identityProject, "scribbit-42ec8");
    EXPECT_EQ(defaults.googleProviderId, "google.com");
    EXPECT_EQ(defaults.microsoftProviderId, "microsoft.com");
    const Config changed = Config::fromJson(
        {{"identity",
          {{"projectId", "p"}, {"googleProviderId", "g"}, {"microsoftProviderId", "m"}}}});
    EXPECT_EQ(changed.identityProject, "p");
    EXPECT_EQ(changed.googleProviderId, "g");
    EXPECT_EQ(changed.microsoftProviderId, "m");
    // A non-string projectId, or an "identity" value that is not an object, makes fromJson throw
    // HostError.
    EXPECT_THROW(Config::fromJson({{"identity", {{"projectId", 5}}}}), HostError);
    EXPECT_THROW(Config::fromJson({{"identity", "x"}}), HostError);
}

// --- the identity call ------------------------------------------------------------------------

TEST_F(AccountServiceTest, IdentityRefusalsMapToTheirTexts) {
    struct Case {
        fakes::Behaviour answer;
        const char* text;
    };
    // Wraps a message in the identity service's error shape and answers with status 400.
    const auto refusal = [](const std::string& message) {
        return fakes::answerJson(fakes::identityError(400, message), 400);
    };
    // These rows show the message is matched by substring, so a trailing explanation after " : "
    // still maps. The rows are tried in table order and matching is case-sensitive. A non-string
    // message, a non-object error, an empty body or an HTML page fall back to kIdentityRefused.
    // The 201 row shows the body's error.message is mapped even on a success status.
    const std::vector<Case> cases = {
        {refusal("EMAIL_EXISTS"), "Email này đã được đăng ký."},
        {refusal("EMAIL_EXISTS : The email address is already in use."),
         "Email này đã được đăng ký."},
        {refusal("WEAK_PASSWORD : Password should be at least 6 characters"),
         "Hãy chọn mật khẩu mạnh hơn."},
        {refusal("TOO_MANY_ATTEMPTS_TRY_LATER"), "Đã thử nhiều lần. Hãy chờ rồi thử lại."},
        {refusal("REQUIRES_RECENT_LOGIN"),
         "Hãy xác nhận lại danh tính trước khi thay đổi bảo mật."},
        {refusal("CREDENTIAL_TOO_OLD_LOGIN_AGAIN"),
         "Hãy xác nhận lại danh tính trước khi thay đổi bảo mật."},
        {refusal("FEDERATED_USER_ID_ALREADY_LINKED"),
         "Phương thức này đã liên kết với một hồ sơ khác."},
        {refusal("CREDENTIAL_ALREADY_IN_USE"), "Phương thức này đã liên kết với một hồ sơ khác."},
        // The first matching row wins.
        {refusal("WEAK_PASSWORD and EMAIL_EXISTS"), "Email này đã được đăng ký."},
        // Case-sensitive.
        {refusal("email_exists"), kIdentityRefused},
        {refusal("INVALID_LOGIN_CREDENTIALS"), kIdentityRefused},
        {refusal(""), kIdentityRefused},
        {fakes::answerJson({{"error", {{"code", 400}, {"message", 7}}}}, 400), kIdentityRefused},
        {fakes::answerJson({{"error", "EMAIL_EXISTS"}}, 400), kIdentityRefused},
        {fakes::answer(400, ""), kIdentityRefused},
        {fakes::answer(500, "<html>EMAIL_EXISTS</html>", "text/html"), kIdentityRefused},
        {fakes::answerJson({{"error", {{"message", "EMAIL_EXISTS"}}}}, 201),
         "Email này đã được đăng ký."},
        {fakes::redirect("https://identitytoolkit.googleapis.com/v1/accounts:lookup"),
         kIdentityRefused},
    };
    for (const auto& [answer, text] : cases) {
        identity.override("signUp", answer);
        EXPECT_EQ(errorOf([&] { service.auth("signUp", {{"email", "a@b.c"}}); }), text) << text;
    }
    // The redirect pointed at lookup, and the fake saw no lookup call, so the identity call does
    // not follow redirects.
    EXPECT_EQ(identity.calls("lookup"), 0u) << "the redirect was followed";
}

TEST_F(AccountServiceTest, IdentityCallPostsJsonWithTheKey) {
    identity.addUser("an@example.com", "secret-pass");
    // auth posts the fields as JSON to the toolkit host, with the configured key in the query
    // string.
    const json reply = service.auth(
        "signInWithPassword",
        {{"email", "an@example.com"}, {"password", "secret-pass"}, {"returnSecureToken", true}});
    EXPECT_TRUE(reply.contains("idToken"));
    const auto request = identity.server().requests().back();
    EXPECT_EQ(request.host(), FakeIdentityService::identityToolkitHost);
    // target includes the query, while path (used elsewhere) does not.
    EXPECT_EQ(request.target,
              "/v1/accounts:signInWithPassword?key=" + std::string(FakeIdentityService::apiKey));
    EXPECT_EQ(request.header("Content-Type"), "application/json");
}

TEST_F(AccountServiceTest, TheFakeChecksWhatTheRealServiceChecks) {
    // Builds a URL on the fake's server for a given host name, so a host mismatch can be tested.
    const auto on = [&](std::string_view host, const std::string& target) {
        return identity.server().urlOn(host, target);
    };
    const std::string key = std::string(FakeIdentityService::apiKey);
    struct Case {
        std::string url;
        json body;
        int status;
        const char* message;
    };
    // The rows cover a wrong key (400 with the service's text), no key (403, no message checked),
    // a bogus ID token, the lookup path on the secure-token host (404) and a five-character
    // password.
    const std::vector<Case> cases = {
        {on(FakeIdentityService::identityToolkitHost, "/v1/accounts:lookup?key=wrong"),
         {{"idToken", "x"}},
         400,
         "API key not valid. Please pass a valid API key."},
        {on(FakeIdentityService::identityToolkitHost, "/v1/accounts:lookup"),
         {{"idToken", "x"}},
         403,
         nullptr},
        {on(FakeIdentityService::identityToolkitHost, "/v1/accounts:lookup?key=" + key),
         {{"idToken", "x"}},
         400,
         "INVALID_ID_TOKEN"},
        {on(FakeIdentityService::secureTokenHost, "/v1/accounts:lookup?key=" + key),
         {{"idToken", "x"}},
         404,
         nullptr},
        {on(FakeIdentityService::identityToolkitHost, "/v1/accounts:signUp?key=" + key),
         {{"email", "a@b.c"}, {"password", "12345"}},
         400,
         "WEAK_PASSWORD : Password should be at least 6 characters"},
    };
    for (const auto& [url, body, status, message] : cases) {
        // get returns non-2xx answers without throwing. Only auth turns them into error texts.
        const auto answer = service.get({.url = url, .json = body});
        EXPECT_EQ(answer.response.status, status) << url;
        if (message != nullptr) {
            EXPECT_EQ(answer.object["error"]["message"], message) << url;
        }
    }
    // ID tokens expire by the clock.
    const std::string uid = identity.addUser("an@example.com", "secret-pass");
    const json reply = service.auth(
        "signInWithPassword",
        {{"email", "an@example.com"}, {"password", "secret-pass"}, {"returnSecureToken", true}});
    EXPECT_EQ(service.auth("lookup", {{"idToken", reply["idToken"]}})["users"][0]["localId"], uid);
    // Advancing by exactly the token lifetime is enough for the fake to call the token expired.
    clock.advance(FakeIdentityService::tokenLifetime);
    const auto expired = service.get(
        {.url = on(FakeIdentityService::identityToolkitHost, "/v1/accounts:lookup?key=" + key),
         .json = json{{"idToken", reply["idToken"]}}});
    EXPECT_EQ(expired.object["error"]["message"], "TOKEN_EXPIRED");
}

// --- logins from sign-in replies --------------------------------------------------------------

TEST_F(AccountServiceTest, LocalChecksTheReplyAndReadsTheProfile) {
    const std::string uid = identity.addUser("an@example.com", "secret-pass", "An");
    identity.linkGoogle(uid, "google-sub");
    json reply = service.auth(
        "signInWithPassword",
        {{"email", "an@example.com"}, {"password", "secret-pass"}, {"returnSecureToken", true}});

    // A fractional string lifetime is honoured to the millisecond: "120.5" becomes now + 120500ms.
    reply["expiresIn"] = "120.5";
    // local asks the lookup for the profile; the lookup overrides below change its outcome. It
    // only builds the login and does not write it.
    const NotebookLogin login = service.local(reply);
    EXPECT_EQ(login.uid, uid);
    EXPECT_EQ(login.email, "an@example.com");
    EXPECT_EQ(login.name, "An");
    EXPECT_FALSE(login.verified);
    // Providers follow the lookup's providerUserInfo order: the password account first, then the
    // linked Google entry.
    EXPECT_EQ(login.providers, (std::vector<std::string>{"password", "google.com"}));
    EXPECT_EQ(login.token, reply["idToken"]);
    EXPECT_EQ(login.refresh, reply["refreshToken"]);
    EXPECT_EQ(login.expires, clock.now() + 120500ms);
    EXPECT_FALSE(stored()) << "local() saves nothing";

    // A non-numeric string, a JSON number (not a string), an empty string and an overflowing
    // "1e400" all fall back to a lifetime of 3600s.
    for (const json& expiresIn : {json("soon"), json(60), json(""), json("1e400")}) {
        reply["expiresIn"] = expiresIn;
        EXPECT_EQ(service.local(reply).expires, clock.now() + 3600s) << expiresIn.dump();
    }

    // Each of the three tokens/ids is required; dropping any one gives the same missing-session
    // text.
    for (const char* missing : {"idToken", "refreshToken", "localId"}) {
        json broken = reply;
        broken.erase(missing);
        EXPECT_EQ(errorOf([&] { service.local(broken); }), "Thiếu thông tin phiên đăng nhập.")
            << missing;
    }
    // A localId with a slash, an empty one and one of 129 characters are all refused as malformed
    // before any identity comparison.
    for (const std::string& localId : {std::string("a/b"), std::string(), std::string(129, 'a')}) {
        json broken = reply;
        broken["localId"] = localId;
        EXPECT_EQ(errorOf([&] { service.local(broken); }), "Thiếu thông tin phiên đăng nhập.")
            << localId;
    }
    // A well-formed localId that differs from the lookup's user is a mismatch, not a missing
    // field.
    json other = reply;
    other["localId"] = "someone-else";
    EXPECT_EQ(errorOf([&] { service.local(other); }), "Không khớp danh tính tài khoản.");
    // A lookup that returns no users also counts as a mismatch.
    identity.override("lookup", fakes::answerJson({{"users", json::array()}}));
    EXPECT_EQ(errorOf([&] { service.local(reply); }), "Không khớp danh tính tài khoản.");
}

TEST_F(AccountServiceTest, ProvidersOfTheLookupSkipEntriesWithoutAnId) {
    // Of the four providerUserInfo entries, only the first has a string providerId. The others
    // lack one, hold a number, or are not an object, so they are skipped.
    identity.override("lookup", fakes::answerJson({{"users",
                                                    {{{"localId", "u1"},
                                                      {"emailVerified", true},
                                                      {"providerUserInfo",
                                                       {{{"providerId", "password"}},
                                                        {{"rawId", "x"}},
                                                        {{"providerId", 3}},
                                                        "text"}}}}}}));
    const NotebookLogin login =
        service.local({{"idToken", "t"}, {"refreshToken", "r"}, {"localId", "u1"}});
    EXPECT_EQ(login.providers, std::vector<std::string>{"password"});
    // Missing email and displayName in the lookup become empty strings, and emailVerified is still
    // read.
    EXPECT_EQ(login.email, "");
    EXPECT_EQ(login.name, "");
    EXPECT_TRUE(login.verified);
}

// --- current login and renewal ----------------------------------------------------------------

TEST_F(AccountServiceTest, CurrentNeedsTheSignedInScope) {
    // Before any login the only scope is guest, yet current still refuses because no session is
    // stored.
    EXPECT_EQ(errorOf([&] { service.current("guest", false); }), kSignInRightAccount);
    const std::string uid = signedIn();
    // After sign-in the scope becomes the uid, so "guest" is now the wrong scope.
    EXPECT_EQ(errorOf([&] { service.current("guest", false); }), kSignInRightAccount);
    // force does not bypass the scope check.
    EXPECT_EQ(errorOf([&] { service.current(uid + "x", true); }), kSignInRightAccount);
    // Far from expiry, current returns the stored login untouched.
    EXPECT_EQ(service.current(uid, false), *stored());
}

TEST_F(AccountServiceTest, RenewsOnlyWithinNinetySecondsOfExpiry) {
    const std::string uid = signedIn();
    const NotebookLogin before = *stored();

    // 91 seconds left is outside the window, so no token call is made.
    expireIn(91s);
    EXPECT_EQ(service.current(uid, false), before);
    EXPECT_EQ(identity.calls("token"), 0u);

    // Exactly 90 seconds left is inside the window, so the bound is inclusive.
    expireIn(90s);
    const NotebookLogin renewed = service.current(uid, false);
    EXPECT_EQ(identity.calls("token"), 1u);
    EXPECT_NE(renewed.token, before.token);
    EXPECT_NE(renewed.refresh, before.refresh) << "the fake hands out a new refresh token";
    // The fake's renewal lifetime is one hour, counted from the moment of renewal.
    EXPECT_EQ(renewed.expires, clock.now() + 3600s);
    EXPECT_EQ(*stored(), renewed);

    // The refresh token carries "+" and "/": it reached the service intact.
    const auto sent = identity.server().requests();
    // The single /v1/token request is the renewal, and its form body shows how the old refresh
    // token was encoded.
    const auto token =
        std::find_if(sent.begin(), sent.end(), [](const auto& r) { return r.path == "/v1/token"; });
    ASSERT_NE(token, sent.end());
    EXPECT_THAT(token->body, HasSubstr("%2B"));
    EXPECT_EQ(token->host(), FakeIdentityService::secureTokenHost);

    // Past expiry, and with force, it renews again.
    clock.advance(2h);
    EXPECT_NE(service.current(uid, false).token, renewed.token);
    EXPECT_NE(service.current(uid, true).token, renewed.token);
    EXPECT_EQ(identity.calls("token"), 3u);
}

TEST_F(AccountServiceTest, RenewalReplyWithoutRefreshTokenOrLifetimeKeepsTheOldOneAndAnHour) {
    const std::string uid = signedIn();
    const NotebookLogin before = *stored();
    // The reply reuses the old ID token so the lookup check passes. It omits refresh_token and
    // expires_in.
    identity.override("token", fakes::answerJson({{"id_token", before.token}, {"user_id", uid}}));
    clock.advance(10min);
    const NotebookLogin renewed = service.current(uid, true);
    EXPECT_EQ(renewed.refresh, before.refresh);
    EXPECT_EQ(renewed.expires, clock.now() + 3600s);
    EXPECT_EQ(*stored(), renewed);
}

TEST_F(AccountServiceTest, FailedRenewalKeepsTheStoredLogin) {
    const std::string uid = signedIn();
    const NotebookLogin before = *stored();
    // A service error, a foreign user_id, a missing user_id, an empty object, a 500 and a redirect
    // each fail with kConfirmSession.
    const std::vector<fakes::Behaviour> failures = {
        fakes::answerJson(fakes::identityError(400, "TOKEN_EXPIRED"), 400),
        fakes::answerJson({{"id_token", before.token}, {"user_id", "someone-else"}}),
        fakes::answerJson({{"id_token", before.token}}),
        fakes::answerJson(json::object()),
        fakes::answer(500, "oops"),
        fakes::redirect("https://securetoken.googleapis.com/v1/token?key=x"),
    };
    for (const auto& failure : failures) {
        identity.override("token", failure);
        EXPECT_EQ(errorOf([&] { service.current(uid, true); }), kConfirmSession);
        EXPECT_EQ(*stored(), before);
    }
    // A renewal whose new ID token the lookup refuses fails there, and also saves nothing.
    identity.override("token", fakes::answerJson({{"id_token", "forged"}, {"user_id", uid}}));
    // The lookup's own text passes through unchanged here, instead of kConfirmSession.
    EXPECT_EQ(errorOf([&] { service.current(uid, true); }), kIdentityRefused);
    EXPECT_EQ(*stored(), before);
    identity.clearOverride("token");
    EXPECT_NE(service.current(uid, true).token, before.token) << "the next call retries";
}

TEST_F(AccountServiceTest, TwoOverlappingRenewalsBothReachTheServiceAndTheFirstSaves) {
    const std::string uid = signedIn();
    const NotebookLogin before = *stored();
    // stall wraps the real token handler, holding each request until release(), so the renewals
    // can be made to overlap.
    identity.override("token", fakes::stall(identity.handler("token")));
    auto first = std::async(std::launch::async, [&] { return service.current(uid, true); });
    auto second = std::async(std::launch::async, [&] { return service.current(uid, true); });
    // Both renewals are held at the fake at once, so the service does not merge concurrent
    // renewals into one request.
    ASSERT_TRUE(identity.server().waitForHeld(2));
    identity.server().release();
    const NotebookLogin a = first.get();
    const NotebookLogin b = second.get();
    EXPECT_EQ(identity.calls("token"), 2u);
    EXPECT_EQ(a, b) << "the later one returns what the first saved";
    EXPECT_EQ(*stored(), a);
    // The saved login carries a refresh token from the fake, not the one from sign-in.
    EXPECT_NE(a.refresh, before.refresh);
}

TEST_F(AccountServiceTest, RenewalThatOutlivesItsAttemptIsDropped) {
    const std::string uid = signedIn();
    const NotebookLogin before = *stored();
    identity.override("token", fakes::stall(identity.handler("token")));
    auto renewal = std::async(std::launch::async, [&] { return service.current(uid, true); });
    ASSERT_TRUE(identity.server().waitForHeld(1));
    // Cancelling the uid's attempt while the renewal is held invalidates it. handle returns true
    // for the cancel.
    EXPECT_EQ(handle("accountCancel", {{"scope", uid}}), true);
    identity.server().release();
    // The released renewal then fails with kAccountChanged and writes nothing.
    EXPECT_EQ(errorOf([&] { renewal.get(); }), kAccountChanged);
    EXPECT_EQ(*stored(), before);

    // Signed out meanwhile: the same text, and nothing comes back.
    auto late = std::async(std::launch::async, [&] { return service.current(uid, true); });
    ASSERT_TRUE(identity.server().waitForHeld(1));
    secrets.remove(AccountVault::service, AccountVault::sessionSlot);
    identity.server().release();
    EXPECT_EQ(errorOf([&] { late.get(); }), kAccountChanged);
    // The vault stays empty, so the late renewal does not write its result back.
    EXPECT_FALSE(stored());
}

TEST_F(AccountServiceTest, VaultFailuresPassThrough) {
    const std::string uid = signedIn();
    // A locked read surfaces the vault's unlock text from current, beginFederated and checkAttempt
    // alike, since each reads the vault first.
    secrets.failRead = SecretStatus::locked;
    const std::string unlock = "Hãy mở khóa iPad để mở thư viện tài khoản.";
    EXPECT_EQ(errorOf([&] { service.current(uid, false); }), unlock);
    EXPECT_EQ(errorOf([&] { service.beginFederated(uid); }), unlock);
    EXPECT_EQ(errorOf([&] { service.checkAttempt(0, uid); }), unlock);
    secrets.failRead.reset();
    // With reads working again, a forced renewal reaches the save step and surfaces the vault's
    // save-failure text.
    secrets.failUpdate = SecretStatus::failed;
    EXPECT_EQ(errorOf([&] { service.current(uid, true); }), "Chưa lưu được phiên đăng nhập.");
}

// --- attempts ---------------------------------------------------------------------------------

TEST_F(AccountServiceTest, AttemptsFollowTheGenerationAndTheScope) {
    // The current scope is guest with no login stored, so an attempt for any other scope is
    // refused.
    EXPECT_EQ(errorOf([&] { service.beginFederated("someone"); }), "Thư viện đã chuyển tài khoản.");
    std::stop_source running;
    // A running AI request is registered under a "guest:" key so the next attempt for guest can
    // stop it.
    service.addRunning("guest:1", running);
    const auto first = service.beginFederated("guest");
    EXPECT_TRUE(running.stop_requested()) << "a new attempt cancels running AI requests";
    EXPECT_NO_THROW(service.checkAttempt(first, "guest"));
    const auto second = service.beginFederated("guest");
    // Each attempt takes the next generation number.
    EXPECT_EQ(second, first + 1);
    // An older generation is stale; a current generation under another scope is refused the same
    // way.
    EXPECT_EQ(errorOf([&] { service.checkAttempt(first, "guest"); }), "Lần xác thực đã thay đổi.");
    EXPECT_EQ(errorOf([&] { service.checkAttempt(second, "uid"); }), "Lần xác thực đã thay đổi.");
    // Cancelling the scope advances the generation, so even the latest attempt is stale
    // afterwards.
    handle("accountCancel", {{"scope", "guest"}});
    EXPECT_EQ(errorOf([&] { service.checkAttempt(second, "guest"); }), "Lần xác thực đã thay đổi.");
    service.removeRunning("guest:1");
}

}  // namespace
}  // namespace quillory::accounttest
