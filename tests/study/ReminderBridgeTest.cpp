// Review reminders end to end: quillory-bridge under faketime, with the --ui notifications queue
// standing in for the user, restarted and run twice at once over one schedule file.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/BridgeProcess.h"
#include "core/Files.h"

namespace quillory {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::BridgeProcess;

// Each start runs the bridge under faketime with a chosen wall clock. SetUp skips the test when
// faketime is absent.
constexpr const char* kFaketime = "/usr/bin/faketime";
constexpr const char* kVietnameseBody = "Đã đến giờ ôn thẻ trong sổ của bạn.";

// One schedule entry: a book id, a time of day written H:MM, and a due value that defaults to 0.
json entry(const std::string& book, const std::string& time, double due = 0) {
    return {{"id", book}, {"time", time}, {"due", due}};
}

// ask true adds the "ask" flag. The refusal test shows a request with ask needs notification
// consent.
json schedule(json entries, bool ask = true, const std::string& scope = "guest") {
    json request = {
        {"op", "reviewNotifications"}, {"scope", scope}, {"entries", std::move(entries)}};
    if (ask) {
        request["ask"] = true;
    }
    return request;
}

json target(const std::string& scope = "guest") {
    return {{"op", "reviewTarget"}, {"scope", scope}};
}

class ReminderBridge : public ::testing::Test {
  protected:
    // The home folder is unique per process and test name, and any folder left over from an
    // earlier run is removed first.
    void SetUp() override {
        if (!fs::exists(kFaketime)) {
            GTEST_SKIP() << "faketime is not installed";
        }
        home = fs::temp_directory_path() /
               ("quillory-reminder-bridge-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(home);
        fs::create_directories(home / "tmp");
    }
    void TearDown() override {
        // The error_code overload keeps cleanup from throwing.
        std::error_code ignored;
        fs::remove_all(home, ignored);
    }

    // quillory-bridge with the clock starting at `now` (UTC) and the --ui file `ui`.
    std::unique_ptr<BridgeProcess> start(const std::string& now, const json& ui) {
        // Each start writes its own numbered ui file, so each bridge keeps its own consent and
        // queue.
        const fs::path file = home / ("ui-" + std::to_string(++started) + ".json");
        std::ofstream(file) << ui.dump();
        // faketime takes the time string first, then the program and its arguments.
        return std::make_unique<BridgeProcess>(
            kFaketime, home, home / "tmp",
            std::vector<std::string>{now, QUILLORY_BRIDGE_PROGRAM, "--ui", file.string()});
    }

    fs::path scheduleFile() const { return home / "data" / "quillory" / "ReviewReminders.json"; }

    // The queue lists answers, "click" or "ignore", which the bridge uses for shown notifications
    // in order.
    static json consenting(json notifications = json::array()) {
        return {{"consent", {{"notifications", true}}}, {"notifications", notifications}};
    }

    fs::path home;
    int started = 0;
};

TEST_F(ReminderBridge, DueWhileClosedShownOnceAtTheNextStartAndTheClickAnswersTheTarget) {
    {
        // At 06:00 none of the three entries is due yet, so nothing is shown and no event line
        // appears.
        auto bridge = start("2026-03-02 06:00:00", consenting());
        EXPECT_EQ(
            bridge->send(schedule({entry("b1", "7:05"), entry("b2", "7:00"), entry("b3", "9:00")})),
            json({{"seq", 1}, {"result", true}}));
        EXPECT_EQ(bridge->finish(), 0);
        EXPECT_TRUE(bridge->takeLines().empty());
    }
    {
        // Two of three came due while no host ran: shown at start, earliest first; the second
        // is clicked, which the page hears and reviewTarget answers.
        auto bridge = start("2026-03-02 08:00:00", consenting({"ignore", "click"}));
        EXPECT_EQ(bridge->nextLine(), json({{"event", "notificationShown"},
                                            {"detail",
                                             {{"id", "quillory.review.guest.b2"},
                                              {"title", "Quillory"},
                                              {"body", kVietnameseBody},
                                              {"scope", "guest"},
                                              {"book", "b2"}}}}));
        EXPECT_EQ(bridge->nextLine()["detail"]["book"], "b1");
        EXPECT_EQ(bridge->nextLine(), json({{"event", "quilloryreview"}}));
        // Another scope is refused before the target is looked at.
        EXPECT_EQ(bridge->send(target("other"))["error"], "Thư viện đã thay đổi.");
        // The clicked book is answered once; the second reviewTarget finds it already taken.
        EXPECT_EQ(bridge->send(target())["result"], "b1");
        EXPECT_EQ(bridge->send(target())["result"], "");
        EXPECT_EQ(bridge->finish(), 0);
    }
    {
        // Nothing new is due at 08:30, so the queued click goes unused and the target stays empty.
        auto bridge = start("2026-03-02 08:30:00", consenting({"click"}));
        EXPECT_EQ(bridge->send(target())["result"], "");
        EXPECT_EQ(bridge->finish(), 0);
        EXPECT_TRUE(bridge->takeLines().empty());
    }
    {
        // An empty list withdraws the two on screen and cancels the one still pending.
        auto bridge = start("2026-03-02 08:40:00", consenting());
        EXPECT_EQ(bridge->send(schedule(json::array(), false))["result"], true);
        std::vector<std::string> withdrawn;
        for (const json& line : bridge->takeLines()) {
            ASSERT_EQ(line["event"], "notificationWithdrawn");
            withdrawn.push_back(line["detail"]["id"]);
        }
        std::sort(withdrawn.begin(), withdrawn.end());
        // b3 was only pending, so cancelling it raises no withdrawn event; only b1 and b2 are
        // reported.
        EXPECT_EQ(withdrawn, (std::vector<std::string>{"quillory.review.guest.b1",
                                                       "quillory.review.guest.b2"}));
        EXPECT_EQ(bridge->finish(), 0);
    }
    // At 10:00, past b3's 9:00, nothing is shown, because the empty list replaced the schedule.
    auto later = start("2026-03-02 10:00:00", consenting());
    EXPECT_EQ(later->send(target())["result"], "");
    EXPECT_EQ(later->finish(), 0);
    EXPECT_TRUE(later->takeLines().empty());
}

TEST_F(ReminderBridge, TheTimerShowsAReminderWhileTheHostRuns) {
    // Starts two seconds before 7:00, so the host's own timer fires during the test.
    auto bridge = start("2026-03-02 06:59:58", consenting({"click"}));
    EXPECT_EQ(bridge->send(schedule({entry("b1", "7:00")}))["result"], true);
    // The same entry is resent with uiLanguage "en". The single notification then shows the
    // English body, and no second one follows.
    json request = schedule({entry("b1", "7:00")});
    request["uiLanguage"] = "en";
    EXPECT_EQ(bridge->send(request)["result"], true);
    const json shown = bridge->nextLine();
    EXPECT_EQ(shown["event"], "notificationShown");
    EXPECT_EQ(shown["detail"]["body"], "Time to review the flashcards in your notebook.");
    EXPECT_EQ(bridge->nextLine(), json({{"event", "quilloryreview"}}));
    EXPECT_EQ(bridge->send(target())["result"], "b1");
    EXPECT_EQ(bridge->send(target())["result"], "");
    EXPECT_EQ(bridge->finish(), 0);
    EXPECT_TRUE(bridge->takeLines().empty());
}

TEST_F(ReminderBridge, TwoHostsStartingTogetherShowEachReminderOnce) {
    {
        // The block's end destroys this bridge without finish, leaving 20 entries. For i below 10
        // the time has a one-digit minute, e.g. i = 5 gives "7:5".
        auto bridge = start("2026-03-02 06:00:00", consenting());
        json entries = json::array();
        for (int i = 0; i < 20; ++i) {
            entries.push_back(entry("b" + std::to_string(i), "7:" + std::to_string(i)));
        }
        EXPECT_EQ(bridge->send(schedule(entries))["result"], true);
    }
    // Two hosts start at 08:00 over one home, with all 20 entries due at once.
    auto first = start("2026-03-02 08:00:00", consenting());
    auto second = start("2026-03-02 08:00:00", consenting());
    first->send(target());
    second->send(target());
    first->finish();
    second->finish();
    std::vector<std::string> shown;
    for (auto* bridge : {first.get(), second.get()}) {
        for (const json& line : bridge->takeLines()) {
            EXPECT_EQ(line["event"], "notificationShown");
            shown.push_back(line["detail"]["book"]);
        }
    }
    std::sort(shown.begin(), shown.end());
    // Both hosts together show exactly 20 notifications with no book repeated, so each reminder
    // was shown by one host only.
    EXPECT_EQ(shown.size(), 20u);
    EXPECT_EQ(std::unique(shown.begin(), shown.end()), shown.end());
}

TEST_F(ReminderBridge, RefusalsChangeNothing) {
    // Notification consent is false.
    auto bridge = start("2026-03-02 06:00:00", {{"consent", {{"notifications", false}}}});
    // Nothing was ever allowed: the list is kept, but nothing would be shown.
    EXPECT_EQ(bridge->send(schedule({entry("kept", "7:05")}, false))["result"], true);
    // A snapshot of the file, to show that no refused request rewrote it.
    const std::string before = files::readAll(scheduleFile());
    struct Case {
        json request;
        const char* error;
    };
    // Any scope that is missing, a non-string or not "guest" gets the library-changed text, for
    // both ops. A missing entries list or non-object entries is an invalid list. An out-of-range
    // time, an 81-character book id or an oversized due gets the time text, which rejects the
    // whole request even when an earlier entry is valid. ask without consent gets the permission
    // text.
    const std::vector<Case> cases = {
        {schedule({entry("b", "7:05")}, false, "someone"), "Thư viện đã thay đổi."},
        {{{"op", "reviewNotifications"}, {"entries", json::array()}}, "Thư viện đã thay đổi."},
        {{{"op", "reviewNotifications"}, {"scope", 1}, {"entries", json::array()}},
         "Thư viện đã thay đổi."},
        {target("someone"), "Thư viện đã thay đổi."},
        {{{"op", "reviewNotifications"}, {"scope", "guest"}}, "Danh sách nhắc ôn không hợp lệ."},
        {schedule({1, 2}, false), "Danh sách nhắc ôn không hợp lệ."},
        {schedule({entry("b", "7:05"), entry("c", "24:00")}, false), "Giờ nhắc ôn không hợp lệ."},
        {schedule({entry(std::string(81, 'x'), "7:05")}, false), "Giờ nhắc ôn không hợp lệ."},
        {schedule({entry("b", "7:05", 8.64e15)}, false), "Giờ nhắc ôn không hợp lệ."},
        {schedule({entry("b", "7:05")}, true),
         "Hãy cho phép thông báo của Quillory trong Cài đặt của iPad."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request.dump());
        EXPECT_EQ(bridge->send(c.request)["error"], c.error);
    }
    EXPECT_EQ(files::readAll(scheduleFile()), before);
    EXPECT_EQ(bridge->finish(), 0);
}

TEST_F(ReminderBridge, AMalformedScheduleIsSetAsideAndReplaced) {
    files::ensurePrivateDirectory(scheduleFile().parent_path());
    std::ofstream(scheduleFile()) << "{\"reminders\": [";
    auto bridge = start("2026-03-02 06:00:00", consenting());
    EXPECT_EQ(bridge->send(schedule({entry("b", "7:05")}))["result"], true);
    EXPECT_EQ(bridge->finish(), 0);
    // The unreadable file is set aside as .broken, and a new schedule holding only the one entry
    // is written, readable and writable by the owner alone.
    EXPECT_TRUE(fs::exists(scheduleFile().string() + ".broken"));
    const json written = json::parse(files::readAll(scheduleFile()));
    ASSERT_EQ(written["reminders"].size(), 1u);
    EXPECT_EQ(written["reminders"][0]["book"], "b");
    EXPECT_EQ(fs::status(scheduleFile()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(ReminderBridge, TheNotificationsQueueTakesOnlyClickAndIgnore) {
    // A queue that is a bare string, or an array holding anything other than "click" or "ignore",
    // makes the bridge exit with status 2.
    for (const json& queue : {json{"tap"}, json{nullptr}, json("click")}) {
        SCOPED_TRACE(queue.dump());
        auto bridge = start("2026-03-02 06:00:00", {{"notifications", queue}});
        EXPECT_EQ(bridge->finish(), 2);
    }
    auto bridge = start("2026-03-02 06:00:00", {{"notifications", {"click", "ignore"}}});
    EXPECT_EQ(bridge->send(target())["result"], "");
    EXPECT_EQ(bridge->finish(), 0);
}

}  // namespace
}  // namespace quillory
