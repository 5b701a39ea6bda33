// The shared-notebook ops against the fake document database, the fake identity service and the
// fake Google: a signed-in student, her notebook, and the members she shares it with.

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
#include "fakes/FakeFirestore.h"
#include "fakes/FakeGoogle.h"
#include "fakes/FakeIdentityService.h"
#include "google/FollowingSheet.h"
#include "google/GoogleDriveStore.h"
#include "google/GoogleOAuth.h"
#include "shared/SharedNotebooks.h"

namespace quillory {
namespace {

using json = nlohmann::json;
using fakes::FakeFirestore;
using fakes::FakeGoogle;
using namespace std::chrono_literals;

// Holds "-" and "_", which request paths percent-encode (checked in the reads test).
constexpr const char* kDoc = "nb-Hoa_1";
constexpr const char* kEmail = "lan@example.com";
constexpr const char* kPassword = "a-good-password";
// The answer every op gives when the request's scope is not the signed-in account.
constexpr const char* kSignInAgain = "Hãy đăng nhập lại tài khoản của sổ chia sẻ.";
// A well-formed 64-character lowercase hex digest used as the manifest's archive.
const std::string kArchive = sha256Hex(std::string("archive"));

// Firestore failures surface as this text with the HTTP status; status 0 appears when no status
// arrived, as in the cut-body case.
std::string httpText(int status) {
    return "Firestore (HTTP " + std::to_string(status) + "). Hãy kiểm tra quyền truy cập sổ.";
}

// Returns the message of the error testing::thrownBy takes from the action.
template <typename Action>
std::string errorOf(Action&& action) {
    return testing::thrownBy(std::forward<Action>(action)).message();
}

// update replaces top-level keys, so with(lock, {{"time", 5}}) keeps lock's path and fields and
// adds a time of 5.
json with(json base, const json& patch) {
    base.update(patch);
    return base;
}

json text(const std::string& value) {
    return {{"stringValue", value}};
}

// The defaults make a valid manifest; tests swap pages or archive to build invalid ones.
json manifest(json pages = 3, std::string archive = kArchive) {
    return {
        {"format", "scribbit-canvas-1"}, {"pages", pages}, {"archive", archive}, {"theme", "grid"}};
}

class SharedNotebooksTest : public ::testing::Test {
  protected:
    // The clock and vault are installed before signIn, which writes the login into the vault; the
    // first user's display name carries spaces that presence later trims.
    SharedNotebooksTest() {
        MainThread::claim();
        Clock::install(&clock);
        AccountVault::install(secrets);
        uid = identity.addUser(kEmail, kPassword, "  Lan  ");
        friendUid = identity.addUser("minh@example.com", "another-good-one", "Minh");
        google.addAccount({"110248495921238986420", kEmail});
        signIn(kEmail, kPassword);
    }
    // Uninstalls in the destructor so no later test reaches this fixture's clock or secret store
    // after they are destroyed.
    ~SharedNotebooksTest() override {
        AccountVault::install(nullptr);
        Clock::install(nullptr);
    }

    // Logs in through the account service, then rewrites the stored login's verified flag, which
    // registration checks.
    void signIn(const std::string& email, const std::string& password, bool verified = true) {
        account.handle("accountLogin",
                       {{"scope", "guest"}, {"email", email}, {"password", password}});
        NotebookLogin login = *AccountVault::shared().read();
        login.verified = verified;
        AccountVault::shared().store(login);
    }

    // Scope defaults to the uid in the vault at call time and doc to kDoc, so tests pass only what
    // differs.
    json ask(const std::string& op, json request = json::object()) {
        if (!request.contains("scope")) {
            request["scope"] = AccountVault::shared().read()->uid;
        }
        if (!request.contains("doc")) {
            request["doc"] = kDoc;
        }
        return notes.handle(op, request);
    }
    std::string refusal(const std::string& op, json request = json::object()) {
        return errorOf([&] { ask(op, std::move(request)); });
    }

    // The notebook canvases/kDoc with its owner and members.
    void seedNotebook(const json& roles, json body = manifest()) {
        json roleFields = json::object();
        json members = json::array();
        for (const auto& [member, role] : roles.items()) {
            roleFields[member] = text(role.get<std::string>());
            members.push_back(text(member));
        }
        firestore.put(std::string("canvases/") + kDoc,
                      {{"title", text("Hóa học 11")},
                       {"roles", {{"mapValue", {{"fields", roleFields}}}}},
                       {"members", {{"arrayValue", {{"values", members}}}}},
                       {"body", text(body.is_string() ? body.get<std::string>() : body.dump())}});
    }

    // Tests compare this before and after a refusal to show it was made without contacting the
    // database.
    std::size_t requests() const { return firestore.server().requestCount(); }

    // Runs work on another thread while this thread pumps the default GLib main context every
    // millisecond, so work that needs the main loop can finish; returns work's result.
    template <typename Work>
    auto onWorker(Work work) {
        auto result = std::async(std::launch::async, work);
        while (result.wait_for(0ms) != std::future_status::ready) {
            g_main_context_iteration(nullptr, FALSE);
            std::this_thread::sleep_for(1ms);
        }
        return result.get();
    }

    // Connects the sharing Google account `email` of the fake Google for the signed-in user.
    void connectSharing(const std::string& email) {
        // The sheet's callback always answers true.
        auto sheet = std::make_shared<FollowingSheet>(config, [] { return true; });
        NativeGoogleBrowser browser(sheet, config);
        google.chooseAccount(email);
        const std::string owner = AccountVault::shared().read()->uid;
        // Connects the Drive store for the current uid with the grant from the fake Google
        // consent, asked for with drive and sharing access.
        onWorker([&] {
            return drive.connect(browser.authorize({.drive = true, .sharing = true}).grant, owner,
                                 true);
        });
    }

    // Starts at the current time truncated to whole seconds; tests move it only through advance.
    ManualClock clock{std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())};
    std::shared_ptr<testing::FakeSecretStore> secrets =
        std::make_shared<testing::FakeSecretStore>();
    fakes::FakeIdentityService identity;
    FakeFirestore firestore{identity};
    FakeGoogle google;
    // Members initialize in declaration order, so the fakes exist before this lambda points a
    // default Config at them, and account, drive and notes are built after it.
    Config config = [this] {
        Config made = Config::defaults();
        identity.applyTo(made);
        firestore.applyTo(made);
        google.applyTo(made);
        return made;
    }();
    // Serves Drive requests on the fake Google server, mapping bearer tokens to callers through
    // the fake Google; an unknown token gives no caller.
    fakes::FakeDrive driveFake{
        google.server(), [this](std::string_view token) {
            std::optional<fakes::DriveCaller> caller;
            if (const auto who = google.caller(token)) {
                caller = fakes::DriveCaller{who->subject, who->email, who->scopes};
            }
            return caller;
        }};
    AccountService account{config};
    GoogleDriveStore drive{config, account};
    SharedNotebooks notes{config, account, drive};
    std::string uid;
    std::string friendUid;
};

// --- transport
// ------------------------------------------------------------------------------------

TEST_F(SharedNotebooksTest, EveryOpBelongsToTheSignedInAccount) {
    // The unknown op is included: the scope check comes before the op is looked up.
    for (const char* op : {"sharedStatus", "sharedList", "sharedMeta", "sharedInk", "sharedPeers",
                           "sharedCommit", "sharedFrobnicate"}) {
        // Guest, another user's uid, an empty text and a number are all refused the same way.
        for (const json& scope : {json("guest"), json(friendUid), json(""), json(5)}) {
            EXPECT_EQ(refusal(op, {{"scope", scope}}), kSignInAgain) << op << " " << scope;
        }
        // A request with no scope at all is refused too.
        EXPECT_EQ(errorOf([&] { notes.handle(op, {{"doc", kDoc}}); }), kSignInAgain);
    }
    // None of those refusals reached the database.
    EXPECT_EQ(requests(), 0u);
    // With the right scope an unknown op gets its own refusal.
    EXPECT_EQ(refusal("sharedFrobnicate"), "Thao tác cộng tác chưa được hỗ trợ.");
    // A doc id with a slash is refused before any request.
    EXPECT_EQ(refusal("sharedMeta", {{"doc", "a/b"}}), "Mã sổ hoặc mục trên trang không hợp lệ.");
    EXPECT_EQ(requests(), 0u);
}

TEST_F(SharedNotebooksTest, AnExpiredTokenIsRenewedOnceAndOtherStatusesAreReported) {
    seedNotebook({{uid, "owner"}});
    // unauthorizedOnce answers the first get with 401 and then hands over to the normal handler.
    firestore.override("get", fakes::unauthorizedOnce(firestore.handler("get")));
    EXPECT_EQ(ask("sharedMeta")["title"], "Hóa học 11");
    const auto sent = firestore.server().requests();
    // The 401 and a single retry make two requests.
    ASSERT_EQ(sent.size(), 2u);
    // The retry carries a renewed ID token; both go over one kept connection.
    EXPECT_NE(sent[0].header("Authorization"), sent[1].header("Authorization"));
    // The same remote port shows the retry reused the kept connection.
    EXPECT_EQ(sent[0].remotePort, sent[1].remotePort);

    // A persistent 401 is retried only once, then reported with code 401 and domain
    // "Quillory.Shared".
    firestore.override(
        "get", fakes::answerJson({{"error", {{"code", 401}, {"status", "UNAUTHENTICATED"}}}}, 401));
    const HostError twice = testing::thrownBy([&] { ask("sharedMeta"); });
    EXPECT_EQ(twice.message(), httpText(401));
    EXPECT_EQ(twice.code(), 401);
    EXPECT_EQ(twice.domain(), "Quillory.Shared");

    // A redirect is an answer like any other, never followed.
    firestore.override("get", fakes::redirect("https://firestore.googleapis.com/elsewhere"));
    EXPECT_EQ(refusal("sharedMeta"), httpText(302));
    // cutMidBody drops the connection partway through the body, so the error carries code 0.
    firestore.override("get", fakes::cutMidBody(100, "{"));
    EXPECT_EQ(testing::thrownBy([&] { ask("sharedMeta"); }).code(), 0);
    EXPECT_EQ(refusal("sharedMeta"), httpText(0));
}

TEST_F(SharedNotebooksTest, ASignOutDuringARequestStopsIt) {
    seedNotebook({{uid, "owner"}});
    // stall holds the get on the server until release.
    firestore.override("get", fakes::stall(firestore.handler("get")));
    auto meta = std::async(std::launch::async, [&] { return refusal("sharedMeta"); });
    // Waits until the request is held, so the logout really happens mid-request.
    ASSERT_TRUE(firestore.server().waitForHeld(1));
    account.handle("accountLogout", {{"scope", uid}});
    firestore.server().release();
    // The answer is the sign-in message, not the metadata the held request would have returned.
    EXPECT_EQ(meta.get(), kSignInAgain);
}

TEST_F(SharedNotebooksTest, ReadsAreScopedToTheNotebookAndMissingDocumentsAreNull) {
    seedNotebook({{uid, "owner"}});
    // A person document whose id holds "-" and "_".
    firestore.put(std::string("driveCanvases/") + kDoc + "/people/m-1_x",
                  {{"email", text("minh@example.com")}, {"role", text("reader")}});
    EXPECT_EQ(ask("sharedGet", {{"path", std::string("canvases/") + kDoc}})["fields"]["title"],
              text("Hóa học 11"));
    // "-" and "_" go percent-encoded; the document comes back whole.
    const json person =
        ask("sharedGet", {{"path", std::string("driveCanvases/") + kDoc + "/people/m-1_x"}});
    EXPECT_EQ(person["fields"]["email"], text("minh@example.com"));
    // Both the notebook id and the document id appear percent-encoded in the request target.
    EXPECT_NE(firestore.server().requests().back().target.find("/nb%2DHoa%5F1/people/m%2D1%5Fx"),
              std::string::npos)
        << firestore.server().requests().back().target;
    // A missing document inside the notebook comes back null, not as an error.
    EXPECT_TRUE(
        ask("sharedGet", {{"path", std::string("canvases/") + kDoc + "/versions/12"}}).is_null());
    const std::size_t before = requests();
    // Another notebook and versions/0 are refused without a request, while versions/12 above was
    // sent.
    EXPECT_EQ(refusal("sharedGet", {{"path", "canvases/another"}}),
              "Đường dẫn ngoài phạm vi của sổ.");
    EXPECT_EQ(refusal("sharedGet", {{"path", std::string("canvases/") + kDoc + "/versions/0"}}),
              "Đường dẫn ngoài phạm vi của sổ.");
    // A request with no path has its own refusal.
    EXPECT_EQ(refusal("sharedGet"), "Thiếu đường dẫn cộng tác.");
    EXPECT_EQ(requests(), before);
}

// --- notebook metadata and commits --------------------------------------------------------------

TEST_F(SharedNotebooksTest, MetaChecksTheManifestAndTheCallersRole) {
    seedNotebook({{uid, "owner"}, {friendUid, "editor"}});
    const json meta = ask("sharedMeta");
    // The reply has exactly these five keys; roles is flattened to uid and role and manifest is
    // the parsed body.
    EXPECT_EQ(meta, json({{"id", kDoc},
                          {"title", "Hóa học 11"},
                          {"role", "owner"},
                          {"roles", {{uid, "owner"}, {friendUid, "editor"}}},
                          {"manifest", manifest()}}));

    const std::string invalid = "Định dạng sổ chia sẻ không hợp lệ.";
    // Refused bodies: 2001 and 0 pages, pages as text or 2.5, an uppercase or empty archive,
    // another format, and a JSON array, while 3 pages passes above.
    for (const json& body :
         {json(manifest(2001)), json(manifest(0)), json(manifest("2")), json(manifest(2.5)),
          json(manifest(3, std::string(64, 'A'))), json(manifest(3, "")),
          json({{"format", "scribbit-canvas-2"}, {"pages", 1}, {"archive", kArchive}}),
          json("[1, 2]")}) {
        seedNotebook({{uid, "owner"}}, body);
        EXPECT_EQ(refusal("sharedMeta"), invalid) << body;
    }
    // Text that is not JSON fails with a "json" domain error instead of the format message.
    seedNotebook({{uid, "owner"}}, json("{not json"));
    EXPECT_EQ(testing::thrownBy([&] { ask("sharedMeta"); }).domain(), "json");

    // A member without a role may not open it (the database itself would let the read through).
    firestore.disableRules();
    seedNotebook({{friendUid, "owner"}});
    EXPECT_EQ(refusal("sharedMeta"), "Tài khoản hiện tại không có quyền mở sổ.");
    firestore.erase(std::string("canvases/") + kDoc);
    // A missing notebook reports 404.
    EXPECT_EQ(refusal("sharedMeta"), httpText(404));
}

TEST_F(SharedNotebooksTest, CommitsWriteOneOrTwoChangesInsideTheNotebook) {
    const std::string drivePath = std::string("driveCanvases/") + kDoc;
    // One commit creates the notebook and writes its Drive document with "stamp".
    const json created =
        ask("sharedCommit", {{"changes",
                              {{{"path", std::string("canvases/") + kDoc},
                                {"create", true},
                                {"fields",
                                 {{"title", text("Vật lý")},
                                  {"roles", {{"mapValue", {{"fields", {{uid, text("owner")}}}}}}},
                                  {"members", {{"arrayValue", {{"values", {text(uid)}}}}}},
                                  {"body", text(manifest().dump())}}}},
                               {{"path", drivePath},
                                {"stamp", true},
                                {"fields",
                                 {{"ownerUid", text(uid)},
                                  {"folderId", text("rootFolder1")},
                                  {"folders", {{"mapValue", {{"fields", json::object()}}}}}}}}}}});
    // One write result per change.
    ASSERT_EQ(created["writeResults"].size(), 2u) << created;
    EXPECT_EQ(ask("sharedMeta")["title"], "Vật lý");
    // "stamp" adds an updatedAt field to the written document.
    EXPECT_TRUE(firestore.document(drivePath)->at("fields").contains("updatedAt"));

    // Creating again is refused by the database; the page hears its status.
    const json again = {{"path", std::string("canvases/") + kDoc},
                        {"create", true},
                        {"fields", {{"title", text("x")}}}};
    // The database refuses a second create of the same document with 409, which reaches the page
    // unchanged.
    EXPECT_EQ(refusal("sharedCommit", {{"changes", {again}}}), httpText(409));

    // With a time, only that precondition is sent, even with "create".
    const std::string updated = firestore.document(drivePath)->at("updateTime");
    json change = {{"path", drivePath},
                   {"create", true},
                   {"time", updated},
                   {"fields",
                    {{"ownerUid", text(uid)},
                     {"folderId", text("rootFolder1")},
                     {"folders", {{"mapValue", {{"fields", json::object()}}}}}}}};
    ask("sharedCommit", {{"changes", {change}}});
    // Checks the exact precondition sent in the commit.
    EXPECT_EQ(firestore.server().requests().back().json()["writes"][0]["currentDocument"],
              json({{"updateTime", updated}}));
    // The same time again is stale now: the write is refused, not made.
    EXPECT_EQ(refusal("sharedCommit", {{"changes", {change}}}), httpText(400));

    const std::size_t before = requests();
    const json lock = {{"path", drivePath + "/locks/permissions"}, {"fields", {{"by", text(uid)}}}};
    // Each case is refused locally: three changes, none, a non-object, a remove of a people or
    // Drive document, empty fields, a path outside the notebook, a time that is a number or 41
    // characters long, and a valid change paired with an outside one.
    const std::vector<std::pair<json, std::string>> refused = {
        {json::array({lock, lock, lock}), "Số thay đổi quyền không hợp lệ."},
        {json::array(), "Số thay đổi quyền không hợp lệ."},
        {json::array({"x"}), "Số thay đổi quyền không hợp lệ."},
        {json::array({{{"path", drivePath + "/people/p1"}, {"remove", true}}}),
         "Không thể xóa tài liệu cộng tác."},
        {json::array({{{"path", drivePath}, {"remove", true}}}),
         "Không thể xóa tài liệu cộng tác."},
        {json::array({{{"path", drivePath + "/people/p1"}, {"fields", json::object()}}}),
         "Thiếu nội dung thay đổi."},
        {json::array({{{"path", "canvasAccounts/" + uid}, {"fields", {{"a", text("b")}}}}}),
         "Đường dẫn ngoài phạm vi của sổ."},
        // A time that is not a short text is refused, not dropped.
        {json::array({with(lock, {{"time", 5}})}), "Mốc thời gian đồng bộ không hợp lệ."},
        {json::array({with(lock, {{"time", std::string(41, '1')}})}),
         "Mốc thời gian đồng bộ không hợp lệ."},
        {json::array({lock, {{"path", "canvases/other"}, {"fields", {{"a", text("b")}}}}}),
         "Đường dẫn ngoài phạm vi của sổ."},
    };
    for (const auto& [changes, message] : refused) {
        EXPECT_EQ(refusal("sharedCommit", {{"changes", changes}}), message) << changes;
    }
    // No case sent a request, including the last one, whose first change was valid.
    EXPECT_EQ(requests(), before);

    // The lock is written with a null time (no precondition) and may be removed.
    ask("sharedCommit", {{"changes", {with(lock, {{"time", nullptr}})}}});
    EXPECT_TRUE(firestore.document(drivePath + "/locks/permissions"));
    // Unlike the people and Drive documents refused above, the permissions lock can be removed.
    ask("sharedCommit",
        {{"changes", {{{"path", drivePath + "/locks/permissions"}, {"remove", true}}}}});
    EXPECT_FALSE(firestore.document(drivePath + "/locks/permissions"));
}

// --- page edits ---------------------------------------------------------------------------------

class SharedEditsTest : public SharedNotebooksTest {
  protected:
    // Every edit test starts with the caller as owner and the friend as editor.
    SharedEditsTest() { seedNotebook({{uid, "owner"}, {friendUid, "editor"}}); }

    // The request targets item "i1" on page "p1"; the payload is the element wrapped in a
    // one-element JSON array and dumped to text.
    json ink(const std::string& version, const json& element, const std::string& previous = "") {
        return {{"page", "p1"},       {"item", "i1"},
                {"version", version}, {"previous", previous},
                {"deleted", false},   {"payload", json::array({element}).dump()}};
    }
    // Six numbers make two triples; size is the pen size.
    static json stroke(json pts = {1, 2, 0.5, 3, 4, 0.5}, json size = 2) {
        return {{"id", "i1"}, {"t", "ink"}, {"pts", pts}, {"size", size}};
    }
};

TEST_F(SharedEditsTest, AnEditIsStoredOnceAndAResendIsConfirmedByReadingItBack) {
    // The same version and payload twice: the second send is confirmed by reading the stored edit
    // back and reports true.
    EXPECT_EQ(ask("sharedInk", ink("v1", stroke())), true);
    EXPECT_EQ(ask("sharedInk", ink("v1", stroke())), true);
    // Element documents are keyed by elementKey of page and item.
    const std::string key = SharedNotebooks::elementKey("p1", "i1");
    // Only one operation document despite two sends.
    EXPECT_EQ(firestore.documents(std::string("canvases/") + kDoc + "/operations").size(), 1u);
    const auto element = firestore.document(std::string("canvases/") + kDoc + "/elements/" + key);
    ASSERT_TRUE(element);
    EXPECT_EQ(element->at("fields")["author"], text(uid));
    EXPECT_EQ(element->at("fields")["key"], text(key));

    // Another payload under a used version is the commit's own failure.
    EXPECT_EQ(refusal("sharedInk", ink("v1", stroke({9, 9, 9}))), httpText(409));

    const json changes = ask("sharedChanges");
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0]["version"], "v1");
    EXPECT_EQ(changes[0]["pageId"], "p1");
    EXPECT_EQ(changes[0]["itemId"], "i1");
    EXPECT_EQ(changes[0]["author"], uid);
    EXPECT_EQ(changes[0]["deleted"], false);
    EXPECT_EQ(changes[0]["payload"], json::array({stroke()}).dump());
    // A change has exactly nine keys.
    EXPECT_EQ(changes[0].size(), 9u);

    // Changes since a time include an element stamped at exactly that time.
    clock.advance(5s);
    ask("sharedInk", ink("v2", stroke({5, 5, 5}), "v1"));
    // The v2 edit replaced the single element of i1, so the first change listed is now v2.
    const std::string second = ask("sharedChanges")[0]["updatedAt"];
    // after is inclusive: the element stamped at exactly that time comes back.
    const json since = ask("sharedChanges", {{"after", second}});
    ASSERT_EQ(since.size(), 1u);
    EXPECT_EQ(since[0]["version"], "v2");
    // A 41-character time is refused.
    EXPECT_EQ(refusal("sharedChanges", {{"after", std::string(41, '2')}}),
              "Mốc thời gian đồng bộ không hợp lệ.");
}

TEST_F(SharedEditsTest, StrokesAndTextAreCheckedBeforeAnythingIsSent) {
    const std::string change = "Thay đổi trên trang không hợp lệ.";
    const std::string badStroke = "Nét viết không hợp lệ.";
    // Builds a text element holding the given blocks.
    const auto text = [](json blocks) {
        return json{{"id", "i1"}, {"t", "doc"}, {"blocks", std::move(blocks)}};
    };
    // 2400 paragraphs are accepted and 2401 refused, which places the limit at 2400.
    json order = json::array();
    for (int i = 0; i < 2400; ++i) {
        order.push_back({{"t", "p"}, {"id", "para" + std::to_string(i)}});
    }
    json tooMany = order;
    tooMany.push_back({{"t", "p"}, {"id", "extra"}});

    // Accepted: the pen size at both ends, an empty "previous", both text forms.
    EXPECT_EQ(ask("sharedInk", ink("a1", stroke({1, 2, 3}, 0.1))), true);
    EXPECT_EQ(ask("sharedInk", ink("a2", stroke({1, 2, 3}, 150))), true);
    EXPECT_EQ(ask("sharedText", ink("a3", text({{{"id", "i1"}, {"t", "tb"}, {"x", 1}}}))), true);
    EXPECT_EQ(ask("sharedText", ink("a4", text(order))), true);
    // Every case below must be refused before this count changes.
    const std::size_t before = requests();

    struct Case {
        std::string op;
        json request;
        std::string error;
    };
    json longPayload = ink("b1", stroke());
    longPayload["payload"] = std::string(400001, ' ');
    // Stroke cases: a point count that is not a multiple of three or is zero, a text point, sizes
    // out of range or as text, and a text element sent as ink; change cases: previous equal to
    // version or 129 characters long, deleted as text, a 400001-character payload, an element id
    // other than the item, two elements, and an item id with a slash.
    const std::vector<Case> cases = {
        {"sharedInk", ink("b1", stroke({1, 2, 3, 4})), badStroke},
        {"sharedInk", ink("b1", stroke(json::array())), badStroke},
        {"sharedInk", ink("b1", stroke({1, 2, "3"})), badStroke},
        {"sharedInk", ink("b1", stroke({1, 2, 3}, 0.05)), badStroke},
        {"sharedInk", ink("b1", stroke({1, 2, 3}, 150.5)), badStroke},
        {"sharedInk", ink("b1", stroke({1, 2, 3}, "2")), badStroke},
        {"sharedInk", ink("b1", json{{"id", "i1"}, {"t", "doc"}}), badStroke},
        {"sharedInk", ink("b1", stroke(), "b1"), change},
        {"sharedInk", ink("b1", stroke(), std::string(129, 'p')), change},
        {"sharedInk", with(ink("b1", stroke()), {{"deleted", "no"}}), change},
        {"sharedInk", longPayload, change},
        {"sharedInk", ink("b1", json{{"id", "other"}, {"t", "ink"}}), change},
        {"sharedInk", with(ink("b1", stroke()), {{"payload", "[{\"id\":\"i1\"},{}]"}}), change},
        {"sharedInk", with(ink("b1", stroke()), {{"item", "i/1"}}),
         "Mã sổ hoặc mục trên trang không hợp lệ."},
        {"sharedText", ink("b1", text(json::array())), "Thay đổi văn bản không hợp lệ."},
        {"sharedText", ink("b1", text(tooMany)), "Thay đổi văn bản không hợp lệ."},
        {"sharedText", ink("b1", stroke()), "Thay đổi văn bản không hợp lệ."},
        {"sharedText", ink("b1", text({{{"id", "i1"}, {"t", "h1"}}})),
         "Kiểu đoạn văn không hợp lệ."},
        {"sharedText", ink("b1", text({{{"id", "x1"}, {"t", "p"}, {"s", 1}}})),
         "Thứ tự đoạn văn không hợp lệ."},
        {"sharedText", ink("b1", text({{{"id", "x1"}, {"t", "m"}}, {{"id", "x2"}, {"t", "p"}}})),
         "Thứ tự đoạn văn không hợp lệ."},
        {"sharedText", ink("b1", text({{{"id", "x 1"}, {"t", "p"}}})),
         "Mã sổ hoặc mục trên trang không hợp lệ."},
    };
    // Text cases: no blocks, 2401 blocks, a stroke sent as text, an unknown block type, two block
    // lists refused for their order, and a block id with a space.
    for (const auto& c : cases) {
        EXPECT_EQ(refusal(c.op, c.request), c.error)
            << c.op << " " << c.request.dump().substr(0, 200);
    }
    // A number beyond a double is never a stroke.
    json huge = ink("b1", stroke());
    // 1e400 lies beyond the range of a double.
    huge["payload"] = R"([{"id":"i1","t":"ink","pts":[1,2,1e400],"size":2}])";
    // Refused with a HostError before any request, like the cases above.
    EXPECT_THROW(ask("sharedInk", huge), HostError);
    EXPECT_EQ(requests(), before);
}

// --- live sessions ------------------------------------------------------------------------------

class SharedSessionsTest : public SharedNotebooksTest {
  protected:
    SharedSessionsTest() { seedNotebook({{uid, "owner"}, {friendUid, "editor"}}); }

    // Defaults to an active session on p1 at (10, 20); extra overrides any of these.
    json presence(const std::string& session, json extra = json::object()) {
        json request = {
            {"session", session}, {"active", true}, {"page", "p1"}, {"x", 10}, {"y", 20}};
        request.update(extra);
        return ask("sharedPresence", request);
    }
    std::string presencePath(const std::string& session) const {
        return std::string("canvases/") + kDoc + "/presence/" + session;
    }
    // A presence or signal written by the friend, as the database would hold it now.
    void seedFromFriend(const std::string& path, json fields) {
        fields["updatedAt"] = {
            {"timestampValue",
             timefmt::formatIso8601(clock.now(), timefmt::Fraction::milliseconds)}};
        firestore.put(path, fields);
    }
    std::string sdp = "v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n";
};

TEST_F(SharedSessionsTest, PresenceCarriesTheCursorAndStampsOnlyRealMoves) {
    // x of 200000 is accepted, while y of 200000.5 is refused below.
    presence("s1", {{"moved", true}, {"x", 200000}});
    auto fields = firestore.document(presencePath("s1"))->at("fields");
    // The fixture's padded display name is stored trimmed.
    EXPECT_EQ(fields["name"], text("Lan"));
    // Coordinates are stored as doubles even when sent as integers.
    EXPECT_EQ(fields["x"], json({{"doubleValue", 200000.0}}));
    ASSERT_TRUE(fields.contains("cursorAt"));
    const json firstMove = fields["cursorAt"];
    const json sent = firestore.server().requests().back().json()["writes"][0];
    // The update mask names these six fields only; neither stamp is among them.
    EXPECT_EQ(sent["updateMask"]["fieldPaths"], json({"uid", "name", "active", "page", "x", "y"}));

    // Without a real move only "updatedAt" changes; the earlier cursor stamp stays.
    for (const json& extra : {json{{"moved", false}}, json{{"moved", true}, {"active", false}},
                              json{{"moved", true}, {"page", ""}}, json{{"moved", "yes"}}}) {
        // A second on each round, so updatedAt differs from the first cursor stamp.
        clock.advance(1s);
        presence("s1", extra);
        fields = firestore.document(presencePath("s1"))->at("fields");
        // cursorAt keeps its first value.
        EXPECT_EQ(fields["cursorAt"], firstMove) << extra;
        EXPECT_NE(fields["updatedAt"], firstMove) << extra;
    }

    const std::size_t before = requests();
    // Negative, above 200000, text or null coordinates are refused.
    for (const json& extra :
         {json{{"x", -1}}, json{{"y", 200000.5}}, json{{"x", "3"}}, json{{"y", nullptr}}}) {
        EXPECT_EQ(errorOf([&] { presence("s1", extra); }), "Vị trí con trỏ không hợp lệ.") << extra;
    }
    // active must be a boolean.
    EXPECT_EQ(errorOf([&] { presence("s1", {{"active", "true"}}); }), "Thiếu trạng thái phiên.");
    EXPECT_EQ(errorOf([&] {
                  presence("s1", {{"page", "p 1"}});
              }),
              "Mã sổ hoặc mục trên trang không hợp lệ.");
    // A session id with a slash is refused.
    EXPECT_EQ(errorOf([&] { presence("s/1"); }), "Mã sổ hoặc mục trên trang không hợp lệ.");
    EXPECT_EQ(requests(), before);
}

TEST_F(SharedSessionsTest, DisplayNamesAreTrimmedCutOrDefaulted) {
    // 100 characters, the first 20 of them 'a'; only the first 80 are kept.
    const std::string hundred = std::string(20, 'a') + std::string(80, 'b');
    // Blank or empty names fall back to "Quillory", and spaces, newlines and tabs are trimmed from
    // both ends.
    for (const auto& [name, shown] :
         std::vector<std::pair<std::string, std::string>>{{" \n\t ", "Quillory"},
                                                          {"", "Quillory"},
                                                          {hundred, hundred.substr(0, 80)},
                                                          {"  Đức Anh \n", "Đức Anh"}}) {
        NotebookLogin login = *AccountVault::shared().read();
        login.name = name;
        AccountVault::shared().store(login);
        presence("s1");
        EXPECT_EQ(firestore.document(presencePath("s1"))->at("fields")["name"], text(shown))
            << name;
    }
}

TEST_F(SharedSessionsTest, PeersAreOtherAccountsActiveInTheLastMinute) {
    presence("mine-1");
    // The friend's active session on another page, with x stored as an integerValue.
    seedFromFriend(presencePath("friend-1"), {{"uid", text(friendUid)},
                                              {"active", {{"booleanValue", true}}},
                                              {"page", text("p2")},
                                              {"x", {{"integerValue", "7"}}},
                                              {"y", {{"doubleValue", 8.5}}}});
    // An inactive session is never listed.
    seedFromFriend(presencePath("friend-2"),
                   {{"uid", text(friendUid)}, {"active", {{"booleanValue", false}}}});
    // The caller's own session on another device is never listed.
    seedFromFriend(presencePath("mine-2"),
                   {{"uid", text(uid)}, {"active", {{"booleanValue", true}}}});
    // Only friend-1 qualifies.
    const json peers = ask("sharedPeers", {{"session", "mine-1"}});
    ASSERT_EQ(peers.size(), 1u) << peers;
    EXPECT_EQ(peers[0]["id"], "friend-1");
    EXPECT_EQ(peers[0]["uid"], friendUid);
    // The seeded presence has no name field, so the default name is shown.
    EXPECT_EQ(peers[0]["name"], "Quillory");
    EXPECT_EQ(peers[0]["page"], "p2");
    // integerValue "7" is read as 7.0.
    EXPECT_EQ(peers[0]["x"], 7.0);
    EXPECT_EQ(peers[0]["y"], 8.5);
    // A missing cursor stamp reads as an empty text.
    EXPECT_EQ(peers[0]["cursorAt"], "");
    // A peer has exactly eight keys.
    EXPECT_EQ(peers[0].size(), 8u);

    // After 61 seconds the friend's stamp is older than a minute, so no peers remain.
    clock.advance(61s);
    EXPECT_EQ(ask("sharedPeers", {{"session", "mine-1"}}), json::array());
}

TEST_F(SharedSessionsTest, SignalsReachTheOtherAccountsSessionForNinetySeconds) {
    const std::size_t before = requests();
    // A valid offer from the caller's mine-1 to the friend's friend-1.
    const json signal = {{"session", "mine-1"}, {"to", "friend-1"}, {"toUid", friendUid},
                         {"nonce", "n1"},       {"kind", "offer"},  {"sdp", sdp}};
    // Refused: sending to one's own session or uid, the kind pranswer, an SDP with an audio
    // section added, an SDP without the data channel, and a nonce with a space.
    for (const auto& [change, error] : std::vector<std::pair<json, std::string>>{
             {{{"to", "mine-1"}}, "Phiên truyền nét không hợp lệ."},
             {{{"toUid", uid}}, "Phiên truyền nét không hợp lệ."},
             {{{"kind", "pranswer"}}, "Phiên truyền nét không hợp lệ."},
             {{{"sdp", sdp + "m=audio 9 RTP/AVP 0\r\n"}}, "Phiên truyền nét không hợp lệ."},
             {{{"sdp", "v=0\r\n"}}, "Phiên truyền nét không hợp lệ."},
             {{{"nonce", "n 1"}}, "Mã sổ hoặc mục trên trang không hợp lệ."}}) {
        EXPECT_EQ(refusal("sharedSignal", with(signal, change)), error) << change;
    }
    // All of these were refused without a request.
    EXPECT_EQ(requests(), before);

    ask("sharedSignal", signal);
    // The signal is stored under "<session>_<to>".
    const auto stored =
        firestore.document(std::string("canvases/") + kDoc + "/rtcSignals/mine-1_friend-1");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->at("fields")["sdp"], text(sdp));

    // The friend's offer to this session: seen at 89 seconds, gone at 90.
    seedFromFriend(std::string("canvases/") + kDoc + "/rtcSignals/friend-1_mine-1",
                   {{"uid", text(friendUid)},
                    {"session", text("friend-1")},
                    {"toUid", text(uid)},
                    {"toSession", text("mine-1")},
                    {"nonce", text("n9")},
                    {"kind", text("answer")},
                    {"sdp", text(sdp)}});
    // 89 seconds after the friend's stamp the signal is still delivered.
    clock.advance(89s);
    EXPECT_EQ(ask("sharedInbox", {{"session", "mine-1"}}), json::array({{{"uid", friendUid},
                                                                         {"session", "friend-1"},
                                                                         {"nonce", "n9"},
                                                                         {"kind", "answer"},
                                                                         {"sdp", sdp}}}));
    // Only the addressed session receives it.
    EXPECT_EQ(ask("sharedInbox", {{"session", "mine-2"}}), json::array());
    // At 90 seconds it is gone, so delivery lasts less than 90 seconds.
    clock.advance(1s);
    EXPECT_EQ(ask("sharedInbox", {{"session", "mine-1"}}), json::array());
}

TEST_F(SharedSessionsTest, ClosingDeletesOwnSignalsFiveHundredAtATime) {
    firestore.disableRules();
    // 501 signals from the caller's own session mine-1.
    for (int i = 0; i < 501; ++i) {
        seedFromFriend(
            std::string("canvases/") + kDoc + "/rtcSignals/mine-1_peer" + std::to_string(i),
            {{"uid", text(uid)}, {"session", text("mine-1")}});
    }
    // Another session's and another account's signals stay.
    seedFromFriend(std::string("canvases/") + kDoc + "/rtcSignals/mine-2_peer",
                   {{"uid", text(uid)}, {"session", text("mine-2")}});
    seedFromFriend(std::string("canvases/") + kDoc + "/rtcSignals/friend-1_mine-1",
                   {{"uid", text(friendUid)}, {"session", text("friend-1")}});
    const std::string signals = std::string("canvases/") + kDoc + "/rtcSignals";
    // The first close deletes 500, leaving one of them and the two others.
    EXPECT_EQ(ask("sharedCloseSignals", {{"session", "mine-1"}}), json::array());
    EXPECT_EQ(firestore.documents(signals).size(), 3u);
    // The second close deletes the last one.
    EXPECT_EQ(ask("sharedCloseSignals", {{"session", "mine-1"}}), json::array());
    EXPECT_EQ(firestore.documents(signals).size(), 2u);
    // The third close finds nothing and sends no commit.
    const std::size_t commits = firestore.calls("commit");
    EXPECT_EQ(ask("sharedCloseSignals", {{"session", "mine-1"}}), json::array());
    EXPECT_EQ(firestore.calls("commit"), commits);
}

// --- membership, listing, blocks
// ------------------------------------------------------------------

TEST_F(SharedNotebooksTest, RegisteringNeedsTheRulesAndTheSameVerifiedGoogleAccount) {
    const std::string rules = "Cần xác nhận quy tắc và đúng tài khoản Google.";
    EXPECT_EQ(ask("sharedStatus"), json({{"connected", false}}));
    EXPECT_EQ(refusal("sharedRegister", {{"accepted", true}}), rules);
    // The sharing Google account differs from the login's address only in letter case and is still
    // accepted.
    google.addAccount({"330000000000000000003", "Lan@Example.com"});
    connectSharing("Lan@Example.com");
    EXPECT_EQ(ask("sharedStatus"), json({{"connected", true}}));
    // accepted false or as text is refused.
    EXPECT_EQ(refusal("sharedRegister", {{"accepted", false}}), rules);
    EXPECT_EQ(refusal("sharedRegister", {{"accepted", "true"}}), rules);
    NotebookLogin login = *AccountVault::shared().read();
    // An unverified login is refused even with the right account connected.
    login.verified = false;
    AccountVault::shared().store(login);
    EXPECT_EQ(refusal("sharedRegister", {{"accepted", true}}), rules);
    // None of the refusals wrote anything.
    EXPECT_EQ(firestore.calls("commit"), 0u);

    login.verified = true;
    AccountVault::shared().store(login);
    EXPECT_EQ(ask("sharedRegister", {{"accepted", true}}), true);
    // Registration writes an account-to-address and an address-to-uid document, using the login's
    // address.
    EXPECT_EQ(firestore.document("canvasAccounts/" + uid)->at("fields"),
              json({{"email", text(kEmail)}}));
    EXPECT_EQ(firestore.document(std::string("canvasEmailAccounts/") + kEmail)->at("fields"),
              json({{"uid", text(uid)}}));
    // Anyone signed in may look the address up when inviting.
    EXPECT_EQ(
        ask("sharedGet", {{"path", std::string("canvasEmailAccounts/") + kEmail}})["fields"]["uid"],
        text(uid));
}

TEST_F(SharedNotebooksTest, ListingShowsTheNotebooksTheAccountBelongsTo) {
    // With no memberships the list is empty.
    EXPECT_EQ(ask("sharedList"), json::array());
    // A member with role viewer sees the notebook with that role; the notebook without the caller
    // is not listed.
    seedNotebook({{uid, "viewer"}, {friendUid, "owner"}});
    firestore.put("canvases/other",
                  {{"title", text("Sinh")},
                   {"roles", {{"mapValue", {{"fields", {{friendUid, text("owner")}}}}}}},
                   {"members", {{"arrayValue", {{"values", {text(friendUid)}}}}}}});
    EXPECT_EQ(ask("sharedList"),
              json::array({{{"id", kDoc}, {"title", "Hóa học 11"}, {"role", "viewer"}}}));
}

TEST_F(SharedNotebooksTest, BlocksAreTheCallersOwnAndKeepOthersIndexEntries) {
    seedNotebook({{uid, "owner"}, {friendUid, "editor"}});
    // The friend's index document already holds someone else's entry.
    firestore.put("invitationBlockIndex/" + friendUid, {{"someoneElse", {{"booleanValue", true}}}});
    EXPECT_EQ(ask("sharedBlockStatus", {{"member", friendUid}}), false);
    EXPECT_EQ(ask("sharedSetBlock", {{"member", friendUid}, {"blocked", true}}), true);
    EXPECT_EQ(ask("sharedBlockStatus", {{"member", friendUid}}), true);
    // Blocking adds the caller's uid entry and keeps the other one.
    EXPECT_EQ(firestore.document("invitationBlockIndex/" + friendUid)->at("fields"),
              json({{"someoneElse", {{"booleanValue", true}}}, {uid, {{"booleanValue", true}}}}));
    // Blocking also writes a record under the caller's safety inbox with createdAt.
    EXPECT_TRUE(firestore.document("safetyInbox/" + uid + "/blocks/" + friendUid)
                    ->at("fields")
                    .contains("createdAt"));

    EXPECT_EQ(ask("sharedSetBlock", {{"member", friendUid}, {"blocked", false}}), false);
    // Unblocking removes only the caller's entry.
    EXPECT_EQ(firestore.document("invitationBlockIndex/" + friendUid)->at("fields"),
              json({{"someoneElse", {{"booleanValue", true}}}}));
    // Unblocking again sends the same two writes without reading first.
    const std::size_t gets = firestore.calls("get");
    EXPECT_EQ(ask("sharedSetBlock", {{"member", friendUid}, {"blocked", false}}), false);
    // The only extra get is the notebook metadata; the block state is not read first.
    EXPECT_EQ(firestore.calls("get"), gets + 1);  // the notebook's metadata only
    const json writes = firestore.server().requests().back().json()["writes"];
    // The first write deletes the block record.
    EXPECT_EQ(
        writes[0],
        json({{"delete", FakeFirestore::nameOf("safetyInbox/" + uid + "/blocks/" + friendUid)}}));
    // The second masks only the caller's field, backquoted as a Firestore field path, so other
    // entries stay.
    EXPECT_EQ(writes[1]["updateMask"], json({{"fieldPaths", {"`" + uid + "`"}}}));

    // Neither the caller nor a non-member can be blocked.
    for (const std::string& member : {uid, std::string("stranger")}) {
        EXPECT_EQ(refusal("sharedSetBlock", {{"member", member}, {"blocked", true}}),
                  "Thành viên không còn trong sổ.");
    }
    // blocked given as a number is refused.
    EXPECT_EQ(refusal("sharedSetBlock", {{"member", friendUid}, {"blocked", 1}}),
              "Trạng thái không hợp lệ.");
}

TEST_F(SharedNotebooksTest, AnAssetDocumentThatDoesNotMatchNeverReachesDrive) {
    seedNotebook({{uid, "owner"}});
    const std::string hash = sha256Hex(std::string("asset"));
    const std::string assets = std::string("driveCanvases/") + kDoc + "/assets/";
    firestore.disableRules();
    // An asset record whose hash field differs from its document key.
    firestore.put(assets + hash, {{"hash", text(std::string(64, 'b'))},
                                  {"size", {{"integerValue", "5"}}},
                                  {"fileId", text("file1")}});
    EXPECT_EQ(refusal("sharedAsset", {{"hash", hash}}), "Không tìm thấy tệp Drive của sổ.");
    // A size given as text instead of an integerValue.
    firestore.put(assets + hash,
                  {{"hash", text(hash)}, {"size", text("5")}, {"fileId", text("file1")}});
    EXPECT_EQ(refusal("sharedAsset", {{"hash", hash}}), "Không tìm thấy tệp Drive của sổ.");
    // Uppercase hex is refused as an invalid hash.
    EXPECT_EQ(refusal("sharedAsset", {{"hash", std::string(64, 'B')}}),
              "Mã kiểm tra tệp không hợp lệ.");
    // An unknown hash reports the database's 404.
    EXPECT_EQ(refusal("sharedAsset", {{"hash", sha256Hex(std::string("none"))}}), httpText(404));
    // None of these reached Drive.
    EXPECT_EQ(google.server().requestCount(), 0u);
}

TEST_F(SharedNotebooksTest, FolderOpsAreTheOwnersAndStayInTheNotebooksFolders) {
    seedNotebook({{uid, "owner"}, {friendUid, "editor"}});
    const std::string drivePath = std::string("driveCanvases/") + kDoc;
    const std::string folderOwner = "Chỉ chủ sổ được quản lý thư mục cộng tác.";
    // With no Drive document the caller cannot manage folders, even as the notebook's owner.
    EXPECT_EQ(refusal("sharedMakeFolder", {{"folder", "root1"}}), folderOwner);
    firestore.disableRules();
    // A Drive document owned by the friend is still refused.
    firestore.put(drivePath, {{"ownerUid", text(friendUid)},
                              {"folderId", text("root1")},
                              {"folders", {{"mapValue", {{"fields", json::object()}}}}}});
    EXPECT_EQ(refusal("sharedMakeFolder", {{"folder", "root1"}}), folderOwner);
    // Now owned by the caller, with a member folder for the friend.
    firestore.put(
        drivePath,
        {{"ownerUid", text(uid)},
         {"folderId", text("root1")},
         {"folders", {{"mapValue", {{"fields", {{friendUid, text("memberFolder1")}}}}}}}});
    firestore.put(drivePath + "/people/" + friendUid, {{"email", text("minh@example.com")}});
    // A folder that the Drive document does not list is refused.
    EXPECT_EQ(refusal("sharedMakeFolder", {{"folder", "elsewhere"}}),
              "Thư mục Drive không thuộc sổ đang chia sẻ.");
    const std::string mismatch = "Quyền hoặc người nhận không khớp sổ.";
    const json grant = {{"folder", "root1"},
                        {"email", "minh@example.com"},
                        {"member", friendUid},
                        {"role", "reader"}};
    // Role writer or owner, another recipient, or the caller as member do not match the people
    // record.
    for (const json& change : {json{{"role", "writer"}}, json{{"role", "owner"}},
                               json{{"email", "other@example.com"}}, json{{"member", uid}}}) {
        EXPECT_EQ(refusal("sharedGrant", with(grant, change)), mismatch) << change;
    }
    // An address differing only in letter case is refused as an invalid recipient address.
    EXPECT_EQ(refusal("sharedGrant", with(grant, {{"email", "Minh@example.com"}})),
              "Email nhận lời mời không hợp lệ.");
    const std::string badFile = "Tệp chia sẻ không hợp lệ.";
    const json upload = {{"folder", "root1"},
                         {"file", "file1"},
                         {"hash", kArchive},
                         {"bytes", base64::encode(std::string("archive"))}};
    // Uploading into a member folder, empty bytes, invalid base64 and a number are refused.
    for (const json& change : {json{{"folder", "memberFolder1"}}, json{{"bytes", ""}},
                               json{{"bytes", "not base64!"}}, json{{"bytes", 5}}}) {
        EXPECT_EQ(refusal("sharedUpload", with(upload, change)), badFile) << change;
    }
    // No Drive request was made for any of these.
    EXPECT_EQ(google.server().requestCount(), 0u);
}

}  // namespace
}  // namespace quillory
