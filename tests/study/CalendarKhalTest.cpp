/*
 * Runs the external khal program on a calendar folder the store also uses, to check that each side
 * reads what the other wrote. SetUp skips the test when khal is not on PATH. It then makes a local
 * account "me" with calendar me/cal, plus a private home whose khal config names that folder as
 * calendar "study", fixes the date and time formats and sets Berlin as the zone. khal() runs the
 * program with that config and a fixed environment and returns its standard output. The tests
 * either write through DeviceCalendar and search khal's list output, or create with khal and read
 * and edit through the store.
 */
#include <glib.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CalendarTestKit.h"
#include "study/DeviceCalendar.h"

namespace quillory {
namespace {

namespace fs = std::filesystem;
using testing::CalendarRoot;
using testing::ms;

// khal, a calendar program that reads and writes vdir folders, run in its own home with a
// configuration naming the store's calendar.
class CalendarKhal : public CalendarRoot {
  protected:
    // GTEST_SKIP here ends SetUp and the test body is not run.
    void SetUp() override {
        gchar* found = g_find_program_in_path("khal");
        if (found == nullptr) {
            GTEST_SKIP() << "khal is not installed";
        }
        // The path is copied into a std::string before g_free, because g_find_program_in_path
        // returns a newly allocated string the caller must free.
        khal_ = found;
        g_free(found);
        makeFolder("me", {{"type", "local"}});
        calendar_ = makeFolder("me/cal", {{"displayname", "Study"}});
        // The home sits beside the calendar root, not inside it, so khal's own config and data
        // folders are not listed by the store.
        home_ = root().parent_path() / "home";
        fs::create_directories(home_ / "config/khal");
        fs::create_directories(home_ / "data");
        // Fixed formats make khal print times as "09:00-10:30 title", which the tests search for
        // whatever the host locale is.
        testing::writeFile(home_ / "config/khal/config",
                           "[calendars]\n[[study]]\npath = " + calendar_.string() +
                               "\ntype = calendar\n\n"
                               "[locale]\ntimeformat = %H:%M\ndateformat = %Y-%m-%d\n"
                               "longdateformat = %Y-%m-%d\ndatetimeformat = %Y-%m-%d %H:%M\n"
                               "longdatetimeformat = %Y-%m-%d %H:%M\n"
                               "local_timezone = Europe/Berlin\n"
                               "default_timezone = Europe/Berlin\n\n"
                               "[default]\ndefault_calendar = study\n");
    }

    // khal's output; the test fails when khal does.
    std::string khal(const std::vector<std::string>& arguments) {
        // The strings in argv and environment must outlive args and envp, which only point into
        // their buffers through data().
        std::vector<std::string> argv = {khal_, "-c", (home_ / "config/khal/config").string()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        std::vector<gchar*> args;
        for (std::string& a : argv) {
            args.push_back(a.data());
        }
        args.push_back(nullptr);
        // The child gets only these variables, so the user's own khal config, data and time zone
        // cannot change the output.
        std::vector<std::string> environment = {
            "HOME=" + home_.string(),
            "XDG_CONFIG_HOME=" + (home_ / "config").string(),
            "XDG_DATA_HOME=" + (home_ / "data").string(),
            "TZ=Europe/Berlin",
            "LANG=C.UTF-8",
            "LC_ALL=C.UTF-8",
            "PATH=/usr/bin:/bin",
        };
        std::vector<gchar*> envp;
        for (std::string& e : environment) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        gchar* out = nullptr;
        gchar* err = nullptr;
        gint status = 0;
        GError* error = nullptr;
        // G_SPAWN_DEFAULT does not search PATH, so khal_ must be the full path found in SetUp;
        // both output streams are captured.
        const gboolean ran = g_spawn_sync(nullptr, args.data(), envp.data(), G_SPAWN_DEFAULT,
                                          nullptr, nullptr, &out, &err, &status, &error);
        std::string output = out != nullptr ? out : "";
        const std::string errors = err != nullptr ? err : "";
        g_free(out);
        g_free(err);
        EXPECT_TRUE(ran) << (error != nullptr ? error->message : "");
        if (error != nullptr) {
            g_error_free(error);
        }
        // A non-zero exit or a signal fails the test, reporting stderr and stdout, but the output
        // is still returned to the caller.
        EXPECT_TRUE(g_spawn_check_wait_status(status, nullptr)) << errors << output;
        return output;
    }

    std::string khal_;
    fs::path home_;
    fs::path calendar_;
};

// Three events are saved: a timed one with a reminder, an all-day span over 16 and 17 March, and a
// weekly series from Monday 2 March.
TEST_F(CalendarKhal, KhalListsWhatTheStoreWrote) {
    DeviceCalendar store(options());
    const auto calendar = store.calendar("me/cal").value();
    DeviceCalendar::Change timed;
    timed.title = "\u00d4n t\u1eadp h\u00f3a";
    timed.start = ms("2026-03-10T09:00:00+01:00");
    timed.end = ms("2026-03-10T10:30:00+01:00");
    timed.location = "Ph\u00f2ng 4";
    timed.reminderMinutes = 15;
    store.save(calendar, std::nullopt, timed, "stale");
    DeviceCalendar::Change allDay;
    allDay.title = "Exam week";
    allDay.start = ms("2026-03-16T00:00:00+01:00");
    // Ending one second before midnight after 17 March makes the 17th the last day, so khal lists
    // it for the 17th but not for the 19th.
    allDay.end = ms("2026-03-18T00:00:00+01:00") - 1000;
    allDay.allDay = true;
    store.save(calendar, std::nullopt, allDay, "stale");
    DeviceCalendar::Change weekly;
    weekly.title = "Seminar";
    weekly.start = ms("2026-03-02T14:00:00+01:00");
    weekly.end = ms("2026-03-02T15:00:00+01:00");
    weekly.repeat = "weekly";
    store.save(calendar, std::nullopt, weekly, "stale");

    const std::string listed = khal({"list", "2026-03-10", "2026-03-11"});
    EXPECT_NE(listed.find("09:00-10:30 " + timed.title), std::string::npos) << listed;
    const std::string exams = khal({"list", "2026-03-17", "2026-03-18"});
    EXPECT_NE(exams.find("Exam week"), std::string::npos) << exams;
    EXPECT_EQ(khal({"list", "2026-03-19", "2026-03-20"}).find("Exam week"), std::string::npos);
    const std::string month = khal({"list", "2026-03-01", "2026-03-31"});
    std::size_t seminars = 0;
    for (auto at = month.find("Seminar"); at != std::string::npos;
         at = month.find("Seminar", at + 1)) {
        ++seminars;
    }
    // 2 March 2026 is a Monday, so March has five occurrences: the 2nd, 9th, 16th, 23rd and 30th,
    // counted as appearances of the title in khal's output.
    EXPECT_EQ(seminars, 5u) << month;  // every Monday of March
    EXPECT_NE(month.find("14:00-15:00 Seminar"), std::string::npos) << month;
}

// khal creates 14:00 to 15:30 on 11 March in Berlin time; the store must find exactly that event
// in a 43-day window and treat it as editable. Saving with the found event as the old version must
// move it, so khal then shows it on the 12th and no longer on the 11th.
TEST_F(CalendarKhal, TheStoreListsWhatKhalWroteAndEditsIt) {
    khal({"new", "-a", "study", "2026-03-11", "14:00", "15:30", "Made by khal"});
    DeviceCalendar store(options());
    const double from = ms("2026-03-01T00:00:00+01:00");
    auto all = store.events(from, from + 43 * testing::kDay, {"me/cal"});
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].title, "Made by khal");
    EXPECT_EQ(all[0].start, ms("2026-03-11T14:00:00+01:00"));
    EXPECT_EQ(all[0].end, ms("2026-03-11T15:30:00+01:00"));
    EXPECT_FALSE(all[0].advanced);

    DeviceCalendar::Change change;
    change.title = "Edited here";
    change.start = ms("2026-03-12T08:00:00+01:00");
    change.end = ms("2026-03-12T09:00:00+01:00");
    store.save(store.calendar("me/cal").value(), all[0], change, "stale");
    const std::string listed = khal({"list", "2026-03-12", "2026-03-13"});
    EXPECT_NE(listed.find("08:00-09:00 Edited here"), std::string::npos) << listed;
    EXPECT_EQ(khal({"list", "2026-03-11", "2026-03-12"}).find("Made by khal"), std::string::npos);
}

}  // namespace
}  // namespace quillory
