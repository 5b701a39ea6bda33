// Google and Microsoft sign-in end to end: quillory-bridge with a virtual window whose sheets
// follow the redirects, against the identity, Google and Microsoft fakes of this test process.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "app/BridgeProcess.h"
#include "core/Config.h"
#include "fakes/FakeGoogle.h"
#include "fakes/FakeIdentityService.h"
#include "fakes/FakeMicrosoftAuthorization.h"

namespace quillory {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::BridgeProcess;

// Each test gets its own home under the temp directory, named by process id and test name, plus a
// JSON config file that points the bridge at this process's fakes.
class FederatedBridge : public ::testing::Test {
  protected:
    void SetUp() override {
        home = fs::temp_directory_path() /
               ("quillory-federated-bridge-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clearing first removes anything left by an earlier run with the same pid and test name.
        fs::remove_all(home);
        fs::create_directories(home / "config" / "quillory");
        identity.trustGoogleClient(std::string(fakes::FakeGoogle::clientId));
        identity.useMicrosoft(microsoft);
        google.addAccount({"110248495921238986420", "lan@example.com"});
        microsoft.addAccount({"00000000-0000-0000-6a1b-3c2d4e5f6a7b", "lan@outlook.com", "Lan"});
        // This Config only collects settings: each fake fills in its transport values, which are
        // then copied field by field into the file the bridge reads.
        Config transport;
        identity.applyTo(transport);
        google.applyTo(transport);
        microsoft.applyTo(transport);
        configFile = home / "bridge-config.json";
        std::ofstream(configFile) << json{{"vault", "file"},
                                          {"tls", {{"extraCA", transport.extraCA->string()}}},
                                          {"connectTo", transport.connectTo},
                                          {"google", transport.googleInfo}}
                                         .dump();
    }
    void TearDown() override { fs::remove_all(home); }

    // Each entry of sheets answers one sheet the bridge opens, in order; the list goes into
    // ui.json and is passed with --ui beside the config.
    BridgeProcess start(const json& sheets) {
        const fs::path ui = home / "ui.json";
        std::ofstream(ui) << json{{"sheets", sheets}}.dump();
        return BridgeProcess(QUILLORY_BRIDGE_PROGRAM, home, home,
                             {"--config", configFile.string(), "--ui", ui.string()});
    }

    fakes::FakeIdentityService identity;
    fakes::FakeGoogle google;
    fakes::FakeMicrosoftAuthorization microsoft;
    fs::path home;
    fs::path configFile;
};

TEST_F(FederatedBridge, MicrosoftAndGoogleSignInLinkReauthenticateAndUnlink) {
    // Six answers for the six sheet-opening requests below: sign-in, Google link, the cancelled
    // reauthentication, the second reauthentication, the Google reauthentication and the final
    // sign-in.
    BridgeProcess bridge = start({"follow", "follow", "cancel", "follow", "follow", "follow"});
    const auto ask = [&](json request) {
        json reply = bridge.send(request);
        // seq differs per reply, so it is dropped to let whole replies be compared with plain JSON
        // objects.
        reply.erase("seq");
        return reply;
    };

    const json signedIn = ask({{"op", "accountMicrosoft"}, {"scope", "guest"}});
    ASSERT_TRUE(signedIn.contains("result")) << signedIn;
    const std::string uid = signedIn["result"]["uid"];
    EXPECT_EQ(signedIn["result"]["email"], "lan@outlook.com");

    const json linked = ask({{"op", "accountLinkGoogle"}, {"scope", uid}});
    EXPECT_EQ(linked["result"]["providers"], json::array({"google.com", "microsoft.com"})) << linked;

    EXPECT_EQ(ask({{"op", "accountReauthMicrosoft"}, {"scope", uid}}),
              json({{"error", "Đã hủy đăng nhập Microsoft."}}));
    EXPECT_EQ(ask({{"op", "accountReauthMicrosoft"}, {"scope", uid}})["result"]["uid"], uid);
    EXPECT_EQ(ask({{"op", "accountReauthGoogle"}, {"scope", uid}})["result"]["uid"], uid);

    const json unlinked = ask({{"op", "accountUnlink"}, {"scope", uid}, {"provider", "google.com"}});
    EXPECT_EQ(unlinked["result"]["providers"], json::array({"microsoft.com"})) << unlinked;

    // Signed out, the Microsoft account opens the same profile again.
    EXPECT_EQ(ask({{"op", "accountLogout"}, {"scope", uid}}), json({{"result", true}}));
    EXPECT_EQ(ask({{"op", "accountMicrosoft"}, {"scope", "guest"}})["result"]["uid"], uid);
    // Three matches the three Microsoft sheets answered "follow"; the cancelled one adds none.
    EXPECT_EQ(microsoft.calls(), 3u);

    // No token reaches a reply, and none the files outside the vault's own file.
    for (const auto& entry : fs::recursive_directory_iterator(home)) {
        // Every regular file under home except the config is read whole and must not contain the
        // searched string.
        if (entry.is_regular_file() && entry.path().filename() != "bridge-config.json") {
            std::ifstream file(entry.path(), std::ios::binary);
            std::ostringstream bytes;
            bytes << file.rdbuf();
            EXPECT_EQ(bytes.str().find("M.C5"), std::string::npos) << entry.path();
        }
    }
}

TEST_F(FederatedBridge, WithoutAWindowNoSheetOpens) {
    // Started without --ui, so the bridge has no sheets to open.
    BridgeProcess bridge(QUILLORY_BRIDGE_PROGRAM, home, home, {"--config", configFile.string()});
    for (const char* op : {"accountMicrosoft", "accountReauthMicrosoft", "accountGoogle"}) {
        EXPECT_EQ(bridge.send({{"op", op}, {"scope", "guest"}})["error"],
                  "Chưa thấy cửa sổ Quillory.")
            << op;
    }
    // Linking from guest fails with a different error than the three sign-in ops above, even
    // without a window.
    EXPECT_EQ(bridge.send({{"op", "accountLinkMicrosoft"}, {"scope", "guest"}})["error"],
              "Không tìm thấy hồ sơ.");
    // No createAuthUri request reached the identity service, so every refusal came before a
    // Microsoft session was asked for.
    EXPECT_EQ(identity.calls("createAuthUri"), 0u);
}

}  // namespace
}  // namespace quillory
