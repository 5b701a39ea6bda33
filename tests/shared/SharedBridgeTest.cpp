// A shared notebook end to end: two quillory-bridge processes, each with its own home and
// signed in as its own student, against the fake identity service, document database and
// Google. Lan creates a notebook and shares it with Minh; they open it, draw, see each other,
// exchange a connection offer and answer, and leave.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "app/BridgeProcess.h"
#include "core/Base64.h"
#include "core/Config.h"
#include "core/Digest.h"
#include "fakes/FakeDrive.h"
#include "fakes/FakeFirestore.h"
#include "fakes/FakeGoogle.h"
#include "fakes/FakeIdentityService.h"

namespace quillory {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using fakes::FakeGoogle;
using testing::BridgeProcess;

// Wraps a string as a Firestore typed value, the form every field in the commits below takes.
json text(const std::string& value) {
    return {{"stringValue", value}};
}

// One student's bridge: requests carry the student's scope and the notebook.
class Student {
  public:
    // Starts one bridge process per student with its own home folder, passing the shared config
    // and ui files as command-line options.
    Student(const fs::path& home, const fs::path& config, const fs::path& ui)
        : bridge_(QUILLORY_BRIDGE_PROGRAM, home, home,
                  {"--config", config.string(), "--ui", ui.string()}) {}

    // Scope "guest" is used because no uid exists yet; the uid read from the reply becomes the
    // scope of every later send, and at() throws if the reply carries no result.
    void signIn(const std::string& email, const std::string& password) {
        const json reply = bridge_.send(
            {{"op", "accountLogin"}, {"scope", "guest"}, {"email", email}, {"password", password}});
        uid = reply.at("result").at("uid").get<std::string>();
    }
    // The reply's "result"; fails the test on an "error".
    json ask(const std::string& op, json request = json::object()) {
        // Goes through send, so the scope and the current notebook are filled in.
        const json reply = send(op, std::move(request));
        EXPECT_TRUE(reply.contains("result")) << op << ": " << reply.dump().substr(0, 400);
        // Returns null when the reply has no result, after recording the failure, so the test goes
        // on to later steps.
        return reply.value("result", json());
    }
    // The reply's "error" text.
    std::string refusal(const std::string& op, json request = json::object()) {
        const json reply = send(op, std::move(request));
        // When the reply carries no error, the whole reply comes back wrapped in a marker text, so
        // the caller's comparison fails and shows what was answered.
        return reply.value("error", std::string("(no error: ") + reply.dump() + ")");
    }
    // Scope and doc are added only when the request does not set them, so a call can name another
    // scope or notebook; while doc is empty no doc key is sent.
    json send(const std::string& op, json request) {
        request["op"] = op;
        if (!request.contains("scope")) {
            request["scope"] = uid;
        }
        if (!doc.empty() && !request.contains("doc")) {
            request["doc"] = doc;
        }
        return bridge_.send(request);
    }

    // Empty until signIn; sent as the scope of every later request.
    std::string uid;
    // Empty until the test picks a notebook, so earlier requests carry no doc.
    std::string doc;

  private:
    BridgeProcess bridge_;
};

// Builds the fakes once per test and writes one config file that both bridges read, so both talk
// to the same fake identity service, document database and Google.
class SharedBridge : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id and test name keep concurrent runs apart; removing first clears anything
        // an earlier run left behind.
        root = fs::temp_directory_path() /
               ("quillory-shared-bridge-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        for (const char* who : {"lan", "minh"}) {
            fs::create_directories(root / who);
        }
        // The Google accounts carry the same addresses as the identity users, which registration
        // later requires.
        google.addAccount({"110248495921238986420", "lan@example.com"});
        google.addAccount({"220000000000000000002", "minh@example.com"});
        lanUid = identity.addUser("lan@example.com", "a-good-password", "Lan");
        minhUid = identity.addUser("minh@example.com", "another-good-one", "Minh");
        // Both addresses are verified because registering needs a verified account.
        identity.verifyEmail(lanUid);
        identity.verifyEmail(minhUid);
        // Each fake writes its transport settings into this Config; only extraCA, connectTo and
        // googleInfo are copied into the file.
        Config transport;
        identity.applyTo(transport);
        firestore.applyTo(transport);
        google.applyTo(transport);
        configFile = root / "bridge-config.json";
        // "vault": "file" keeps each bridge's secrets in files under its home instead of a
        // keyring.
        std::ofstream(configFile) << json{
            {"vault", "file"},
            {"tls", {{"extraCA", transport.extraCA->string()}}},
            {"connectTo", transport.connectTo},
            {"google",
             transport.googleInfo}}.dump();
        uiFile = root / "ui.json";
        std::ofstream(uiFile) << json{{"sheets", {"follow"}}}.dump();
    }
    // Removes both homes together with the config and ui files.
    void TearDown() override { fs::remove_all(root); }

    fs::path root;
    fakes::FakeIdentityService identity;
    // Members are built in declaration order, so identity and google exist before firestore and
    // drive, which take them.
    fakes::FakeFirestore firestore{identity};
    FakeGoogle google;
    fakes::FakeDrive drive{
        google.server(), [this](std::string_view token) {
            std::optional<fakes::DriveCaller> caller;
            if (const auto who = google.caller(token)) {
                caller = fakes::DriveCaller{who->subject, who->email, who->scopes};
            }
            return caller;
        }};
    std::string lanUid;
    std::string minhUid;
    fs::path configFile;
    fs::path uiFile;
};

TEST_F(SharedBridge, TwoStudentsShareANotebookFromCreationToLeaving) {
    Student lan(root / "lan", configFile, uiFile);
    Student minh(root / "minh", configFile, uiFile);
    // Both sign in first, since each later request uses the uid this stores.
    lan.signIn("lan@example.com", "a-good-password");
    minh.signIn("minh@example.com", "another-good-one");

    // Each connects a sharing Google account of the same address and registers.
    EXPECT_EQ(lan.ask("sharedStatus"), json({{"connected", false}}));
    // Registering before a sharing Google account is connected is refused.
    EXPECT_EQ(lan.refusal("sharedRegister", {{"accepted", true}}),
              "Cần xác nhận quy tắc và đúng tài khoản Google.");
    // chooseAccount decides which fake Google account the next consent signs in as.
    google.chooseAccount("lan@example.com");
    EXPECT_EQ(lan.ask("sharedConnect"), json({{"connected", true}, {"email", "lan@example.com"}}));
    google.chooseAccount("minh@example.com");
    EXPECT_EQ(minh.ask("sharedConnect"),
              json({{"connected", true}, {"email", "minh@example.com"}}));
    // With the matching account connected, registration now succeeds for each student.
    EXPECT_EQ(lan.ask("sharedRegister", {{"accepted", true}}), true);
    EXPECT_EQ(minh.ask("sharedRegister", {{"accepted", true}}), true);

    // Lan creates the notebook: ids, documents, folder, archive, asset record.
    lan.doc = "nbHoaHoc11";
    // Each sharedAllocate returns a fresh id; one names the root folder, the other the archive
    // file.
    const std::string rootFolder = lan.ask("sharedAllocate");
    const std::string archiveFile = lan.ask("sharedAllocate");
    ASSERT_NE(rootFolder, archiveFile);
    const std::string archive = R"({"title":"Hóa học 11","pages":[{"id":"p1"}]})";
    // The archive's hash is both the manifest's archive field and the key of its asset record.
    const std::string hash = sha256Hex(archive);
    const json body = {{"format", "scribbit-canvas-1"}, {"pages", 1}, {"archive", hash}};
    // At creation the owner alone holds a role and membership.
    const json canvasFields = {{"title", text("Hóa học 11")},
                               {"roles", {{"mapValue", {{"fields", {{lan.uid, text("owner")}}}}}}},
                               {"members", {{"arrayValue", {{"values", {text(lan.uid)}}}}}},
                               {"body", text(body.dump())}};
    // A second document keeps the Drive side: owner, root folder and per-member folders.
    const std::string driveDoc = "driveCanvases/" + lan.doc;
    // Both documents are created in one commit.
    lan.ask("sharedCommit",
            {{"changes",
              {{{"path", "canvases/" + lan.doc}, {"create", true}, {"fields", canvasFields}},
               {{"path", driveDoc},
                {"create", true},
                {"fields",
                 {{"ownerUid", text(lan.uid)},
                  {"folderId", text(rootFolder)},
                  {"folders", {{"mapValue", {{"fields", json::object()}}}}}}}}}}});
    EXPECT_EQ(lan.ask("sharedMakeFolder", {{"folder", rootFolder}, {"title", "Hóa học 11"}}), true);
    // Making it again is harmless.
    EXPECT_EQ(lan.ask("sharedMakeFolder", {{"folder", rootFolder}, {"title", "Hóa học 11"}}), true);
    // The bytes travel base64-encoded with their hash into the allocated file inside the root
    // folder.
    EXPECT_EQ(lan.ask("sharedUpload", {{"folder", rootFolder},
                                       {"file", archiveFile},
                                       {"hash", hash},
                                       {"bytes", base64::encode(archive)}}),
              true);
    // The asset record maps the hash to the Drive file id and byte size; sharedAsset later reads
    // through it.
    lan.ask("sharedCommit", {{"changes",
                              {{{"path", driveDoc + "/assets/" + hash},
                                {"fields",
                                 {{"hash", text(hash)},
                                  {"size", {{"integerValue", std::to_string(archive.size())}}},
                                  {"fileId", text(archiveFile)}}}}}}});

    // Minh is invited by address: looked up, added with the notebook's update time, given the
    // folder.
    const json found = lan.ask("sharedGet", {{"path", "canvasEmailAccounts/minh@example.com"}});
    // The address record written by sharedRegister yields the invited student's uid; an unknown
    // address yields null.
    ASSERT_EQ(found["fields"]["uid"], text(minh.uid));
    EXPECT_EQ(lan.ask("sharedGet", {{"path", "canvasEmailAccounts/nobody@example.com"}}), nullptr);
    // The current document is fetched so its updateTime can serve as the next commit's
    // precondition.
    const json canvas = lan.ask("sharedGet", {{"path", "canvases/" + lan.doc}});
    json invited = canvas["fields"];
    invited["roles"]["mapValue"]["fields"][minh.uid] = text("editor");
    invited["members"]["arrayValue"]["values"].push_back(text(minh.uid));
    // The canvas gains an editor role and member, and a people record asks for reader access on
    // Drive.
    lan.ask(
        "sharedCommit",
        {{"changes",
          {{{"path", "canvases/" + lan.doc}, {"time", canvas["updateTime"]}, {"fields", invited}},
           {{"path", driveDoc + "/people/" + minh.uid},
            {"fields", {{"email", text("minh@example.com")}, {"role", text("reader")}}}}}}});
    // The same update time again is stale: nothing is overwritten.
    EXPECT_EQ(lan.refusal("sharedCommit", {{"changes",
                                            {{{"path", "canvases/" + lan.doc},
                                              {"time", canvas["updateTime"]},
                                              {"fields", canvasFields}}}}}),
              "Firestore (HTTP 400). Hãy kiểm tra quyền truy cập sổ.");
    // The grant must match the people record, which says reader, so writer is refused and reader
    // accepted.
    EXPECT_EQ(lan.refusal("sharedGrant", {{"folder", rootFolder},
                                          {"email", "minh@example.com"},
                                          {"member", minh.uid},
                                          {"role", "writer"}}),
              "Quyền hoặc người nhận không khớp sổ.");
    EXPECT_EQ(lan.ask("sharedGrant", {{"folder", rootFolder},
                                      {"email", "minh@example.com"},
                                      {"member", minh.uid},
                                      {"role", "reader"}}),
              true);

    // Minh finds and opens it, and reads its archive from Lan's Drive.
    EXPECT_EQ(minh.ask("sharedList"),
              json::array({{{"id", lan.doc}, {"title", "Hóa học 11"}, {"role", "editor"}}}));
    // From here on the invited student's requests target the same notebook.
    minh.doc = lan.doc;
    const json meta = minh.ask("sharedMeta");
    EXPECT_EQ(meta["role"], "editor");
    // roles comes back flattened to uid and role, and manifest is the parsed body.
    EXPECT_EQ(meta["roles"], json({{lan.uid, "owner"}, {minh.uid, "editor"}}));
    EXPECT_EQ(meta["manifest"], body);
    // The archive is read from the owner's Drive through the asset record and returned
    // base64-encoded.
    EXPECT_EQ(minh.ask("sharedAsset", {{"hash", hash}}), base64::encode(archive));
    // Only the owner may manage the collaboration folders.
    EXPECT_EQ(minh.refusal("sharedMakeFolder", {{"folder", rootFolder}}),
              "Chỉ chủ sổ được quản lý thư mục cộng tác.");

    // Strokes both ways.
    const auto stroke = [](const std::string& item, const std::string& version) {
        // The payload is one element wrapped in a JSON array and dumped to text; its id must equal
        // the item, and pts holds six numbers, two triples.
        return json{
            {"page", "p1"},
            {"item", item},
            {"version", version},
            {"previous", ""},
            {"deleted", false},
            {"payload",
             json::array(
                 {{{"id", item}, {"t", "ink"}, {"pts", {10, 20, 0.5, 30, 40, 0.7}}, {"size", 2}}})
                 .dump()}};
    };
    EXPECT_EQ(lan.ask("sharedInk", stroke("lanStroke", "v1")), true);
    // The invited student sees one change, authored by the owner's uid.
    const json seenByMinh = minh.ask("sharedChanges");
    ASSERT_EQ(seenByMinh.size(), 1u);
    EXPECT_EQ(seenByMinh[0]["author"], lan.uid);
    EXPECT_EQ(minh.ask("sharedInk", stroke("minhStroke", "v2")), true);
    // Changes after a time include the element stamped at exactly that time, hence the owner's own
    // stroke again plus the other one.
    const json sinceLan = lan.ask("sharedChanges", {{"after", seenByMinh[0]["updatedAt"]}});
    EXPECT_EQ(sinceLan.size(), 2u);  // its own again (stamped at that time) and Minh's
    // An item id with a space is refused.
    EXPECT_EQ(minh.refusal("sharedInk", stroke("minh stroke", "v3")),
              "Mã sổ hoặc mục trên trang không hợp lệ.");

    // Presence: each sees the other, never itself.
    lan.ask("sharedPresence", {{"session", "lanTab"},
                               {"active", true},
                               {"page", "p1"},
                               {"x", 12},
                               {"y", 34},
                               {"moved", true}});
    // No "moved" here, so this session gets no cursor stamp.
    minh.ask("sharedPresence",
             {{"session", "minhTab"}, {"active", true}, {"page", "p1"}, {"x", 1}, {"y", 2}});
    // The asking session is left out of its own peer list.
    const json peers = minh.ask("sharedPeers", {{"session", "minhTab"}});
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_EQ(peers[0]["id"], "lanTab");
    EXPECT_EQ(peers[0]["name"], "Lan");
    EXPECT_EQ(peers[0]["x"], 12.0);
    // The owner's presence said moved, so its cursor stamp is set.
    EXPECT_NE(peers[0]["cursorAt"], "");

    // Offer and answer through the notebook.
    const std::string sdp = "v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n";
    // An offer whose SDP describes audio rather than a data channel is refused.
    EXPECT_EQ(lan.refusal("sharedSignal", {{"session", "lanTab"},
                                           {"to", "minhTab"},
                                           {"toUid", minh.uid},
                                           {"nonce", "n1"},
                                           {"kind", "offer"},
                                           {"sdp", "v=0\r\nm=audio 9 RTP/AVP 0\r\n"}}),
              "Phiên truyền nét không hợp lệ.");
    lan.ask("sharedSignal", {{"session", "lanTab"},
                             {"to", "minhTab"},
                             {"toUid", minh.uid},
                             {"nonce", "n1"},
                             {"kind", "offer"},
                             {"sdp", sdp}});
    // The offer waits in the addressed session's inbox with sender, nonce and SDP.
    EXPECT_EQ(minh.ask("sharedInbox", {{"session", "minhTab"}}),
              json::array({{{"uid", lan.uid},
                            {"session", "lanTab"},
                            {"nonce", "n1"},
                            {"kind", "offer"},
                            {"sdp", sdp}}}));
    // The answer reuses the offer's nonce and goes back to the sender's session.
    minh.ask("sharedSignal", {{"session", "minhTab"},
                              {"to", "lanTab"},
                              {"toUid", lan.uid},
                              {"nonce", "n1"},
                              {"kind", "answer"},
                              {"sdp", sdp}});
    EXPECT_EQ(lan.ask("sharedInbox", {{"session", "lanTab"}})[0]["kind"], "answer");
    // Closing deletes the closing session's own signals, so the offer also disappears from the
    // invited student's inbox.
    EXPECT_EQ(lan.ask("sharedCloseSignals", {{"session", "lanTab"}}), json::array());
    EXPECT_EQ(minh.ask("sharedInbox", {{"session", "minhTab"}}), json::array());

    // Minh blocks and unblocks Lan.
    EXPECT_EQ(minh.ask("sharedSetBlock", {{"member", lan.uid}, {"blocked", true}}), true);
    // sharedSetBlock returns the new state, and the status read agrees with it.
    EXPECT_EQ(minh.ask("sharedBlockStatus", {{"member", lan.uid}}), true);
    EXPECT_EQ(minh.ask("sharedSetBlock", {{"member", lan.uid}, {"blocked", false}}), false);
    EXPECT_EQ(minh.ask("sharedBlockStatus", {{"member", lan.uid}}), false);
    // Blocking oneself is refused with the not-a-member message.
    EXPECT_EQ(minh.refusal("sharedSetBlock", {{"member", minh.uid}, {"blocked", true}}),
              "Thành viên không còn trong sổ.");

    // Leaving: Minh's session is closed and no longer listed.
    minh.ask("sharedPresence",
             {{"session", "minhTab"}, {"active", false}, {"page", ""}, {"x", 0}, {"y", 0}});
    // Inactive presence plus closed signals leave the owner's peer list empty.
    minh.ask("sharedCloseSignals", {{"session", "minhTab"}});
    EXPECT_EQ(lan.ask("sharedPeers", {{"session", "lanTab"}}), json::array());

    // A signed-out student's bridge answers every notebook op with the sign-in message.
    minh.ask("accountLogout");
    // After sign-out even a read of metadata gets the sign-in message.
    EXPECT_EQ(minh.refusal("sharedMeta"), "Hãy đăng nhập lại tài khoản của sổ chia sẻ.");
}

}  // namespace
}  // namespace quillory
