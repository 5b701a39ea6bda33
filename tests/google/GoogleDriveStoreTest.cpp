#include <glib.h>
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <thread>

#include "account/AccountService.h"
#include "account/AccountVault.h"
#include "account/FakeSecretStore.h"
#include "core/Config.h"
#include "core/Executors.h"
#include "core/ThrownError.h"
#include "fakes/FakeGoogle.h"
#include "fakes/FakeIdentityService.h"
#include "google/FollowingSheet.h"
#include "google/GoogleDriveStore.h"

namespace quillory {
namespace {

using json = nlohmann::json;
using fakes::FakeGoogle;
using namespace std::chrono_literals;

constexpr const char* kUid = "uidStudent1";
constexpr const char* kSubject = "110248495921238986420";
constexpr const char* kEmail = "student@example.com";

template <typename Action>
std::string errorOf(Action&& action) {
    return testing::thrownBy(std::forward<Action>(action)).message();
}

// A signed-in student, the fake Google with a consenting account, and the Drive store.
class GoogleDriveStoreTest : public ::testing::Test {
  protected:
    GoogleDriveStoreTest() {
        MainThread::claim();
        Clock::install(&clock);
        AccountVault::install(secrets);
        google.addAccount({kSubject, kEmail});
        google.addAccount({"220000000000000000002", "other@example.com"});
        signIn(kUid, kEmail, true);
        // Drive's about: the account of the bearer token.
        google.server().on("GET", "/drive/v3/about", [this](fakes::Exchange& exchange) {
            const auto bearer = exchange.request.header("Authorization").value_or("");
            const auto who = google.caller(bearer.size() > 7 ? bearer.substr(7) : "");
            if (!who) {
                exchange.replyJson({{"error", {{"code", 401}, {"message", "Invalid Credentials"}}}},
                                   401);
                return;
            }
            exchange.replyJson(
                {{"user",
                  {{"permissionId", "0123"}, {"emailAddress", aboutEmail.value_or(who->email)}}}});
        });
    }
    ~GoogleDriveStoreTest() override {
        AccountVault::install(nullptr);
        Clock::install(nullptr);
    }

    void signIn(const std::string& uid, const std::string& email, bool verified) {
        NotebookLogin login;
        login.uid = uid;
        login.email = email;
        login.verified = verified;
        login.refresh = "refresh";
        login.token = "token";
        login.expires = clock.now() + 1h;
        AccountVault::shared().store(login);
    }

    template <typename Work>
    auto onWorker(Work work) {
        auto result = std::async(std::launch::async, work);
        while (result.wait_for(0ms) != std::future_status::ready) {
            g_main_context_iteration(nullptr, FALSE);
            std::this_thread::sleep_for(1ms);
        }
        return result.get();
    }

    // A grant as the token endpoint would have made it, for the fake's account `subject`.
    GoogleGrant grantFor(const std::string& email, std::set<std::string> scopes) {
        auto sheet = std::make_shared<FollowingSheet>(config, [] { return true; });
        NativeGoogleBrowser browser(sheet, config);
        google.chooseAccount(email);
        const bool sharing = scopes.contains(googlescope::sharedFiles);
        return onWorker(
            [&] { return browser.authorize({.drive = true, .sharing = sharing}).grant; });
    }


    std::optional<GoogleGrant> slot(std::string_view service) const {
        return GoogleGrantVault(service, *secrets).read(kUid);
    }

    // Whole seconds, so grants read back from their stored form compare equal.
    ManualClock clock{std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())};
    std::shared_ptr<testing::FakeSecretStore> secrets =
        std::make_shared<testing::FakeSecretStore>();
    FakeGoogle google;
    fakes::FakeIdentityService identity;
    Config config = [this] {
        Config made = Config::defaults();
        google.applyTo(made);
        identity.applyTo(made);
        return made;
    }();
    AccountService account{config};
    GoogleDriveStore store{config, account};
    std::optional<std::string> aboutEmail;
};

TEST_F(GoogleDriveStoreTest, StatusAndDisconnectBelongToTheSignedInOwner) {
    const std::string signIn = "Hãy đăng nhập đúng tài khoản Quillory.";
    for (const json& request : {json{{"scope", "guest"}}, json{{"scope", "someoneElse"}},
                                json::object(), json{{"scope", 5}}}) {
        EXPECT_EQ(errorOf([&] { store.handle("driveStatus", request); }), signIn) << request;
        EXPECT_EQ(errorOf([&] { store.handle("driveDisconnect", request); }), signIn) << request;
    }
    const json mine = {{"scope", kUid}};
    EXPECT_EQ(store.handle("driveStatus", mine), json({{"connected", false}}));
    EXPECT_EQ(onWorker([&] {
                  return store.connect(grantFor(kEmail, {googlescope::appData}), kUid, false);
              }),
              json({{"connected", true}, {"email", kEmail}}));
    EXPECT_EQ(store.handle("driveStatus", mine), json({{"connected", true}, {"email", kEmail}}));
    // The sharing connection is another slot, untouched by a disconnect of the private one.
    onWorker(
        [&] { return store.connect(grantFor(kEmail, {googlescope::sharedFiles}), kUid, true); });
    EXPECT_EQ(store.handle("driveDisconnect", mine), true);
    EXPECT_EQ(store.handle("driveStatus", mine), json({{"connected", false}}));
    EXPECT_EQ(store.sharedEmail(kUid), kEmail);
    EXPECT_EQ(errorOf([&] { store.handle("driveFrobnicate", mine); }),
              "Thao tác Drive không hợp lệ.");
}

TEST_F(GoogleDriveStoreTest, ConnectingChecksScopesAccountsAndTheStoredSlot) {
    const GoogleGrant first = grantFor(kEmail, {googlescope::appData});
    ASSERT_TRUE(first.refresh);

    // Scopes: the private slot needs app data, the sharing slot the app's own files.
    GoogleGrant noScope = first;
    noScope.scopes.erase(googlescope::appData);
    EXPECT_EQ(onWorker([&] { return errorOf([&] { store.connect(noScope, kUid, false); }); }),
              "Thiếu quyền cho kết nối Drive đã chọn.");
    EXPECT_EQ(onWorker([&] { return errorOf([&] { store.connect(first, kUid, true); }); }),
              "Thiếu quyền cho kết nối Drive đã chọn.");
    EXPECT_FALSE(slot(GoogleGrantVault::privateDrive));

    // Drive names an alias: fine while userinfo names the same account.
    aboutEmail = "alias@school.example";
    EXPECT_EQ(onWorker([&] { return store.connect(first, kUid, false); })["email"], kEmail);
    GoogleGrant stranger = first;
    stranger.subject = "999";
    stranger.refresh.reset();
    EXPECT_EQ(onWorker([&] { return errorOf([&] { store.connect(stranger, kUid, false); }); }),
              "Quyền Drive thuộc một tài khoản Google khác. Hãy chọn lại tài khoản Drive.");
    aboutEmail.reset();

    // The same account again without a refresh token keeps the stored one.
    GoogleGrant again = first;
    again.refresh.reset();
    again.access = grantFor(kEmail, {googlescope::appData}).access;
    onWorker([&] { return store.connect(again, kUid, false); });
    EXPECT_EQ(slot(GoogleGrantVault::privateDrive)->refresh, first.refresh);
    EXPECT_EQ(slot(GoogleGrantVault::privateDrive)->access, again.access);

    // Another Google account needs a disconnect first.
    const GoogleGrant other = grantFor("other@example.com", {googlescope::appData});
    EXPECT_EQ(onWorker([&] { return errorOf([&] { store.connect(other, kUid, false); }); }),
              "Hãy ngắt kết nối Drive hiện tại trước khi chọn tài khoản Drive khác.");
    EXPECT_EQ(slot(GoogleGrantVault::privateDrive)->subject, kSubject);
}

TEST_F(GoogleDriveStoreTest, SharingNeedsTheVerifiedProfilesEmail) {
    const GoogleGrant grant = grantFor(kEmail, {googlescope::sharedFiles});
    signIn(kUid, kEmail, false);
    EXPECT_EQ(onWorker([&] { return errorOf([&] { store.connect(grant, kUid, true); }); }),
              "Để cộng tác, hãy chọn tài khoản Google cùng email với hồ sơ Quillory đã xác minh.");
    signIn(kUid, "STUDENT@example.com", true);
    EXPECT_EQ(onWorker([&] { return store.connect(grant, kUid, true); })["connected"], true);
    // The sharing slot is replaced silently by another account.
    signIn(kUid, "other@example.com", true);
    const GoogleGrant other = grantFor("other@example.com", {googlescope::sharedFiles});
    onWorker([&] { return store.connect(other, kUid, true); });
    EXPECT_EQ(store.sharedEmail(kUid), "other@example.com");
}

TEST_F(GoogleDriveStoreTest, AccessRenewsNearExpiryAndNeverOverwritesAChangedSlot) {
    GoogleGrant grant = grantFor(kEmail, {googlescope::appData});
    const GoogleGrantVault vault(GoogleGrantVault::privateDrive, *secrets);
    EXPECT_EQ(errorOf([&] { store.access(kUid, false); }), "Hãy kết nối Google Drive.");

    grant.expires = clock.now() + 91s;
    vault.write(grant, kUid);
    EXPECT_EQ(store.access(kUid, false), grant);
    EXPECT_EQ(google.calls(FakeGoogle::token), 1u);

    grant.expires = clock.now() + 90s;
    vault.write(grant, kUid);
    const GoogleGrant renewed = store.access(kUid, false);
    EXPECT_NE(renewed.access, grant.access);
    EXPECT_EQ(renewed.refresh, grant.refresh);
    EXPECT_EQ(renewed.expires, clock.now() + 3599s);
    EXPECT_EQ(*slot(GoogleGrantVault::privateDrive), renewed);

    GoogleGrant noRefresh = renewed;
    noRefresh.refresh.reset();
    noRefresh.expires = clock.now();
    vault.write(noRefresh, kUid);
    EXPECT_EQ(errorOf([&] { store.access(kUid, false); }), "Hãy kết nối lại Google Drive.");

    // The slot is replaced while the renewal waits at the token endpoint: nothing is written.
    grant.expires = clock.now();
    vault.write(grant, kUid);
    google.override(FakeGoogle::token, fakes::stall([this](fakes::Exchange& exchange) {
                        exchange.replyJson({{"access_token", "ya29.late"}, {"expires_in", 3599}});
                    }));
    auto renewal =
        std::async(std::launch::async, [&] { return errorOf([&] { store.access(kUid, false); }); });
    ASSERT_TRUE(google.server().waitForHeld(1));
    GoogleGrant replaced = grant;
    replaced.access = "ya29.replaced";
    vault.write(replaced, kUid);
    google.server().release();
    EXPECT_EQ(renewal.get(), "Kết nối Drive đã thay đổi.");
    EXPECT_EQ(slot(GoogleGrantVault::privateDrive)->access, "ya29.replaced");

    // A token reply without an access token, and a revoked refresh token.
    google.override(FakeGoogle::token, fakes::answerJson({{"expires_in", 3599}}));
    EXPECT_EQ(errorOf([&] { store.access(kUid, false); }), "Chưa làm mới được phiên Drive.");
    google.clearOverride(FakeGoogle::token);
    vault.write(grant, kUid);
    google.revoke(kEmail);
    EXPECT_EQ(errorOf([&] { store.access(kUid, false); }),
              "Google chưa xác nhận phiên. Hãy kết nối lại.");

    // Signing out stops it before anything is read.
    AccountVault::shared().store(std::nullopt);
    EXPECT_EQ(errorOf([&] { store.access(kUid, false); }),
              "Hãy đăng nhập đúng tài khoản Quillory.");
}

TEST_F(GoogleDriveStoreTest, RequestsGoOnlyToGooglesHostsAndRedirectsAreFailures) {
    EXPECT_EQ(store.address("files", {{"q", "a b&c"}, {"fields", "id"}}),
              "https://www.googleapis.com/drive/v3/files?fields=id&q=a%20b%26c");
    for (const char* url :
         {"https://evil.example/upload/drive/v3/files", "http://www.googleapis.com/drive/v3/about",
          "https://www.googleapis.com.evil.example/x", "https://user@evil.example/x"}) {
        EXPECT_EQ(errorOf([&] { store.fetch(url, "token", HttpMethod::get); }),
                  "Địa chỉ tải Drive không hợp lệ.")
            << url;
    }
    EXPECT_EQ(google.server().requestCount(), 0u);
    google.server().on("GET", "/drive/v3/moved",
                       fakes::redirect("https://www.googleapis.com/drive/v3/about"));
    const HostError moved =
        testing::thrownBy([&] { store.fetch(store.address("moved"), "token", HttpMethod::get); });
    EXPECT_EQ(moved.domain(), "Quillory.Drive");
    EXPECT_EQ(moved.code(), 302);
    EXPECT_EQ(moved.message(),
              "Drive chưa hoàn tất yêu cầu (HTTP 302). Hãy kiểm tra kết nối và quyền Drive.");
}

}  // namespace
}  // namespace quillory
