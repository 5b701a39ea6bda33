/*
 * Checks the DeviceCalendar store that reads vdir-style calendar folders: events() expands each
 * item file into rows over a time range for the calendars asked for, and find() picks one
 * occurrence of an event by its start. Each test builds folders and items through the CalendarRoot
 * fixture, constructs a store from options() and compares the rows' fields. Times are milliseconds
 * since the epoch built with ms() from offset timestamps, so the expected numbers fix both the
 * zone handling and the recurrence expansion. Several tests keep one store and write or change
 * files between reads, which checks that it notices new, edited and removed items.
 */
#include <gtest/gtest.h>
#include <libical/ical.h>

#include <map>
#include <string>
#include <vector>

#include "CalendarTestKit.h"
#include "study/DeviceCalendar.h"

namespace quillory {
namespace {

namespace fs = std::filesystem;
using testing::CalendarRoot;
using testing::kDay;
using testing::ms;

using CalendarEvents = CalendarRoot;

// The 43 days the page asks for, March 2026 in Berlin, with the day of margin on each side.
const double kFrom = ms("2026-03-01T00:00:00+01:00") - kDay;
// The range runs from one day before the first day to one day after the 43rd, so kTo - kFrom is 45
// days in milliseconds.
const double kTo = ms("2026-03-01T00:00:00+01:00") + 43 * kDay + kDay;

// Keys rows by title; emplace keeps the first row for a title, so a recurring event appears here
// only once.
std::map<std::string, DeviceCalendar::Event> byTitle(
    const std::vector<DeviceCalendar::Event>& all) {
    std::map<std::string, DeviceCalendar::Event> events;
    for (const auto& e : all) {
        events.emplace(e.title, e);
    }
    return events;
}

TEST_F(CalendarEvents, TimesOfEveryKindOverFortyThreeDays) {
    const fs::path cal = makeFolder("acc/cal");
    // All-day with an exclusive end three days later, a non-ASCII location and an escaped newline
    // in its description.
    writeItem(cal, "trip.ics",
              "BEGIN:VEVENT\r\nUID:trip\r\nSUMMARY:Trip\r\nDTSTART;VALUE=DATE:20260328\r\n"
              "DTEND;VALUE=DATE:20260331\r\nLOCATION:Hu\u1ebf\r\nDESCRIPTION:Pack\\nearly\r\n"
              "END:VEVENT\r\n");
    writeItem(cal, "utc.ics",
              "BEGIN:VEVENT\r\nUID:utc\r\nSUMMARY:Utc\r\nDTSTART:20260310T090000Z\r\n"
              "DTEND:20260310T100000Z\r\nEND:VEVENT\r\n");
    writeItem(cal, "newyork.ics",
              "BEGIN:VEVENT\r\nUID:ny\r\nSUMMARY:Database zone\r\n"
              "DTSTART;TZID=America/New_York:20260315T090000\r\n"
              "DTEND;TZID=America/New_York:20260315T093000\r\nEND:VEVENT\r\n");
    // The zone is defined only inside the file, as a fixed +05:30 offset, and the end comes from a
    // 90-minute DURATION.
    writeItem(cal, "custom.ics",
              "BEGIN:VTIMEZONE\r\nTZID:Custom Zone\r\nBEGIN:STANDARD\r\nDTSTART:19700101T000000\r\n"
              "TZOFFSETFROM:+0530\r\nTZOFFSETTO:+0530\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n"
              "BEGIN:VEVENT\r\nUID:custom\r\nSUMMARY:File zone\r\n"
              "DTSTART;TZID=Custom Zone:20260312T100000\r\nDURATION:PT90M\r\nEND:VEVENT\r\n");
    // No Z and no TZID makes a floating time, read as local time, which the expected values take
    // to be Berlin's.
    writeItem(cal, "floating.ics",
              "BEGIN:VEVENT\r\nUID:floating\r\nSUMMARY:Floating\r\nDTSTART:20260320T080000\r\n"
              "DTEND:20260320T083000\r\nEND:VEVENT\r\n");
    // Floating and with no end, on a day after summer time has begun, so its offset is +02:00.
    writeItem(cal, "summer.ics",
              "BEGIN:VEVENT\r\nUID:summer\r\nSUMMARY:Summer floating\r\n"
              "DTSTART:20260330T080000\r\nEND:VEVENT\r\n");
    writeItem(cal, "oneday.ics",
              "BEGIN:VEVENT\r\nUID:oneday\r\nSUMMARY:One day\r\nDTSTART;VALUE=DATE:20260401\r\n"
              "END:VEVENT\r\n");
    // A TZID that names no known zone; the expected values show it read as local time.
    writeItem(cal, "unknownzone.ics",
              "BEGIN:VEVENT\r\nUID:unknown\r\nSUMMARY:Unknown zone\r\n"
              "DTSTART;TZID=Nowhere/Special:20260305T120000\r\nEND:VEVENT\r\n");
    // Starts well after kTo, so it must not be listed.
    writeItem(cal, "later.ics",
              "BEGIN:VEVENT\r\nUID:later\r\nSUMMARY:Later\r\nDTSTART:20260601T090000Z\r\n"
              "END:VEVENT\r\n");

    DeviceCalendar store(options());
    // The unknown calendar id "nothing" is ignored rather than failing the read.
    const auto all = store.events(kFrom, kTo, {"acc/cal", "nothing"});
    const auto events = byTitle(all);
    // Nine items, one of them outside the range, give eight rows.
    ASSERT_EQ(events.size(), 8u);
    EXPECT_FALSE(events.contains("Later"));

    const struct {
        const char* title;
        double start;
        double end;
        const char* startDay;
        const char* endDay;
    } expected[] = {
        // All-day: local midnights (summer time starts on the 29th), the end 1 s before the
        // exclusive end's midnight.
        {"Trip", ms("2026-03-28T00:00:00+01:00"), ms("2026-03-31T00:00:00+02:00") - 1000,
         "2026-03-28", "2026-03-30"},
        {"One day", ms("2026-04-01T00:00:00+02:00"), ms("2026-04-02T00:00:00+02:00") - 1000,
         "2026-04-01", "2026-04-01"},
        {"Utc", ms("2026-03-10T09:00:00Z"), ms("2026-03-10T10:00:00Z"), "", ""},
        {"Database zone", ms("2026-03-15T09:00:00-04:00"), ms("2026-03-15T09:30:00-04:00"), "", ""},
        {"File zone", ms("2026-03-12T10:00:00+05:30"), ms("2026-03-12T11:30:00+05:30"), "", ""},
        {"Floating", ms("2026-03-20T08:00:00+01:00"), ms("2026-03-20T08:30:00+01:00"), "", ""},
        {"Summer floating", ms("2026-03-30T08:00:00+02:00"), ms("2026-03-30T08:00:00+02:00"), "",
         ""},
        {"Unknown zone", ms("2026-03-05T12:00:00+01:00"), ms("2026-03-05T12:00:00+01:00"), "", ""},
    };
    // Timed events have empty startDay and endDay, and none of these items carries anything that
    // marks an event advanced, so all are plain and writable.
    for (const auto& e : expected) {
        ASSERT_TRUE(events.contains(e.title)) << e.title;
        const auto& event = events.at(e.title);
        EXPECT_EQ(event.start, e.start) << e.title;
        EXPECT_EQ(event.end, e.end) << e.title;
        EXPECT_EQ(event.startDay, e.startDay) << e.title;
        EXPECT_EQ(event.endDay, e.endDay) << e.title;
        // allDay is true exactly when a start day is expected.
        EXPECT_EQ(event.allDay, e.startDay[0] != '\0') << e.title;
        EXPECT_FALSE(event.advanced) << e.title;
        EXPECT_TRUE(event.writable) << e.title;
        EXPECT_EQ(event.calendar, "acc/cal");
    }
    // In (start, id) order.
    for (std::size_t i = 1; i < all.size(); ++i) {
        // Only the start order is checked here.
        EXPECT_LE(all[i - 1].start, all[i].start);
    }

    const auto& trip = events.at("Trip");
    // The id is the calendar id plus the file name without .ics; icalUID keeps the item's UID
    // apart from it.
    EXPECT_EQ(trip.id, "acc/cal/trip");
    EXPECT_EQ(trip.icalUID, "trip");
    EXPECT_EQ(trip.location, "Hu\u1ebf");
    // The escaped \n in DESCRIPTION comes back as a real newline.
    EXPECT_EQ(trip.notes, "Pack\nearly");
    // With no VALARM the reminder is empty.
    EXPECT_EQ(trip.reminder, "");
    EXPECT_EQ(trip.file, cal / "trip.ics");
    struct stat info {};
    ASSERT_EQ(::stat(trip.file.c_str(), &info), 0);
    // version is the file's modification time in milliseconds, with the nanoseconds kept as a
    // fraction.
    EXPECT_EQ(trip.version, info.st_mtim.tv_sec * 1000.0 + info.st_mtim.tv_nsec / 1e6);
    // row() is the JSON the page receives: 15 keys, version copied as is, the file path left out.
    const nlohmann::json row = trip.row();
    EXPECT_EQ(row["startDay"], "2026-03-28");
    EXPECT_EQ(row["version"], trip.version);
    EXPECT_FALSE(row.contains("file"));
    EXPECT_EQ(row.size(), 15u);

    // Outside the range, or in calendars not asked for: nothing.
    EXPECT_TRUE(store.events(kFrom, kTo, {"other"}).empty());
    // A one-day window after every item gives nothing.
    EXPECT_TRUE(
        store.events(ms("2026-05-01T00:00:00Z"), ms("2026-05-02T00:00:00Z"), {"acc/cal"}).empty());
}

TEST_F(CalendarEvents, WeeklyEventWithAMovedAndAnExcludedOccurrence) {
    const fs::path cal = makeFolder("acc/cal");
    // The second VEVENT shares the UID and carries a RECURRENCE-ID, so it replaces the second
    // Monday's occurrence, moved to the next day at 15:00; the EXDATE drops the third Monday.
    writeItem(cal, "weekly.ics",
              "BEGIN:VEVENT\r\nUID:weekly\r\nSUMMARY:Seminar\r\n"
              "DTSTART;TZID=Europe/Berlin:20260302T100000\r\n"
              "DTEND;TZID=Europe/Berlin:20260302T110000\r\nRRULE:FREQ=WEEKLY\r\n"
              "EXDATE;TZID=Europe/Berlin:20260316T100000\r\nEND:VEVENT\r\n"
              "BEGIN:VEVENT\r\nUID:weekly\r\nSUMMARY:Moved\r\n"
              "RECURRENCE-ID;TZID=Europe/Berlin:20260309T100000\r\n"
              "DTSTART;TZID=Europe/Berlin:20260310T150000\r\n"
              "DTEND;TZID=Europe/Berlin:20260310T160000\r\nEND:VEVENT\r\n");
    DeviceCalendar store(options());
    // The 43-day window holds six Mondays; one is excluded and one moved, leaving five rows, the
    // last two at +02:00 after the clock change.
    const auto all = store.events(ms("2026-03-01T00:00:00+01:00"),
                                  ms("2026-03-01T00:00:00+01:00") + 43 * kDay, {"acc/cal"});
    std::vector<std::pair<std::string, double>> got;
    for (const auto& e : all) {
        got.emplace_back(e.title, e.start);
        // Every occurrence of a recurring item is advanced and shares the item's id; the moved one
        // keeps its one-hour length.
        EXPECT_TRUE(e.advanced);
        EXPECT_EQ(e.id, "acc/cal/weekly");
        EXPECT_EQ(e.end - e.start, 3'600'000);
    }
    EXPECT_EQ(got, (std::vector<std::pair<std::string, double>>{
                       {"Seminar", ms("2026-03-02T10:00:00+01:00")},
                       {"Moved", ms("2026-03-10T15:00:00+01:00")},
                       {"Seminar", ms("2026-03-23T10:00:00+01:00")},
                       {"Seminar", ms("2026-03-30T10:00:00+02:00")},
                       {"Seminar", ms("2026-04-06T10:00:00+02:00")},
                   }));

    // find() picks the occurrence by its start.
    const auto moved = store.find("acc/cal", "acc/cal/weekly", ms("2026-03-10T15:00:00+01:00"));
    // find() matches the moved occurrence by its new start, not the one it replaced.
    ASSERT_TRUE(moved.has_value());
    EXPECT_EQ(moved->title, "Moved");
    // Half a millisecond off still finds the occurrence.
    const auto later =
        store.find("acc/cal", "acc/cal/weekly", ms("2026-03-30T10:00:00+02:00") + 0.5);
    ASSERT_TRUE(later.has_value());
    EXPECT_EQ(later->title, "Seminar");
    // The excluded Monday has no occurrence to find.
    EXPECT_FALSE(store.find("acc/cal", "acc/cal/weekly", ms("2026-03-16T10:00:00+01:00")));
    // A start one second off, an unknown id, or a calendar that does not hold the id all give
    // nothing.
    EXPECT_FALSE(store.find("acc/cal", "acc/cal/weekly", ms("2026-03-23T10:00:01+01:00")));
    EXPECT_FALSE(store.find("acc/cal", "acc/cal/missing", ms("2026-03-23T10:00:00+01:00")));
    EXPECT_FALSE(store.find("acc/other", "acc/cal/weekly", ms("2026-03-23T10:00:00+01:00")));
}

TEST_F(CalendarEvents, ExcludedAndAddedDatesOfEveryKind) {
    const fs::path cal = makeFolder("acc/cal");
    // A list of EXDATEs in one property, one in another zone, and an RDATE.
    writeItem(cal, "daily.ics",
              "BEGIN:VEVENT\r\nUID:daily\r\nSUMMARY:Daily\r\nDTSTART:20260302T090000Z\r\n"
              "DTEND:20260302T093000Z\r\nRRULE:FREQ=DAILY;COUNT=6\r\n"
              "EXDATE:20260303T090000Z,20260304T090000Z\r\n"
              "EXDATE;TZID=America/New_York:20260306T040000\r\n"
              "RDATE:20260310T120000Z\r\nEND:VEVENT\r\n");
    // All-day, weekly, with a day excluded and a day added.
    writeItem(cal, "weekly.ics",
              "BEGIN:VEVENT\r\nUID:weekly\r\nSUMMARY:Weekly\r\nDTSTART;VALUE=DATE:20260302\r\n"
              "RRULE:FREQ=WEEKLY;UNTIL=20260330\r\nEXDATE;VALUE=DATE:20260309\r\n"
              "RDATE;VALUE=DATE:20260311\r\nEND:VEVENT\r\n");
    // Weekly in a zone only the file defines (its definition outlives the parsed file).
    writeItem(cal, "custom.ics",
              "BEGIN:VTIMEZONE\r\nTZID:Custom Zone\r\nBEGIN:STANDARD\r\n"
              "DTSTART:19700101T000000\r\nTZOFFSETFROM:+0530\r\nTZOFFSETTO:+0530\r\n"
              "END:STANDARD\r\nEND:VTIMEZONE\r\n"
              "BEGIN:VEVENT\r\nUID:custom\r\nSUMMARY:Custom\r\n"
              "DTSTART;TZID=Custom Zone:20251006T100000\r\nRRULE:FREQ=WEEKLY;BYDAY=MO\r\n"
              "EXDATE;TZID=Custom Zone:20260316T100000\r\nEND:VEVENT\r\n");
    // Daily runs six times from 09:00 UTC; the listed EXDATE drops two and the New York one, whose
    // 04:00 local is 09:00 UTC, drops a third, while the RDATE adds one at 12:00 UTC three days
    // after the last.
    DeviceCalendar store(options());
    std::map<std::string, std::vector<std::string>> got;
    for (const auto& e : store.events(kFrom, kTo, {"acc/cal"})) {
        // All-day rows are compared by startDay and timed ones by their UTC instant in ISO 8601
        // form.
        got[e.title].push_back(e.allDay ? e.startDay
                                        : timefmt::formatIso8601(timefmt::fromMillisSince1970(
                                              static_cast<std::int64_t>(e.start))));
        EXPECT_TRUE(e.advanced);
    }
    EXPECT_EQ(got["Daily"],
              (std::vector<std::string>{"2026-03-02T09:00:00Z", "2026-03-05T09:00:00Z",
                                        "2026-03-07T09:00:00Z", "2026-03-10T12:00:00Z"}));
    // The custom zone's 10:00 at +05:30 is 04:30 UTC; the rule began months before the range, its
    // parsed zone must still be usable, and the excluded Monday is missing.
    EXPECT_EQ(got["Custom"],
              (std::vector<std::string>{"2026-03-02T04:30:00Z", "2026-03-09T04:30:00Z",
                                        "2026-03-23T04:30:00Z", "2026-03-30T04:30:00Z",
                                        "2026-04-06T04:30:00Z", "2026-04-13T04:30:00Z"}));
    // Five Mondays up to the UNTIL date, minus the excluded one, plus the added Wednesday, listed
    // in start order.
    EXPECT_EQ(got["Weekly"], (std::vector<std::string>{"2026-03-02", "2026-03-11", "2026-03-16",
                                                       "2026-03-23", "2026-03-30"}));
}

TEST_F(CalendarEvents, EndlessFeedStopsAtTheOccurrenceLimit) {
    const fs::path cal = makeFolder("acc/cal");
    // A rule without end ticking every second from years before the range.
    writeItem(cal, "feed.ics",
              "BEGIN:VEVENT\r\nUID:feed\r\nSUMMARY:Tick\r\nDTSTART:20200101T000000Z\r\n"
              "RRULE:FREQ=SECONDLY\r\nEND:VEVENT\r\n");
    writeItem(cal, "counted.ics",
              "BEGIN:VEVENT\r\nUID:counted\r\nSUMMARY:Counted\r\nDTSTART:20260301T000000Z\r\n"
              "RRULE:FREQ=MINUTELY;COUNT=5000\r\nEND:VEVENT\r\n");
    // The argument caps occurrences per item at 1000, as the counts below show.
    DeviceCalendar store(options(1000));
    const auto all = store.events(kFrom, kTo, {"acc/cal"});
    std::map<std::string, std::vector<double>> starts;
    for (const auto& e : all) {
        starts[e.title].push_back(e.start);
    }
    ASSERT_EQ(starts["Tick"].size(), 1000u);
    // Occurrences before kFrom are skipped, not counted: the first row is exactly kFrom, since the
    // rule hits every whole second, and the thousandth is 999 000 ms later.
    EXPECT_EQ(starts["Tick"].front(), kFrom);
    EXPECT_EQ(starts["Tick"].back(), kFrom + 999'000);
    // A COUNT of 5000 that falls inside the range is cut at the same 1000.
    ASSERT_EQ(starts["Counted"].size(), 1000u);
    EXPECT_EQ(starts["Counted"].front(), ms("2026-03-01T00:00:00Z"));
}

// Skipping ahead to the range must give what stepping through the rule from its start gives.
TEST_F(CalendarEvents, RulesStartedLongAgoGiveTheSameOccurrencesAsFromTheirStart) {
    // Rules where skipping ahead is easy to get wrong: every other week, every third day, a 31st
    // that some months lack, a last weekday of month or year, an UNTIL inside the range, and a
    // seven-hour step that does not divide a day.
    const char* rules[] = {
        "FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,TH",
        "FREQ=DAILY;INTERVAL=3",
        "FREQ=MONTHLY;BYMONTHDAY=31",
        "FREQ=MONTHLY;BYDAY=-1FR",
        "FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU",
        "FREQ=WEEKLY;UNTIL=20260320T000000Z",
        "FREQ=HOURLY;INTERVAL=7",
    };
    // One store serves all rules, so each newly written file must show up in the next events()
    // call.
    const fs::path cal = makeFolder("acc/cal");
    DeviceCalendar store(options());
    int n = 0;
    for (const char* rule : rules) {
        const std::string name = "r" + std::to_string(n++);
        writeItem(cal, name + ".ics",
                  "BEGIN:VEVENT\r\nUID:" + name + "\r\nSUMMARY:" + rule +
                      "\r\nDTSTART;TZID=Europe/Berlin:20190104T091500\r\nRRULE:" + rule +
                      "\r\nEND:VEVENT\r\n");
        std::vector<double> got;
        for (const auto& e : store.events(kFrom, kTo, {"acc/cal"})) {
            if (e.id == "acc/cal/" + name) {
                got.push_back(e.start);
            }
        }
        std::vector<double> expected;
        // The expected starts come from stepping libical's own iterator from the rule's start in
        // Berlin time, keeping those in [kFrom, kTo).
        icaltimetype start = icaltime_from_string("20190104T091500");
        icaltimezone* berlin = icaltimezone_get_builtin_timezone("Europe/Berlin");
        start.zone = berlin;
        icalrecur_iterator* it =
            icalrecur_iterator_new(icalrecurrencetype_from_string(rule), start);
        ASSERT_NE(it, nullptr) << rule;
        for (icaltimetype t = icalrecur_iterator_next(it); !icaltime_is_null_time(t);
             t = icalrecur_iterator_next(it)) {
            // Converts each Berlin wall time to epoch milliseconds, the unit events() returns.
            const double at = static_cast<double>(icaltime_as_timet_with_zone(t, berlin)) * 1000;
            if (at >= kTo) {
                break;
            }
            if (at >= kFrom) {
                expected.push_back(at);
            }
        }
        icalrecur_iterator_free(it);
        // A rule with no occurrence in range would make the comparison pass trivially, so each
        // must have at least one.
        EXPECT_FALSE(expected.empty()) << rule;
        EXPECT_EQ(got, expected) << rule;
    }
}

TEST_F(CalendarEvents, AdvancedRuleAndReminderText) {
    const struct {
        const char* name;
        const char* lines;
        bool advanced;
        const char* reminder;
    } cases[] = {
        {"plain", "", false, ""},
        {"alarm15", "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT15M\r\nEND:VALARM\r\n", false,
         "15"},
        {"alarm0", "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:PT0S\r\nEND:VALARM\r\n", false, "0"},
        {"alarmyear", "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-P365D\r\nEND:VALARM\r\n", false,
         "525600"},
        {"alarmday", "BEGIN:VALARM\r\nACTION:AUDIO\r\nTRIGGER:-P1D\r\nEND:VALARM\r\n", false,
         "1440"},
        {"rrule", "RRULE:FREQ=YEARLY\r\n", true, ""},
        {"rdate", "RDATE:20270101T090000Z\r\n", true, ""},
        {"exdate", "EXDATE:20260101T090000Z\r\n", true, ""},
        {"recurrenceid", "RECURRENCE-ID:20260311T090000Z\r\n", true, ""},
        {"attendee", "ATTENDEE:mailto:an@example.com\r\n", true, ""},
        {"geo", "GEO:21.03;105.85\r\n", true, ""},
        {"applegeo", "X-APPLE-STRUCTURED-LOCATION;VALUE=URI:geo:21.03,105.85\r\n", true, ""},
        {"twoalarms",
         "BEGIN:VALARM\r\nTRIGGER:-PT15M\r\nEND:VALARM\r\nBEGIN:VALARM\r\nTRIGGER:-PT5M\r\n"
         "END:VALARM\r\n",
         true, "15"},
        {"absolute", "BEGIN:VALARM\r\nTRIGGER;VALUE=DATE-TIME:20260311T083000Z\r\nEND:VALARM\r\n",
         true, "30"},
        {"after", "BEGIN:VALARM\r\nTRIGGER:PT5M\r\nEND:VALARM\r\n", true, "-5"},
        {"tooearly", "BEGIN:VALARM\r\nTRIGGER:-P366D\r\nEND:VALARM\r\n", true, "527040"},
        {"seconds", "BEGIN:VALARM\r\nTRIGGER:-PT90S\r\nEND:VALARM\r\n", true, "1"},
        // 15 minutes before the end of a one-hour event: 45 minutes after its start.
        {"fromend", "BEGIN:VALARM\r\nTRIGGER;RELATED=END:-PT15M\r\nEND:VALARM\r\n", true, "-45"},
        {"proximity",
         "BEGIN:VALARM\r\nTRIGGER:-PT15M\r\nX-APPLE-PROXIMITY:ARRIVE\r\nEND:VALARM\r\n", true,
         "15"},
        {"notrigger", "BEGIN:VALARM\r\nACTION:DISPLAY\r\nEND:VALARM\r\n", true, ""},
    };
    const fs::path cal = makeFolder("acc/cal");
    for (const auto& c : cases) {
        // Each case adds its lines to a one-hour event starting 09:00 UTC.
        writeItem(cal, std::string(c.name) + ".ics",
                  std::string("BEGIN:VEVENT\r\nUID:") + c.name + "\r\nSUMMARY:" + c.name +
                      "\r\nDTSTART:20260311T090000Z\r\nDTEND:20260311T100000Z\r\n" + c.lines +
                      "END:VEVENT\r\n");
    }
    DeviceCalendar store(options());
    const auto events = byTitle(store.events(kFrom, kTo, {"acc/cal"}));
    for (const auto& c : cases) {
        ASSERT_TRUE(events.contains(c.name)) << c.name;
        // advanced is set by a rule, added or excluded dates, a recurrence id, an attendee,
        // geographic location, two alarms, or an alarm that is absolute, after the start, relative
        // to the end, not whole minutes, more than 365 days early, proximity-based or without
        // trigger.
        EXPECT_EQ(events.at(c.name).advanced, c.advanced) << c.name;
        // reminder is minutes before the start as text: 365 days give 525600, 366 give 527040, 90
        // seconds give 1, an absolute 08:30 trigger gives 30, and 15 minutes before the end of
        // this one-hour event gives -45.
        EXPECT_EQ(events.at(c.name).reminder, c.reminder) << c.name;
    }
}

TEST_F(CalendarEvents, UnreadableFilesAndOtherComponentsGiveNoRows) {
    const fs::path cal = makeFolder("acc/cal");
    const struct {
        const char* name;
        std::string text;
    } files[] = {
        {"garbage.ics", "this is not a calendar\n"},
        {"empty.ics", ""},
        {"binary.ics", std::string("\0\xff\xfe\x01", 4)},
        {"truncated.ics", "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nSUMMARY:Cut"},
        {"todo.ics",
         "BEGIN:VCALENDAR\r\nBEGIN:VTODO\r\nUID:t\r\nSUMMARY:Todo\r\n"
         "DTSTART:20260310T090000Z\r\nEND:VTODO\r\nEND:VCALENDAR\r\n"},
        {"nostart.ics",
         "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:n\r\nSUMMARY:No start\r\n"
         "END:VEVENT\r\nEND:VCALENDAR\r\n"},
        {"baddate.ics",
         "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:b\r\nSUMMARY:Bad\r\n"
         "DTSTART:tomorrow\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n"},
        {"deep.ics",
         [] {
             std::string deep = "BEGIN:VCALENDAR\r\n";
             for (int i = 0; i < 100000; ++i) {
                 deep += "BEGIN:X-NEST\r\n";
             }
             return deep;
         }()},
        {".hidden.ics",
         "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:h\r\nSUMMARY:Hidden\r\n"
         "DTSTART:20260310T090000Z\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n"},
        {"note.txt",
         "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:x\r\nSUMMARY:Not an item\r\n"
         "DTSTART:20260310T090000Z\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n"},
    };
    // Non-calendar text, empty, binary, truncated, a VTODO, an event without or with an unreadable
    // start, 100000 unclosed nested components, a hidden file and a non-.ics file each give no
    // row, without stopping the read.
    for (const auto& f : files) {
        testing::writeFile(cal / f.name, f.text);
    }
    writeItem(cal, "good.ics",
              "BEGIN:VEVENT\r\nUID:g\r\nSUMMARY:Good \xff title\r\nDTSTART:20260310T090000Z\r\n"
              "END:VEVENT\r\n");
    // A directory named like an item and a symlink to good.ics are skipped, so the good event
    // appears once.
    fs::create_directory(cal / "folder.ics");
    fs::create_symlink(cal / "good.ics", cal / "link.ics");

    DeviceCalendar store(options());
    const auto all = store.events(kFrom, kTo, {"acc/cal"});
    std::vector<std::string> titles;
    for (const auto& e : all) {
        titles.push_back(e.title);
    }
    // Valid UTF-8 for the page.
    ASSERT_EQ(titles, std::vector<std::string>{"Good \xef\xbf\xbd title"});
    // nlohmann's dump throws on invalid UTF-8 by default, so this checks the replaced byte reached
    // the row as well.
    EXPECT_NO_THROW(all[0].row().dump());
}

TEST_F(CalendarEvents, ChangedFilesAreReadAgainAndRemovedOnesDisappear) {
    const fs::path cal = makeFolder("acc/cal");
    const fs::path file = writeItem(cal, "a.ics",
                                    "BEGIN:VEVENT\r\nUID:a\r\nSUMMARY:First\r\n"
                                    "DTSTART:20260310T090000Z\r\nEND:VEVENT\r\n");
    DeviceCalendar store(options());
    // The first read parses the file; each later read below must see the change made before it.
    ASSERT_EQ(store.events(kFrom, kTo, {"acc/cal"}).at(0).title, "First");

    writeItem(cal, "a.ics",
              "BEGIN:VEVENT\r\nUID:a\r\nSUMMARY:Second\r\nDTSTART:20260310T090000Z\r\n"
              "END:VEVENT\r\n");
    touchLater(file);
    EXPECT_EQ(store.events(kFrom, kTo, {"acc/cal"}).at(0).title, "Second");

    // Another write in the same tick of the clock, of another length.
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    writeItem(cal, "a.ics",
              "BEGIN:VEVENT\r\nUID:a\r\nSUMMARY:Third one\r\nDTSTART:20260310T090000Z\r\n"
              "END:VEVENT\r\n");
    // Restores the earlier access and modification times, so only the size differs, and the store
    // must still read the file again.
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    EXPECT_EQ(store.events(kFrom, kTo, {"acc/cal"}).at(0).title, "Third one");

    fs::remove(file);
    // Once the file is gone, both events() and find() drop the event.
    EXPECT_TRUE(store.events(kFrom, kTo, {"acc/cal"}).empty());
    EXPECT_FALSE(store.find("acc/cal", "acc/cal/a", ms("2026-03-10T09:00:00Z")));
}

TEST_F(CalendarEvents, ReadOnlyCalendarsGiveReadOnlyEvents) {
    // The account folder's type is subscribed, so calendars inside it are read-only, and so are
    // their events.
    makeFolder("feeds", {{"type", "subscribed"}});
    const fs::path cal = makeFolder("feeds/holidays");
    writeItem(cal, "day.ics",
              "BEGIN:VEVENT\r\nUID:d\r\nSUMMARY:Day\r\nDTSTART;VALUE=DATE:20260308\r\n"
              "END:VEVENT\r\n");
    DeviceCalendar store(options());
    const auto all = store.events(kFrom, kTo, {"feeds/holidays"});
    ASSERT_EQ(all.size(), 1u);
    EXPECT_FALSE(all[0].writable);
}

}  // namespace
}  // namespace quillory
