// The device calendar operations as the page calls them: access, the argument checks in their
// order, and edits guarded by the event's version.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/Files.h"
#include "core/HostError.h"
#include "core/TempFolder.h"
#include "core/ThrownError.h"
#include "study/DeviceStudyTools.h"

namespace quillory {
namespace {

using json = nlohmann::json;
using testing::thrownBy;

// 2026-12-14 09:00 UTC, a Monday.
constexpr double kMonday = 1'797'238'800'000.0;
// Times are milliseconds since the epoch held in doubles, as the page sends them. kDay is
// 86,400,000.
constexpr double kHour = 3'600'000.0;
constexpr double kDay = 24 * kHour;

// Creates the parent folders and writes the text in binary mode, so the items keep their CRLF line
// ends.
void write(const std::filesystem::path& file, const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

// Builds a one-event iCalendar text with CRLF line ends. The event runs for one hour from the
// instant kMonday holds, as the listing test confirms. Any extra lines, such as an ATTENDEE, go
// just before END:VEVENT.
std::string timedEvent(const std::string& uid, const std::string& summary,
                       const std::string& extra = "") {
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\nBEGIN:VEVENT\r\nUID:" + uid +
           "\r\nDTSTAMP:20261201T000000Z\r\nDTSTART:20261214T090000Z\r\nDTEND:20261214T100000Z\r\n"
           "SUMMARY:" +
           summary + "\r\n" + extra + "END:VEVENT\r\nEND:VCALENDAR\r\n";
}

class DeviceStudyToolsTest : public ::testing::Test {
  protected:
    // Each account folder has a type file, local or subscribed. Each calendar folder under it has
    // a displayname and .ics items, and is known by the id "account/calendar". The tests expect
    // the subscribed "feeds/holidays" to be read-only and "home/work" to be writable.
    DeviceStudyToolsTest() {
        root_ = folder_ / "calendars";
        write(root_ / "home" / "type", "local\n");
        write(root_ / "home" / "work" / "displayname", "Work");
        write(root_ / "home" / "work" / "meeting.ics", timedEvent("m-1", "Meeting"));
        write(root_ / "feeds" / "type", "subscribed\n");
        write(root_ / "feeds" / "holidays" / "displayname", "Holidays");
        write(root_ / "feeds" / "holidays" / "day.ics", timedEvent("d-1", "Day"));
    }

    // The tools are built on first use. A test can therefore change the root, the window or the
    // folder first, as GrantingAccess does by removing the root. The scope is read through the
    // lambda on each call, so later changes to scope_ apply.
    DeviceStudyTools& tools() {
        if (!tools_) {
            DeviceCalendar::Options options;
            options.root = root_;
            tools_.emplace(DeviceStudyTools::Setup{
                std::move(options), ConsentStore(UserDefaults(folder_ / "defaults.json")),
                [this] { return scope_; }});
        }
        return *tools_;
    }

    // Records calendar consent in the same defaults file the tools' ConsentStore is given, as if
    // access had been granted earlier.
    void grant() { ConsentStore(UserDefaults(folder_ / "defaults.json")).record("calendar", true); }

    // The op is written into the request as well, so the request the tools get carries the same
    // name they dispatch on.
    json perform(const std::string& op, json request = json::object()) {
        request["op"] = op;
        return tools().perform(op, request, window_);
    }
    std::string refusal(const std::string& op, json request = json::object()) {
        return thrownBy([&] { perform(op, std::move(request)); }).message();
    }

    // The listed occurrence of the meeting, as the page got it.
    json meeting(const std::string& title = "Meeting") {
        // Lists home/work from a day before to a day after kMonday, then returns the first row
        // with the given title.
        const json rows = perform("calendarEvents", {{"from", kMonday - kDay},
                                                     {"to", kMonday + kDay},
                                                     {"ids", {"home/work"}}});
        for (const auto& row : rows) {
            if (row["title"] == title) {
                return row;
            }
        }
        ADD_FAILURE() << "the meeting is not listed: " << rows.dump();
        // Returns an empty object so the caller goes on; the missing row is already recorded as a
        // failure.
        return json::object();
    }
    // Builds an edit from a listed row. The id, originalStart and version come from the listing,
    // only the title changes, and start and end stay the same.
    json editOf(const json& row) {
        return {{"scope", scope_},          {"calendar", row["calendar"]},
                {"id", row["id"]},          {"originalStart", row["start"]},
                {"version", row["version"]}, {"title", "Meeting moved"},
                {"start", row["start"]},    {"end", row["end"]}};
    }

    testing::TempFolder folder_;
    std::filesystem::path root_;
    std::string scope_ = "guest";
    StudyWindow window_;
    std::optional<DeviceStudyTools> tools_;
};

// The window always says no, and asked counts each time it is called. Before asking, status is
// "none" and all four data operations are refused. The first request asks once and records
// "denied". The second request returns "denied" without asking again.
TEST_F(DeviceStudyToolsTest, AccessIsAskedOnceAndEveryCalendarOperationNeedsIt) {
    int asked = 0;
    window_.askConsent = [&](const std::string& permission) -> std::optional<bool> {
        EXPECT_EQ(permission, "calendar");
        ++asked;
        return false;
    };
    EXPECT_EQ(perform("calendarStatus"), "none");
    for (const char* op : {"calendarSources", "calendarEvents", "calendarSave", "calendarDelete"}) {
        EXPECT_EQ(refusal(op), calendartext::noAccess) << op;
    }
    EXPECT_EQ(perform("calendarRequest"), "denied");
    EXPECT_EQ(perform("calendarRequest"), "denied") << "a refusal stands until the settings";
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(refusal("calendarSources"), calendartext::noAccess);
    EXPECT_EQ(perform("calendarSettings"), false) << "no settings to open without a window";
}

// When askConsent returns no answer, nothing is recorded, and both request and status report
// "none" rather than "denied".
TEST_F(DeviceStudyToolsTest, AWindowThatCannotAskLeavesAccessUndecided) {
    window_.askConsent = [](const std::string&) { return std::optional<bool>(); };
    EXPECT_EQ(perform("calendarRequest"), "none");
    EXPECT_EQ(perform("calendarStatus"), "none");
}

// With no calendars at all, granting makes one device calendar that is writable and default.
// Asking again or listing again does not add a second one. After the root is removed with access
// already granted, the listing alone makes it again.
TEST_F(DeviceStudyToolsTest, GrantingAccessMakesADefaultCalendarOnlyWhenThereIsNone) {
    std::filesystem::remove_all(root_);
    window_.askConsent = [](const std::string&) { return std::optional<bool>(true); };
    EXPECT_EQ(perform("calendarRequest"), "full");
    const json sources = perform("calendarSources");
    ASSERT_EQ(sources.size(), 1u) << sources.dump();
    EXPECT_EQ(sources[0]["provider"], "device");
    EXPECT_EQ(sources[0]["writable"], true);
    EXPECT_EQ(sources[0]["default"], true);
    EXPECT_EQ(perform("calendarRequest"), "full");
    EXPECT_EQ(perform("calendarSources").size(), 1u);

    // Access given in the permission settings: the first listing makes the calendar.
    std::filesystem::remove_all(root_);
    EXPECT_EQ(perform("calendarSources").size(), 1u);
}

// The span must be positive and at most 43 days: exactly 43 × 86,400,000 ms passes, one ms more is
// refused. A missing ids, or ids that is not an array of strings, gives badRange. A time that is
// not a number, or 8.64e15, gives badTime. A start of −8.64e15 + 1 passes the time check but spans
// too long, so badRange.
TEST_F(DeviceStudyToolsTest, TheRangeOfAListingIsCheckedBeforeAnyCalendarIsRead) {
    grant();
    const double from = kMonday;
    const struct {
        json request;
        const char* refusal;  // nullptr: accepted
    } cases[] = {
        {{{"from", from}, {"to", from + 43 * kDay}, {"ids", {"home/work"}}}, nullptr},
        {{{"from", from}, {"to", from + 43 * kDay + 1}, {"ids", {"home/work"}}},
         calendartext::badRange},
        {{{"from", from}, {"to", from}, {"ids", {"home/work"}}}, calendartext::badRange},
        {{{"from", from}, {"to", from - 1}, {"ids", {"home/work"}}}, calendartext::badRange},
        {{{"from", from}, {"to", from + kDay}}, calendartext::badRange},
        {{{"from", from}, {"to", from + kDay}, {"ids", "home/work"}}, calendartext::badRange},
        {{{"from", from}, {"to", from + kDay}, {"ids", {1}}}, calendartext::badRange},
        {{{"from", "today"}, {"to", from + kDay}, {"ids", {"home/work"}}}, calendartext::badTime},
        {{{"from", from}, {"to", 8.64e15}, {"ids", {"home/work"}}}, calendartext::badTime},
        {{{"from", true}, {"to", from + kDay}, {"ids", {"home/work"}}}, calendartext::badTime},
        {{{"from", -8.64e15 + 1}, {"to", from}, {"ids", {"home/work"}}}, calendartext::badRange},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request.dump());
        if (c.refusal == nullptr) {
            EXPECT_TRUE(perform("calendarEvents", c.request).is_array());
        } else {
            EXPECT_EQ(refusal("calendarEvents", c.request), c.refusal);
        }
    }
    // Ids that name no calendar, "../x" among them, are skipped, and the listing is empty rather
    // than refused.
    EXPECT_EQ(perform("calendarEvents", {{"from", from}, {"to", from + kDay}, {"ids", {"nope", "../x"}}}),
              json::array());
}

// A listing widens its range by a day on each side. The meeting at kMonday is within 24 hours of a
// range ending 23 hours earlier, so it is listed. A range ending 25 hours earlier stops an hour
// short, so it is not. A timed event has an empty startDay.
TEST_F(DeviceStudyToolsTest, ListingIncludesADayOfMarginOnEachSide) {
    grant();
    // The meeting starts at 09:00 on Monday: a range that ends 23 hours earlier still lists it.
    const json rows = perform("calendarEvents", {{"from", kMonday - 3 * kDay},
                                                 {"to", kMonday - 23 * kHour},
                                                 {"ids", {"home/work"}}});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["id"], "home/work/meeting");
    EXPECT_EQ(rows[0]["calendar"], "home/work");
    EXPECT_EQ(rows[0]["icalUID"], "m-1");
    EXPECT_EQ(rows[0]["start"], kMonday);
    EXPECT_EQ(rows[0]["startDay"], "");
    EXPECT_EQ(perform("calendarEvents", {{"from", kMonday - 4 * kDay},
                                         {"to", kMonday - 25 * kHour},
                                         {"ids", {"home/work"}}}),
              json::array());
}

TEST_F(DeviceStudyToolsTest, SavesAreCheckedInOrderAndNothingIsWrittenOnARefusal) {
    grant();
    const json good = {{"scope", "guest"}, {"calendar", "home/work"}, {"title", "Study"},
                       {"start", kMonday},  {"end", kMonday + kHour}};
    const auto with = [&](json change) {
        json request = good;
        request.update(change);
        return request;
    };
    const struct {
        json request;
        const char* refusal;
    } cases[] = {
        {with({{"scope", "someone"}}), calendartext::scopeChanged},
        {with({{"scope", nullptr}}), calendartext::scopeChanged},
        {with({{"calendar", "nowhere"}}), calendartext::readOnly},
        {with({{"calendar", "feeds/holidays"}}), calendartext::readOnly},
        {with({{"title", " \n\u00A0"}}), calendartext::noTitle},
        {with({{"title", 5}}), calendartext::noTitle},
        {with({{"start", "9:00"}}), calendartext::badTime},
        {with({{"end", kMonday}}), calendartext::endBeforeStart},
        {with({{"repeat", "yearly"}}), calendartext::badRepeat},
        {with({{"reminder", "525601"}}), calendartext::badReminder},
        {with({{"reminder", "-5"}}), calendartext::badReminder},
        {with({{"reminder", "soon"}}), calendartext::badReminder},
        {with({{"reminder", " 5"}}), calendartext::badReminder},
        {with({{"reminder", "99999999999999999999"}}), calendartext::badReminder},
        {with({{"id", "home/work/meeting"}, {"originalStart", kMonday + 2}}),
         calendartext::eventMoved},
        {with({{"id", 7}, {"originalStart", kMonday}}), calendartext::noSourceCalendar},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(refusal("calendarSave", c.request), c.refusal) << c.request.dump();
    }
    EXPECT_EQ(refusal("calendarDelete", good), calendartext::noEvent);
    std::size_t items = 0;
    for (const auto& entry : std::filesystem::directory_iterator(root_ / "home" / "work")) {
        items += entry.path().extension() == ".ics" ? 1 : 0;
    }
    EXPECT_EQ(items, 1u) << "no refusal wrote an item";
}

// Accepted reminders are listed normalised: "+15" becomes "15". An empty string or a JSON number
// gives no reminder at all. Each case is saved a day later than the one before, and its row is
// found by the returned id.
TEST_F(DeviceStudyToolsTest, RemindersAndRepeatsWithinTheirLimitsAreSaved) {
    grant();
    const struct {
        json change;
        const char* reminder;  // the listed reminder text
    } cases[] = {
        {{{"reminder", "0"}}, "0"},
        {{{"reminder", "525600"}}, "525600"},
        {{{"reminder", "+15"}}, "15"},
        {{{"reminder", ""}}, ""},
        {{{"reminder", 15}}, ""},
        {{{"repeat", ""}, {"reminder", "10"}}, "10"},
    };
    double start = kMonday + 2 * kDay;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.change.dump());
        json request = {{"scope", "guest"},  {"calendar", "home/work"}, {"title", "Study"},
                        {"start", start},     {"end", start + kHour}};
        request.update(c.change);
        const json id = perform("calendarSave", request);
        ASSERT_TRUE(id.is_string());
        const json rows = perform("calendarEvents", {{"from", start}, {"to", start + kHour},
                                                     {"ids", {"home/work"}}});
        bool seen = false;
        for (const auto& row : rows) {
            if (row["id"] == id) {
                seen = true;
                EXPECT_EQ(row["reminder"], c.reminder);
                EXPECT_EQ(row["advanced"], false);
            }
        }
        EXPECT_TRUE(seen) << rows.dump();
        start += kDay;
    }
    // A weekly repeat over 21 days lists at least three occurrences. The day of margin can add
    // more, hence the bound is only from below. Every occurrence is marked advanced.
    const json weekly = perform("calendarSave", {{"scope", "guest"}, {"calendar", "home/work"},
                                                 {"title", "Lab"}, {"start", kMonday},
                                                 {"end", kMonday + kHour}, {"repeat", "weekly"}});
    const json rows = perform("calendarEvents", {{"from", kMonday}, {"to", kMonday + 21 * kDay},
                                                 {"ids", {"home/work"}}});
    int labs = 0;
    for (const auto& row : rows) {
        if (row["id"] == weekly) {
            ++labs;
            EXPECT_EQ(row["advanced"], true) << "a repeating event is edited in the calendar app";
        }
    }
    EXPECT_GE(labs, 3);
}

// A version off by 0.4 still matches, and the edit saves under the same id. An offset of ±0.5 or
// 10, or no version at all, is refused as stale.
TEST_F(DeviceStudyToolsTest, AnEditNeedsTheVersionThePageSaw) {
    grant();
    const json row = meeting();
    ASSERT_TRUE(row["version"].is_number());
    const double version = row["version"].get<double>();
    for (const double off : {0.5, -0.5, 10.0}) {
        json request = editOf(row);
        request["version"] = version + off;
        EXPECT_EQ(refusal("calendarSave", request), calendartext::staleOrAdvanced) << off;
    }
    json missing = editOf(row);
    missing.erase("version");
    EXPECT_EQ(refusal("calendarSave", missing), calendartext::staleOrAdvanced);

    json close = editOf(row);
    close["version"] = version + 0.4;
    EXPECT_EQ(perform("calendarSave", close), "home/work/meeting");
    EXPECT_EQ(meeting("Meeting moved")["id"], "home/work/meeting");
}

// The modification time is set 5 s past the listed version read as milliseconds, and UTIME_OMIT
// leaves the access time alone. The listed version no longer matches, so save and delete are both
// refused. The item keeps the other program's text.
TEST_F(DeviceStudyToolsTest, AnItemChangedAfterTheListingIsLeftAsTheOtherProgramWroteIt) {
    grant();
    const json row = meeting();
    const auto item = root_ / "home" / "work" / "meeting.ics";
    const std::string theirs = timedEvent("m-1", "Meeting (their edit)");
    write(item, theirs);
    // Make sure the modification time moved even on a coarse clock.
    timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(row["version"].get<double>() / 1000) + 5, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, item.c_str(), times, 0), 0);

    EXPECT_EQ(refusal("calendarSave", editOf(row)), calendartext::staleOrAdvanced);
    json removal = editOf(row);
    EXPECT_EQ(refusal("calendarDelete", removal), calendartext::staleOrAdvanced);
    EXPECT_EQ(files::readAll(item), theirs);
}

// The ATTENDEE line makes the party be listed as advanced. Both save and delete refuse it, and its
// item stays on disk.
TEST_F(DeviceStudyToolsTest, AdvancedEventsAreNeitherSavedNorDeleted) {
    grant();
    write(root_ / "home" / "work" / "party.ics",
          timedEvent("p-1", "Party", "ATTENDEE:mailto:lan@example.com\r\n"));
    json party;
    for (const auto& row : perform("calendarEvents", {{"from", kMonday}, {"to", kMonday + kDay},
                                                      {"ids", {"home/work"}}})) {
        if (row["title"] == "Party") {
            party = row;
        }
    }
    ASSERT_EQ(party["advanced"], true) << party.dump();
    EXPECT_EQ(refusal("calendarSave", editOf(party)), calendartext::staleOrAdvanced);
    EXPECT_EQ(refusal("calendarDelete", editOf(party)), calendartext::staleOrAdvanced);
    EXPECT_TRUE(std::filesystem::exists(root_ / "home" / "work" / "party.ics"));
}

// A delete with a current version returns true and removes the .ics item. A name that is no known
// operation, including the bare "calendar", gives unknownOperation.
TEST_F(DeviceStudyToolsTest, DeleteRemovesTheItemAndUnknownNamesAreRefused) {
    grant();
    EXPECT_EQ(perform("calendarDelete", editOf(meeting())), true);
    EXPECT_FALSE(std::filesystem::exists(root_ / "home" / "work" / "meeting.ics"));
    for (const char* op : {"calendarWhatever", "audioFrobnicate", "calendar"}) {
        EXPECT_EQ(refusal(op), calendartext::unknownOperation) << op;
    }
}

// findEvent applies the same checks as a save. "home" names no calendar, so it gives
// noSourceCalendar. An id that is not in a real calendar gives eventMoved.
TEST_F(DeviceStudyToolsTest, FindingAnEventForTheDialogUsesTheSameChecks) {
    grant();
    const json row = meeting();
    const auto found = tools().findEvent(
        {{"calendar", "home/work"}, {"id", row["id"]}, {"originalStart", row["start"]}});
    EXPECT_EQ(found.event.title, "Meeting");
    EXPECT_EQ(found.calendar.title, "Work");
    EXPECT_EQ(thrownBy([&] {
                  tools().findEvent({{"calendar", "home"}, {"id", row["id"]},
                                     {"originalStart", row["start"]}});
              }).message(),
              calendartext::noSourceCalendar);
    EXPECT_EQ(thrownBy([&] {
                  tools().findEvent({{"calendar", "home/work"}, {"id", "home/work/other"},
                                     {"originalStart", row["start"]}});
              }).message(),
              calendartext::eventMoved);
}

}  // namespace
}  // namespace quillory
