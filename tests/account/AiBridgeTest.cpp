// AI requests, the key alert and the bridge's own desktop operations end to end: quillory-bridge
// talks to the fake providers and a fake image host that run in this test process.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/BridgeProcess.h"
#include "core/Config.h"
#include "core/Uuid.h"
#include "fakes/FakeAiProviders.h"

namespace quillory {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using fakes::FakeAiProviders;
using testing::BridgeProcess;
using namespace std::chrono_literals;

constexpr const char* kOpenAIKey = "sk-proj-BridgeTestKey-ABCDEFGHIJKLMNOP0123";
constexpr const char* kAnthropicKey = "sk-ant-api03-BridgeTestKey-QRSTUVWXYZ";

class AiBridgeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        home = fs::temp_directory_path() /
               ("quillory-ai-bridge-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(home);
        fs::create_directories(home / "config" / "quillory");
        providers.addKey("openai", kOpenAIKey);
        providers.addKey("anthropic", kAnthropicKey);
    }
    void TearDown() override { fs::remove_all(home); }

    fs::path writeConfig(bool allowPrivate) {
        Config transport;
        providers.applyTo(transport);
        images.applyTo(transport);
        const fs::path file = home / (allowPrivate ? "open-config.json" : "config.json");
        std::ofstream(file) << json{{"vault", "file"},
                                    {"tls", {{"extraCA", transport.extraCA->string()}}},
                                    {"connectTo", transport.connectTo},
                                    {"droppedImages", {{"allowPrivateAddresses", allowPrivate}}}}
                                   .dump();
        return file;
    }
    fs::path writeUi(const json& queues) {
        const fs::path file = home / "ui.json";
        std::ofstream(file) << queues.dump();
        return file;
    }
    BridgeProcess start(const std::vector<std::string>& options) {
        return BridgeProcess(QUILLORY_BRIDGE_PROGRAM, home, home, options);
    }

    std::string everythingWrittenOutsideTheVault() const {
        std::string all;
        for (const auto& entry : fs::recursive_directory_iterator(home)) {
            if (entry.is_regular_file() && entry.path().parent_path().filename() != "vault" &&
                entry.path().filename() != "ui.json") {
                std::ifstream file(entry.path(), std::ios::binary);
                std::ostringstream bytes;
                bytes << file.rdbuf();
                all += bytes.str();
            }
        }
        return all;
    }

    static json ask(json extra) {
        json request = {{"op", "aiAsk"},        {"id", Uuid::random().uppercase()},
                        {"scope", "guest"},     {"consent", true},
                        {"provider", "openai"}, {"question", "Tóm tắt chương 2"}};
        if (extra.is_object()) {
            request.update(extra);
        }
        return request;
    }

    FakeAiProviders providers;
    fakes::FakeServer images{{"images.example.org"}};
    fs::path home;
};

TEST_F(AiBridgeTest, KeysFromAlertsAsksImagesCancelAndUsageThatOutlivesTheProcess) {
    const fs::path config = writeConfig(false);
    const fs::path ui =
        writeUi({{"alerts",
                  {{{"action", "save"}, {"text", std::string("  ") + kOpenAIKey + "\n"}},
                   {{"action", "cancel"}},
                   {{"action", "save"}, {"text", ""}},
                   {{"action", "save"}, {"text", std::string("\u00A0") + kAnthropicKey}}}}});
    std::string stdoutText;
    {
        BridgeProcess bridge = start({"--config", config.string(), "--ui", ui.string()});
        const auto result = [&](const json& request) {
            const json reply = bridge.send(request);
            stdoutText += reply.dump();
            EXPECT_TRUE(reply.contains("result")) << request.dump() << " → " << reply.dump();
            return reply.value("result", json());
        };
        const auto error = [&](const json& request) {
            const json reply = bridge.send(request);
            stdoutText += reply.dump();
            return reply.value("error", std::string("(no error)"));
        };
        const auto lines = [&] {
            auto taken = bridge.takeLines();
            for (const json& line : taken) {
                stdoutText += line.dump();
            }
            return taken;
        };

        EXPECT_EQ(result({{"op", "aiSetKey"},
                          {"scope", "guest"},
                          {"provider", "openai"},
                          {"uiLanguage", "en"}}),
                  true);
        EXPECT_EQ(lines(), std::vector<json>({{{"system", "alert"},
                                               {"title", "OpenAI API key"},
                                               {"message",
                                                "The key is stored in your login keyring for this "
                                                "library."},
                                               {"placeholder", "API key"},
                                               {"cancel", "Cancel"},
                                               {"save", "Save"}}}));
        EXPECT_EQ(result({{"op", "aiSetKey"}, {"scope", "guest"}, {"provider", "anthropic"}}),
                  false);
        EXPECT_EQ(lines().at(0)["title"], "Khóa API Anthropic");
        EXPECT_EQ(error({{"op", "aiSetKey"}, {"scope", "guest"}, {"provider", "anthropic"}}),
                  "Khóa API chưa hợp lệ.");
        EXPECT_EQ(result({{"op", "aiSetKey"}, {"scope", "guest"}, {"provider", "anthropic"}}),
                  true);
        EXPECT_EQ(error({{"op", "aiSetKey"}, {"scope", "guest"}, {"provider", "gemini"}}),
                  "Nguồn AI không hợp lệ.");
        lines();

        EXPECT_EQ(result(ask({}))["text"], "Câu trả lời, phần một.\nPhần hai.");
        EXPECT_EQ(result(ask({{"provider", "anthropic"}, {"model", "claude-sonnet-5-5"}}))["text"],
                  "Claude trả lời.");
        EXPECT_EQ(providers.requestsTo("/v1/responses").at(0).header("Authorization"),
                  std::string("Bearer ") + kOpenAIKey)
            << "the key typed into the alert, trimmed";
        EXPECT_EQ(providers.requestsTo("/v1/messages").at(0).header("x-api-key"), kAnthropicKey);

        const std::string png = "data:image/png;base64," + FakeAiProviders::imageBase64();
        json imageAsk = ask({{"op", "aiImage"}, {"question", "Vẽ ti thể"}});
        EXPECT_EQ(result(imageAsk)["image"], png);
        imageAsk["id"] = Uuid::random().lowercase();
        imageAsk["referenceImages"] = json::array({png});
        EXPECT_EQ(result(imageAsk)["image"], png);
        EXPECT_EQ(providers.requestsTo("/v1/images/edits").size(), 1u);

        // A stalled ask is cancelled; the provider sees the client go.
        providers.override("responses", providers.stallUntilDisconnect());
        const json stalled = ask({});
        const int seq = bridge.post(stalled);
        ASSERT_TRUE(providers.server().waitForRequests(5));
        EXPECT_EQ(result({{"op", "aiCancel"}, {"scope", "guest"}, {"id", stalled["id"]}}), true);
        const json cancelled = bridge.replyTo(seq);
        EXPECT_TRUE(cancelled.contains("error")) << cancelled.dump();
        for (int i = 0; i < 100 && providers.disconnects() == 0; ++i) {
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_EQ(providers.disconnects(), 1u);
        providers.clearOverride("responses");

        const json usage = result({{"op", "aiUsage"}, {"scope", "guest"}});
        // 1000 × 0.1 + 200 × 0.01 + 300 × 0.5 = 252
        EXPECT_EQ(usage["gpt-6-luna-2026-08-07"], json({{"calls", 1},
                                                        {"input", 1200},
                                                        {"output", 300},
                                                        {"cached", 200},
                                                        {"written", 0},
                                                        {"micros", 252}}));
        // 100 × 2 + 50 × 0.2 + 20 × 2.5 + 40 × 10 = 660
        EXPECT_EQ(usage["claude-sonnet-5-5"], json({{"calls", 1},
                                                    {"input", 170},
                                                    {"output", 40},
                                                    {"cached", 50},
                                                    {"written", 20},
                                                    {"micros", 660}}));
        EXPECT_EQ(error({{"op", "aiUsage"}, {"scope", "someone"}}), "Thư viện đã đổi tài khoản.");
        EXPECT_EQ(result({{"op", "aiRemoveKey"}, {"scope", "guest"}, {"provider", "anthropic"}}),
                  true);
        EXPECT_EQ(error(ask({{"provider", "anthropic"}, {"model", "claude-haiku-4-5"}})),
                  "Hãy thêm khóa API cho nguồn AI đang chọn.");
        EXPECT_EQ(bridge.finish(), 0);
    }
    {
        BridgeProcess again = start({"--config", config.string()});
        const json usage = again.send({{"op", "aiUsage"}, {"scope", "guest"}})["result"];
        EXPECT_EQ(usage["gpt-6-luna-2026-08-07"]["micros"], 252);
        EXPECT_EQ(usage["claude-sonnet-5-5"]["micros"], 660);
        EXPECT_EQ(again.finish(), 0);
    }

    for (const std::string key : {kOpenAIKey, kAnthropicKey}) {
        EXPECT_EQ(stdoutText.find(key.substr(8, 12)), std::string::npos);
        EXPECT_EQ(everythingWrittenOutsideTheVault().find(key.substr(8, 12)), std::string::npos);
    }
    EXPECT_TRUE(fs::exists(home / "config" / "quillory" / "defaults.json"));
}

TEST_F(AiBridgeTest, DesktopOperationsSayWhatTheDesktopWouldHaveBeenAsked) {
    BridgeProcess bridge = start({"--config", writeConfig(false).string()});
    struct Case {
        json request;
        json reply;                // {"result": …} or {"error": …}
        std::vector<json> system;  // the lines before it
    };
    const Case cases[] = {
        {{{"op", "copyText"}, {"text", "Ghi chú\nhai dòng"}},
         {{"result", true}},
         {{{"system", "clipboard"}, {"text", "Ghi chú\nhai dòng"}}}},
        {{{"op", "copyText"}}, {{"error", "Thiếu văn bản."}}, {}},
        {{{"op", "openPDFWebsite"}, {"url", "HTTPS://example.org/bai-giang.pdf"}},
         {{"result", true}},
         {{{"system", "open"}, {"url", "HTTPS://example.org/bai-giang.pdf"}}}},
        {{{"op", "openPDFWebsite"}, {"url", "javascript:alert(1)"}},
         {{"error", "Liên kết web không hợp lệ."}},
         {}},
        {{{"op", "openPDFWebsite"}, {"url", "https://u:p@example.org/"}},
         {{"error", "Liên kết web không hợp lệ."}},
         {}},
        {{{"op", "deleteAccountWebsite"}},
         {{"result", true}},
         {{{"system", "open"}, {"url", "https://scribbit-42ec8.web.app/"}}}},
        {{{"op", "calendarGoogleOpen"},
          {"url", "https://calendar.google.com/calendar/event?eid=MTIz"}},
         {{"result", true}},
         {{{"system", "open"}, {"url", "https://calendar.google.com/calendar/event?eid=MTIz"}}}},
        {{{"op", "calendarGoogleOpen"}, {"url", "https://www.google.com:443/calendar/r"}},
         {{"error", "Địa chỉ sự kiện Google không hợp lệ."}},
         {}},
        {{{"op", "calendarGoogleOpen"}, {"url", "https://www.google.com/maps"}},
         {{"error", "Địa chỉ sự kiện Google không hợp lệ."}},
         {}},
        {{{"op", "aiSetKey"}, {"scope", "guest"}, {"provider", "openai"}},
         {{"error", "Nguồn AI không hợp lệ."}},
         {}},
    };
    for (const Case& c : cases) {
        json reply = bridge.send(c.request);
        reply.erase("seq");
        EXPECT_EQ(reply, c.reply) << c.request.dump();
        EXPECT_EQ(bridge.takeLines(), c.system) << c.request.dump();
    }
    EXPECT_EQ(bridge.finish(), 0);
}

TEST_F(AiBridgeTest, DroppedImagesAreReadFromPublicHttpsOnly) {
    const std::string png = "\x89PNG\r\n\x1a\nimage-bytes";
    const std::string huge(12u << 20, 'x');
    images.on("GET", "/cell.png", fakes::answer(200, png, "image/png"));
    images.on("GET", "/cell.webp", fakes::chunked(png, "image/webp; charset=binary"));
    images.on("GET", "/moved.png", fakes::redirect("https://images.example.org/cell.png"));
    images.on("GET", "/page.html", fakes::answer(200, "<html></html>", "text/html"));
    images.on("GET", "/missing.png", fakes::answer(404, "no", "image/png"));
    images.on("GET", "/declared.png", fakes::answer(200, huge, "image/png"));
    images.on("GET", "/streamed.png", fakes::chunked(huge, "image/png", 65536));

    const std::string base = "https://images.example.org";
    {
        BridgeProcess bridge = start({"--config", writeConfig(true).string()});
        const auto read = [&](const std::string& url, const std::string& scope = "guest") {
            json reply = bridge.send({{"op", "readDroppedImage"}, {"scope", scope}, {"url", url}});
            reply.erase("seq");
            return reply;
        };
        EXPECT_EQ(
            read(base + "/cell.png"),
            json({{"result", {{"type", "image/png"}, {"data", "iVBORw0KGgppbWFnZS1ieXRlcw=="}}}}));
        EXPECT_EQ(read(base + "/cell.webp")["result"]["type"], "image/webp");
        const std::pair<std::string, const char*> refusals[] = {
            {base + "/moved.png", "Liên kết không trả về ảnh hợp lệ dưới 10 MB."},
            {base + "/page.html", "Liên kết không trả về ảnh hợp lệ dưới 10 MB."},
            {base + "/missing.png", "Liên kết không trả về ảnh hợp lệ dưới 10 MB."},
            {base + "/declared.png", "Liên kết không trả về ảnh hợp lệ dưới 10 MB."},
            {base + "/streamed.png", "Ảnh vượt 10 MB."},
            {"http://images.example.org/cell.png", "Hãy kéo tệp ảnh hoặc ảnh từ trang HTTPS."},
            {"https://images.example.org:8443/cell.png",
             "Hãy kéo tệp ảnh hoặc ảnh từ trang HTTPS."},
            {"https://printer.local/cell.png", "Hãy kéo tệp ảnh hoặc ảnh từ trang HTTPS."},
            {"https://127.0.0.1/cell.png", "Hãy kéo tệp ảnh hoặc ảnh từ trang HTTPS."},
        };
        for (const auto& [url, message] : refusals) {
            EXPECT_EQ(read(url), json({{"error", message}})) << url;
        }
        EXPECT_EQ(read(base + "/cell.png", "someone"), json({{"error", "Thư viện đã thay đổi."}}));
        EXPECT_EQ(bridge.finish(), 0);
    }

    // Without the test switch, the fake's loopback address is refused on the connection itself,
    // although the configuration's connect-to rule sends the name there.
    const std::size_t before = images.requestCount();
    BridgeProcess strict = start({"--config", writeConfig(false).string()});
    json reply =
        strict.send({{"op", "readDroppedImage"}, {"scope", "guest"}, {"url", base + "/cell.png"}});
    EXPECT_EQ(reply.value("error", ""), "Hãy kéo tệp ảnh hoặc ảnh từ trang HTTPS.");
    EXPECT_EQ(images.requestCount(), before);
    EXPECT_EQ(strict.finish(), 0);
}

}  // namespace
}  // namespace quillory
