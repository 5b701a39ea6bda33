/*
 * Tests the Google OAuth pieces one at a time and then together: resolving the client profile from
 * build settings, building the authorization URL with PKCE, checking the redirect callback,
 * validating the token reply's identity claims and granted scopes, and storing grants per slot in
 * the secret store. GoogleFlowTest runs NativeGoogleBrowser through a FollowingSheet against
 * FakeGoogle, so the URL is followed, the code exchanged and the grant renewed with its refresh
 * token. The flow cases also cover each refusal text and a held sheet that only closes when
 * cancelled. Browser calls run on a worker while the test thread turns the main context.
 */
#include <glib.h>
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "account/AccountVault.h"
#include "account/FakeSecretStore.h"
#include "core/Base64.h"
#include "core/Config.h"
#include "core/Executors.h"
#include "core/ThrownError.h"
#include "fakes/FakeGoogle.h"
#include "google/FollowingSheet.h"
#include "google/GoogleOAuth.h"

namespace quillory {
namespace {

using json = nlohmann::json;
using fakes::FakeGoogle;
using namespace std::chrono_literals;

// Runs the action and returns the message of the error it throws, so refusals compare as plain
// strings.
template <typename Action>
std::string errorOf(Action&& action) {
    return testing::thrownBy(std::forward<Action>(action)).message();
}

// Registers the reversed client id as a URL scheme, which resolve requires before it accepts a
// profile.
const json kUrlTypes =
    json::array({{{"CFBundleURLSchemes", {"com.googleusercontent.apps.123-abc"}}}});

TEST(GoogleClientProfileTest, ProfilesResolveFromTheClientSettings) {
    const json named = {{"QuilloryGoogleBundleID", "app.quillory.ipad"},
                        {"QuilloryGoogleClientID", "123-abc.apps.googleusercontent.com"},
                        {"QuilloryFirebaseAppID", "1:123:ios:abc"},
                        {"CFBundleURLTypes", kUrlTypes}};
    // The bundle id matches the named settings, so client and app id come straight from them, and
    // the scheme is the client id's dot-separated parts in reverse order.
    const auto profile = GoogleClientProfile::resolve(std::string("app.quillory.ipad"), named);
    EXPECT_EQ(profile.client, "123-abc.apps.googleusercontent.com");
    EXPECT_EQ(profile.appID, "1:123:ios:abc");
    EXPECT_EQ(profile.scheme(), "com.googleusercontent.apps.123-abc");
    EXPECT_EQ(profile.redirectUri(), "com.googleusercontent.apps.123-abc:/oauthredirect");
    // Empty parts are dropped before reversing: "a..b.c." gives c, b, a.
    EXPECT_EQ((GoogleClientProfile{"a..b.c.", ""}).scheme(), "c.b.a");

    // Another build signed with its own profile.
    const json signedProfiles = {
        {"QuilloryGoogleBundleID", "app.quillory.ipad"},
        {"QuillorySignedGoogleProfiles",
         {{"app.quillory.beta",
           {{"client", "123-abc.apps.googleusercontent.com"}, {"app", "1:123:ios:beta"}}}}},
        {"CFBundleURLTypes", kUrlTypes}};
    // A bundle other than the named one is looked up in the signed profiles map by its id.
    EXPECT_EQ(GoogleClientProfile::resolve(std::string("app.quillory.beta"), signedProfiles).appID,
              "1:123:ios:beta");

    struct Case {
        std::optional<std::string> bundle;
        json info;
        int code;
    };
    json noTypes = named;
    noTypes.erase("CFBundleURLTypes");
    json otherScheme = named;
    otherScheme["CFBundleURLTypes"] = json::array({{{"CFBundleURLSchemes", {"quillory"}}}});
    json wrongSuffix = named;
    wrongSuffix["QuilloryGoogleClientID"] = "123-abc.example.com";
    json noApp = named;
    noApp.erase("QuilloryFirebaseAppID");
    json badProfiles = signedProfiles;
    badProfiles["QuillorySignedGoogleProfiles"]["other"] = {{"client", 5}};
    // Code 1: no bundle, an empty or unknown bundle, a client id without the Google suffix, a
    // missing app id, and any malformed signed profile, even one keyed by another bundle. Code 2:
    // the URL types lack the reversed client scheme.
    const std::vector<Case> failures = {
        {std::nullopt, named, 1},
        {std::string(), named, 1},
        {std::string("app.other"), named, 1},
        {std::string("app.quillory.ipad"), wrongSuffix, 1},
        {std::string("app.quillory.ipad"), noApp, 1},
        {std::string("app.quillory.beta"), badProfiles, 1},
        {std::string("app.quillory.ipad"), noTypes, 2},
        {std::string("app.quillory.ipad"), otherScheme, 2},
    };
    for (const auto& [bundle, info, code] : failures) {
        const HostError error =
            testing::thrownBy([&] { GoogleClientProfile::resolve(bundle, info); });
        EXPECT_EQ(error.domain(), "Quillory.Google") << info;
        EXPECT_EQ(error.code(), code) << info;
        EXPECT_EQ(error.message(), code == 1
                                       ? "Chưa có cấu hình Google cho bản Quillory đang cài."
                                       : "Thiếu địa chỉ quay lại Quillory sau khi đăng nhập.");
    }
}

// Splits the URL after its first '?' on '&' and '=', unescaping each value; a repeated key keeps
// its last value.
std::map<std::string, std::string> queryOf(const std::string& url) {
    std::map<std::string, std::string> items;
    std::string_view rest = std::string_view(url).substr(url.find('?') + 1);
    while (!rest.empty()) {
        const auto amp = rest.find('&');
        const auto item = rest.substr(0, amp);
        const auto equals = item.find('=');
        char* value = g_uri_unescape_string(std::string(item.substr(equals + 1)).c_str(), nullptr);
        items[std::string(item.substr(0, equals))] = value;
        g_free(value);
        if (amp == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(amp + 1);
    }
    return items;
}

TEST(GoogleAuthorizationTest, TheUrlAsksForTheSelectedScopesWithPkce) {
    const GoogleClientProfile profile{"123-abc.apps.googleusercontent.com", "1:123:ios:abc"};
    struct Case {
        GoogleAuthorizationOptions options;
        std::string scope;
        bool offline;
    };
    // Any Drive or Calendar selection asks for offline access and adds consent to the prompt;
    // plain sign-in asks only for the identity scopes. Sharing replaces the app-data scope with
    // the per-file scope.
    const std::vector<Case> cases = {
        {{}, "openid email profile", false},
        {{.drive = true},
         "openid email profile https://www.googleapis.com/auth/drive.appdata",
         true},
        {{.drive = true, .hint = "a@b.c", .sharing = true},
         "openid email profile https://www.googleapis.com/auth/drive.file",
         true},
        {{.drive = true, .calendar = true},
         "openid email profile https://www.googleapis.com/auth/calendar.calendarlist.readonly "
         "https://www.googleapis.com/auth/calendar.events",
         true},
    };
    for (const auto& [options, scope, offline] : cases) {
        const auto attempt = GoogleAuthorizationAttempt::begin(
            profile, options, "https://accounts.google.com/o/oauth2/v2/auth");
        ASSERT_TRUE(attempt.url.starts_with("https://accounts.google.com/o/oauth2/v2/auth?"));
        auto query = queryOf(attempt.url);
        EXPECT_EQ(query.contains("access_type"), offline);
        EXPECT_EQ(query.contains("login_hint"), !options.hint.empty());
        EXPECT_EQ(query["scope"], scope);
        EXPECT_EQ(query["client_id"], profile.client);
        EXPECT_EQ(query["redirect_uri"], "com.googleusercontent.apps.123-abc:/oauthredirect");
        EXPECT_EQ(query["response_type"], "code");
        EXPECT_EQ(query["state"], attempt.state);
        EXPECT_EQ(query["nonce"], attempt.nonce);
        EXPECT_EQ(query["code_challenge_method"], "S256");
        EXPECT_EQ(query["code_challenge"], googleoauth::codeChallenge(attempt.verifier));
        EXPECT_EQ(query["prompt"], offline ? "select_account consent" : "select_account");
        EXPECT_EQ(query["login_hint"], options.hint);
        // 43 characters of the URL-safe alphabet is the unpadded base64url length of 32 bytes;
        // state and nonce must differ.
        for (const auto* value : {&attempt.state, &attempt.nonce, &attempt.verifier}) {
            EXPECT_EQ(value->size(), 43u);
            EXPECT_EQ(
                value->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                         "0123456789-_"),
                std::string::npos);
        }
        EXPECT_NE(attempt.state, attempt.nonce);
    }
    // Worked out independently: openssl dgst -sha256 -binary | base64, then made URL-safe.
    EXPECT_EQ(googleoauth::codeChallenge("dBjftJeZ4CVP-mJ0kmDklgSEGx5K9pUEHBEKEBMd0O4"),
              "M9Te6JZSARqsaB3oSVzhz3bMSsPRfDDbAYpvoDY_ghk");
}

// codeFromCallback takes the callback, the expected scheme and the expected state, in that order.
TEST(GoogleAuthorizationTest, CallbacksAreCheckedBeforeTheCodeIsUsed) {
    const std::string scheme = "com.googleusercontent.apps.123-abc";
    const std::string good = scheme + ":/oauthredirect";
    const std::string mismatch = "Google trả về địa chỉ không khớp.";
    const std::string session = "Phiên Google không khớp.";
    const std::string noCode = "Bạn đã hủy hoặc chưa cấp quyền Google.";
    // The code is percent-decoded but '+' stays literal; parameter order, extra parameters and a
    // fragment do not matter. The scheme and the single-slash redirect path must match exactly,
    // and a bad escape counts as a mismatch. A wrong, missing or repeated state is a session
    // mismatch; a missing, empty or repeated code, or an error reply, means no code.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {good + "?state=S&code=4%2F0Ab+c", "4/0Ab+c"},
        {good + "?code=4/0A&state=S&scope=x#frag", "4/0A"},
        {"other:/oauthredirect?state=S&code=c", mismatch},
        {scheme + "x:/oauthredirect?state=S&code=c", mismatch},
        {scheme + "://host/oauthredirect?state=S&code=c", mismatch},
        {scheme + ":/oauthredirect/more?state=S&code=c", mismatch},
        {scheme + ":oauthredirect?state=S&code=c", mismatch},
        {good + "?state=S&code=%zz", mismatch},
        {good + "?state=T&code=c", session},
        {good + "?code=c", session},
        {good + "?state=S&state=S&code=c", session},
        {good + "?state=S", noCode},
        {good + "?state=S&code=", noCode},
        {good + "?state=S&code=a&code=b", noCode},
        {good + "?state=S&error=access_denied", noCode},
    };
    for (const auto& [callback, expected] : cases) {
        std::string outcome;
        try {
            outcome = googleoauth::codeFromCallback(callback, scheme, "S");
        } catch (const HostError& error) {
            outcome = error.message();
        }
        EXPECT_EQ(outcome, expected) << callback;
    }
}

class TokenReplyTest : public ::testing::Test {
  protected:
    // Claims valid at now: audience is this client, nonce is the attempt's, and exp is 100 seconds
    // after now. merge_patch deletes any key patched to null, so a null patch removes the claim
    // instead of setting it to null.
    json reply(const json& claimsPatch, json extra = json::object()) const {
        json claims = {{"iss", "https://accounts.google.com"},
                       {"aud", profile.client},
                       {"sub", "1100"},
                       {"email", "an@example.com"},
                       {"email_verified", true},
                       {"nonce", attempt.nonce},
                       {"exp", 1'800'000'100}};
        if (claimsPatch.is_object()) {
            claims.merge_patch(claimsPatch);
        }
        json body = {{"id_token", FakeGoogle::jwt(claims)},
                     {"access_token", "ya29.x"},
                     {"expires_in", 3599},
                     {"scope", "openid https://www.googleapis.com/auth/drive.appdata"}};
        body.merge_patch(extra);
        return body;
    }
    // Answers "ok" when readTokenReply accepts the body, otherwise the thrown message.
    std::string outcome(const json& body, bool calendar = false) const {
        try {
            googleoauth::readTokenReply(body, attempt, profile, "accounts.google.com", calendar,
                                        now);
            return "ok";
        } catch (const HostError& error) {
            return error.message();
        }
    }

    GoogleClientProfile profile{"123-abc.apps.googleusercontent.com", "app"};
    // Began with Drive selected, so the attempt's selected scopes include app data, which the
    // default reply grants.
    GoogleAuthorizationAttempt attempt = GoogleAuthorizationAttempt::begin(
        profile, {.drive = true}, "https://accounts.google.com/o/oauth2/v2/auth");
    TimePoint now = TimePoint(std::chrono::seconds(1'800'000'000));
};

TEST_F(TokenReplyTest, ClaimsMustNameThisClientSessionAndAVerifiedAccount) {
    const std::string unconfirmed = "Google chưa xác nhận đúng phiên và tài khoản.";
    // The issuer is accepted with or without https, and exp one second after now passes while exp
    // equal to now fails. An audience array, a string "true" for email_verified, an empty subject
    // and any removed claim are all unconfirmed.
    const std::vector<std::pair<json, std::string>> cases = {
        {json::object(), "ok"},
        {{{"iss", "accounts.google.com"}}, "ok"},
        {{{"exp", 1'800'000'001}}, "ok"},
        {{{"aud", {"123-abc.apps.googleusercontent.com"}}}, unconfirmed},
        {{{"aud", "other.apps.googleusercontent.com"}}, unconfirmed},
        {{{"email_verified", "true"}}, unconfirmed},
        {{{"email_verified", false}}, unconfirmed},
        {{{"email_verified", nullptr}}, unconfirmed},
        {{{"exp", 1'800'000'000}}, unconfirmed},
        {{{"exp", nullptr}}, unconfirmed},
        {{{"iss", "https://evil.example"}}, unconfirmed},
        {{{"iss", nullptr}}, unconfirmed},
        {{{"nonce", "other"}}, unconfirmed},
        {{{"sub", ""}}, unconfirmed},
        {{{"email", nullptr}}, unconfirmed},
    };
    for (const auto& [patch, expected] : cases) {
        EXPECT_EQ(outcome(reply(patch)), expected) << patch;
    }
    const std::string noIdentity = "Google chưa trả về danh tính tài khoản.";
    // A missing id token or an empty access token means no identity; an id token of two or four
    // dot-separated parts is malformed.
    EXPECT_EQ(outcome(reply({}, {{"id_token", nullptr}})), noIdentity);
    EXPECT_EQ(outcome(reply({}, {{"access_token", ""}})), noIdentity);
    EXPECT_EQ(outcome(reply({}, {{"id_token", "a.b"}})), "Danh tính Google không hợp lệ.");
    EXPECT_EQ(outcome(reply({}, {{"id_token", "a.b.c.d"}})), "Danh tính Google không hợp lệ.");
    // A payload that is not JSON passes the parser's error on.
    const HostError parse = testing::thrownBy([&] {
        googleoauth::readTokenReply(reply({}, {{"id_token", "e30.bm90IGpzb24.c2ln"}}), attempt,
                                    profile, "accounts.google.com", false, now);
    });
    EXPECT_EQ(parse.domain(), "json");
}

TEST_F(TokenReplyTest, SelectedScopesMustBeGrantedAndTheGrantIsFilledIn) {
    // A granted scope list without app data fails the Drive check.
    EXPECT_EQ(outcome(reply({}, {{"scope", "openid email"}})),
              "Bạn chưa cấp quyền Drive đã chọn cho Quillory.");
    // Calendar needs both the calendar-list and events scopes; granting only events is refused.
    attempt.selectedScopes = GoogleAuthorizationOptions{.calendar = true}.selectedScopes();
    EXPECT_EQ(outcome(reply({}, {{"scope", googlescope::calendarEvents}}), true),
              "Cần quyền xem danh sách lịch và chỉnh sửa sự kiện để kết nối Google Calendar.");
    attempt.selectedScopes.clear();  // plain sign-in never fails the scope check
    EXPECT_EQ(outcome(reply({}, {{"scope", nullptr}})), "ok");

    attempt.selectedScopes = {googlescope::appData};
    // With expires_in removed, the expiry defaults to one hour after now; the space-separated
    // scope string becomes a set, and the refresh token is taken when present.
    const auto got =
        googleoauth::readTokenReply(reply({}, {{"expires_in", nullptr}, {"refresh_token", "1//r"}}),
                                    attempt, profile, "accounts.google.com", false, now);
    EXPECT_EQ(got.grant.subject, "1100");
    EXPECT_EQ(got.grant.email, "an@example.com");
    EXPECT_EQ(got.grant.access, "ya29.x");
    EXPECT_EQ(got.grant.refresh, "1//r");
    EXPECT_EQ(got.grant.expires, now + std::chrono::hours(1));
    EXPECT_EQ(got.grant.scopes,
              (std::set<std::string>{"openid", "https://www.googleapis.com/auth/drive.appdata"}));
    // A reply without refresh_token leaves the grant's refresh empty.
    EXPECT_EQ(
        googleoauth::readTokenReply(reply({}), attempt, profile, "accounts.google.com", false, now)
            .grant.refresh,
        std::nullopt);
}

TEST(GoogleGrantVaultTest, SlotsRoundTripAndReportTheStoreFailures) {
    testing::FakeSecretStore secrets;
    const GoogleGrantVault vault(GoogleGrantVault::privateDrive, secrets);
    EXPECT_EQ(vault.read("uid1"), std::nullopt);
    GoogleGrant grant{"1100",
                      "an@example.com",
                      "ya29.x",
                      std::nullopt,
                      TimePoint(std::chrono::seconds(1'800'000'000)),
                      {"openid", "b"}};
    vault.write(grant, "uid1");
    EXPECT_EQ(vault.read("uid1"), grant);
    // The slot is stored under the private-drive service with the uid as account; an empty refresh
    // is omitted and scopes are written sorted.
    EXPECT_EQ(json::parse(*secrets.get("app.quillory.ipad.private-drive", "uid1")),
              json::parse(R"({"subject": "1100", "email": "an@example.com", "access": "ya29.x",
                              "expires": 821692800.0, "scopes": ["b", "openid"]})"));
    grant.refresh = "1//r";
    vault.write(grant, "uid1");
    EXPECT_EQ(vault.read("uid1")->refresh, "1//r");
    // The shared slot is a separate entry and stays empty.
    EXPECT_EQ(GoogleGrantVault(GoogleGrantVault::sharedDrive, secrets).read("uid1"), std::nullopt);

    // Each store failure maps to its own text: a locked read, a failed update, and a failed
    // removal when writing an empty grant.
    secrets.failRead = SecretStatus::locked;
    EXPECT_EQ(errorOf([&] { vault.read("uid1"); }), "Hãy mở khóa iPad để sử dụng kết nối Google.");
    secrets.failRead.reset();
    secrets.failUpdate = SecretStatus::failed;
    EXPECT_EQ(errorOf([&] { vault.write(grant, "uid1"); }),
              "Chưa lưu được quyền truy cập Google trên iPad.");
    secrets.failRemove = SecretStatus::failed;
    EXPECT_EQ(errorOf([&] { vault.write(std::nullopt, "uid1"); }),
              "Chưa ngắt được kết nối Google.");
    secrets.failRemove.reset();
    // Writing an empty grant removes the entry, and removing an already empty entry is not an
    // error.
    vault.write(std::nullopt, "uid1");
    vault.write(std::nullopt, "uid1");  // already empty: fine
    EXPECT_EQ(vault.read("uid1"), std::nullopt);
}

// The whole flow against the fake: the sheet follows the authorization URL, the code is
// exchanged and the grant renewed with its refresh token.
class GoogleFlowTest : public ::testing::Test {
  protected:
    // The account is added before applyTo, so the config points at a fake that can already
    // consent.
    void SetUp() override {
        MainThread::claim();
        google.addAccount({"110248495921238986420", "student@example.com"});
        google.applyTo(config);
    }

    // Runs `work` on a worker while this thread turns the main loop, as the bridge does.
    template <typename Work>
    auto onWorker(Work work) {
        auto result = std::async(std::launch::async, work);
        while (result.wait_for(0ms) != std::future_status::ready) {
            g_main_context_iteration(nullptr, FALSE);
            std::this_thread::sleep_for(1ms);
        }
        return result.get();
    }

    // When follow is false the sheet refuses to follow the URL, which the browser reports as a
    // cancelled sign-in. Returns the granted email on success, otherwise the error message.
    std::string authorizeOutcome(const GoogleAuthorizationOptions& options, bool follow = true) {
        auto sheet = std::make_shared<FollowingSheet>(config, [follow] { return follow; });
        NativeGoogleBrowser browser(sheet, config);
        return onWorker([&] {
            try {
                return browser.authorize(options).grant.email;
            } catch (const HostError& error) {
                return error.message();
            }
        });
    }

    FakeGoogle google;
    Config config = Config::defaults();
};

TEST_F(GoogleFlowTest, AuthorizationRunsThroughTheSheetAndTheTokenEndpoint) {
    auto sheet = std::make_shared<FollowingSheet>(config, [] { return true; });
    NativeGoogleBrowser browser(sheet, config);
    const GoogleAuthorization authorization =
        onWorker([&] { return browser.authorize({.drive = true}); });
    EXPECT_EQ(authorization.grant.subject, "110248495921238986420");
    EXPECT_EQ(authorization.grant.email, "student@example.com");
    ASSERT_TRUE(authorization.grant.refresh);
    EXPECT_TRUE(authorization.grant.scopes.contains(googlescope::appData));
    // The access token is one the fake issued for the same account.
    const auto caller = google.caller(authorization.grant.access);
    ASSERT_TRUE(caller);
    EXPECT_EQ(caller->email, "student@example.com");

    // Renewal keeps the refresh token when Google sends none, and the other fields.
    const GoogleOAuthToken token(config);
    // Renewal keeps the refresh token, subject and scopes and only replaces the access token.
    const auto renewed = onWorker([&] {
        return token.renew(authorization.grant, NativeGoogleBrowser::configuration(config));
    });
    ASSERT_TRUE(renewed);
    EXPECT_NE(renewed->access, authorization.grant.access);
    EXPECT_EQ(renewed->refresh, authorization.grant.refresh);
    EXPECT_EQ(renewed->subject, authorization.grant.subject);
    EXPECT_EQ(renewed->scopes, authorization.grant.scopes);

    // After a revoke the token endpoint refuses the refresh, which renew reports with the
    // reconnect text.
    google.revoke("student@example.com");
    EXPECT_EQ(errorOf([&] {
                  token.renew(authorization.grant, NativeGoogleBrowser::configuration(config));
              }),
              "Google chưa xác nhận phiên. Hãy kết nối lại.");
}

TEST_F(GoogleFlowTest, RefusalsOfTheFlowAnswerWithTheirTexts) {
    EXPECT_EQ(authorizeOutcome({.drive = true}, /*follow=*/false), "Đã hủy đăng nhập Google.");

    // Granting no scopes fails a Drive request but still lets a plain sign-in through; nullopt
    // restores normal grants.
    google.grantOnly(std::set<std::string>{});
    EXPECT_EQ(authorizeOutcome({.drive = true}), "Bạn chưa cấp quyền Drive đã chọn cho Quillory.");
    EXPECT_EQ(authorizeOutcome({}), "student@example.com");
    google.grantOnly(std::nullopt);

    // Appending a second state to the callback makes it a session mismatch.
    google.rewriteCallback([](const std::string& url) { return url + "&state=again"; });
    EXPECT_EQ(authorizeOutcome({.drive = true}), "Phiên Google không khớp.");
    google.rewriteCallback(nullptr);

    google.patchClaims({{"email_verified", "true"}});
    EXPECT_EQ(authorizeOutcome({.drive = true}), "Google chưa xác nhận đúng phiên và tài khoản.");
    google.patchClaims(json::object());

    // An invalid_grant error from the token endpoint maps to the reconnect text.
    google.override(FakeGoogle::token,
                    fakes::answerJson(fakes::oauthError("invalid_grant", "Bad Request"), 400));
    EXPECT_EQ(authorizeOutcome({.drive = true}), "Google chưa xác nhận phiên. Hãy kết nối lại.");
    google.clearOverride(FakeGoogle::token);

    // The consent page answering something other than a redirect: the sheet was closed.
    google.override(FakeGoogle::consent,
                    fakes::answer(200, "<p>Choose an account</p>", "text/html"));
    EXPECT_EQ(authorizeOutcome({.drive = true}), "Đã hủy đăng nhập Google.");
    google.clearOverride(FakeGoogle::consent);

    // A transport failure says so.
    google.override(FakeGoogle::authorize, fakes::cutMidBody(100, "short"));
    const std::string cut = authorizeOutcome({.drive = true});
    EXPECT_NE(cut, "Đã hủy đăng nhập Google.");
    EXPECT_FALSE(cut.empty());
    google.clearOverride(FakeGoogle::authorize);

    // Without a configured client nothing opens.
    config.googleInfo = json::object();
    EXPECT_EQ(authorizeOutcome({.drive = true}),
              "Chưa có cấu hình Google cho bản Quillory đang cài.");
}

TEST_F(GoogleFlowTest, OneSheetAtATimeAndCancelClosesIt) {
    // A sheet that never completes by itself until cancelled.
    class HeldSheet final : public WebAuthSheet {
      public:
        // Keeps the completion callback and never calls it, so the authorization stays open until
        // cancel.
        bool open(const std::string&, const SheetStop&,
                  std::function<void(WebAuthOutcome)> done) override {
            done_ = std::move(done);
            return true;
        }
        // Posts the callback to the main thread with an empty outcome and clears it, so a second
        // cancel does nothing.
        void cancel() override {
            if (done_) {
                MainThread::post([done = std::move(done_)] { done({}); });
            }
        }
        bool opened() const { return static_cast<bool>(done_); }

      private:
        std::function<void(WebAuthOutcome)> done_;
    };
    auto sheet = std::make_shared<HeldSheet>();
    NativeGoogleBrowser browser(sheet, config);
    // Runs on its own thread; the loop below turns the main context until the sheet has been
    // opened.
    auto first = std::async(std::launch::async,
                            [&] { return errorOf([&] { browser.authorize({.drive = true}); }); });
    while (!sheet->opened()) {
        g_main_context_iteration(nullptr, FALSE);
    }
    // While a sheet is open, another callback request is refused.
    EXPECT_EQ(errorOf([&] { browser.callbackFor("https://accounts.google.com/", "x"); }),
              "Một cửa sổ Google đang mở.");
    // Cancel completes the held sheet through the main context, which the loop keeps turning until
    // the first attempt reports a cancelled sign-in.
    browser.cancel();
    while (first.wait_for(0ms) != std::future_status::ready) {
        g_main_context_iteration(nullptr, FALSE);
    }
    EXPECT_EQ(first.get(), "Đã hủy đăng nhập Google.");
}

}  // namespace
}  // namespace quillory
