/*
 * Tests the review-reminder code from its pure helpers up to the running service. nextFireDate is
 * driven through a zone table that includes daylight-saving gaps and repeats, readEntry through a
 * validation table, and plan through list refusals, the sixty-earliest cap and language choice.
 * The ReminderSchedule tests share one file in a temporary folder and a RecordingNotifier, so each
 * test can see what was shown, replaced and withdrawn. A second schedule object or thread on the
 * same file acts as another process. The last tests install a ManualClock and clear it afterward,
 * and drive taps through start and takeTarget.
 */
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/Files.h"
#include "core/TempFolder.h"
#include "core/ThrownError.h"
#include "core/Time.h"
#include "core/UserDefaults.h"
#include "study/ReviewReminders.h"

namespace quillory {
namespace {

using json = nlohmann::json;
using testing::TempFolder;
using testing::thrownBy;

// Milliseconds since 1970 of an ISO 8601 date-time with its offset.
std::int64_t at(const char* iso) {
    // Every string passed here carries Z or an explicit offset, so GLib never needs the default
    // zone argument; a string it cannot parse yields null.
    GDateTime* date = g_date_time_new_from_iso8601(iso, nullptr);
    // Throwing turns a mistyped table row into a failed test rather than a null dereference below.
    if (date == nullptr) {
        throw std::runtime_error(std::string("bad date in test: ") + iso);
    }
    // g_date_time_to_unix gives whole seconds, so every result is a multiple of 1000; for example
    // "1970-01-01T00:00:01Z" gives 1000.
    const std::int64_t millis = g_date_time_to_unix(date) * 1000;
    g_date_time_unref(date);
    return millis;
}

// Records what the server was asked; thread-safe so two "processes" can share it.
class RecordingNotifier final : public ReminderNotifier {
  public:
    // Records the reminder and the server id it asked to replace (nullopt on a first showing),
    // then hands out a fresh id; because lastId starts at 100 and is pre-incremented, the first id
    // is 101.
    std::optional<std::uint32_t> show(const Reminder& reminder) override {
        std::lock_guard lock(mutex);
        shown.push_back(reminder.identifier);
        replaced.push_back(reminder.serverId);
        return ++lastId;
    }
    // The server id is dereferenced, so this fake expects withdraw only for reminders that carry
    // an id handed out by show.
    void withdraw(const Reminder& reminder) override {
        std::lock_guard lock(mutex);
        withdrawn.push_back(reminder.identifier);
        withdrawnIds.push_back(*reminder.serverId);
    }
    // Guards every vector and lastId, since TwoProcessesShowEachReminderOnce calls show from four
    // threads at once.
    std::mutex mutex;
    std::vector<std::string> shown;
    std::vector<std::optional<std::uint32_t>> replaced;
    std::vector<std::string> withdrawn;
    std::vector<std::uint32_t> withdrawnIds;
    std::uint32_t lastId = 100;
};

// Rows with base 07:05:00 and 07:05:01 show that the result is strictly later than the argument:
// starting at 07:04:59 gives the same day's 07:05, but starting at 07:05:00 gives the next day's.
TEST(ReviewReminderDates, FireDateTable) {
    struct Case {
        const char* zone;
        const char* base;  // the later of due and now
        int hour;
        int minute;
        const char* expected;  // nullptr: no date
    };
    const Case cases[] = {
        // Due tomorrow at noon: the day after tomorrow.
        {"UTC", "2026-03-03T12:00:00Z", 7, 5, "2026-03-04T07:05:00Z"},
        // Due in the past (base = now at 10:00): the next 07:05.
        {"UTC", "2026-03-02T10:00:00Z", 7, 5, "2026-03-03T07:05:00Z"},
        // Due exactly at 07:05:00: that instant.
        {"UTC", "2026-03-02T07:05:00Z", 7, 5, "2026-03-02T07:05:00Z"},
        {"UTC", "2026-03-02T07:05:01Z", 7, 5, "2026-03-03T07:05:00Z"},
        {"UTC", "2026-12-31T23:59:30Z", 0, 0, "2027-01-01T00:00:00Z"},
        // Local wall clock, not UTC.
        {"Asia/Ho_Chi_Minh", "2026-03-02T00:00:00Z", 7, 5, "2026-03-02T07:05:00+07:00"},
        {"Asia/Ho_Chi_Minh", "2026-03-02T00:06:00Z", 7, 5, "2026-03-03T07:05:00+07:00"},
        // Berlin skips 02:00–03:00 on 29 March 2026: 02:30 moves to the first time after.
        {"Europe/Berlin", "2026-03-29T00:00:00+01:00", 2, 30, "2026-03-29T03:00:00+02:00"},
        {"Europe/Berlin", "2026-03-28T12:00:00+01:00", 2, 30, "2026-03-29T03:00:00+02:00"},
        // Berlin repeats 02:00–03:00 on 25 October 2026: the first 02:30 is taken…
        {"Europe/Berlin", "2026-10-25T00:00:00+02:00", 2, 30, "2026-10-25T02:30:00+02:00"},
        // …and once it passed, the next day's, never the repeat.
        {"Europe/Berlin", "2026-10-25T02:45:00+02:00", 2, 30, "2026-10-26T02:30:00+01:00"},
        {"Europe/Berlin", "2026-10-25T00:00:00+02:00", 3, 30, "2026-10-25T03:30:00+01:00"},
        // Past what a calendar date can name.
        {"UTC", "9999-12-31T23:59:00Z", 7, 5, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " " + c.base);
        // The search starts one second before the base.
        const auto fire = reminders::nextFireDate(at(c.base) - 1000, c.hour, c.minute, c.zone);
        if (c.expected == nullptr) {
            EXPECT_FALSE(fire.has_value());
        } else {
            ASSERT_TRUE(fire.has_value());
            EXPECT_EQ(*fire, at(c.expected));
        }
    }
}

// The rows pin the "time" grammar: each number may take one leading sign, and empty pieces between
// colons are ignored, but a third number, spaces, decimals and overflowing digits are refused;
// hours run 0–23 and minutes 0–59. "due" must be a JSON number, fractions allowed, with magnitude
// below 8.64e15; "id" must be a string of at most 80 characters, and it may be empty.
TEST(ReviewReminderEntries, ValidationTable) {
    // 80 characters is accepted; the row with one more "b" (81) is refused.
    const std::string eighty(80, 'b');
    // Each "ổ" takes three bytes in UTF-8, so this id is 240 bytes yet is accepted, which shows
    // that the limit counts characters, not bytes.
    std::string eightyVietnamese;
    for (int i = 0; i < 80; ++i) {
        eightyVietnamese += "ổ";
    }
    struct Case {
        json entry;
        std::optional<std::pair<int, int>> time;  // none: refused
    };
    const std::vector<Case> cases = {
        {{{"id", "b"}, {"time", "7:05"}, {"due", 0}}, std::pair(7, 5)},
        {{{"id", "b"}, {"time", "07:5"}, {"due", 1.5}}, std::pair(7, 5)},
        {{{"id", "b"}, {"time", "7::05"}, {"due", 0}}, std::pair(7, 5)},
        {{{"id", "b"}, {"time", ":7:05:"}, {"due", 0}}, std::pair(7, 5)},
        {{{"id", "b"}, {"time", "+7:05"}, {"due", 0}}, std::pair(7, 5)},
        {{{"id", "b"}, {"time", "-0:+0"}, {"due", 0}}, std::pair(0, 0)},
        {{{"id", "b"}, {"time", "23:59"}, {"due", -8.63e15}}, std::pair(23, 59)},
        {{{"id", eighty}, {"time", "7:05"}, {"due", 0}}, std::pair(7, 5)},
        {{{"id", eightyVietnamese}, {"time", "7:05"}, {"due", 0}}, std::pair(7, 5)},
        {{{"id", ""}, {"time", "7:05"}, {"due", 0}}, std::pair(7, 5)},
        {{{"id", eighty + "b"}, {"time", "7:05"}, {"due", 0}}, std::nullopt},
        {{{"id", "b"}, {"time", "24:00"}, {"due", 0}}, std::nullopt},
        {{{"id", "b"}, {"time", "7:60"}, {"due", 0}}, std::nullopt},
        {{{"id", "b"}, {"time", "7"}, {"due", 0}}, std::nullopt},
        {{{"id", "b"}, {"time", "7:05:00"}, {"due", 0}}, std::nullopt},
        {{{"id", "b"}, {"time", " 7:05"}, {"due", 0}}, std::nullopt},
        {{{"id", "b"}, {"time", "7:-1"}, {"due", 0}}, std::nullopt},
        {{{"id", "b"}, {"time", "++7:05"}, {"due", 0}}, std::nullopt},
        {{{"id", "b"}, {"time", "7.0:05"}, {"due", 0}}, std::nullopt},
        {{{"id", "b"}, {"time", "99999999999999999999:05"}, {"due", 0}}, std::nullopt},
        {{{"id", "b"}, {"time", ""}, {"due", 0}}, std::nullopt},
        {{{"id", "b"}, {"time", 705}, {"due", 0}}, std::nullopt},
        {{{"id", "b"}, {"time", "7:05"}, {"due", 8.64e15}}, std::nullopt},
        {{{"id", "b"}, {"time", "7:05"}, {"due", -8.64e15}}, std::nullopt},
        {{{"id", "b"}, {"time", "7:05"}, {"due", "0"}}, std::nullopt},
        {{{"id", "b"}, {"time", "7:05"}, {"due", true}}, std::nullopt},
        {{{"id", 7}, {"time", "7:05"}, {"due", 0}}, std::nullopt},
        {{{"time", "7:05"}, {"due", 0}}, std::nullopt},
        {{{"id", "b"}, {"due", 0}}, std::nullopt},
        {{{"id", "b"}, {"time", "7:05"}}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry.dump());
        const auto entry = reminders::readEntry(c.entry);
        // ASSERT ends the test at the first row whose acceptance disagrees, so later rows are not
        // checked until that one passes.
        ASSERT_EQ(entry.has_value(), c.time.has_value());
        if (entry) {
            EXPECT_EQ(std::pair(entry->hour, entry->minute), *c.time);
        }
    }
}

class ReviewRemindersTest : public ::testing::Test {
  protected:
    // The scope callback captures this and reads the member each time it is called, so a test
    // could change the current scope later; the returned Setup must not outlive the fixture.
    ReviewReminders::Setup setup() {
        return ReviewReminders::Setup{folder / "data" / "ReviewReminders.json",
                                      ConsentStore(UserDefaults(folder / "defaults.json")),
                                      [this] { return scope; }, "UTC"};
    }

    TempFolder folder;
    std::string scope = "guest";
};

// A missing or non-array "entries" and any non-object element share one list message, while a bad
// time gets its own message; every refusal carries domain Quillory.Account and code 1. Each bad
// element follows a good one, so a single bad entry refuses the whole request.
TEST_F(ReviewRemindersTest, PlanRefusesBadListsAndEntries) {
    ReviewReminders reminders(setup());
    const json good = {{"id", "b"}, {"time", "7:05"}, {"due", 0}};
    struct Case {
        json request;
        const char* message;
    };
    const Case cases[] = {
        {json::object(), "Danh sách nhắc ôn không hợp lệ."},
        {{{"entries", json::object()}}, "Danh sách nhắc ôn không hợp lệ."},
        {{{"entries", json::array({good, 1})}}, "Danh sách nhắc ôn không hợp lệ."},
        {{{"entries", json::array({good, json::array()})}}, "Danh sách nhắc ôn không hợp lệ."},
        {{{"entries", json::array({good, {{"id", "c"}, {"time", "24:00"}, {"due", 0}}})}},
         "Giờ nhắc ôn không hợp lệ."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request.dump());
        const HostError error = thrownBy([&] { reminders.plan("guest", c.request, 0); });
        EXPECT_EQ(error.message(), c.message);
        EXPECT_EQ(error.domain(), "Quillory.Account");
        EXPECT_EQ(error.code(), 1);
    }
}

TEST_F(ReviewRemindersTest, PlanKeepsTheSixtyEarliestInEntryOrderForTies) {
    ReviewReminders reminders(setup());
    const std::int64_t now = at("2026-03-02T10:00:00Z");
    json entries = json::array();
    // Seventy notebooks due on days 69, 68, …, 0 after now, all at 07:05.
    for (int i = 69; i >= 0; --i) {
        entries.push_back({{"id", "book" + std::to_string(i)},
                           {"time", "7:05"},
                           {"due", now + std::int64_t{i} * 86'400'000}});
    }
    const auto kept = reminders.plan("guest", {{"entries", entries}, {"uiLanguage", "en"}}, now);
    // Seventy entries go in and the earliest sixty, book0 through book59, come out.
    ASSERT_EQ(kept.size(), 60u);
    for (std::size_t i = 0; i < kept.size(); ++i) {
        EXPECT_EQ(kept[i].book, "book" + std::to_string(i));
        EXPECT_EQ(kept[i].identifier, "quillory.review.guest.book" + std::to_string(i));
        EXPECT_EQ(kept[i].title, "Quillory");
        EXPECT_EQ(kept[i].body, "Time to review the flashcards in your notebook.");
    }

    // No uiLanguage is given here, so the body differs from the English one above. With due 0 the
    // base is now (10:00), so both 8:00 and 9:00 fall tomorrow; z and a tie at 08:00 and keep
    // their entry order, and late follows at 09:00.
    const auto ties = reminders.plan("guest",
                                     {{"entries",
                                       {{{"id", "z"}, {"time", "8:00"}, {"due", 0}},
                                        {{"id", "late"}, {"time", "9:00"}, {"due", 0}},
                                        {{"id", "a"}, {"time", "8:00"}, {"due", 0}}}}},
                                     now);
    ASSERT_EQ(ties.size(), 3u);
    EXPECT_EQ(ties[0].book, "z");
    EXPECT_EQ(ties[1].book, "a");
    EXPECT_EQ(ties[2].book, "late");
    EXPECT_EQ(ties[0].body, "Đã đến giờ ôn thẻ trong sổ của bạn.");
}

// readEntry accepts a due of 8.63e15, but that instant is hundreds of thousands of years away,
// beyond any date nextFireDate can return. plan therefore drops that entry without refusing the
// list.
TEST_F(ReviewRemindersTest, PlanSkipsEntriesWithoutADate) {
    ReviewReminders reminders(setup());
    const auto kept = reminders.plan("guest",
                                     {{"entries",
                                       {{{"id", "far"}, {"time", "7:05"}, {"due", 8.63e15}},
                                        {{"id", "near"}, {"time", "7:05"}, {"due", 0}}}}},
                                     at("2026-03-02T10:00:00Z"));
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].book, "near");
}

// The identifier follows the prefix + scope + "." + book form that plan produces. serverId is left
// empty, so a fresh reminder counts as never shown, and fire dates are small plain millisecond
// numbers.
Reminder reminder(const std::string& scope, const std::string& book, std::int64_t fire) {
    Reminder r;
    r.identifier = std::string(reminders::identifierPrefix) + scope + "." + book;
    r.title = "Quillory";
    r.body = "body";
    r.scope = scope;
    r.book = book;
    r.fireDate = fire;
    return r;
}

TEST_F(ReviewRemindersTest, DueRemindersAreShownOnceEarliestFirst) {
    const ReminderSchedule schedule(folder / "data" / "ReviewReminders.json");
    RecordingNotifier notifier;
    schedule.replace(
        {reminder("guest", "b", 2000), reminder("guest", "a", 1000), reminder("guest", "c", 9000)},
        notifier);
    // The schedule file must be readable and writable by its owner only.
    struct stat info {};
    ASSERT_EQ(::stat(schedule.file().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // showDue returns the earliest pending fire date; at 999 nothing is due yet, so it shows
    // nothing and returns a's 1000.
    EXPECT_EQ(schedule.showDue(999, true, notifier), 1000);
    EXPECT_TRUE(notifier.shown.empty());
    // At 5000, a (1000) and b (2000) are shown in fire-date order even though b was listed first,
    // and c's 9000 is returned as next.
    EXPECT_EQ(schedule.showDue(5000, true, notifier), 9000);
    EXPECT_EQ(notifier.shown,
              (std::vector<std::string>{"quillory.review.guest.a", "quillory.review.guest.b"}));
    // Again, and from another schedule object on the same file (another process): nothing new.
    EXPECT_EQ(schedule.showDue(5000, true, notifier), 9000);
    // A new schedule object reads the shown state back from the file, so it shows nothing again
    // either.
    EXPECT_EQ(ReminderSchedule(schedule.file()).showDue(6000, true, notifier), 9000);
    EXPECT_EQ(notifier.shown.size(), 2u);
}

// Four threads each build their own ReminderSchedule on one file, standing in for processes, and
// all 40 reminders are due at 5000. Exactly 40 distinct showings means the file alone keeps two
// schedule objects from both showing one reminder.
TEST_F(ReviewRemindersTest, TwoProcessesShowEachReminderOnce) {
    const std::filesystem::path file = folder / "data" / "ReviewReminders.json";
    RecordingNotifier notifier;
    std::vector<Reminder> due;
    for (int i = 0; i < 40; ++i) {
        due.push_back(reminder("guest", "b" + std::to_string(i), 1000 + i));
    }
    ReminderSchedule(file).replace(due, notifier);
    std::atomic<bool> go{false};
    std::vector<std::thread> processes;
    for (int p = 0; p < 4; ++p) {
        // Each thread spins until go is set, so all four start showDue at nearly the same moment
        // and their file accesses overlap.
        processes.emplace_back([&] {
            while (!go) {
            }
            ReminderSchedule(file).showDue(5000, true, notifier);
        });
    }
    go = true;
    for (auto& process : processes) {
        process.join();
    }
    // Read without the lock, because every thread has been joined.
    std::vector<std::string> shown = notifier.shown;
    EXPECT_EQ(shown.size(), 40u);
    std::sort(shown.begin(), shown.end());
    // After sorting, unique returns end() only when no identifier appears twice.
    EXPECT_EQ(std::unique(shown.begin(), shown.end()), shown.end());
}

TEST_F(ReviewRemindersTest, ReplacingWithdrawsWhatIsNoLongerWanted) {
    const ReminderSchedule schedule(folder / "data" / "ReviewReminders.json");
    RecordingNotifier notifier;
    schedule.replace({reminder("guest", "a", 1000), reminder("other", "b", 1000),
                      reminder("guest", "c", 1000), reminder("guest", "later", 90000)},
                     notifier);
    schedule.showDue(2000, true, notifier);  // a → 101, b → 102, c → 103
    ASSERT_EQ(notifier.shown.size(), 3u);

    // "c" is wanted again: it stays on screen and its next showing replaces it.
    schedule.replace({reminder("guest", "c", 3000)}, notifier);
    // The withdrawals span scopes (other.b included) and follow schedule order with server ids 101
    // and 102. "later" was never shown, so it is dropped with no withdraw call.
    EXPECT_EQ(notifier.withdrawn,
              (std::vector<std::string>{"quillory.review.guest.a", "quillory.review.other.b"}));
    EXPECT_EQ(notifier.withdrawnIds, (std::vector<std::uint32_t>{101, 102}));
    schedule.showDue(4000, true, notifier);
    EXPECT_EQ(notifier.shown.back(), "quillory.review.guest.c");
    // The new showing of c passes 103, the id from its first showing, so the server replaces that
    // notification instead of adding a second one.
    EXPECT_EQ(notifier.replaced.back(), std::optional<std::uint32_t>(103));

    // An empty list withdraws the rest and leaves nothing pending.
    schedule.replace({}, notifier);
    EXPECT_EQ(notifier.withdrawn.back(), "quillory.review.guest.c");
    EXPECT_TRUE(schedule.read().empty());
    EXPECT_FALSE(schedule.nextPending().has_value());
}

// Without consent, the due reminder a is removed without show being called. b, not yet due, stays
// pending, and its 9000 is returned.
TEST_F(ReviewRemindersTest, WithoutConsentDueRemindersAreDroppedUnshown) {
    const ReminderSchedule schedule(folder / "data" / "ReviewReminders.json");
    RecordingNotifier notifier;
    schedule.replace({reminder("guest", "a", 1000), reminder("guest", "b", 9000)}, notifier);
    EXPECT_EQ(schedule.showDue(2000, false, notifier), 9000);
    EXPECT_TRUE(notifier.shown.empty());
    ASSERT_EQ(schedule.read().size(), 1u);
    EXPECT_EQ(schedule.read()[0].book, "b");
}

// The texts cover unparseable JSON, a wrong top-level type, a reminder with missing fields and an
// unknown state. Each must yield an empty schedule, leave a ".broken" file beside it, and still
// accept a fresh replace.
TEST_F(ReviewRemindersTest, AMalformedScheduleIsSetAside) {
    const std::filesystem::path file = folder / "data" / "ReviewReminders.json";
    // ofstream does not create directories, so the data folder must exist first.
    files::ensurePrivateDirectory(file.parent_path());
    for (const char* text : {"{not json", "[]", R"({"reminders": [{"id": 1}]})",
                             R"({"reminders": [{"id":"x","title":"t","body":"b","scope":"s",
                                 "book":"k","fireDate":1,"state":"later"}]})"}) {
        SCOPED_TRACE(text);
        // The temporary stream is flushed and closed at the end of this statement, before the
        // schedule reads the file.
        std::ofstream(file) << text;
        const ReminderSchedule schedule(file);
        RecordingNotifier notifier;
        EXPECT_TRUE(schedule.read().empty());
        std::filesystem::path aside = file;
        aside += ".broken";
        EXPECT_TRUE(std::filesystem::exists(aside));
        schedule.replace({reminder("guest", "a", 1000)}, notifier);
        EXPECT_EQ(schedule.read().size(), 1u);
    }
}

// Planned at 06:00: a fires at 07:00 and b at 07:05, while "tomorrow" at 5:00 has already passed
// today, so it lands on the next day.
TEST_F(ReviewRemindersTest, AForwardClockJumpShowsWhatBecameDue) {
    ManualClock clock(timefmt::fromMillisSince1970(at("2026-03-02T06:00:00Z")));
    Clock::install(&clock);
    // Consent is recorded before start; without it, showDue would drop due reminders unshown.
    ConsentStore(UserDefaults(folder / "defaults.json")).record("notifications", true);
    ReviewReminders reminders(setup());
    auto notifier = std::make_shared<RecordingNotifier>();
    reminders.start(notifier, nullptr);
    reminders.schedule().replace(
        reminders.plan("guest",
                       {{"entries",
                         {{{"id", "b"}, {"time", "7:05"}, {"due", 0}},
                          {{"id", "a"}, {"time", "7:00"}, {"due", 0}},
                          {{"id", "tomorrow"}, {"time", "5:00"}, {"due", 0}}}}},
                       at("2026-03-02T06:00:00Z")),
        *notifier);
    reminders.showDue();
    EXPECT_TRUE(notifier->shown.empty());
    // The clock is set three hours on: the wake-up that follows shows both, earliest first.
    clock.advance(std::chrono::hours(3));
    reminders.showDue();
    // A second call at the same instant must add nothing, or the vector below would hold a third
    // entry.
    reminders.showDue();
    EXPECT_EQ(notifier->shown,
              (std::vector<std::string>{"quillory.review.guest.a", "quillory.review.guest.b"}));
    // Clears the global clock so later tests do not keep the manual one.
    Clock::install(nullptr);
}

// The callback runs on every tap. A take with a different key returns empty and still discards the
// pending target, so the following take for "A" finds nothing. Of two taps, only the last target
// is kept, and it is taken once.
TEST_F(ReviewRemindersTest, TheTapTargetIsTakenOnce) {
    ReviewReminders reminders(setup());
    int taps = 0;
    reminders.start(nullptr, [&] { ++taps; });
    reminders.tap("A", "book");
    EXPECT_EQ(taps, 1);
    EXPECT_EQ(reminders.takeTarget("B"), "");
    EXPECT_EQ(reminders.takeTarget("A"), "");
    reminders.tap("A", "first");
    reminders.tap("A", "second");
    EXPECT_EQ(reminders.takeTarget("A"), "second");
    EXPECT_EQ(reminders.takeTarget("A"), "");
}

}  // namespace
}  // namespace quillory
