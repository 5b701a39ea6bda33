// Google Calendar end to end: quillory-bridge with a virtual window whose sheet follows the fake
// Google's authorization redirects, a file vault in a private home, and the fake Calendar API.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "app/BridgeProcess.h"
#include "core/Config.h"
#include "fakes/FakeGoogle.h"
#include "fakes/FakeGoogleCalendar.h"

namespace quillory {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using fakes::FakeGoogle;
using testing::BridgeProcess;

// Turns each %XX into its byte and copies other characters, e.g. "a%2Fb" becomes "a/b". Refresh
// tokens arrive form-encoded in request bodies, but must be found in their raw form in replies and
// files.
std::string formDecoded(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// Each test gets its own home folder named by process id and test name, one fake Google account,
// and a bridge config pointing at the fake servers.
class CalendarBridge : public ::testing::Test {
  protected:
    void SetUp() override {
        home = fs::temp_directory_path() /
               ("quillory-calendar-bridge-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears anything left by an earlier run with the same name before recreating it.
        fs::remove_all(home);
        fs::create_directories(home);
        google.addAccount({"110248495921238986420", "lan@example.com"});
        Config transport;
        // applyTo fills the CA file, connection overrides and Google settings that the config JSON
        // copies; extraCA is dereferenced, so applyTo must set it.
        google.applyTo(transport);
        configFile = home / "bridge-config.json";
        std::ofstream(configFile) << json{
            {"vault", "file"},
            {"tls", {{"extraCA", transport.extraCA->string()}}},
            {"connectTo", transport.connectTo},
            {"google",
             transport.googleInfo}}.dump();
        uiFile = home / "ui.json";
        std::ofstream(uiFile) << json{{"sheets", {"follow"}}}.dump();
    }
    void TearDown() override { fs::remove_all(home); }

    // Every token Google handed out or was shown: bearer tokens and refresh tokens.
    std::vector<std::string> tokensSeen() {
        std::vector<std::string> tokens;
        for (const auto& request : google.server().requests()) {
            if (const auto bearer = request.header("Authorization");
                bearer && bearer->starts_with("Bearer ")) {
                // Seven is the length of "Bearer ".
                tokens.push_back(bearer->substr(7));
            }
            if (const auto at = request.body.find("refresh_token="); at != std::string::npos) {
                // Fourteen is the length of "refresh_token="; the value runs to the next '&', or
                // to the end of the body when there is none.
                const std::string rest = request.body.substr(at + 14);
                tokens.push_back(formDecoded(rest.substr(0, rest.find('&'))));
            }
        }
        return tokens;
    }

    FakeGoogle google;
    // Declared after google so google is constructed first and outlives it.
    fakes::FakeGoogleCalendar calendar{google};
    fs::path home;
    fs::path configFile;
    fs::path uiFile;
};

TEST_F(CalendarBridge, AGuestConnectsGoogleCalendarAndEditsAnEvent) {
    BridgeProcess bridge(QUILLORY_BRIDGE_PROGRAM, home, home,
                         {"--config", configFile.string(), "--ui", uiFile.string()});
    std::vector<json> replies;
    // Drops "seq" so replies compare as plain JSON, and keeps every reply for the leak scan at the
    // end.
    const auto ask = [&](const json& request) {
        json reply = bridge.send(request);
        reply.erase("seq");
        replies.push_back(reply);
        return reply;
    };
    EXPECT_EQ(ask({{"op", "calendarGoogleStatus"}, {"scope", "guest"}}),
              json({{"result", {{"connected", false}}}}));
    const json connected = ask({{"op", "calendarGoogleConnect"}, {"scope", "guest"}});
    ASSERT_TRUE(connected.contains("result")) << connected;
    // The account id the bridge assigns is read back and reused in every later request.
    const std::string account = connected["result"]["account"];
    EXPECT_EQ(connected["result"],
              json({{"connected", true}, {"account", account}, {"email", "lan@example.com"}}));
    EXPECT_EQ(ask({{"op", "calendarGoogleStatus"}, {"scope", "guest"}}),
              json({{"result", connected["result"]}}));

    // Fills in op, scope and account so each call below names only its action.
    const auto request = [&](json description) {
        description["op"] = "calendarGoogleRequest";
        description["scope"] = "guest";
        description["account"] = account;
        return ask(description);
    };
    const json sources = request({{"action", "sources"}});
    ASSERT_EQ(sources["result"]["status"], 200) << sources;
    EXPECT_EQ(sources["result"]["data"]["items"][0]["id"], "lan@example.com");

    // Google refuses the token once: the store renews it and the page sees only the insert.
    calendar.unauthorizedOnce();
    const json inserted = request({{"action", "insert"},
                                   {"remote", "primary"},
                                   {"body",
                                    {{"summary", "Ôn tập Hóa học"},
                                     {"start", {{"dateTime", "2026-12-14T10:00:00+07:00"}}},
                                     {"end", {{"dateTime", "2026-12-14T11:30:00+07:00"}}}}}});
    ASSERT_EQ(inserted["result"]["status"], 200) << inserted;
    EXPECT_EQ(google.calls(FakeGoogle::token), 2u) << "the code exchange and one renewal";
    const std::string id = inserted["result"]["data"]["id"];

    // The patch carries the insert's etag, and the removal below carries the patch's.
    const json patched = request({{"action", "patch"},
                                  {"remote", "primary"},
                                  {"event", id},
                                  {"etag", inserted["result"]["data"]["etag"]},
                                  {"body", {{"summary", "Ôn tập Hóa học (chương 3)"}}}});
    ASSERT_EQ(patched["result"]["status"], 200) << patched;
    EXPECT_EQ(calendar.event("lan@example.com", id)->at("summary"), "Ôn tập Hóa học (chương 3)");
    const json listed = request({{"action", "events"},
                                 {"remote", "primary"},
                                 {"from", 1'797'181'200'000},
                                 {"to", 1'797'267'600'000}});
    ASSERT_EQ(listed["result"]["data"]["items"].size(), 1u) << listed;

    EXPECT_EQ(request({{"action", "remove"},
                       {"remote", "primary"},
                       {"event", id},
                       {"etag", patched["result"]["data"]["etag"]}}),
              json({{"result", {{"status", 204}, {"data", json::object()}}}}));
    // A removed event stays at the fake with status "cancelled" instead of disappearing.
    EXPECT_EQ(calendar.event("lan@example.com", id)->at("status"), "cancelled");
    EXPECT_EQ(ask({{"op", "calendarGoogleDisconnect"}, {"scope", "guest"}, {"account", account}}),
              json({{"result", {{"connected", false}}}}));
    // After disconnecting, a request for the same account is refused with an error instead of
    // reaching Google.
    EXPECT_EQ(request({{"action", "sources"}}),
              json({{"error", "Hãy kết nối lại lịch của đúng tài khoản Google."}}));
    // The bridge has exited by the time the home folder is scanned below.
    EXPECT_EQ(bridge.finish(), 0);

    // No token reached a reply or a file outside the vault.
    const std::vector<std::string> tokens = tokensSeen();
    // Keeps the scan from passing without any tokens to look for.
    ASSERT_GE(tokens.size(), 3u);
    std::string everything;
    for (const json& reply : replies) {
        everything += reply.dump();
    }
    for (const auto& entry : fs::recursive_directory_iterator(home)) {
        const std::string path = entry.path().string();
        // Files under the vault path are skipped: that is the one place tokens may be stored.
        if (entry.is_regular_file() && path.find("/quillory/vault") == std::string::npos) {
            std::ifstream in(entry.path(), std::ios::binary);
            std::stringstream text;
            text << in.rdbuf();
            everything += text.str();
        }
    }
    // Each token is searched for in every reply and every file outside the vault.
    for (const std::string& token : tokens) {
        EXPECT_EQ(everything.find(token), std::string::npos) << "a token leaked";
    }
}

}  // namespace
}  // namespace quillory
