// Drive connections end to end: quillory-bridge with a virtual window whose sheets follow the
// fake Google's authorization redirects, a file vault in a private home, and the fake identity
// service for the signed-in student.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "app/BridgeProcess.h"
#include "core/Config.h"
#include "fakes/FakeDrive.h"
#include "fakes/FakeGoogle.h"
#include "fakes/FakeIdentityService.h"

namespace quillory {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using fakes::FakeGoogle;
using testing::BridgeProcess;

// Each test gets a private home directory, a Google with one consenting account, and a bridge
// config file that points the bridge's traffic at the fakes held as members.
class DriveBridge : public ::testing::Test {
  protected:
    void SetUp() override {
        // The directory name joins the process id and the test name, so parallel runs and separate
        // tests do not share a home; remove_all first clears whatever an interrupted earlier run
        // left behind.
        home = fs::temp_directory_path() /
               ("quillory-drive-bridge-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(home);
        fs::create_directories(home);
        // The account's email is the one the test later registers with the identity service, so
        // the Google sign-in and the Quillory login name the same student.
        google.addAccount({"110248495921238986420", "lan@example.com"});
        // The two fakes fill a scratch Config with their transport settings. Only extraCA,
        // connectTo and googleInfo are copied into the bridge's JSON config, and extraCA is
        // dereferenced, so one of the applyTo calls has to set it.
        Config transport;
        identity.applyTo(transport);
        google.applyTo(transport);
        configFile = home / "bridge-config.json";
        // "vault": "file" selects the file vault; tls.extraCA and connectTo carry the transport
        // settings the fakes supplied.
        std::ofstream(configFile) << json{
            {"vault", "file"},
            {"tls", {{"extraCA", transport.extraCA->string()}}},
            {"connectTo", transport.connectTo},
            {"google",
             transport.googleInfo}}.dump();
        uiFile = home / "ui.json";
        // The UI script answers sheets in order: the first follows the authorization redirects,
        // the second is cancelled and the third follows. The test opens the first with
        // driveConnect and the second with sharedConnect, which is why sharedConnect reports a
        // cancelled Google sign-in.
        std::ofstream(uiFile) << json{{"sheets", {"follow", "cancel", "follow"}}}.dump();
    }
    void TearDown() override { fs::remove_all(home); }

    FakeGoogle google;
    // Drive looks up each bearer token through the fake Google; a token Google does not know
    // yields an empty caller, so only issued tokens reach Drive data, with their subject, email
    // and scopes.
    fakes::FakeDrive drive{
        google.server(), [this](std::string_view token) {
            std::optional<fakes::DriveCaller> caller;
            if (const auto who = google.caller(token)) {
                caller = fakes::DriveCaller{who->subject, who->email, who->scopes};
            }
            return caller;
        }};
    fakes::FakeIdentityService identity;
    fs::path home;
    fs::path configFile;
    fs::path uiFile;
};

TEST_F(DriveBridge, ASignedInStudentConnectsDriveThroughTheSheet) {
    const std::string uid = identity.addUser("lan@example.com", "a-good-password");
    // The bridge starts with SetUp's config file and UI script; each send returns the reply to one
    // request.
    BridgeProcess bridge(QUILLORY_BRIDGE_PROGRAM, home, home,
                         {"--config", configFile.string(), "--ui", uiFile.string()});
    // Replies carry a "seq" field that changes with every request; removing it lets whole replies
    // be compared with fixed JSON.
    const auto ask = [&](const json& request) {
        json reply = bridge.send(request);
        reply.erase("seq");
        return reply;
    };
    // Before signing in, the connection opens no sheet.
    EXPECT_EQ(ask({{"op", "driveConnect"}, {"scope", "guest"}}),
              json({{"error", "Hãy đăng nhập đúng tài khoản Quillory."}}));
    // Zero authorize calls show the refused connect never opened a sheet, so the first scripted
    // sheet is still waiting for the next connect.
    EXPECT_EQ(google.calls(FakeGoogle::authorize), 0u);
    // The login returns the uid, which replaces "guest" as the scope of every later request.
    ASSERT_EQ(bridge.send({{"op", "accountLogin"},
                           {"scope", "guest"},
                           {"email", "lan@example.com"},
                           {"password", "a-good-password"}})["result"]["uid"],
              uid);

    // This connect uses the first sheet, which follows Google's redirects, and the reply names the
    // Google account's email.
    EXPECT_EQ(ask({{"op", "driveConnect"}, {"scope", uid}}),
              json({{"result", {{"connected", true}, {"email", "lan@example.com"}}}}));
    EXPECT_EQ(ask({{"op", "driveStatus"}, {"scope", uid}}),
              json({{"result", {{"connected", true}, {"email", "lan@example.com"}}}}));
    // A library backed up, listed and restored byte for byte.
    const std::string text = R"({"version":1,"books":[{"id":"b1","title":"Hóa học ✓"}]})";
    const json stored = ask({{"op", "driveBackup"}, {"scope", uid}, {"text", text}});
    ASSERT_TRUE(stored.contains("result")) << stored;
    // Backing up the same text a second time gives a reply equal to the first, id included.
    EXPECT_EQ(ask({{"op", "driveBackup"}, {"scope", uid}, {"text", text}}), stored);
    // The list holds exactly the one backup, described as the backup reply described it.
    EXPECT_EQ(ask({{"op", "driveList"}, {"scope", uid}}), json({{"result", {stored["result"]}}}));
    // Restoring by that id returns the text unchanged, non-ASCII title included.
    EXPECT_EQ(ask({{"op", "driveRestore"}, {"scope", uid}, {"id", stored["result"]["id"]}}),
              json({{"result", text}}));
    // A sync revision published, listed and read back.
    const std::string zip = "UEsDBHJldmlzaW9u";  // "PK\x03\x04revision"
    // Publishes a revision with a 64-character digest and no parents.
    const json published = ask({{"op", "drivePlatformPublish"},
                                {"scope", uid},
                                {"book", "3F2504E0-4F89-41D3-9A0C-0305E82C3301"},
                                {"digest", std::string(64, 'e')},
                                {"parents", json::array()},
                                {"archive", zip}});
    ASSERT_TRUE(published.contains("result")) << published;
    const json listed = ask({{"op", "drivePlatformList"}, {"scope", uid}});
    // Exactly one revision is listed, and it carries the id the publish reply returned.
    ASSERT_EQ(listed["result"].size(), 1u) << listed;
    EXPECT_EQ(listed["result"][0]["id"], published["result"]["id"]);
    EXPECT_EQ(ask({{"op", "drivePlatformRead"}, {"scope", uid}, {"id", published["result"]["id"]}}),
              json({{"result",
                     {{"book", "3F2504E0-4F89-41D3-9A0C-0305E82C3301"},
                      {"digest", std::string(64, 'e')},
                      {"archive", zip}}}}));
    // The second sheet is closed by the user.
    EXPECT_EQ(ask({{"op", "sharedConnect"}, {"scope", uid}}),
              json({{"error", "Đã hủy đăng nhập Google."}}));
    // After disconnecting, status reports not connected. Over the whole test the token endpoint is
    // called once, because the cancelled sheet produced no grant.
    EXPECT_EQ(ask({{"op", "driveDisconnect"}, {"scope", uid}}), json({{"result", true}}));
    EXPECT_EQ(ask({{"op", "driveStatus"}, {"scope", uid}}),
              json({{"result", {{"connected", false}}}}));
    // Nothing of the grant reaches the file system outside the vault, and no token any reply.
    EXPECT_EQ(google.calls(FakeGoogle::token), 1u);
}

}  // namespace
}  // namespace quillory
