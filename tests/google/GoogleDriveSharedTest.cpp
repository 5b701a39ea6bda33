/*
 * Tests the shared-notebook side of GoogleDriveStore against a fake Google server that serves a
 * fake Drive: allocating ids, creating folders and archives so that repeating a create is
 * harmless, downloading assets with size and digest checks, and changing a folder's permissions.
 * The fixture puts a manual clock and a fake secret store into process-wide slots, points TMPDIR
 * at a folder the test owns so leftover download files can be listed, signs the owner in, and in
 * SetUp connects the owner's sharing slot through the fake browser consent flow. Each test then
 * calls the store and checks the fake Drive's files, its recorded requests and its per-operation
 * call counts. Overrides inject malformed or failing replies. Some tests run a store call on a
 * worker thread while the fake server holds a request, so they can look at state mid-transfer or
 * sign out partway through.
 */
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "account/AccountService.h"
#include "account/AccountVault.h"
#include "account/FakeSecretStore.h"
#include "core/Config.h"
#include "core/Digest.h"
#include "core/Executors.h"
#include "core/TempFolder.h"
#include "core/ThrownError.h"
#include "fakes/FakeDrive.h"
#include "fakes/FakeGoogle.h"
#include "fakes/FakeIdentityService.h"
#include "google/FollowingSheet.h"
#include "google/GoogleDriveStore.h"

namespace quillory {
namespace {

using json = nlohmann::json;
using fakes::FakeDrive;
using fakes::FakeGoogle;
using namespace std::chrono_literals;

// The uid constants are notebook-side identities; the subject and email constants are the accounts
// registered with the fake Google, and Drive sees those.
constexpr const char* kUid = "uidTeacher1";
constexpr const char* kSubject = "110248495921238986420";
constexpr const char* kEmail = "teacher@example.com";
constexpr const char* kFriendUid = "uidStudent2";
constexpr const char* kFriendSubject = "220000000000000000002";
constexpr const char* kFriend = "student@example.com";
constexpr const char* kFolderType = "application/vnd.google-apps.folder";
// Expected whenever the vault's login is cleared while a request is in flight.
constexpr const char* kSignInRightAccount = "Hãy đăng nhập đúng tài khoản Quillory.";

template <typename Action>
std::string errorOf(Action&& action) {
    // The action must throw; only the thrown error's message is returned, so each expectation can
    // compare a message in one line.
    return testing::thrownBy(std::forward<Action>(action)).message();
}

// The owner of a shared notebook signed in with the sharing connection made, the fake Google
// with Drive, and a temporary folder of the test's own.
class GoogleDriveSharedTest : public ::testing::Test {
  protected:
    // The order matters: signIn below reads clock.now() and writes to AccountVault::shared(), so
    // both must be installed first, and both accounts must exist before SetUp's consent flow
    // chooses one.
    GoogleDriveSharedTest() {
        MainThread::claim();
        Clock::install(&clock);
        AccountVault::install(secrets);
        google.addAccount({kSubject, kEmail});
        google.addAccount({kFriendSubject, kFriend});
        // Downloads go to the temporary folder: this test's own, so that leftovers show.
        if (const char* before = std::getenv("TMPDIR")) {
            // Saved so the destructor can put it back; later tests in the same process would
            // otherwise keep a TMPDIR that points at a deleted folder.
            savedTemporary = before;
        }
        ::setenv("TMPDIR", temporary.path().c_str(), 1);
        // Leaves an owner login in the vault before any member initializers that depend on it are
        // used by the test body.
        signIn(kUid, kEmail);
    }
    // The destructor body runs before the members are destroyed, so the global slots are emptied
    // while the clock and secrets they point at still exist.
    ~GoogleDriveSharedTest() override {
        if (savedTemporary) {
            ::setenv("TMPDIR", savedTemporary->c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
        // Without this, a later fixture could reach this fixture's secret store through the
        // process-wide slot after it is gone.
        AccountVault::install(nullptr);
        Clock::install(nullptr);
    }

    // Each test starts with the owner's sharing slot connected, with Drive and sharing scopes
    // granted.
    void SetUp() override { connectSharing(kUid, kEmail); }

    // Storing a login replaces the vault's current one; tests call this to switch between the
    // owner and the member.
    void signIn(const std::string& uid, const std::string& email) {
        NotebookLogin login;
        login.uid = uid;
        login.email = email;
        login.verified = true;
        login.refresh = "refresh";
        login.token = "token";
        // An hour ahead on the manual clock, which never moves by itself, so the token stays
        // current for the whole test.
        login.expires = clock.now() + 1h;
        AccountVault::shared().store(login);
    }

    // Signs in as `uid` and connects its sharing slot to the Google account of `email`.
    void connectSharing(const std::string& uid, const std::string& email) {
        signIn(uid, email);
        // The sheet's callback answers true every time it is asked.
        auto sheet = std::make_shared<FollowingSheet>(config, [] { return true; });
        NativeGoogleBrowser browser(sheet, config);
        // Decides which fake Google account the consent flow signs into, and so which Drive
        // identity the grant belongs to.
        google.chooseAccount(email);
        // Authorize-and-connect runs on a worker thread while this thread, which claimed
        // MainThread, iterates the default GLib main context, so that work the flow posts there
        // can run.
        auto pending = std::async(std::launch::async, [&] {
            return store.connect(browser.authorize({.drive = true, .sharing = true}).grant, uid,
                                 true);
        });
        // wait_for(0ms) polls without blocking; the 1ms sleep keeps the loop from spinning hard.
        while (pending.wait_for(0ms) != std::future_status::ready) {
            g_main_context_iteration(nullptr, FALSE);
            std::this_thread::sleep_for(1ms);
        }
        // get() rethrows any exception from connect, so a failed connection fails the test here.
        pending.get();
    }

    // Lists every name in the test's own TMPDIR; tests expect it empty to show that a download
    // left no file behind.
    std::vector<std::string> temporaryFiles() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(temporary.path())) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }

    // Allocates an id from Drive and creates a folder under it; with no parent the folder lands in
    // My Drive's root, as the first test checks.
    std::string folder(const std::optional<std::string>& parent = std::nullopt) {
        const std::string id = store.allocateSharedID(kUid);
        store.sharedFolder(kUid, id, parent, "Sổ chung");
        return id;
    }

    // An archive stored through the store in `parent`; its id.
    std::string archive(const std::string& parent, const std::string& bytes) {
        // The digest is computed from the bytes themselves, so the store's pre-send check always
        // passes.
        const std::string id = store.allocateSharedID(kUid);
        store.putSharedArchive(kUid, id, parent, sha256Hex(bytes), bytes);
        return id;
    }

    // Matches on a substring of the request path, so one call collects, for example, both the
    // listing and the creation requests under /permissions.
    std::vector<fakes::FakeRequest> requestsTo(const std::string& pathPart) {
        std::vector<fakes::FakeRequest> found;
        for (auto& request : google.server().requests()) {
            if (request.path.find(pathPart) != std::string::npos) {
                found.push_back(std::move(request));
            }
        }
        return found;
    }

    // Floored to whole seconds; it stays at this instant unless a test moves it.
    ManualClock clock{std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())};
    std::shared_ptr<testing::FakeSecretStore> secrets =
        std::make_shared<testing::FakeSecretStore>();
    FakeGoogle google;
    fakes::FakeIdentityService identity;
    // Members initialize in declaration order, so google and identity must come before config;
    // account then uses config, and store uses both.
    Config config = [this] {
        Config made = Config::defaults();
        google.applyTo(made);
        identity.applyTo(made);
        return made;
    }();
    // Each Drive request is authorized by looking its bearer token up in the fake Google; an
    // unknown token yields no caller, otherwise Drive sees the subject, email and granted scopes.
    FakeDrive drive{google.server(), [this](std::string_view token) {
                        std::optional<fakes::DriveCaller> caller;
                        if (const auto who = google.caller(token)) {
                            caller = fakes::DriveCaller{who->subject, who->email, who->scopes};
                        }
                        return caller;
                    }};
    AccountService account{config};
    GoogleDriveStore store{config, account};
    testing::TempFolder temporary;
    // Empty when TMPDIR was unset, in which case the destructor unsets it again.
    std::optional<std::string> savedTemporary;
};

TEST_F(GoogleDriveSharedTest, FoldersAndArchivesTakeAllocatedIdsAndRepeatingThemIsHarmless) {
    const std::string root = store.allocateSharedID(kUid);
    // Ids must use Drive's URL-safe characters and be 1 to 128 long.
    EXPECT_TRUE(std::regex_match(root, std::regex("[A-Za-z0-9_-]{1,128}"))) << root;
    // Each allocation asks generateIds for exactly one id in the drive space.
    const auto generated = requestsTo("generateIds");
    ASSERT_EQ(generated.size(), 1u);
    EXPECT_EQ(generated[0].param("space"), "drive");
    EXPECT_EQ(generated[0].param("count"), "1");
    // A second allocation makes a new request and yields a different id.
    EXPECT_NE(store.allocateSharedID(kUid), root);

    // Titles are cut after 160 characters, not bytes, and never inside one.
    std::string title;
    // Each copy of the character takes more than one byte, so cutting at 160 bytes would land
    // inside a character; the expected name is exactly 160 whole copies.
    for (int i = 0; i < 170; ++i) {
        title += "ệ";
    }
    store.sharedFolder(kUid, root, std::nullopt, title);
    const auto stored = drive.file(root);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->mimeType, kFolderType);
    EXPECT_EQ(stored->name, title.substr(0, 160 * std::string("ệ").size()));
    EXPECT_EQ(stored->parents, std::vector<std::string>{"root"});
    // The create body carries the allocated id and no parents field when the folder goes to the
    // root.
    const json sent = requestsTo("/drive/v3/files").back().json();
    EXPECT_EQ(sent, json({{"id", root}, {"name", stored->name}, {"mimeType", kFolderType}}));

    const std::string member = store.allocateSharedID(kUid);
    store.sharedFolder(kUid, member, root, "Thành viên");
    EXPECT_EQ(drive.file(member)->parents, std::vector<std::string>{root});

    const std::string bytes = "scribbit archive \x01\x02";
    const std::string digest = sha256Hex(bytes);
    const std::string id = store.allocateSharedID(kUid);
    store.putSharedArchive(kUid, id, root, digest, bytes);
    const auto saved = drive.file(id);
    ASSERT_TRUE(saved);
    // The archive's name and its appProperties both come from the digest, so an existing file can
    // be matched to its contents.
    EXPECT_EQ(saved->name, "scribbit-" + digest + ".bin");
    EXPECT_EQ(saved->mimeType, "application/octet-stream");
    EXPECT_EQ(saved->parents, std::vector<std::string>{root});
    EXPECT_EQ(saved->appProperties,
              (std::map<std::string, std::string>{{"scribbitSha256", digest}}));
    EXPECT_EQ(saved->bytes, bytes);
    EXPECT_EQ(drive.uploads().back().declaredType, "application/octet-stream");
    // Reading back needs the exact size and digest; here both match what was uploaded.
    EXPECT_EQ(store.sharedAsset(kUid, id, static_cast<std::int64_t>(bytes.size()), digest), bytes);

    // Everything again: Drive answers 409 each time, and the existing files are accepted once
    // checked (the archive by downloading it).
    const std::size_t files = drive.files(kSubject).size();
    const std::size_t downloads = drive.calls("download");
    store.sharedFolder(kUid, root, std::nullopt, title);
    store.sharedFolder(kUid, member, root, "Thành viên");
    store.putSharedArchive(kUid, id, root, digest, bytes);
    EXPECT_EQ(drive.files(kSubject).size(), files);
    // Only the archive is verified by download; the two folders are verified from their metadata.
    EXPECT_EQ(drive.calls("download"), downloads + 1);
    // Two folder creates per round; the archive goes through the upload call and is not counted
    // here.
    EXPECT_EQ(drive.calls("createFile"), 4u);
    EXPECT_TRUE(temporaryFiles().empty());
}

TEST_F(GoogleDriveSharedTest, AnAllocationNeedsAUsableId) {
    // Each reply lacks a usable id: no ids field, an empty list, a string instead of a list, a
    // non-string entry, a mixed list, a path-like id, or 129 characters. Only a top-level reply
    // that is not an object gets the other, invalid-response message.
    const std::vector<std::pair<json, std::string>> replies = {
        {json::object(), "Drive chưa cấp mã tệp."},
        {{{"ids", json::array()}}, "Drive chưa cấp mã tệp."},
        {{{"ids", "1abc"}}, "Drive chưa cấp mã tệp."},
        {{{"ids", {5}}}, "Drive chưa cấp mã tệp."},
        {{{"ids", {"1abc", 5}}}, "Drive chưa cấp mã tệp."},
        {{{"ids", {"../about"}}}, "Drive chưa cấp mã tệp."},
        {{{"ids", {std::string(129, 'a')}}}, "Drive chưa cấp mã tệp."},
        {json::array({"1abc"}), "Phản hồi Drive không hợp lệ."},
    };
    for (const auto& [reply, expected] : replies) {
        // The override stays in force until it is replaced, so each iteration sets its own reply.
        drive.override("generateIds", fakes::answerJson(reply));
        EXPECT_EQ(errorOf([&] { store.allocateSharedID(kUid); }), expected) << reply;
    }
    // 128 characters is the largest id accepted.
    drive.override("generateIds", fakes::answerJson({{"ids", {std::string(128, 'a')}}}));
    EXPECT_EQ(store.allocateSharedID(kUid), std::string(128, 'a'));
}

TEST_F(GoogleDriveSharedTest, ATakenFolderIdCountsOnlyWhenItIsThatFolderWhereItBelongs) {
    const std::string root = folder();
    const std::string elsewhere = folder();
    const std::string changed = "Thư mục cộng tác đã thay đổi.";
    // arrange changes the folder between the first create and a repeated one; the repeat gets a
    // 409 and must decide whether the existing item still counts.
    struct Case {
        std::string name;
        std::function<void(const std::string& id)> arrange;
        std::optional<std::string> parent;
        std::string expected;  // empty: accepted
    };
    // Trashed is refused with or without a parent; moved is refused only when a parent is asked;
    // an extra parent next to root is accepted because root is still among the parents.
    const std::vector<Case> cases = {
        {"in the trash", [&](const std::string& id) { drive.setTrashed(id, true); }, root, changed},
        {"in the trash, no parent asked",
         [&](const std::string& id) { drive.setTrashed(id, true); }, std::nullopt, changed},
        {"moved to another folder",
         [&](const std::string& id) { drive.setParents(id, {elsewhere}); }, root, changed},
        {"moved, no parent asked",
         [&](const std::string& id) { drive.setParents(id, {elsewhere}); }, std::nullopt, ""},
        {"also in another folder",
         [&](const std::string& id) {
             drive.setParents(id, {elsewhere, root});
         },
         root, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh id per case, so one case's changes never carry into the next.
        const std::string id = store.allocateSharedID(kUid);
        store.sharedFolder(kUid, id, c.parent, "Nhóm");
        c.arrange(id);
        if (c.expected.empty()) {
            EXPECT_NO_THROW(store.sharedFolder(kUid, id, c.parent, "Nhóm"));
        } else {
            EXPECT_EQ(errorOf([&] { store.sharedFolder(kUid, id, c.parent, "Nhóm"); }), c.expected);
        }
    }
    // A file that is no folder holds the id.
    const std::string taken = drive.addFile(
        kSubject, {{"id", "1takenByAFile"}, {"parents", {root}}, {"name", "x.bin"}}, "x");
    // The existing item has the id and the parent but not the folder type, so the repeat is
    // refused.
    EXPECT_EQ(errorOf([&] { store.sharedFolder(kUid, taken, root, "Nhóm"); }), changed);
    // The check's answer must be an object; other failures of the create pass through.
    drive.override("get", fakes::answerJson(json::array()));
    EXPECT_EQ(errorOf([&] { store.sharedFolder(kUid, root, std::nullopt, "Nhóm"); }),
              "Phản hồi Drive không hợp lệ.");
    drive.clearOverride("get");
    // A 503 is not a conflict, so the store makes no check and lets the HostError through with
    // Drive's status as its code.
    drive.override("createFile", fakes::driveError(503));
    const HostError failed =
        testing::thrownBy([&] { store.sharedFolder(kUid, "1fresh", root, "Nhóm"); });
    EXPECT_EQ(failed.domain(), "Quillory.Drive");
    EXPECT_EQ(failed.code(), 503);
    // An id that would leave its path segment never reaches Drive.
    const std::size_t before = google.server().requestCount();
    drive.clearOverride("createFile");
    // A slash, a dot-dot or an empty id would change which URL path is hit, so all three are
    // refused before any request is sent.
    for (const char* bad : {"a/permissions", "..", ""}) {
        EXPECT_EQ(errorOf([&] { store.sharedFolder(kUid, bad, root, "Nhóm"); }),
                  "Địa chỉ Drive không hợp lệ.")
            << bad;
    }
    EXPECT_EQ(google.server().requestCount(), before);
}

TEST_F(GoogleDriveSharedTest, ArchivesAreCheckedBeforeSendingAndAStoredOneOnlyAfterReadingIt) {
    const std::string root = folder();
    const std::string other = folder();
    const std::string bytes = "archive bytes";
    const std::string digest = sha256Hex(bytes);

    const std::size_t before = google.server().requestCount();
    // A digest that does not match the bytes stops the upload before any request.
    EXPECT_EQ(errorOf([&] { store.putSharedArchive(kUid, "1x", root, sha256Hex("other"), bytes); }),
              "Mã kiểm tra tệp tải lên không khớp.");
    EXPECT_EQ(google.server().requestCount(), before);

    // The id Drive reports must be the one asked for.
    drive.override("upload", fakes::answerJson({{"kind", "drive#file"},
                                                {"id", "1someOtherId"},
                                                {"name", "scribbit-" + digest + ".bin"}}));
    EXPECT_EQ(errorOf([&] { store.putSharedArchive(kUid, "1asked", root, digest, bytes); }),
              "Drive trả về mã tệp khác với yêu cầu.");
    drive.clearOverride("upload");

    // A file already under the id: it must be in the folder, out of the trash, and hold exactly
    // these bytes.
    struct Case {
        std::string name;
        std::string stored;
        std::vector<std::string> parents;
        bool trashed;
        std::string expected;  // empty: accepted
    };
    // Same-length bytes fail on the digest; a length one byte off fails on size. Trashed gives the
    // same other-folder message as a wrong parent.
    const std::vector<Case> cases = {
        {"the same archive", bytes, {root}, false, ""},
        {"in another folder", bytes, {other}, false, "Tệp Drive thuộc thư mục khác."},
        {"in the trash", bytes, {root}, true, "Tệp Drive thuộc thư mục khác."},
        {"other bytes of the same length",
         "archive bytez",
         {root},
         false,
         "Tệp chia sẻ có mã kiểm tra không khớp."},
        {"one byte longer", bytes + "!", {root}, false, "Kích thước tệp chia sẻ không khớp."},
        {"one byte shorter", bytes.substr(1), {root}, false, "Kích thước tệp chia sẻ không khớp."},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "1stored" + std::to_string(n++);
        drive.addFile(kSubject, {{"id", id}, {"parents", c.parents}, {"trashed", c.trashed}},
                      c.stored);
        if (c.expected.empty()) {
            EXPECT_NO_THROW(store.putSharedArchive(kUid, id, root, digest, bytes));
        } else {
            EXPECT_EQ(errorOf([&] { store.putSharedArchive(kUid, id, root, digest, bytes); }),
                      c.expected);
        }
        // The existing file is never overwritten, whatever the outcome.
        EXPECT_EQ(drive.file(id)->bytes, c.stored);
    }

    // The id taken while the bytes were on their way: the 409 comes from the PUT.
    drive.override("upload", [&](fakes::Exchange& exchange) {
        if (!drive.file("1raced")) {
            drive.addFile(kSubject, {{"id", "1raced"}, {"parents", {root}}}, bytes);
        }
        drive.handler("upload")(exchange);
    });
    // The raced file holds identical bytes in the right folder, so the store must accept it after
    // checking.
    store.putSharedArchive(kUid, "1raced", root, digest, bytes);
    drive.clearOverride("upload");
    EXPECT_TRUE(temporaryFiles().empty());
}

TEST_F(GoogleDriveSharedTest, ArchivesShareTheOwnersOneUploadAtATime) {
    const std::string root = folder();
    // stall holds each upload at the server until it is released.
    drive.override("upload", fakes::stall(drive.handler("upload")));
    auto first = std::async(std::launch::async, [&] { return archive(root, "first"); });
    // Waits until the first upload is held, so the second call certainly overlaps it.
    ASSERT_TRUE(google.server().waitForHeld(1));
    // Another upload for the same owner is refused at once instead of queuing behind the held one.
    EXPECT_EQ(errorOf([&] {
                  store.putSharedArchive(kUid, "1second", root, sha256Hex("second"), "second");
              }),
              "Drive đang tải lên một bản sao.");
    google.server().release();
    const std::string id = first.get();
    EXPECT_EQ(drive.file(id)->bytes, "first");
}

TEST_F(GoogleDriveSharedTest, AssetsAreRefusedBeforeAnyRequestWhenTheirSizeOrIdCannotBe) {
    const std::string digest = sha256Hex("x");
    // 209715201 is one byte over 200 MiB. Ids that are empty, contain a space or a slash, or
    // exceed 200 characters are refused, as are sizes of zero or less.
    const std::vector<std::pair<std::string, std::int64_t>> refused = {
        {"1file", 0},  {"1file", -1}, {"1file", 209715201},       {"", 1},
        {"bad id", 1}, {"../x", 1},   {std::string(201, 'a'), 1},
    };
    const std::size_t before = google.server().requestCount();
    for (const auto& asked : refused) {
        EXPECT_EQ(errorOf([&] { store.sharedAsset(kUid, asked.first, asked.second, digest); }),
                  "Tệp chia sẻ không hợp lệ.")
            << asked.first << " " << asked.second;
    }
    // None of the refused calls reached the server.
    EXPECT_EQ(google.server().requestCount(), before);
    // 200 MiB is the largest size asked for; what arrives is then measured.
    const std::string id = archive(folder(), "x");
    // 209715200 passes the up-front check, so the request is made, and the one-byte download then
    // fails the size comparison.
    EXPECT_EQ(errorOf([&] { store.sharedAsset(kUid, id, 209715200, digest); }),
              "Kích thước tệp chia sẻ không khớp.");
    EXPECT_TRUE(temporaryFiles().empty());
}

TEST_F(GoogleDriveSharedTest, AssetsAreExactlyTheBytesAskedForAndLeaveNoTemporaryFile) {
    const std::string bytes(70000, 'q');
    const std::string digest = sha256Hex(bytes);
    const std::string id = archive(folder(), bytes);
    const auto size = static_cast<std::int64_t>(bytes.size());
    EXPECT_EQ(store.sharedAsset(kUid, id, size, digest), bytes);
    // The bytes arrive intact but the digest check fails on them.
    EXPECT_EQ(errorOf([&] { store.sharedAsset(kUid, id, size, sha256Hex("other")); }),
              "Tệp chia sẻ có mã kiểm tra không khớp.");
    // A failed download reports Drive's HTTP status inside the message.
    EXPECT_EQ(errorOf([&] { store.sharedAsset(kUid, "1unknown", size, digest); }),
              "Drive chưa mở được tệp của sổ cộng tác (HTTP 404).");

    struct Case {
        std::string name;
        fakes::Behaviour answer;
        std::string expected;
    };
    const std::string sizeMismatch = "Kích thước tệp chia sẻ không khớp.";
    // Bodies one byte longer or shorter, or far longer with or without a declared length, all fail
    // the size check. A body cut mid-transfer fails in libcurl. A 206, a redirect or a 503 is
    // refused by status.
    const std::vector<Case> cases = {
        {"one byte more", fakes::answer(200, bytes + "q"), sizeMismatch},
        {"one byte less", fakes::answer(200, bytes.substr(1)), sizeMismatch},
        {"far more, declared", fakes::answer(200, bytes + bytes), sizeMismatch},
        {"far more, undeclared", fakes::chunked(bytes + bytes), sizeMismatch},
        {"cut short", fakes::cutMidBody(bytes.size(), bytes.substr(0, 1000)), ""},
        {"partial content", fakes::answer(206, bytes),
         "Drive chưa mở được tệp của sổ cộng tác (HTTP 206)."},
        {"redirect", fakes::redirect("https://content.googleapis.com/x"),
         "Drive chưa mở được tệp của sổ cộng tác (HTTP 302)."},
        {"unavailable", fakes::driveError(503),
         "Drive chưa mở được tệp của sổ cộng tác (HTTP 503)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        drive.override("download", c.answer);
        const HostError error =
            testing::thrownBy([&] { store.sharedAsset(kUid, id, size, digest); });
        if (c.expected.empty()) {
            // The transport error surfaces with libcurl's domain instead of the store's own
            // message.
            EXPECT_EQ(error.domain(), "libcurl");
        } else {
            EXPECT_EQ(error.message(), c.expected);
        }
        // Each failure leaves no partial file in TMPDIR.
        EXPECT_TRUE(temporaryFiles().empty());
    }
    drive.clearOverride("download");

    // While the bytes arrive they lie in a private file, gone once the owner signs out.
    drive.holdDownloadsAt(1000);
    auto reading = std::async(std::launch::async, [&] {
        return errorOf([&] { store.sharedAsset(kUid, id, size, digest); });
    });
    ASSERT_TRUE(google.server().waitForHeld(1));
    const auto names = temporaryFiles();
    ASSERT_EQ(names.size(), 1u);
    struct stat status {};
    ASSERT_EQ(::stat((temporary / names[0]).c_str(), &status), 0);
    // Only the permission bits are compared: owner read and write, no access for group or others.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    // Clearing the vault's login mid-download makes the store fail with the sign-in message and
    // delete the partial file.
    AccountVault::shared().store(std::nullopt);
    google.server().release();
    EXPECT_EQ(reading.get(), kSignInRightAccount);
    EXPECT_TRUE(temporaryFiles().empty());
}

TEST_F(GoogleDriveSharedTest, GrantsChangeOnlyWhatDiffersAndNeverTheOwner) {
    const std::string root = folder();
    // Reads the role for an exact, case-sensitive address match straight from the fake's stored
    // permissions.
    const auto roleOf = [&](const std::string& email) -> std::optional<std::string> {
        const auto stored = drive.file(root);
        for (const auto& permission : stored->permissions) {
            if (permission.emailAddress == email) {
                return permission.role;
            }
        }
        return std::nullopt;
    };
    // Counts every permission write of any kind, so tests can prove a call changed nothing.
    const auto changes = [&] {
        return drive.calls("createPermission") + drive.calls("updatePermission") +
               drive.calls("deletePermission");
    };

    // The first grant lists the permissions, finds no entry for the friend, then POSTs a user
    // permission without a notification email.
    store.grantSharedFolder(kUid, root, kFriend, "reader");
    EXPECT_EQ(roleOf(kFriend), "reader");
    EXPECT_TRUE(drive.notified().empty());
    const auto posted = requestsTo("/permissions");
    ASSERT_EQ(posted.back().method, "POST");
    EXPECT_EQ(posted.back().param("sendNotificationEmail"), "false");
    EXPECT_EQ(posted.back().json(),
              json({{"type", "user"}, {"emailAddress", kFriend}, {"role", "reader"}}));
    const auto listed = requestsTo("/permissions").front();
    EXPECT_EQ(listed.param("fields"), "nextPageToken,permissions(id,role,emailAddress)");
    EXPECT_EQ(listed.param("pageSize"), "100");

    // Asking again for the same role makes no write; the count stays at the one create.
    store.grantSharedFolder(kUid, root, kFriend, "reader");
    EXPECT_EQ(changes(), 1u);
    store.grantSharedFolder(kUid, root, kFriend, "writer");
    EXPECT_EQ(drive.calls("updatePermission"), 1u);
    EXPECT_EQ(roleOf(kFriend), "writer");
    // "none" deletes the entry; a second "none" finds nothing to delete and makes no call.
    store.grantSharedFolder(kUid, root, kFriend, "none");
    EXPECT_EQ(drive.calls("deletePermission"), 1u);
    EXPECT_EQ(roleOf(kFriend), std::nullopt);
    store.grantSharedFolder(kUid, root, kFriend, "none");
    EXPECT_EQ(changes(), 3u);

    // Drive's addresses compare without case.
    drive.addPermission(root, "Mixed@Example.com", "writer");
    // The stored address has mixed case, yet the request updates that entry instead of creating a
    // second one.
    store.grantSharedFolder(kUid, root, "mixed@example.com", "reader");
    EXPECT_EQ(roleOf("Mixed@Example.com"), "reader");
    EXPECT_EQ(changes(), 4u);

    // The owner's own permission stays, whatever is asked.
    for (const char* role : {"reader", "writer", "none"}) {
        EXPECT_EQ(errorOf([&] { store.grantSharedFolder(kUid, root, kEmail, role); }),
                  "Không thể đổi quyền chủ sổ.")
            << role;
    }
    // So does a permission whose id or role Drive did not give properly.
    for (const json& permission :
         {json{{"id", "bad id"}, {"role", "reader"}, {"emailAddress", "x@example.com"}},
          json{{"role", "reader"}, {"emailAddress", "x@example.com"}},
          json{{"id", "123"}, {"role", 5}, {"emailAddress", "x@example.com"}}}) {
        drive.override("listPermissions",
                       fakes::answerJson({{"permissions", json::array({permission})}}));
        EXPECT_EQ(errorOf([&] { store.grantSharedFolder(kUid, root, "x@example.com", "writer"); }),
                  "Không thể đổi quyền chủ sổ.")
            << permission;
    }
    // A listing reply that is not an object gives the invalid-response message instead.
    drive.override("listPermissions", fakes::answerJson(json::array()));
    EXPECT_EQ(errorOf([&] { store.grantSharedFolder(kUid, root, kFriend, "reader"); }),
              "Phản hồi Drive không hợp lệ.");
    drive.clearOverride("listPermissions");
    // Only reader, writer and none are accepted as roles.
    for (const char* role : {"owner", "commenter", ""}) {
        EXPECT_EQ(errorOf([&] { store.grantSharedFolder(kUid, root, kFriend, role); }),
                  "Thao tác Drive không hợp lệ.")
            << role;
    }
    // None of the refused grants wrote anything.
    EXPECT_EQ(changes(), 4u);
}

TEST_F(GoogleDriveSharedTest, GrantsReadEveryPageAndStopAtALoopOrASignOut) {
    const std::string root = folder();
    // The 150 entries fill more than one page of 100, and the target lies on the second page.
    for (int i = 0; i < 150; ++i) {
        drive.addPermission(root, "member" + std::to_string(i) + "@example.com", "reader");
    }
    const std::size_t pages = drive.calls("listPermissions");
    store.grantSharedFolder(kUid, root, "member149@example.com", "none");
    // Exactly two listing calls: the store follows nextPageToken until it runs out.
    EXPECT_EQ(drive.calls("listPermissions"), pages + 2);
    EXPECT_EQ(drive.calls("deletePermission"), 1u);
    EXPECT_EQ(drive.file(root)->permissions.size(), 149u);

    // The fake keeps returning the same page token; the store stops with an error instead of
    // listing forever.
    drive.setPageTokenLoop(true);
    EXPECT_EQ(errorOf([&] { store.grantSharedFolder(kUid, root, kFriend, "reader"); }),
              "Drive trả về trang quyền truy cập lặp.");
    drive.setPageTokenLoop(false);

    // The listing is held so the sign-out happens while it waits.
    drive.override("listPermissions", fakes::stall(drive.handler("listPermissions")));
    auto granting = std::async(std::launch::async, [&] {
        return errorOf([&] { store.grantSharedFolder(kUid, root, kFriend, "reader"); });
    });
    ASSERT_TRUE(google.server().waitForHeld(1));
    AccountVault::shared().store(std::nullopt);
    google.server().release();
    EXPECT_EQ(granting.get(), kSignInRightAccount);
    // After the sign-out the grant stops before creating any permission.
    EXPECT_EQ(drive.calls("createPermission"), 0u);
}

TEST_F(GoogleDriveSharedTest, AMemberReadsTheArchiveThroughTheFolderPermission) {
    const std::string root = folder();
    const std::string bytes = "shared pages";
    const std::string id = archive(root, bytes);
    const auto size = static_cast<std::int64_t>(bytes.size());

    // Connects the member's own sharing slot; from here on the vault holds the member's login.
    connectSharing(kFriendUid, kFriend);
    const std::string notShared = "Drive chưa mở được tệp của sổ cộng tác (HTTP 404).";
    // Without a grant the member's Drive identity cannot see the archive, so Drive answers 404.
    EXPECT_EQ(errorOf([&] { store.sharedAsset(kFriendUid, id, size, sha256Hex(bytes)); }),
              notShared);

    // Switches the vault back to the owner so the owner can grant.
    signIn(kUid, kEmail);
    // A reader grant on the folder reaches the archive inside it, which the next read depends on.
    store.grantSharedFolder(kUid, root, kFriend, "reader");
    signIn(kFriendUid, kFriend);
    EXPECT_EQ(store.sharedAsset(kFriendUid, id, size, sha256Hex(bytes)), bytes);
    // A reader cannot hand the folder on.
    const HostError refused = testing::thrownBy(
        [&] { store.grantSharedFolder(kFriendUid, root, "third@example.com", "reader"); });
    // Drive refuses the reader's attempt and its 403 comes back as the error code.
    EXPECT_EQ(refused.code(), 403);

    signIn(kUid, kEmail);
    // Removing the grant makes the archive unreadable again, with the same 404 as before.
    store.grantSharedFolder(kUid, root, kFriend, "none");
    signIn(kFriendUid, kFriend);
    EXPECT_EQ(errorOf([&] { store.sharedAsset(kFriendUid, id, size, sha256Hex(bytes)); }),
              notShared);
    EXPECT_TRUE(temporaryFiles().empty());
}

}  // namespace
}  // namespace quillory
