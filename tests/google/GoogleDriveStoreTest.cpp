/*
 * Exercises GoogleDriveStore against in-process fakes of Google's sign-in and token endpoints, its
 * Drive API and the identity service. The fixture claims the main thread, installs a manual clock
 * and a fake secret store behind AccountVault, signs in a verified student, and points a Config at
 * the fakes before building the account service and the store. FakeDrive resolves each access
 * token by asking FakeGoogle which account it was issued to, so Drive sees the same subject and
 * scopes the grant carries. Calls that reach the network run through onWorker, which keeps the
 * GLib main context turning on the test thread until the worker returns. DriveFilesTest then
 * connects the private slot and covers backups, revision sync, chat notebooks and upload
 * exclusivity.
 */
#include <glib.h>
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <thread>

#include "account/AccountService.h"
#include "account/AccountVault.h"
#include "account/FakeSecretStore.h"
#include "core/Base64.h"
#include "core/Config.h"
#include "core/Digest.h"
#include "core/Executors.h"
#include "core/ThrownError.h"
#include "fakes/FakeDrive.h"
#include "fakes/FakeGoogle.h"
#include "fakes/FakeIdentityService.h"
#include "google/FollowingSheet.h"
#include "google/GoogleDriveStore.h"

namespace quillory {
namespace {

using json = nlohmann::json;
using fakes::FakeGoogle;
using namespace std::chrono_literals;

// The Quillory uid every request must name as its scope; kSubject and kEmail match the first
// account the fake Google is given.
constexpr const char* kUid = "uidStudent1";
constexpr const char* kSubject = "110248495921238986420";
constexpr const char* kEmail = "student@example.com";

// Runs the action and returns the message of the error it throws, so refusals compare as plain
// strings.
template <typename Action>
std::string errorOf(Action&& action) {
    return testing::thrownBy(std::forward<Action>(action)).message();
}

// A signed-in student, the fake Google with a consenting account, and the Drive store.
class GoogleDriveStoreTest : public ::testing::Test {
  protected:
    // The order matters: this thread is claimed as main and the clock and secret store are
    // installed before signIn, which writes through AccountVault::shared(). The second account
    // exists only so later tests can pick a different Google identity.
    GoogleDriveStoreTest() {
        MainThread::claim();
        Clock::install(&clock);
        AccountVault::install(secrets);
        google.addAccount({kSubject, kEmail});
        google.addAccount({"220000000000000000002", "other@example.com"});
        signIn(kUid, kEmail, true);
    }
    // Runs before the members are destroyed, so the global clock and vault never point at a freed
    // fixture member.
    ~GoogleDriveStoreTest() override {
        AccountVault::install(nullptr);
        Clock::install(nullptr);
    }

    // Stores a fresh login whose token expires one hour after the manual clock; calling it again
    // replaces the stored login, which the sharing test uses to flip the verified flag and change
    // the profile email.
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

    // Polls the future with a zero timeout, running one non-blocking iteration of the default main
    // context and sleeping 1ms between polls; result.get() returns the value or rethrows the
    // worker's exception on this thread.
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
        // The sheet always agrees to follow, so this drives a full authorization through the fake
        // for the account chosen by email. Only the presence of sharedFiles in scopes is
        // consulted: it selects the sharing request, and anything else yields a plain Drive (app
        // data) grant.
        auto sheet = std::make_shared<FollowingSheet>(config, [] { return true; });
        NativeGoogleBrowser browser(sheet, config);
        google.chooseAccount(email);
        const bool sharing = scopes.contains(googlescope::sharedFiles);
        return onWorker(
            [&] { return browser.authorize({.drive = true, .sharing = sharing}).grant; });
    }

    // Reads the stored grant for kUid directly from the named vault slot, bypassing the store, to
    // check what connect and access actually wrote.
    std::optional<GoogleGrant> slot(std::string_view service) const {
        return GoogleGrantVault(service, *secrets).read(kUid);
    }

    // Whole seconds, so grants read back from their stored form compare equal.
    ManualClock clock{std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())};
    // Shared because AccountVault::install takes ownership by pointer, while GoogleGrantVault
    // reads the same store by reference.
    std::shared_ptr<testing::FakeSecretStore> secrets =
        std::make_shared<testing::FakeSecretStore>();
    FakeGoogle google;
    fakes::FakeIdentityService identity;
    // google and identity are declared above this member, so they exist when the initializer
    // rewrites the default endpoints to point at them; account and store come after and see the
    // finished config.
    Config config = [this] {
        Config made = Config::defaults();
        google.applyTo(made);
        identity.applyTo(made);
        return made;
    }();
    // Drive on the fake Google's own server, knowing its access tokens.
    fakes::FakeDrive drive{
        google.server(), [this](std::string_view token) {
            // Unknown or revoked tokens give an empty optional, so the fake Drive treats such a
            // request as having no caller.
            std::optional<fakes::DriveCaller> caller;
            if (const auto who = google.caller(token)) {
                caller = fakes::DriveCaller{who->subject, who->email, who->scopes};
            }
            return caller;
        }};
    // Built last, so both are constructed from the fully prepared config.
    AccountService account{config};
    GoogleDriveStore store{config, account};
};

// Every request whose scope is not the signed-in uid, including a missing scope or a non-string
// one, gets the same sign-in refusal from both status and disconnect.
TEST_F(GoogleDriveStoreTest, StatusAndDisconnectBelongToTheSignedInOwner) {
    const std::string signIn = "Hãy đăng nhập đúng tài khoản Quillory.";
    for (const json& request : {json{{"scope", "guest"}}, json{{"scope", "someoneElse"}},
                                json::object(), json{{"scope", 5}}}) {
        EXPECT_EQ(errorOf([&] { store.handle("driveStatus", request); }), signIn) << request;
        EXPECT_EQ(errorOf([&] { store.handle("driveDisconnect", request); }), signIn) << request;
    }
    const json mine = {{"scope", kUid}};
    EXPECT_EQ(store.handle("driveStatus", mine), json({{"connected", false}}));
    // Connecting returns the same status object that driveStatus reports afterwards.
    EXPECT_EQ(onWorker([&] {
                  return store.connect(grantFor(kEmail, {googlescope::appData}), kUid, false);
              }),
              json({{"connected", true}, {"email", kEmail}}));
    EXPECT_EQ(store.handle("driveStatus", mine), json({{"connected", true}, {"email", kEmail}}));
    // The sharing connection is another slot, untouched by a disconnect of the private one.
    onWorker(
        [&] { return store.connect(grantFor(kEmail, {googlescope::sharedFiles}), kUid, true); });
    // Disconnect answers true and clears only the private slot; sharedEmail still reads the
    // sharing slot connected just above.
    EXPECT_EQ(store.handle("driveDisconnect", mine), true);
    EXPECT_EQ(store.handle("driveStatus", mine), json({{"connected", false}}));
    EXPECT_EQ(store.sharedEmail(kUid), kEmail);
    // An unknown operation name is refused with the generic invalid-operation text rather than
    // being ignored.
    EXPECT_EQ(errorOf([&] { store.handle("driveFrobnicate", mine); }),
              "Thao tác Drive không hợp lệ.");
}

TEST_F(GoogleDriveStoreTest, ConnectingChecksScopesAccountsAndTheStoredSlot) {
    // The first grant comes from a consenting fake account, so it carries a refresh token; the
    // later cases depend on that.
    const GoogleGrant first = grantFor(kEmail, {googlescope::appData});
    ASSERT_TRUE(first.refresh);

    // Scopes: the private slot needs app data, the sharing slot the app's own files.
    GoogleGrant noScope = first;
    // Without app data the private slot is refused, and on the next check the same grant is
    // refused for the sharing slot because it lacks the shared-files scope; neither attempt stores
    // anything.
    noScope.scopes.erase(googlescope::appData);
    EXPECT_EQ(onWorker([&] { return errorOf([&] { store.connect(noScope, kUid, false); }); }),
              "Thiếu quyền cho kết nối Drive đã chọn.");
    EXPECT_EQ(onWorker([&] { return errorOf([&] { store.connect(first, kUid, true); }); }),
              "Thiếu quyền cho kết nối Drive đã chọn.");
    EXPECT_FALSE(slot(GoogleGrantVault::privateDrive));

    // Drive names an alias: fine while userinfo names the same account.
    drive.setReportedEmail(kSubject, "alias@school.example");
    EXPECT_EQ(onWorker([&] { return store.connect(first, kUid, false); })["email"], kEmail);
    // A subject that the token does not belong to is refused as another Google account; the
    // refresh token is dropped so the case cannot be treated as a fresh grant.
    GoogleGrant stranger = first;
    stranger.subject = "999";
    stranger.refresh.reset();
    EXPECT_EQ(onWorker([&] { return errorOf([&] { store.connect(stranger, kUid, false); }); }),
              "Quyền Drive thuộc một tài khoản Google khác. Hãy chọn lại tài khoản Drive.");
    // Restores Drive's reported email so the later cases match again.
    drive.setReportedEmail(kSubject, kEmail);

    // The same account again without a refresh token keeps the stored one.
    GoogleGrant again = first;
    // A second authorization supplies a new access token; the stored slot keeps the first refresh
    // token and takes the new access token.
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

// The sharing slot requires the Quillory profile to be verified and to carry the same email as the
// Google account.
TEST_F(GoogleDriveStoreTest, SharingNeedsTheVerifiedProfilesEmail) {
    const GoogleGrant grant = grantFor(kEmail, {googlescope::sharedFiles});
    signIn(kUid, kEmail, false);
    EXPECT_EQ(onWorker([&] { return errorOf([&] { store.connect(grant, kUid, true); }); }),
              "Để cộng tác, hãy chọn tài khoản Google cùng email với hồ sơ Quillory đã xác minh.");
    // The profile email differs only in letter case and is accepted, so the comparison ignores
    // case.
    signIn(kUid, "STUDENT@example.com", true);
    EXPECT_EQ(onWorker([&] { return store.connect(grant, kUid, true); })["connected"], true);
    // The sharing slot is replaced silently by another account.
    signIn(kUid, "other@example.com", true);
    const GoogleGrant other = grantFor("other@example.com", {googlescope::sharedFiles});
    onWorker([&] { return store.connect(other, kUid, true); });
    EXPECT_EQ(store.sharedEmail(kUid), "other@example.com");
}

// The token-call count starts at one, from the exchange made by grantFor.
TEST_F(GoogleDriveStoreTest, AccessRenewsNearExpiryAndNeverOverwritesAChangedSlot) {
    GoogleGrant grant = grantFor(kEmail, {googlescope::appData});
    const GoogleGrantVault vault(GoogleGrantVault::privateDrive, *secrets);
    // With nothing stored, access asks the user to connect instead of trying to renew.
    EXPECT_EQ(errorOf([&] { store.access(kUid, false); }), "Hãy kết nối Google Drive.");

    // With 91 seconds left, access returns the stored grant untouched and makes no token call, so
    // the count stays at one.
    grant.expires = clock.now() + 91s;
    vault.write(grant, kUid);
    EXPECT_EQ(store.access(kUid, false), grant);
    EXPECT_EQ(google.calls(FakeGoogle::token), 1u);

    // At 90 seconds left it renews: the access token changes, the refresh token is kept, the
    // expiry becomes now plus the fake's 3599 seconds, and the renewed grant is written back to
    // the slot.
    grant.expires = clock.now() + 90s;
    vault.write(grant, kUid);
    const GoogleGrant renewed = store.access(kUid, false);
    EXPECT_NE(renewed.access, grant.access);
    EXPECT_EQ(renewed.refresh, grant.refresh);
    EXPECT_EQ(renewed.expires, clock.now() + 3599s);
    EXPECT_EQ(*slot(GoogleGrantVault::privateDrive), renewed);

    // An expired grant without a refresh token cannot be renewed and is answered with the
    // reconnect text.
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
    // Blocks until the fake server is holding one request, so the slot write below happens during
    // the renewal.
    ASSERT_TRUE(google.server().waitForHeld(1));
    GoogleGrant replaced = grant;
    replaced.access = "ya29.replaced";
    vault.write(replaced, kUid);
    google.server().release();
    // After release, the renewal sees that the slot no longer matches the grant it started from;
    // it reports a changed connection and does not overwrite the replacement.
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
    // The query is built with its parameters ordered by key (fields before q) and percent-encoded,
    // space as %20 and & as %26.
    EXPECT_EQ(store.address("files", {{"q", "a b&c"}, {"fields", "id"}}),
              "https://www.googleapis.com/drive/v3/files?fields=id&q=a%20b%26c");
    // Refused: another host, plain http, a host that only begins with the Drive host, and a URL
    // with user info. Each is refused before any request is sent, as the zero request count
    // confirms.
    for (const char* url :
         {"https://evil.example/upload/drive/v3/files", "http://www.googleapis.com/drive/v3/about",
          "https://www.googleapis.com.evil.example/x", "https://user@evil.example/x"}) {
        EXPECT_EQ(errorOf([&] { store.fetch(url, "token", HttpMethod::get); }),
                  "Địa chỉ tải Drive không hợp lệ.")
            << url;
    }
    EXPECT_EQ(google.server().requestCount(), 0u);
    // A redirect is not followed: the 302 becomes a HostError in the Drive domain carrying the
    // status code in both its code and its message.
    google.server().on("GET", "/drive/v3/moved",
                       fakes::redirect("https://www.googleapis.com/drive/v3/about"));
    const HostError moved =
        testing::thrownBy([&] { store.fetch(store.address("moved"), "token", HttpMethod::get); });
    EXPECT_EQ(moved.domain(), "Quillory.Drive");
    EXPECT_EQ(moved.code(), 302);
    EXPECT_EQ(moved.message(),
              "Drive chưa hoàn tất yêu cầu (HTTP 302). Hãy kiểm tra kết nối và quyền Drive.");
}

// Backups and sync revisions in the app-data folder, with the private slot connected.
class DriveFilesTest : public GoogleDriveStoreTest {
  protected:
    // Each files test starts with the private slot connected to the student's account.
    void SetUp() override {
        onWorker(
            [&] { return store.connect(grantFor(kEmail, {googlescope::appData}), kUid, false); });
    }
    // ask and refusal stamp the owner's scope onto the request and run it on a worker; refusal
    // returns the thrown message instead of the answer.
    json ask(const std::string& op, json request = json::object()) {
        request["scope"] = kUid;
        return onWorker([&] { return store.handle(op, request); });
    }
    std::string refusal(const std::string& op, json request = json::object()) {
        request["scope"] = kUid;
        return onWorker([&] { return errorOf([&] { store.handle(op, request); }); });
    }
    // A version-1 library with the given number of books, whose titles contain non-ASCII
    // characters so byte sizes and digests cover UTF-8.
    static std::string library(int books) {
        json text = {{"version", 1}, {"books", json::array()}};
        for (int i = 0; i < books; ++i) {
            text["books"].push_back(
                {{"id", "b" + std::to_string(i)}, {"title", "Sổ ✓ " + std::to_string(i)}});
        }
        return text.dump();
    }
    // Prefixes the four-byte zip signature and base64-encodes the result, the shape the revision
    // endpoints accept as an archive.
    static std::string zip(const std::string& rest) { return base64::encode("PK\x03\x04" + rest); }
};

TEST_F(DriveFilesTest, BackupsAreStoredOnceListedNewestFirstAndRestoredExactly) {
    const std::string text = library(3);
    const json first = ask("driveBackup", {{"text", text}});
    // The answer reports the size as a decimal string of the byte count, and the upload declares
    // the same length and a JSON type.
    EXPECT_TRUE(first["name"].get<std::string>().starts_with("Quillory-iPad-"));
    EXPECT_EQ(first["size"], std::to_string(text.size()));
    ASSERT_EQ(drive.uploads().size(), 1u);
    const auto upload = drive.uploads()[0];
    EXPECT_EQ(upload.bytes, text);
    EXPECT_EQ(upload.declaredType, "application/json");
    EXPECT_EQ(upload.declaredLength, std::to_string(text.size()));
    EXPECT_EQ(upload.metadata["parents"], json({"appDataFolder"}));
    // The owner tag is the SHA-256 hex of the uid, not the uid itself, and the content digest is
    // stored beside the format so a repeated backup can be found.
    EXPECT_EQ(upload.metadata["appProperties"], json({{"scribbitOwner", sha256Hex(kUid)},
                                                      {"qyFormat", "ipad-library-1"},
                                                      {"sha256", sha256Hex(text)}}));
    // The same text again uploads nothing and answers the stored backup.
    EXPECT_EQ(ask("driveBackup", {{"text", text}}), first);
    // The identical text matched the stored digest, so the upload count is still one.
    EXPECT_EQ(drive.uploads().size(), 1u);

    // Advancing the clock gives the second backup a later creation time, which fixes the listing
    // order.
    clock.advance(1s);
    const json second = ask("driveBackup", {{"text", library(1)}});
    // A file of another kind, and a backup without a creation time, which sorts last.
    drive.addFile(kSubject,
                  {{"name", "notes.zip"}, {"appProperties", {{"scribbitOwner", sha256Hex(kUid)}}}},
                  "PK");
    // Passing no creation time makes this backup sort after both dated ones, with an empty created
    // field.
    const std::string undated = drive.addFile(
        kSubject,
        {{"name", "old.json"},
         {"appProperties",
          {{"scribbitOwner", sha256Hex(kUid)}, {"qyFormat", "ipad-library-1"}, {"sha256", "00"}}}},
        "{}", std::nullopt);
    const json list = ask("driveList");
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0]["id"], second["id"]);
    EXPECT_EQ(list[1]["id"], first["id"]);
    EXPECT_EQ(list[2]["id"], undated);
    EXPECT_EQ(list[2]["created"], "");

    // Restore returns the exact text that was backed up.
    EXPECT_EQ(ask("driveRestore", {{"id", first["id"]}}), text);
}

TEST_F(DriveFilesTest, BadBackupTextsAndForeignOrDamagedCopiesAreRefused) {
    // A text that is not a string is an invalid operation; a JSON array is refused as an invalid
    // response; a wrong version, non-object books, a books object or a missing version fail the
    // library check.
    const std::vector<std::pair<json, std::string>> texts = {
        {5, "Thao tác Drive không hợp lệ."},
        {"[]", "Phản hồi Drive không hợp lệ."},
        {R"({"version": 2, "books": []})", "Bản sao thư viện không hợp lệ."},
        {R"({"version": 1, "books": [1]})", "Bản sao thư viện không hợp lệ."},
        {R"({"version": 1, "books": {}})", "Bản sao thư viện không hợp lệ."},
        {R"({"books": []})", "Bản sao thư viện không hợp lệ."},
    };
    for (const auto& [text, expected] : texts) {
        EXPECT_EQ(refusal("driveBackup", {{"text", text}}), expected) << text;
    }
    // Text that is not complete JSON, truncated or followed by trailing garbage, surfaces the
    // parser's own error in the json domain.
    for (const char* broken :
         {"{\"version\": 1, \"books\": [", "{\"version\": 1, \"books\": []} x"}) {
        const HostError error = onWorker([&] {
            return testing::thrownBy([&] {
                store.handle("driveBackup", {{"scope", kUid}, {"text", broken}});
            });
        });
        EXPECT_EQ(error.domain(), "json") << broken;
    }
    // None of the refused texts reached Drive.
    EXPECT_TRUE(drive.uploads().empty());

    const std::string text = library(2);
    const std::string id = ask("driveBackup", {{"text", text}})["id"];
    const std::string notMine = "Bản sao không thuộc thư viện này.";
    const std::string notes = drive.addFile(
        kSubject, {{"name", "n"}, {"appProperties", {{"scribbitOwner", sha256Hex(kUid)}}}}, "x");
    // A path-like id, an empty id, a number, an unknown id and an owned file that is not a backup
    // all get the same not-mine refusal.
    for (const json& bad : {json("../etc"), json(""), json(12), json("unknownId"), json(notes)}) {
        EXPECT_EQ(refusal("driveRestore", {{"id", bad}}), notMine) << bad;
    }
    // Downloads altered in place, one byte longer or one byte shorter all fail the check against
    // the stored size and digest.
    for (const auto corruption :
         {fakes::FakeDrive::Corruption::sameLength, fakes::FakeDrive::Corruption::oneExtra,
          fakes::FakeDrive::Corruption::oneShort}) {
        drive.corruptDownloads(corruption);
        EXPECT_EQ(refusal("driveRestore", {{"id", id}}),
                  "Bản sao tải về không khớp nội dung đã lưu.");
    }
}

TEST_F(DriveFilesTest, ListingsFollowPagesAndStopAtALoop) {
    // Each backup has distinct text and a later time, so none is skipped as a duplicate.
    for (int i = 0; i < 5; ++i) {
        clock.advance(1s);
        ask("driveBackup", {{"text", library(i)}});
    }
    // Two items per page makes five backups span three pages, which the listing follows to the
    // end.
    drive.setMaxPageSize(2);
    EXPECT_EQ(ask("driveList").size(), 5u);
    // A page token that repeats is detected and refused instead of looping forever.
    drive.setPageTokenLoop(true);
    EXPECT_EQ(refusal("driveList"), "Drive trả về trang lịch sử lặp.");
    drive.setPageTokenLoop(false);
    // A 503 from the list call propagates as a HostError carrying that status code.
    drive.override("list", fakes::driveError(503));
    const HostError failed = onWorker([&] {
        return testing::thrownBy([&] { store.handle("driveList", {{"scope", kUid}}); });
    });
    EXPECT_EQ(failed.code(), 503);
    drive.clearOverride("list");
}

TEST_F(DriveFilesTest, RevisionsArePublishedOnceListedAndReadBack) {
    // The book id is an uppercase UUID and the digest 64 lowercase hex characters, the forms the
    // publish checks accept.
    const std::string book = "3F2504E0-4F89-41D3-9A0C-0305E82C3301";
    const std::string digest(64, 'a');
    const json published = ask("drivePlatformPublish", {{"book", book},
                                                        {"digest", digest},
                                                        {"parents", json::array()},
                                                        {"archive", zip("first")}});
    ASSERT_TRUE(published.contains("name"));
    EXPECT_TRUE(published["name"].get<std::string>().starts_with("scribbit-revision-"));
    // The same revision again is the existing record, not an upload.
    const json again = ask("drivePlatformPublish", {{"book", book},
                                                    {"digest", digest},
                                                    {"parents", json::array()},
                                                    {"archive", zip("first")}});
    // The repeated publish of the same book and digest answers the existing record, with the same
    // book and an empty parent list, and adds no upload.
    EXPECT_EQ(again["book"], book);
    EXPECT_EQ(again["parents"], json::array());
    EXPECT_EQ(drive.uploads().size(), 1u);
    // A child of it.
    const json child = ask("drivePlatformPublish", {{"book", book},
                                                    {"digest", std::string(64, 'b')},
                                                    {"parents", {published["id"]}},
                                                    {"archive", zip("second")}});
    // The child is listed second, with the first revision's id as its parent.
    const json list = ask("drivePlatformList");
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1]["parents"], json({published["id"]}));
    const json read = ask("drivePlatformRead", {{"id", child["id"]}});
    EXPECT_EQ(read["book"], book);
    // Reading the child returns its archive as the same base64 it was published with.
    EXPECT_EQ(read["archive"], zip("second"));

    const std::string invalid = "Tệp gửi sang Android / Windows không hợp lệ.";
    // Refused with the invalid text: duplicate parents, a book that is not a UUID, a short
    // uppercase digest, an archive without the zip signature, and an archive that is not base64. A
    // parent id that does not name a listed revision gets the changed-version text instead.
    const std::vector<std::pair<json, std::string>> refusals = {
        {{{"book", book}, {"digest", digest}, {"parents", {"x", "x"}}, {"archive", zip("a")}},
         invalid},
        {{{"book", "not a book"},
          {"digest", digest},
          {"parents", json::array()},
          {"archive", zip("a")}},
         invalid},
        {{{"book", "plain-book"},
          {"digest", digest},
          {"parents", json::array()},
          {"archive", zip("a")}},
         invalid},
        {{{"book", book}, {"digest", "ABC"}, {"parents", json::array()}, {"archive", zip("a")}},
         invalid},
        {{{"book", book},
          {"digest", digest},
          {"parents", json::array()},
          {"archive", base64::encode("not a zip")}},
         invalid},
        {{{"book", book}, {"digest", digest}, {"parents", json::array()}, {"archive", "%%%"}},
         invalid},
        {{{"book", book},
          {"digest", std::string(64, 'c')},
          {"parents", {"someOtherId"}},
          {"archive", zip("a")}},
         "Phiên bản Drive đã thay đổi. Hãy mở lại danh sách."},
    };
    for (const auto& [request, expected] : refusals) {
        EXPECT_EQ(refusal("drivePlatformPublish", request), expected) << request;
    }
    // A revision whose description is not JSON spoils the list; another name is ignored.
    drive.addFile(
        kSubject,
        {{"name", "unrelated.zip"}, {"appProperties", {{"scribbitOwner", sha256Hex(kUid)}}}}, "PK");
    EXPECT_EQ(ask("drivePlatformList").size(), 2u);
    // A revision-named file whose description is not JSON makes the whole listing fail with the
    // parser's error.
    drive.addFile(kSubject,
                  {{"name", "scribbit-revision-bad.zip"},
                   {"description", "{oops"},
                   {"appProperties", {{"scribbitOwner", sha256Hex(kUid)}}}},
                  "PK");
    const HostError spoiled = onWorker([&] {
        return testing::thrownBy([&] { store.handle("drivePlatformList", {{"scope", kUid}}); });
    });
    EXPECT_EQ(spoiled.domain(), "json");
}

TEST_F(DriveFilesTest, ReadsCheckSizeAndChecksumAndChatsTheirAccountAndNames) {
    const std::string tag = sha256Hex(kUid);
    const auto description = [](const std::string& book) {
        return json{{"book", book}, {"digest", std::string(64, 'd')}, {"parents", json::array()}}
            .dump();
    };
    // A revision whose recorded size is zero is refused as unreadable.
    const std::string empty = drive.addFile(kSubject,
                                            {{"name", "scribbit-revision-e.zip"},
                                             {"description", description("b")},
                                             {"appProperties", {{"scribbitOwner", tag}}},
                                             {"size", "0"}},
                                            "");
    EXPECT_EQ(refusal("drivePlatformRead", {{"id", empty}}),
              "Không đọc được bản đồng bộ này từ Drive.");
    const std::string damaged = drive.addFile(kSubject,
                                              {{"name", "scribbit-revision-d.zip"},
                                               {"description", description("b")},
                                               {"appProperties", {{"scribbitOwner", tag}}}},
                                              "PK\x03\x04 data");
    // Only this file's download is corrupted while keeping its length, so the refusal comes from
    // the checksum, not the size.
    drive.corruptDownloads(fakes::FakeDrive::Corruption::sameLength, damaged);
    EXPECT_EQ(refusal("drivePlatformRead", {{"id", damaged}}),
              "Tệp tải xuống không khớp bản trên Drive.");

    // Chat notebooks: their own tag, the connected account's email, and names from the book.
    const std::string notebook = "chatNotebook_1";
    // Chat revisions are named with the SHA-256 hex of the notebook name between the chat prefix
    // and the book id, and are tagged with the owner tag plus the chats suffix.
    const std::string chatPrefix = "chat-" + sha256Hex(notebook) + "-";
    const json chat = {{"chatNotebook", notebook}, {"chatEmail", "STUDENT@example.com"}};
    // The chat email differs from the connected account only in case and is accepted, yielding an
    // empty listing.
    EXPECT_EQ(ask("drivePlatformList", chat), json::array());
    json wrongEmail = chat;
    wrongEmail["chatEmail"] = "other@example.com";
    EXPECT_EQ(refusal("drivePlatformList", wrongEmail), "Tài khoản đồng bộ hội thoại đã thay đổi.");
    // A notebook name with a space, an empty chat email and a missing chat email are all refused
    // as an invalid notebook.
    for (const json& bad :
         {json{{"chatNotebook", "has space"}, {"chatEmail", kEmail}},
          json{{"chatNotebook", notebook}, {"chatEmail", ""}}, json{{"chatNotebook", notebook}}}) {
        EXPECT_EQ(refusal("drivePlatformList", bad), "Sổ hội thoại không hợp lệ.") << bad;
    }
    // Chat fields are refused on a backup request as well.
    json onBackup = chat;
    onBackup["text"] = library(1);
    EXPECT_EQ(refusal("driveBackup", onBackup), "Sổ hội thoại không hợp lệ.");
    const std::string book = "3F2504E0-4F89-41D3-9A0C-0305E82C3301";
    // The name's book UUID differs from the one in the description, so the listing refuses the
    // file's name.
    drive.addFile(kSubject,
                  {{"name", chatPrefix + "9C2504E0-4F89-41D3-9A0C-0305E82C3309"},
                   {"description", description(book)},
                   {"appProperties", {{"scribbitOwner", tag + "-chats"}}}},
                  "PK\x03\x04");
    EXPECT_EQ(refusal("drivePlatformList", chat), "Phiên bản chat không đúng tên.");
}

TEST_F(DriveFilesTest, OneUploadPerOwnerAndNoDisconnectWhileItRuns) {
    // The upload endpoint holds the request; the first backup runs on its own thread so this
    // thread can issue competing requests while it waits.
    drive.override("upload", fakes::stall(drive.handler("upload")));
    auto first = std::async(std::launch::async, [&] {
        return store.handle("driveBackup", {{"scope", kUid}, {"text", library(1)}});
    });
    ASSERT_TRUE(google.server().waitForHeld(1));
    // A second upload for the same owner is refused as busy rather than queued.
    EXPECT_EQ(refusal("driveBackup", {{"text", library(2)}}), "Drive đang tải lên một bản sao.");
    // The refused upload did not take the running one's place: disconnecting is still refused.
    EXPECT_EQ(refusal("driveDisconnect"), "Drive đang lưu một bản sao.");
    google.server().release();
    // Once released, the held upload completes normally, and only then is disconnecting allowed.
    EXPECT_TRUE(first.get().contains("id"));
    drive.clearOverride("upload");
    EXPECT_EQ(ask("driveDisconnect"), true);
}

TEST_F(DriveFilesTest, UploadSessionsMustStayOnDrive) {
    // A resumable session location on another host is refused before anything is sent to it.
    drive.setUploadLocationBase("https://evil.example/upload/drive/v3/files");
    EXPECT_EQ(refusal("driveBackup", {{"text", library(1)}}), "Địa chỉ tải Drive không hợp lệ.");
    // On the Drive host but outside the upload path, the location is treated as a session that was
    // not created.
    drive.setUploadLocationBase("https://www.googleapis.com/drive/v3/files");
    EXPECT_EQ(refusal("driveBackup", {{"text", library(1)}}),
              "Google chưa tạo được phiên tải lên.");
    // Neither refused session location was ever called.
    EXPECT_EQ(drive.calls("upload"), 0u);
    EXPECT_EQ(ask("driveDisconnect"), true) << "the failed uploads left nothing busy";
}

}  // namespace
}  // namespace quillory
