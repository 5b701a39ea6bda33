/*
 * Tests DeviceCalendar save, find, events and remove on a local calendar me/cal: what a saved item
 * file holds, how an edit keeps the parts of a file the store does not model, and when a write is
 * refused. A write goes ahead only when the event passed back still matches the file on disk. A
 * changed time or size, a deleted file, or an event marked advanced each throw HostError with the
 * caller's stale message and leave the file as it was, and this check holds when another writer
 * holds the folder lock. Helpers read files back as text or through libical, and FileSizeLimit
 * makes writes fail to show a failed save leaves no partial file.
 */
#include <gtest/gtest.h>
#include <libical/ical.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "CalendarTestKit.h"
#include "core/Files.h"
#include "core/HostError.h"
#include "core/ThrownError.h"
#include "core/Uuid.h"
#include "study/DeviceCalendar.h"

namespace quillory {
namespace {

namespace fs = std::filesystem;
using testing::CalendarRoot;
using testing::kDay;
using testing::ms;
using testing::readFile;
using testing::thrownBy;

// Passed as the stale message to every save and remove, so a thrown message equal to it tells a
// stale refusal apart from other errors such as the read-only one.
const std::string kStale = "changed meanwhile";

// The search resumes one character after each hit, so overlapping hits count: "aaa" holds "aa"
// twice.
std::size_t countOf(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// The trigger of each VALARM of the item's first VEVENT, in seconds, as libical reads it.
std::vector<int> triggersOf(const fs::path& file) {
    std::vector<int> triggers;
    icalcomponent* root = icalparser_parse_string(readFile(file).c_str());
    icalcomponent* event = icalcomponent_get_first_component(root, ICAL_VEVENT_COMPONENT);
    for (icalcomponent* alarm = icalcomponent_get_first_component(event, ICAL_VALARM_COMPONENT);
         alarm != nullptr; alarm = icalcomponent_get_next_component(event, ICAL_VALARM_COMPONENT)) {
        icalproperty* trigger = icalcomponent_get_first_property(alarm, ICAL_TRIGGER_PROPERTY);
        // The duration is in seconds and negative for an alarm before the start: "-PT15M" gives
        // -900.
        triggers.push_back(icaldurationtype_as_int(icalproperty_get_trigger(trigger).duration));
    }
    icalcomponent_free(root);
    return triggers;
}

// Lets files grow to `bytes` at most: writes past that fail (EFBIG), as on a full disk.
class FileSizeLimit {
  public:
    // SIGXFSZ is ignored before the limit is set, because going past RLIMIT_FSIZE otherwise raises
    // that signal and its default action ends the process; ignored, the write fails with EFBIG
    // instead. The hard limit is kept so the old soft limit can be restored.
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &previous_);
        previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{bytes, previous_.rlim_max};
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    // Restores the limit before the handler, so no write can exceed a lowered limit while SIGXFSZ
    // is back to its old action.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &previous_);
        std::signal(SIGXFSZ, previousHandler_);
    }
    // Copying is deleted so the old limit and handler are restored exactly once.
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  private:
    rlimit previous_{};
    void (*previousHandler_)(int) = nullptr;
};

class CalendarSave : public CalendarRoot {
  protected:
    // Each test starts with a local account "me" holding an empty calendar me/cal, whose path is
    // folder_.
    CalendarSave() {
        makeFolder("me", {{"type", "local"}});
        folder_ = makeFolder("me/cal");
    }

    // Uses EXPECT rather than ASSERT so it can return a value; when the id is not found it returns
    // an empty Calendar and the later save fails instead of crashing.
    DeviceCalendar::Calendar calendar(DeviceCalendar& store, const std::string& id = "me/cal") {
        auto found = store.calendar(id);
        EXPECT_TRUE(found.has_value()) << id;
        return found.value_or(DeviceCalendar::Calendar{});
    }

    static DeviceCalendar::Change timed(std::string title, double start, double end) {
        DeviceCalendar::Change change;
        change.title = std::move(title);
        change.start = start;
        change.end = end;
        return change;
    }

    // Takes the text after the last '/' of the item id: "me/cal/ABC" gives folder_/"ABC.ics"; it
    // is only right for items of me/cal.
    fs::path itemOf(const std::string& id) const {
        return folder_ / (id.substr(id.rfind('/') + 1) + ".ics");
    }

    fs::path folder_;
};

// A new item gets the id "me/cal/<UUID>" with the UUID upper-cased and a file of mode 0600 with
// CRLF lines. Its times carry TZID=Europe/Berlin with that zone's VTIMEZONE placed before the
// VEVENT, and the 15-minute reminder becomes TRIGGER:-PT15M.
TEST_F(CalendarSave, NewItemReadsBackWithItsFields) {
    DeviceCalendar store(options());
    auto change =
        timed("\u00d4n t\u1eadp", ms("2026-03-10T09:00:00+01:00"), ms("2026-03-10T10:30:00+01:00"));
    change.location = "Ph\u00f2ng 4";
    change.notes = "D\u00f2ng 1\nD\u00f2ng 2; c\u00f3 d\u1ea5u, ph\u1ea9y";
    change.reminderMinutes = 15;
    const std::string id = store.save(calendar(store), std::nullopt, change, kStale);

    ASSERT_TRUE(id.starts_with("me/cal/"));
    // Seven characters is the length of "me/cal/", so stem is the file name without ".ics".
    const std::string stem = id.substr(7);
    ASSERT_TRUE(Uuid::parse(stem).has_value()) << stem;
    EXPECT_EQ(Uuid::parse(stem)->uppercase(), stem);
    EXPECT_EQ(namesIn(folder_), std::vector<std::string>{stem + ".ics"});
    struct stat info {};
    ASSERT_EQ(::stat(itemOf(id).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    const std::string text = readFile(itemOf(id));
    for (const std::string& part : std::vector<std::string>{
             "BEGIN:VCALENDAR\r\n", "VERSION:2.0\r\n", "PRODID:-//Quillory//",
             "UID:" + stem + "\r\n", "DTSTART;TZID=Europe/Berlin:20260310T090000\r\n",
             "DTEND;TZID=Europe/Berlin:20260310T103000\r\n", "BEGIN:VTIMEZONE\r\n",
             "TZID:Europe/Berlin\r\n", "ACTION:DISPLAY\r\n", "TRIGGER:-PT15M\r\n",
             "DTSTAMP:", "LAST-MODIFIED:"}) {
        EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
    }
    EXPECT_LT(text.find("BEGIN:VTIMEZONE"), text.find("BEGIN:VEVENT"));
    // RRULE is searched only after BEGIN:VEVENT because the zone definition before it may hold
    // rules of its own.
    EXPECT_EQ(text.find("RRULE", text.find("BEGIN:VEVENT")), std::string::npos);

    const auto all =
        store.events(ms("2026-03-01T00:00:00Z"), ms("2026-04-01T00:00:00Z"), {"me/cal"});
    ASSERT_EQ(all.size(), 1u);
    const auto& e = all[0];
    EXPECT_EQ(e.id, id);
    EXPECT_EQ(e.icalUID, stem);
    EXPECT_EQ(e.title, change.title);
    EXPECT_EQ(e.start, change.start);
    EXPECT_EQ(e.end, change.end);
    EXPECT_EQ(e.location, *change.location);
    EXPECT_EQ(e.notes, *change.notes);
    // The reminder comes back as the minutes written as text.
    EXPECT_EQ(e.reminder, "15");
    EXPECT_FALSE(e.allDay);
    EXPECT_FALSE(e.advanced);
    EXPECT_TRUE(e.writable);
}

TEST_F(CalendarSave, RepeatAddsOneRule) {
    DeviceCalendar store(options());
    for (const char* repeat : {"daily", "weekly", "monthly"}) {
        auto change =
            timed(repeat, ms("2026-03-02T09:00:00+01:00"), ms("2026-03-02T10:00:00+01:00"));
        change.repeat = repeat;
        const std::string id = store.save(calendar(store), std::nullopt, change, kStale);
        const std::string text = readFile(itemOf(id));
        // The count starts at BEGIN:VEVENT so rules inside the VTIMEZONE are not counted.
        EXPECT_EQ(countOf(text.substr(text.find("BEGIN:VEVENT")), "RRULE:"), 1u) << repeat;
    }
    std::map<std::string, int> counts;
    for (const auto& e : store.events(ms("2026-03-01T00:00:00+01:00"),
                                      ms("2026-03-01T00:00:00+01:00") + 43 * kDay, {"me/cal"})) {
        ++counts[e.title];
        EXPECT_TRUE(e.advanced);
    }
    // The 43 days start at 1 March, so the window ends in the night of 12 to 13 April. Daily from
    // 2 March to 12 April gives 30 + 12 = 42, weekly gives the five March Mondays plus 6 April,
    // and monthly gives 2 March and 2 April; repeating events are flagged advanced.
    EXPECT_EQ(counts, (std::map<std::string, int>{{"daily", 42}, {"weekly", 6}, {"monthly", 2}}));
}

TEST_F(CalendarSave, EditKeepsWhatItDoesNotKnow) {
    // The item has its own zone, SEQUENCE 3, a DURATION instead of DTEND, an unknown X- property,
    // categories, one alarm and a VTODO; the edit must keep what the store does not model and
    // replace what it does.
    const fs::path file = writeItem(
        folder_, "keep.ics",
        "BEGIN:VTIMEZONE\r\nTZID:Custom Zone\r\nBEGIN:STANDARD\r\nDTSTART:19700101T000000\r\n"
        "TZOFFSETFROM:+0530\r\nTZOFFSETTO:+0530\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n"
        "BEGIN:VEVENT\r\nUID:keep-me\r\nSEQUENCE:3\r\nSUMMARY:Old\r\n"
        "DTSTART;TZID=Custom Zone:20260310T090000\r\nDURATION:PT1H\r\n"
        "LOCATION:Old room\r\nDESCRIPTION:Old notes\r\nX-FOO;X-PARAM=1:bar\r\n"
        "CATEGORIES:Study,Exam\r\n"
        "BEGIN:VALARM\r\nTRIGGER:-PT10M\r\nACTION:DISPLAY\r\nDESCRIPTION:Old\r\nEND:VALARM\r\n"
        "END:VEVENT\r\n"
        "BEGIN:VTODO\r\nUID:todo-1\r\nSUMMARY:Keep this todo\r\nEND:VTODO\r\n");
    ::chmod(file.c_str(), 0644);
    DeviceCalendar store(options());
    // The search time is the event's own start in the custom zone's +05:30 offset, and the single
    // 10-minute alarm is read as reminder "10".
    const auto found = store.find("me/cal", "me/cal/keep", ms("2026-03-10T09:00:00+05:30"));
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->reminder, "10");
    EXPECT_FALSE(found->advanced);

    auto change = timed("New", ms("2026-03-11T14:00:00+01:00"), ms("2026-03-11T15:00:00+01:00"));
    // Zero minutes is a reminder at the start, which gives one alarm with trigger 0, not no alarm.
    change.reminderMinutes = 0;
    EXPECT_EQ(store.save(calendar(store), found, change, kStale), "me/cal/keep");

    const std::string text = readFile(file);
    // SEQUENCE goes up by one, the times are rewritten in Europe/Berlin, and the unknown property,
    // categories, VTODO and custom zone are kept.
    for (const std::string part :
         {"UID:keep-me\r\n", "SEQUENCE:4\r\n", "SUMMARY:New\r\n", "X-FOO;X-PARAM=1:bar\r\n",
          "Study", "Exam", "BEGIN:VTODO\r\n", "SUMMARY:Keep this todo\r\n", "TZID:Custom Zone\r\n",
          "DTSTART;TZID=Europe/Berlin:20260311T140000\r\n",
          "DTEND;TZID=Europe/Berlin:20260311T150000\r\n"}) {
        EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
    }
    // Location and notes go because the change carries none, DURATION is replaced by DTEND, and no
    // X-LIC-ERROR property is left, which libical adds for content it could not parse;
    // "\nLOCATION" matches only a property line.
    for (const std::string gone :
         {"\nLOCATION", "Old notes", "DURATION", "SEQUENCE:3", "X-LIC-ERROR"}) {
        EXPECT_EQ(text.find(gone), std::string::npos) << gone << "\n" << text;
    }
    EXPECT_EQ(countOf(text, "BEGIN:VALARM"), 1u);
    // Two zones: the kept custom one plus Europe/Berlin for the new times.
    EXPECT_EQ(countOf(text, "BEGIN:VTIMEZONE"), 2u);
    EXPECT_EQ(triggersOf(file), std::vector<int>{0});
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // The edit keeps the file's 0644 mode instead of the 0600 given to new items, and writes no
    // extra file into the folder.
    EXPECT_EQ(info.st_mode & 0777, 0644u);
    EXPECT_EQ(namesIn(folder_), std::vector<std::string>{"keep.ics"});

    // Again, with the longest reminder; the version is the new file's.
    const auto again = store.find("me/cal", "me/cal/keep", change.start);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->title, "New");
    EXPECT_EQ(again->reminder, "0");
    // 525600 minutes is a year: the trigger is written as -PT525600M and libical reads it as
    // -31536000 seconds.
    change.reminderMinutes = 525600;
    store.save(calendar(store), again, change, kStale);
    EXPECT_NE(readFile(file).find("SEQUENCE:5\r\n"), std::string::npos);
    EXPECT_NE(readFile(file).find("TRIGGER:-PT525600M\r\n"), std::string::npos);
    EXPECT_EQ(triggersOf(file), std::vector<int>{-525600 * 60});
    EXPECT_EQ(store.find("me/cal", "me/cal/keep", change.start)->reminder, "525600");

    // No reminder: no alarm.
    change.reminderMinutes.reset();
    // The event is found again first because the previous save changed the file and so its
    // version.
    store.save(calendar(store), store.find("me/cal", "me/cal/keep", change.start), change, kStale);
    EXPECT_TRUE(triggersOf(file).empty());
    EXPECT_EQ(store.find("me/cal", "me/cal/keep", change.start)->reminder, "");
}

// libical drops what it does not know when it writes: such items are shown but never written.
TEST_F(CalendarSave, ItemsLibicalCannotWriteBackAreNeverWritten) {
    const struct {
        const char* name;
        const char* inside;   // in the VEVENT
        const char* outside;  // in the VCALENDAR
    } cases[] = {
        {"xcomponent", "", "BEGIN:X-STUDY-PLAN\r\nX-GOAL:Pass\r\nEND:X-STUDY-PLAN\r\n"},
        {"innerx", "BEGIN:X-INNER\r\nX-A:1\r\nEND:X-INNER\r\n", ""},
        {"location", "BEGIN:VLOCATION\r\nUID:l\r\nNAME:Room\r\nEND:VLOCATION\r\n", ""},
        {"property", "NEWPROP;FOO=bar:value\r\n", ""},
    };
    const double start = ms("2026-03-10T09:00:00Z");
    const auto change = timed("Changed", start, start + 1000);
    DeviceCalendar store(options());
    for (const auto& c : cases) {
        const fs::path file = writeItem(
            folder_, std::string(c.name) + ".ics",
            std::string("BEGIN:VEVENT\r\nUID:") + c.name + "\r\nSUMMARY:" + c.name +
                "\r\nDTSTART:20260310T090000Z\r\n" + c.inside + "END:VEVENT\r\n" + c.outside);
        const std::string text = readFile(file);
        const auto found = store.find("me/cal", std::string("me/cal/") + c.name, start);
        ASSERT_TRUE(found.has_value()) << c.name;
        EXPECT_TRUE(found->advanced) << c.name;
        EXPECT_EQ(thrownBy([&] { store.save(calendar(store), found, change, kStale); }).message(),
                  kStale)
            << c.name;
        EXPECT_EQ(thrownBy([&] { store.remove(*found, kStale); }).message(), kStale) << c.name;
        EXPECT_EQ(readFile(file), text) << c.name;
    }
}

// DTEND of a date-only event is the day after the last day, and endDay names the last day itself.
// An end one second before midnight and an end exactly at midnight give the same result, and an
// end within the start day gives a one-day event.
TEST_F(CalendarSave, AllDayEndIsTheDayAfterTheLast) {
    const double march5 = ms("2026-03-05T00:00:00+01:00");
    const struct {
        const char* name;
        double start;
        double end;
        const char* dtstart;
        const char* dtend;
        const char* endDay;
    } cases[] = {
        {"as listed", march5, march5 + 2 * kDay - 1000, "20260305", "20260307", "2026-03-06"},
        {"exclusive", march5, march5 + 2 * kDay, "20260305", "20260307", "2026-03-06"},
        {"one ms", march5, march5 + 1, "20260305", "20260306", "2026-03-05"},
        {"midday", march5 + kDay / 2, march5 + kDay / 2 + 3'600'000, "20260305", "20260306",
         "2026-03-05"},
        {"summer time", ms("2026-03-28T00:00:00+01:00"), ms("2026-03-30T00:00:00+02:00") - 1000,
         "20260328", "20260330", "2026-03-29"},
    };
    DeviceCalendar store(options());
    for (const auto& c : cases) {
        auto change = timed(c.name, c.start, c.end);
        change.allDay = true;
        const std::string id = store.save(calendar(store), std::nullopt, change, kStale);
        const std::string text = readFile(itemOf(id));
        EXPECT_NE(text.find(std::string("DTSTART;VALUE=DATE:") + c.dtstart + "\r\n"),
                  std::string::npos)
            << c.name << "\n"
            << text;
        EXPECT_NE(text.find(std::string("DTEND;VALUE=DATE:") + c.dtend + "\r\n"), std::string::npos)
            << c.name << "\n"
            << text;
        // Date values carry no zone, so no VTIMEZONE is written.
        EXPECT_EQ(text.find("VTIMEZONE"), std::string::npos) << c.name;
        const auto all = store.events(march5 - 30 * kDay, march5 + 30 * kDay, {"me/cal"});
        const auto e =
            std::find_if(all.begin(), all.end(), [&](const auto& x) { return x.id == id; });
        ASSERT_NE(e, all.end()) << c.name;
        EXPECT_TRUE(e->allDay);
        EXPECT_EQ(e->endDay, c.endDay) << c.name;
    }
}

// Each case sets the process zone through LocalZone. A UTC zone, an unknown name, or a relative
// path all give UTC times with 'Z' and no VTIMEZONE. A zone name, with or without a leading ':' or
// given as a zoneinfo path, gives TZID with the zone name: 08:00Z is 15:00 at +7 and 04:00 in New
// York, which is already on daylight time at -4 on 10 March.
TEST_F(CalendarSave, TimedTimesFollowTheLocalZone) {
    const struct {
        const char* tz;
        const char* dtstart;
        bool timezone;
    } cases[] = {
        {"UTC", "DTSTART:20260310T080000Z\r\n", false},
        {"Etc/UTC", "DTSTART:20260310T080000Z\r\n", false},
        {"Mars/Olympus_Mons", "DTSTART:20260310T080000Z\r\n", false},
        {"../../../etc/passwd", "DTSTART:20260310T080000Z\r\n", false},
        {"Asia/Ho_Chi_Minh", "DTSTART;TZID=Asia/Ho_Chi_Minh:20260310T150000\r\n", true},
        {":Asia/Ho_Chi_Minh", "DTSTART;TZID=Asia/Ho_Chi_Minh:20260310T150000\r\n", true},
        {":/usr/share/zoneinfo/America/New_York",
         "DTSTART;TZID=America/New_York:20260310T040000\r\n", true},
    };
    for (const auto& c : cases) {
        testing::LocalZone zone(c.tz);
        DeviceCalendar store(options());
        const auto change = timed(c.tz, ms("2026-03-10T08:00:00Z"), ms("2026-03-10T09:00:00Z"));
        const std::string id = store.save(calendar(store), std::nullopt, change, kStale);
        const std::string text = readFile(itemOf(id));
        EXPECT_NE(text.find(c.dtstart), std::string::npos) << c.tz << "\n" << text;
        EXPECT_EQ(text.find("BEGIN:VTIMEZONE") != std::string::npos, c.timezone) << c.tz;
        const auto e = store.find("me/cal", id, change.start);
        ASSERT_TRUE(e.has_value()) << c.tz;
        EXPECT_EQ(e->end, change.end) << c.tz;
        // The file is removed so each case starts with an empty calendar.
        fs::remove(itemOf(id));
    }
}

// Writes bare VEVENT items with an optional extra line; every refusal below must leave the file
// exactly as it was.
TEST_F(CalendarSave, StaleAndAdvancedEventsAreRefusedAndLeftAlone) {
    const auto item = [&](const std::string& name, const std::string& extra) {
        return writeItem(folder_, name + ".ics",
                         "BEGIN:VEVENT\r\nUID:" + name + "\r\nSUMMARY:" + name +
                             "\r\nDTSTART:20260310T090000Z\r\n" + extra + "END:VEVENT\r\n");
    };
    const double start = ms("2026-03-10T09:00:00Z");
    const auto change = timed("Changed", start, start + 3'600'000);
    DeviceCalendar store(options());
    const auto cal = calendar(store);

    // Touched by another program after it was read.
    const fs::path touched = item("touched", "");
    const auto read = store.find("me/cal", "me/cal/touched", start);
    ASSERT_TRUE(read.has_value());
    touchLater(touched);
    const std::string before = readFile(touched);
    const HostError stale = thrownBy([&] { store.save(cal, read, change, kStale); });
    EXPECT_EQ(stale.message(), kStale);
    // The refusal is a HostError in the "Quillory.Study" domain carrying the caller's message
    // unchanged.
    EXPECT_EQ(stale.domain(), "Quillory.Study");
    EXPECT_EQ(thrownBy([&] { store.remove(*read, kStale); }).message(), kStale);
    EXPECT_EQ(readFile(touched), before);

    // A version off by less than half a millisecond is the same version.
    auto close = store.find("me/cal", "me/cal/touched", start);
    ASSERT_TRUE(close.has_value());
    // A difference of 0.4 is accepted and 0.6 refused, matching the half-millisecond rule above.
    close->version += 0.4;
    EXPECT_NO_THROW(store.save(cal, close, change, kStale));
    // Found again because the save just made changed the file's version.
    close = store.find("me/cal", "me/cal/touched", start);
    close->version -= 0.6;
    EXPECT_EQ(thrownBy([&] { store.save(cal, close, change, kStale); }).message(), kStale);

    // Rewritten within the same tick of the clock: same time, other size.
    const fs::path quick = item("quick", "");
    const auto quickRead = store.find("me/cal", "me/cal/quick", start);
    struct stat info {};
    ASSERT_EQ(::stat(quick.c_str(), &info), 0);
    // The rewrite keeps the old access and modification times, so only the size differs, and that
    // alone must make the save refuse.
    item("quick", "LOCATION:Elsewhere\r\n");
    // utimensat takes the access time first and the modification time second.
    const timespec times[2] = {info.st_atim, info.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, quick.c_str(), times, 0), 0);
    EXPECT_EQ(thrownBy([&] { store.save(cal, quickRead, change, kStale); }).message(), kStale);
    EXPECT_NE(readFile(quick).find("Elsewhere"), std::string::npos);

    // Gone since.
    const fs::path gone = item("gone", "");
    const auto goneRead = store.find("me/cal", "me/cal/gone", start);
    fs::remove(gone);
    EXPECT_EQ(thrownBy([&] { store.save(cal, goneRead, change, kStale); }).message(), kStale);
    EXPECT_FALSE(fs::exists(gone));

    // Advanced events are never written, even when the caller did not look.
    for (const std::string extra :
         {"ATTENDEE:mailto:an@example.com\r\n", "RRULE:FREQ=DAILY;COUNT=3\r\n",
          "BEGIN:VALARM\r\nTRIGGER:-PT1M\r\nEND:VALARM\r\nBEGIN:VALARM\r\nTRIGGER:-PT2M\r\n"
          "END:VALARM\r\n"}) {
        // An attendee, a recurrence rule, or two alarms each make the event advanced; save and
        // remove refuse it even though the caller passes the event straight back from find.
        const fs::path file = item("advanced", extra);
        const auto advanced = store.find("me/cal", "me/cal/advanced", start);
        ASSERT_TRUE(advanced.has_value()) << extra;
        EXPECT_TRUE(advanced->advanced);
        const std::string text = readFile(file);
        EXPECT_EQ(thrownBy([&] { store.save(cal, advanced, change, kStale); }).message(), kStale);
        EXPECT_EQ(thrownBy([&] { store.remove(*advanced, kStale); }).message(), kStale);
        EXPECT_EQ(readFile(file), text);
    }
}

// The test holds the folder lock, starts a save in another thread, rewrites and touches the item,
// and only then lets go. The save must compare versions after it takes the lock: a check made
// before waiting would pass and then overwrite "Theirs".
TEST_F(CalendarSave, TheVersionIsCheckedUnderTheFolderLock) {
    const fs::path file = writeItem(folder_, "a.ics",
                                    "BEGIN:VEVENT\r\nUID:a\r\nSUMMARY:A\r\n"
                                    "DTSTART:20260310T090000Z\r\nEND:VEVENT\r\n");
    const double start = ms("2026-03-10T09:00:00Z");
    DeviceCalendar store(options());
    const auto cal = calendar(store);
    const auto read = store.find("me/cal", "me/cal/a", start);
    ASSERT_TRUE(read.has_value());
    std::optional<std::string> error;
    {
        // Another writer holds the folder; it changes the item before letting go.
        std::optional<FileLock> other;
        // Held in an optional so reset() can release the lock before join; joining while still
        // holding it would leave the save waiting for ever.
        other.emplace(FileLock::folder(folder_));
        std::thread saver([&] {
            try {
                store.save(cal, read, timed("Mine", start, start + 1000), kStale);
            } catch (const HostError& e) {
                error = e.message();
            }
        });
        writeItem(folder_, "a.ics",
                  "BEGIN:VEVENT\r\nUID:a\r\nSUMMARY:Theirs\r\nDTSTART:20260310T090000Z\r\n"
                  "END:VEVENT\r\n");
        touchLater(file);
        other.reset();
        saver.join();
    }
    // error is set in the saver thread and read only after join, which orders the two.
    EXPECT_EQ(error.value_or("(saved)"), kStale);
    EXPECT_NE(readFile(file).find("Theirs"), std::string::npos);
}

TEST_F(CalendarSave, ReadOnlyCalendarsAreRefused) {
    makeFolder("feeds", {{"type", "subscribed"}});
    const fs::path feed = makeFolder("feeds/holidays");
    writeItem(feed, "day.ics",
              "BEGIN:VEVENT\r\nUID:d\r\nSUMMARY:Day\r\nDTSTART:20260310T090000Z\r\nEND:VEVENT\r\n");
    DeviceCalendar store(options());
    const auto holidays = calendar(store, "feeds/holidays");
    const auto change = timed("X", ms("2026-03-10T09:00:00Z"), ms("2026-03-10T10:00:00Z"));
    // Saving a new item, saving an existing one, and removing one all throw the same non-empty
    // message, which differs from the stale message.
    const std::string readOnly =
        thrownBy([&] { store.save(holidays, std::nullopt, change, kStale); }).message();
    EXPECT_NE(readOnly, kStale);
    EXPECT_FALSE(readOnly.empty());
    const auto day = store.find("feeds/holidays", "feeds/holidays/day", change.start);
    ASSERT_TRUE(day.has_value());
    EXPECT_EQ(thrownBy([&] { store.save(holidays, day, change, kStale); }).message(), readOnly);
    EXPECT_EQ(thrownBy([&] { store.remove(*day, kStale); }).message(), readOnly);
    // A calendar that is not listed (whatever its folder says) is refused the same way.
    DeviceCalendar::Calendar made = calendar(store);
    // The copy still says writable, taken from me/cal, yet is refused, so the store decides by the
    // listed calendar the id names, not by the fields passed in.
    made.id = "me/../feeds/holidays";
    EXPECT_EQ(thrownBy([&] { store.save(made, std::nullopt, change, kStale); }).message(),
              readOnly);
    EXPECT_EQ(namesIn(feed), std::vector<std::string>{"day.ics"});
}

TEST_F(CalendarSave, FailedWriteLeavesTheOldFileAndNoTemporary) {
    const fs::path file = writeItem(folder_, "a.ics",
                                    "BEGIN:VEVENT\r\nUID:a\r\nSUMMARY:A\r\n"
                                    "DTSTART:20260310T090000Z\r\nEND:VEVENT\r\n");
    const std::string before = readFile(file);
    const double start = ms("2026-03-10T09:00:00Z");
    DeviceCalendar store(options());
    const auto cal = calendar(store);
    const auto read = store.find("me/cal", "me/cal/a", start);
    ASSERT_TRUE(read.has_value());
    auto change = timed("Long", start, start + 1000);
    // 20000 bytes of notes cannot fit under the 4096-byte limit, so both the edit and the new item
    // fail partway through writing.
    change.notes = std::string(20000, 'n');
    {
        const FileSizeLimit limit(4096);
        EXPECT_THROW(store.save(cal, read, change, kStale), HostError);
        EXPECT_THROW(store.save(cal, std::nullopt, change, kStale), HostError);
    }
    // The old content survives and no temporary file is left, so writes must go to a separate file
    // that is removed when they fail.
    EXPECT_EQ(readFile(file), before);
    EXPECT_EQ(namesIn(folder_), std::vector<std::string>{"a.ics"});
    // The event can still be written afterwards.
    EXPECT_NO_THROW(store.save(cal, read, change, kStale));
}

// The start time passed to find selects which VEVENT of a file is meant, since both events of
// shared.ics share one item id. Removing the only event deletes the file, while removing one of
// two rewrites the file with the other kept.
TEST_F(CalendarSave, DeleteRemovesTheItemOrOnlyItsEvent) {
    const fs::path single = writeItem(folder_, "single.ics",
                                      "BEGIN:VEVENT\r\nUID:s\r\nSUMMARY:Single\r\n"
                                      "DTSTART:20260310T090000Z\r\nEND:VEVENT\r\n");
    const fs::path shared = writeItem(folder_, "shared.ics",
                                      "BEGIN:VEVENT\r\nUID:one\r\nSUMMARY:One\r\n"
                                      "DTSTART:20260311T090000Z\r\nEND:VEVENT\r\n"
                                      "BEGIN:VEVENT\r\nUID:two\r\nSUMMARY:Two\r\n"
                                      "DTSTART:20260312T090000Z\r\nEND:VEVENT\r\n");
    DeviceCalendar store(options());
    const auto s = store.find("me/cal", "me/cal/single", ms("2026-03-10T09:00:00Z"));
    ASSERT_TRUE(s.has_value());
    store.remove(*s, kStale);
    EXPECT_FALSE(fs::exists(single));

    const auto one = store.find("me/cal", "me/cal/shared", ms("2026-03-11T09:00:00Z"));
    ASSERT_TRUE(one.has_value());
    store.remove(*one, kStale);
    const std::string text = readFile(shared);
    EXPECT_EQ(text.find("SUMMARY:One"), std::string::npos);
    EXPECT_NE(text.find("SUMMARY:Two"), std::string::npos);
    const auto left =
        store.events(ms("2026-03-01T00:00:00Z"), ms("2026-04-01T00:00:00Z"), {"me/cal"});
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].title, "Two");
    EXPECT_EQ(namesIn(folder_), std::vector<std::string>{"shared.ics"});
}

}  // namespace
}  // namespace quillory
