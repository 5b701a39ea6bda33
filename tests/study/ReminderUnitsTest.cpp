/*
 * Tests the systemd user units built from the review-reminder schedule. The timer text gets one
 * OnCalendar line per distinct pending fire time, in time order. The service text quotes the
 * notifier path the way systemd needs, and it refuses a relative path or one that holds a newline.
 * writeUnits writes both unit files while anything is pending and deletes them once nothing is.
 * When systemd-analyze is installed, the written files are also checked with it.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "core/Files.h"
#include "core/TempFolder.h"
#include "core/ThrownError.h"
#include "study/ReminderUnits.h"
#include "study/ReviewReminders.h"

namespace quillory {
namespace {

using testing::TempFolder;

// Builds a pending reminder whose fireDate is in milliseconds since the epoch.
Reminder pendingAt(const std::string& book, std::int64_t fire) {
    Reminder r;
    r.identifier = "quillory.review.guest." + book;
    r.title = "Quillory";
    r.body = "body";
    r.scope = "guest";
    r.book = book;
    r.fireDate = fire;
    return r;
}

class NoServer final : public ReminderNotifier {
  public:
    std::optional<std::uint32_t> show(const Reminder&) override { return 1; }
    void withdraw(const Reminder&) override {}
};

// 2026-03-02T07:05:00Z and 2026-03-03T18:30:00Z.
constexpr std::int64_t kFirst = 1772435100000;
constexpr std::int64_t kSecond = 1772562600000;

TEST(ReminderUnits, OneCalendarLinePerPendingDate) {
    // The duplicate kSecond and the out-of-order input still give two lines, earliest first.
    const std::string timer = reminderunits::timerText({kSecond, kFirst, kSecond});
    EXPECT_NE(timer.find("OnCalendar=2026-03-02 07:05:00 UTC\nOnCalendar=2026-03-03 18:30:00 UTC\n"
                         "Persistent=true\n"),
              std::string::npos)
        << timer;
    EXPECT_NE(timer.find("Unit=quillory-review.service\n"), std::string::npos);

    // Quotes and backslashes are escaped, and % is doubled because systemd reads % as a specifier.
    EXPECT_NE(reminderunits::serviceText("/opt/My \"Apps\"/50%/quillory-notifier")
                  .find("ExecStart=\"/opt/My \\\"Apps\\\"/50%%/quillory-notifier\"\n"),
              std::string::npos);
    // A relative path is refused, and so is a path with a newline, which would add another
    // directive to the unit.
    for (const char* bad : {"quillory-notifier", "/opt/a\nExecStartPost=/bin/sh"}) {
        const HostError error = testing::thrownBy([&] { reminderunits::serviceText(bad); });
        EXPECT_FALSE(error.message().empty());
    }
}

TEST(ReminderUnits, TheUnitsPassSystemdsCheck) {
    if (std::system("command -v systemd-analyze > /dev/null 2>&1") != 0) {
        GTEST_SKIP() << "systemd-analyze is not installed";
    }
    TempFolder folder;
    const ReminderSchedule schedule(folder / "data" / "ReviewReminders.json");
    NoServer server;
    schedule.replace({pendingAt("a", kFirst), pendingAt("b", kSecond)}, server);
    // A program that exists, in a folder whose name needs quoting.
    const std::filesystem::path programs = folder / "my programs";
    std::filesystem::create_directories(programs);
    // Copies /bin/true so that the ExecStart program exists when verify checks it.
    std::filesystem::copy_file("/bin/true", programs / "quillory-notifier");
    const std::filesystem::path units = folder / "systemd" / "user";
    EXPECT_TRUE(reminderunits::writeUnits(schedule, units, programs / "quillory-notifier"));
    ASSERT_TRUE(std::filesystem::exists(units / "quillory-review.timer"));
    // Runs verify in the units folder and captures its output to a log that is printed on failure.
    const std::string check = "cd '" + units.string() +
                              "' && systemd-analyze verify --man=no ./quillory-review.timer "
                              "./quillory-review.service > verify.log 2>&1";
    EXPECT_EQ(std::system(check.c_str()), 0) << files::readAll(units / "verify.log");

    // Nothing pending: both units go.
    schedule.showDue(kSecond, true, server);
    EXPECT_FALSE(reminderunits::writeUnits(schedule, units, programs / "quillory-notifier"));
    EXPECT_FALSE(std::filesystem::exists(units / "quillory-review.timer"));
    EXPECT_FALSE(std::filesystem::exists(units / "quillory-review.service"));
}

}  // namespace
}  // namespace quillory
