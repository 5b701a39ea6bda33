// Review reminders on a notification server: the desktop notifier against a fake
// org.freedesktop.Notifications on the private session bus this test runs in.

#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/DesktopNotifier.h"
#include "core/TempFolder.h"
#include "core/Time.h"
#include "core/UserDefaults.h"
#include "fakes/FakeNotificationServer.h"

namespace quillory {
namespace {

using testing::FakeNotificationServer;
using testing::TempFolder;

// Runs the main loop until `done` or five seconds passed.
bool spinUntil(const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done()) {
        if (std::chrono::steady_clock::now() > limit) {
            return false;
        }
        g_main_context_iteration(nullptr, FALSE);
        g_usleep(1000);
    }
    return true;
}

Reminder reminder(const std::string& book) {
    Reminder r;
    r.identifier = "quillory.review.guest." + book;
    r.title = "Quillory";
    r.body = "Đã đến giờ ôn thẻ trong sổ của bạn.";
    r.scope = "guest";
    r.book = book;
    return r;
}

// One server for all cases: libnotify keeps its connection to the server it first reached.
// Each case looks at what it added to the server's records.
class DesktopNotifierTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (g_getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr) {
            server = new FakeNotificationServer();
        }
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    void SetUp() override {
        if (server == nullptr) {
            GTEST_SKIP() << "needs a private session bus (run through dbus-run-session)";
        }
        notifiedBefore = server->notified().size();
        closedBefore = server->closeRequests().size();
    }
    std::vector<FakeNotificationServer::Notify> notified() const {
        auto all = server->notified();
        return {all.begin() + static_cast<std::ptrdiff_t>(notifiedBefore), all.end()};
    }
    std::vector<std::uint32_t> closeRequests() const {
        auto all = server->closeRequests();
        return {all.begin() + static_cast<std::ptrdiff_t>(closedBefore), all.end()};
    }

    static FakeNotificationServer* server;
    std::size_t notifiedBefore = 0;
    std::size_t closedBefore = 0;
};

FakeNotificationServer* DesktopNotifierTest::server = nullptr;

TEST_F(DesktopNotifierTest, ShowsReplacesAndWithdraws) {
    DesktopNotifier notifier("app.quillory.Test", nullptr);
    Reminder first = reminder("b1");
    const auto id = notifier.show(first);
    ASSERT_TRUE(id.has_value());
    auto shown = notified();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].id, *id);
    EXPECT_EQ(shown[0].summary, "Quillory");
    EXPECT_EQ(shown[0].body, "Đã đến giờ ôn thẻ trong sổ của bạn.");
    EXPECT_EQ(shown[0].replacesId, 0u);
    EXPECT_EQ(shown[0].stringHints["sound-name"], "message-new-instant");
    EXPECT_EQ(shown[0].stringHints["desktop-entry"], "app.quillory.Test");
    ASSERT_GE(shown[0].actions.size(), 2u);
    EXPECT_EQ(shown[0].actions[0], "default");

    // Shown again while on screen: the server replaces it.
    first.serverId = id;
    EXPECT_EQ(notifier.show(first), id);
    ASSERT_EQ(notified().size(), 2u);
    EXPECT_EQ(notified()[1].replacesId, *id);

    notifier.withdraw(first);
    EXPECT_EQ(closeRequests(), std::vector<std::uint32_t>{*id});
    EXPECT_TRUE(server->onScreen().empty());
}

TEST_F(DesktopNotifierTest, WithdrawsWhatAnEarlierRunShowed) {
    std::optional<std::uint32_t> id;
    {
        DesktopNotifier earlier("app.quillory.Test", nullptr);
        id = earlier.show(reminder("b1"));
    }
    ASSERT_TRUE(id.has_value());
    DesktopNotifier now("app.quillory.Test", nullptr);
    Reminder shown = reminder("b1");
    shown.serverId = id;
    now.withdraw(shown);
    EXPECT_EQ(closeRequests(), std::vector<std::uint32_t>{*id});
    EXPECT_TRUE(server->onScreen().empty());
}

TEST_F(DesktopNotifierTest, TheDefaultActionIsTheTap) {
    TempFolder folder;
    ManualClock clock(timefmt::fromMillisSince1970(10'000));
    Clock::install(&clock);
    ConsentStore consent(UserDefaults(folder / "defaults.json"));
    consent.record("notifications", true);
    ReviewReminders reminders(ReviewReminders::Setup{folder / "ReviewReminders.json", consent,
                                                     [] { return std::string("guest"); }, "UTC"});
    int pageEvents = 0;
    reminders.start(
        std::make_shared<DesktopNotifier>(
            "app.quillory.Test",
            [&](const std::string& scope, const std::string& book) { reminders.tap(scope, book); }),
        [&] { ++pageEvents; });
    Reminder due = reminder("b7");
    due.fireDate = 9'000;
    Reminder other = reminder("b8");
    other.fireDate = 9'500;
    struct Quiet final : ReminderNotifier {
        std::optional<std::uint32_t> show(const Reminder&) override { return std::nullopt; }
        void withdraw(const Reminder&) override {}
    } quiet;
    reminders.schedule().replace({due, other}, quiet);
    reminders.showDue();
    const auto shown = notified();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].body, due.body);

    server->invokeAction(shown[0].id, "default");
    ASSERT_TRUE(spinUntil([&] { return pageEvents == 1; }));
    EXPECT_EQ(reminders.takeTarget("guest"), "b7");
    EXPECT_EQ(reminders.takeTarget("guest"), "");
    Clock::install(nullptr);
}

}  // namespace
}  // namespace quillory
