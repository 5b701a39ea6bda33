// The reference page's AI panel in the real window, against the fake providers running in this
// process: two asks, then the month's usage drawn as charts, and a screenshot to look at.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "account/AccountVault.h"
#include "app/HostSetup.h"
#include "app/window/NotebookWindow.h"
#include "core/Config.h"
#include "core/Executors.h"
#include "core/Files.h"
#include "e2e/PageCalls.h"
#include "fakes/FakeAiProviders.h"

namespace quillory {

// Runs one end-to-end test of the AI panel against fake providers in this process, after main has
// prepared everything. main builds a private desktop, registers a key with the fake, writes a
// config.json that points the transport (extra CA and connectTo) at the fake, installs the host
// services from that file and stores the same key in the vault. Only then does it claim the main
// thread and run the test. The test drives the page through callInPage scripts and checks the
// fake's request log through the providers pointer.
inline constexpr const char* kPanelTestKey = "sk-proj-PanelTestKey-0123456789abcdefgh";

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Set by main to the stack-held fake before RUN_ALL_TESTS and null until then, so the test can
// count the requests the fake received.
fakes::FakeAiProviders* providers = nullptr;

using pagetest::callInPage;
using pagetest::runUntil;

// Page script run with `question` and `model` bound by callInPage. It clears the output first so
// the poll below waits for this answer and not the previous one. It ticks the checkbox, picks the
// model in the card's second select and clicks the 'Hỏi' button. It then polls up to 400 × 50 ms =
// 20 s and returns the text, which is empty on timeout.
constexpr const char* kAsk = R"(
  const card = document.querySelector('.card.ai');
  const out = card.querySelector('pre.output');
  out.textContent = '';
  card.querySelector('textarea').value = question;
  card.querySelector('input[type=checkbox]').checked = true;
  card.querySelectorAll('select')[1].value = model;
  [...card.querySelectorAll('button')].find((b) => b.textContent === 'Hỏi').click();
  for (let i = 0; i < 400 && out.textContent === ''; i++) {
    await new Promise((done) => setTimeout(done, 50));
  }
  return out.textContent;
)";

TEST(AiPanel, TwoAsksThenTheMonthsUsageAsCharts) {
    WebKitWebView* view = nullptr;
    int loads = 0;
    auto window = std::make_unique<NotebookWindow>(bridgeServices());
    view = window->webView();
    pagetest::countLoads(view, &loads);
    window->present();
    // The page must have loaded once before any script can find the card.
    ASSERT_TRUE(runUntil([&] { return loads >= 1; }));
    ASSERT_EQ(callInPage(view, "return !!document.querySelector('.card.ai');"), true);

    // Both asks get the same canned answer, so the chosen model only becomes visible in the usage
    // charts.
    EXPECT_EQ(callInPage(view, kAsk, {{"question", "Quang hợp là gì?"}, {"model", "gpt-6-luna"}}),
              "Câu trả lời, phần một.\nPhần hai.");
    EXPECT_EQ(callInPage(view, kAsk, {{"question", "Ti thể làm gì?"}, {"model", "gpt-4.1"}}),
              "Câu trả lời, phần một.\nPhần hai.");
    // One request per ask, both sent to the same endpoint whatever model was selected.
    EXPECT_EQ(providers->requestsTo("/v1/responses").size(), 2u);
    // Waits up to 200 × 50 ms = 10 s for two charts, scrolls them into view and waits two
    // animation frames so they are painted before the screenshot. It returns each chart's
    // aria-label.
    const json charts = callInPage(view, R"(
      const usage = document.querySelector('.card.ai .ai-usage');
      for (let i = 0; i < 200 && usage.querySelectorAll('svg').length < 2; i++) {
        await new Promise((done) => setTimeout(done, 50));
      }
      usage.scrollIntoView({block: 'end'});
      await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
      return [...usage.querySelectorAll('svg')].map((svg) => svg.getAttribute('aria-label'));
    )");
    // The labels name the dated model ids rather than the short select values, and gpt-4.1 comes
    // first although it was asked second.
    EXPECT_EQ(charts,
              json({"Mức dùng của gpt-4.1-2026-08-07", "Mức dùng của gpt-6-luna-2026-08-07"}));

    // Frames after the scroll, then the X server's picture for a person to look at.
    ASSERT_TRUE(pagetest::screenshot(GTK_WIDGET(view), std::string(QUILLORY_SCREENSHOT_DIR) +
                                                              "/ai-panel.png"));
}

}  // namespace
}  // namespace quillory

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Listing tests needs no desktop, so it returns before one is created.
    if (::testing::GTEST_FLAG(list_tests)) {
        return RUN_ALL_TESTS();
    }
    // Yields the private home directory, or nothing when the desktop cannot be set up, which ends
    // the run with status 1.
    const auto desktop = quillory::pagetest::privateDesktop(
        "quillory-ai-panel", QUILLORY_BUILD_WEB_DIR, QUILLORY_BUILD_WEB_EXTENSIONS_DIR);
    if (!desktop) {
        return 1;
    }
    const std::filesystem::path& home = *desktop;
    quillory::fakes::FakeAiProviders fake;
    fake.addKey("openai", quillory::kPanelTestKey);
    quillory::providers = &fake;
    quillory::Config transport;
    // applyTo fills extraCA and connectTo. They are written into config.json before Config::load
    // reads that file, so the host services reach the fake.
    fake.applyTo(transport);
    std::ofstream(home / "config" / "quillory" / "config.json") << nlohmann::json{
        {"vault", "file"},
        {"tls", {{"extraCA", transport.extraCA->string()}}},
        {"connectTo", transport.connectTo}}.dump();
    const auto locations = quillory::Locations::fromEnvironment();
    quillory::installHostServices(quillory::Config::load(locations.configFile), locations);
    // The vault gets the same key the fake was given under openai, stored for the
    // "ai.openai.guest" account.
    quillory::AccountVault::shared().setProviderKey(std::string(quillory::kPanelTestKey),
                                                    "ai.openai.guest");
    // Claimed before any test runs, since the window and page calls run on this thread.
    quillory::MainThread::claim();
    const int status = RUN_ALL_TESTS();
    std::error_code ignored;
    // The private home is removed whatever the outcome, and removal errors are ignored so they
    // cannot change the exit status.
    std::filesystem::remove_all(home, ignored);
    return status;
}
