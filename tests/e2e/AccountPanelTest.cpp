// The reference page's account panel in the real window, against the fake identity service and
// template store running in this process: the report form's count and its report id kept for a
// retry, then a sign-in and a template imported from the list, with the running bar on screen
// while the store holds the answer, and a screenshot to look at.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "app/HostSetup.h"
#include "app/window/NotebookWindow.h"
#include "core/Config.h"
#include "core/Digest.h"
#include "core/Executors.h"
#include "core/Files.h"
#include "e2e/PageCalls.h"
#include "fakes/FakeGoogle.h"
#include "fakes/FakeIdentityService.h"
#include "fakes/FakeMicrosoftAuthorization.h"
#include "fakes/FakeTemplateStore.h"

namespace quillory {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

fakes::FakeIdentityService* identity = nullptr;
fakes::FakeTemplateStore* store = nullptr;
fakes::FakeMicrosoftAuthorization* microsoft = nullptr;
fs::path home;

using pagetest::callInPage;
using pagetest::runUntil;

// Helpers the page-side steps share: the account card, a button by its text, waiting.
constexpr const char* kKit = R"(
  const card = document.querySelector('.card.account');
  const press = (text, within = card) =>
    [...within.querySelectorAll('button')].find((b) => b.textContent === text).click();
  const until = async (done) => {
    for (let i = 0; i < 600 && !done(); i++) {
      await new Promise((next) => setTimeout(next, 50));
    }
    return done();
  };
)";

std::string inPage(const std::string& steps) {
    return std::string(kKit) + steps;
}

class AccountPanel : public ::testing::Test {
  protected:
    void SetUp() override {
        window = std::make_unique<NotebookWindow>(bridgeServices());
        view = window->webView();
        pagetest::countLoads(view, &loads);
        window->present();
        ASSERT_TRUE(runUntil([&] { return loads >= 1; }));
        ASSERT_EQ(callInPage(view, "return !!document.querySelector('.card.account');"), true);
    }

    std::unique_ptr<NotebookWindow> window;
    WebKitWebView* view = nullptr;
    int loads = 0;
};

TEST_F(AccountPanel, ReportFormCountsLikeTheHostAndKeepsItsIdForARetry) {
    // Trimmed of white space at both ends (U+0085 and U+3000 included), counted in code points:
    // "Xin chào 👋" is 10 of them.
    const json counted = callInPage(view, inPage(R"(
      const detail = card.querySelector('.account-report textarea');
      detail.value = ' \n\u3000Xin chào 👋\u0085\t';
      detail.dispatchEvent(new Event('input'));
      const subject = card.querySelector('.account-report input');
      const kind = card.querySelector('.account-report select');
      const before = subject.disabled;
      kind.value = 'collaboration';
      kind.dispatchEvent(new Event('change'));
      return [card.querySelector('.account-count').textContent, before, subject.disabled];
    )"));
    EXPECT_EQ(counted, json({"10 / 1.600 ký tự", true, false}));

    // From the guest library a collaboration report is refused; sending it again keeps the id,
    // and a new report gets a new one.
    const json ids = callInPage(view, inPage(R"(
      const form = card.querySelector('.account-report');
      const status = form.querySelector('p.status');
      const idText = () => [...form.querySelectorAll('.hint')].map((n) => n.textContent)
                             .find((t) => t.startsWith('Mã báo cáo'));
      const sendOnce = async () => {
        status.textContent = '';
        press('Gửi báo cáo', form);
        await until(() => status.classList.contains('bad') || status.classList.contains('ok'));
        return [status.className, idText()];
      };
      const first = await sendOnce();
      const second = await sendOnce();
      press('Báo cáo mới', form);
      return [first, second, idText()];
    )"));
    ASSERT_EQ(ids.size(), 3u);
    EXPECT_EQ(ids[0][0], "status bad");
    const std::string firstId = ids[0][1];
    EXPECT_TRUE(firstId.starts_with("Mã báo cáo: ")) << firstId;
    EXPECT_NE(firstId, "Mã báo cáo: tạo mới khi gửi");
    EXPECT_EQ(ids[1][1], firstId);
    EXPECT_EQ(ids[2], "Mã báo cáo: tạo mới khi gửi");
}

TEST_F(AccountPanel, ATemplateFromTheListIsImportedIntoTheSignedInLibrary) {
    const json signedIn = callInPage(view, inPage(R"(
      card.querySelector('input[type=email]').value = 'lan@example.com';
      card.querySelector('input[type=password]').value = 'a-good-password';
      press('Đăng nhập');
      await until(() => card.querySelector('pre.output').textContent.startsWith('uid: '));
      return [card.querySelector('pre.output').textContent.split('\n')[0],
              card.querySelector('input[type=password]').value];
    )"));
    ASSERT_TRUE(signedIn[0].get<std::string>().starts_with("uid: ")) << signedIn;
    EXPECT_EQ(signedIn[1], "");
    const std::string uid = signedIn[0].get<std::string>().substr(5);

    // The store holds its answer: the row shows its bar and counts the seconds meanwhile.
    store->override(fakes::stall(store->handler()));
    const json running = callInPage(view, inPage(R"(
      const row = card.querySelector('.account-template:not(.account-template-head)');
      press('Nhập', row);
      const bar = row.querySelector('progress');
      await until(() => row.querySelector('.hint').textContent.startsWith('1,'));
      return [bar.hidden, bar.hasAttribute('value'), row.querySelector('.hint').textContent];
    )"));
    EXPECT_EQ(running[0], false);
    EXPECT_EQ(running[1], false);  // no end: the host sends no progress
    EXPECT_TRUE(running[2].get<std::string>().ends_with(" giây")) << running;
    ASSERT_TRUE(runUntil([&] { return identity->server().waitForHeld(1, 0ms); }));
    identity->server().release();
    store->clearOverride();

    const json done = callInPage(view, inPage(R"(
      const row = card.querySelector('.account-template:not(.account-template-head)');
      const outcome = row.querySelector('.account-template-run .status');
      await until(() => outcome.classList.contains('ok') || outcome.classList.contains('bad'));
      return [outcome.textContent, row.querySelector('progress').hidden,
              row.querySelector('.hint').textContent];
    )"));
    const std::string outcome = done[0];
    ASSERT_TRUE(outcome.starts_with("ref: quillory-pdf:")) << outcome;
    EXPECT_TRUE(outcome.ends_with(" · 1 trang")) << outcome;
    EXPECT_EQ(done[1], true);
    EXPECT_TRUE(done[2].get<std::string>().starts_with("sau ")) << done;
    const std::string id =
        outcome.substr(18, outcome.size() - 18 - std::string(" · 1 trang").size());
    const fs::path filed = home / "data" / "quillory" / "QuilloryStudyTrial" / "Accounts" / uid /
                           "PDFs" / (id + ".pdf");
    EXPECT_TRUE(fs::exists(filed)) << filed;

    // The lower half of the panel on screen, and the X server's picture for a person to look at.
    callInPage(view, inPage(R"(
      card.querySelector('.account-store').scrollIntoView({block: 'end'});
      await new Promise((next) => requestAnimationFrame(() => requestAnimationFrame(next)));
    )"));
    ASSERT_TRUE(pagetest::screenshot(GTK_WIDGET(view), std::string(QUILLORY_SCREENSHOT_DIR) +
                                                              "/account-panel.png"));
}

// A person presses Microsoft's "Đăng nhập": Microsoft's page opens in the sign-in sheet over the
// window (the fake, reached as localhost), returns to the account site's handler page, and the
// panel shows the Microsoft account's profile.
TEST_F(AccountPanel, MicrosoftSignInRunsThroughTheSheetWindow) {
    const json before = callInPage(view, inPage(R"(
      const out = card.querySelector('pre.output');
      if (out.textContent.startsWith('uid: ')) {
        press('Đăng xuất');
        await until(() => !out.textContent.startsWith('uid: '));
      }
      return out.textContent;
    )"));
    ASSERT_FALSE(before.get<std::string>().starts_with("uid: ")) << before;

    const json signedIn = callInPage(view, inPage(R"(
      const row = [...card.querySelectorAll('.account-federated .row')]
                    .find((r) => r.querySelector('.account-provider')?.textContent === 'Microsoft');
      press('Đăng nhập', row);
      const out = card.querySelector('pre.output');
      await until(() => out.textContent.startsWith('uid: '));
      return out.textContent.split('\n').filter((line) => !line.startsWith('uid: '));
    )"));
    EXPECT_EQ(signedIn, json({"email: lan@outlook.com", "tên: (không có)", "đã xác minh: chưa",
                              "phương thức: microsoft.com"}));
    EXPECT_EQ(microsoft->calls(), 1u);
}

}  // namespace
}  // namespace quillory

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (::testing::GTEST_FLAG(list_tests)) {
        return RUN_ALL_TESTS();
    }
    const auto desktop = quillory::pagetest::privateDesktop(
        "quillory-account-panel", QUILLORY_BUILD_WEB_DIR, QUILLORY_BUILD_WEB_EXTENSIONS_DIR);
    if (!desktop) {
        return 1;
    }
    quillory::home = *desktop;
    const std::filesystem::path& home = quillory::home;
    quillory::fakes::FakeIdentityService identity;
    quillory::fakes::FakeTemplateStore store(identity);
    quillory::identity = &identity;
    quillory::store = &store;
    identity.addUser("lan@example.com", "a-good-password", "Lan");
    // The first row of the page's list: the sample the by-hand fakes serve under this id.
    std::ostringstream sample;
    sample << std::ifstream(std::string(QUILLORY_FIXTURES_DIR) + "/pdf/minimal-document.pdf",
                            std::ios::binary)
                  .rdbuf();
    store.add("one-page-notes", sample.str());

    // Microsoft's page, reached by the sheet's web view as localhost; the Google client profile
    // the Microsoft flow's options come from.
    quillory::fakes::FakeMicrosoftAuthorization microsoft;
    quillory::microsoft = &microsoft;
    microsoft.addAccount({"00000000-0000-0000-6a1b-3c2d4e5f6a7b", "lan@outlook.com", ""});
    microsoft.setBase("https://localhost:" + std::to_string(microsoft.server().port()));
    identity.useMicrosoft(microsoft);
    const quillory::fakes::FakeGoogle google;

    quillory::Config transport;
    identity.applyTo(transport);
    google.applyTo(transport);
    std::ofstream(home / "config" / "quillory" / "config.json") << nlohmann::json{
        {"vault", "file"},
        {"tls", {{"extraCA", transport.extraCA->string()}}},
        {"connectTo", transport.connectTo},
        {"google", transport.googleInfo}}.dump();
    const auto locations = quillory::Locations::fromEnvironment();
    quillory::installHostServices(quillory::Config::load(locations.configFile), locations);
    quillory::MainThread::claim();
    const int status = RUN_ALL_TESTS();
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
    return status;
}
