// The device calendar through the quillory-bridge program: another program's vdir folders are
// listed, edits land in the item files and keep what the host does not know, outside changes
// reach the page, and the event dialog edits through the "editors" queue.

#include <gtest/gtest.h>
#include <libical/ical.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "app/BridgeProcess.h"
#include "core/Files.h"
#include "core/TempFolder.h"

namespace quillory {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// 2026-12-14 09:00 UTC, a Monday.
constexpr double kMonday = 1'797'238'800'000.0;
// One hour and one day in milliseconds, the unit the bridge uses for start, end and range times.
constexpr double kHour = 3'600'000.0;
constexpr double kDay = 24 * kHour;

// Creates the parent folders first because the vdir tree is built one file at a time; binary mode
// keeps the CRLF line endings as given.
void write(const std::filesystem::path& file, const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

// The one VEVENT of an item file, parsed back with libical.
struct ParsedItem {
    // Holds the parsed calendar for the object's lifetime and frees it in the destructor; event()
    // returns null when the file did not parse.
    explicit ParsedItem(const std::filesystem::path& file)
        : calendar(icalparser_parse_string(files::readAll(file).c_str())) {}
    ~ParsedItem() {
        if (calendar != nullptr) {
            icalcomponent_free(calendar);
        }
    }
    icalcomponent* event() const {
        return calendar == nullptr
                   ? nullptr
                   : icalcomponent_get_first_component(calendar, ICAL_VEVENT_COMPONENT);
    }
    std::string summary() const { return icalcomponent_get_summary(event()); }
    // Walks every property of the event and returns the value of the first one with that name, or
    // an empty string when none matches or its value is null; this reaches X- properties that have
    // no libical accessor.
    std::string property(const char* name) const {
        for (icalproperty* p = icalcomponent_get_first_property(event(), ICAL_ANY_PROPERTY);
             p != nullptr; p = icalcomponent_get_next_property(event(), ICAL_ANY_PROPERTY)) {
            if (std::string(icalproperty_get_property_name(p)) == name) {
                const char* value = icalproperty_get_value_as_string(p);
                return value != nullptr ? value : "";
            }
        }
        return {};
    }
    icalcomponent* calendar;
};

class CalendarBridgeTest : public ::testing::Test {
  protected:
    CalendarBridgeTest() {
        // All calendar folders live under home/data/calendars inside the temporary folder, and
        // home is what the bridge is given.
        calendars_ = folder_ / "home" / "data" / "calendars";
        // What a sync tool leaves: a CalDAV account (no "type" file) named after its address.
        write(calendars_ / "google" / "displayname", "lan@gmail.com");
        // The calendar folder holds its own displayname and color, and one item with an unknown X-
        // property, a category and a 15-minute alarm that edits must keep.
        write(calendars_ / "google" / "personal" / "displayname", "Cá nhân");
        write(calendars_ / "google" / "personal" / "color", "#1a73e8ff");
        write(calendars_ / "google" / "personal" / "lecture.ics",
              "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Sync//EN\r\nBEGIN:VEVENT\r\n"
              "UID:lecture-1\r\nDTSTAMP:20261201T000000Z\r\nDTSTART:20261214T090000Z\r\n"
              "DTEND:20261214T103000Z\r\nSUMMARY:Lecture\r\nLOCATION:Room 4\r\n"
              "X-SYNC-ETAG:\"abc\"\r\nCATEGORIES:school\r\n"
              "BEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:Lecture\r\nTRIGGER:-PT15M\r\n"
              "END:VALARM\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
        // tmp is the scratch folder handed to the bridge; it is created before the bridge starts.
        std::filesystem::create_directories(folder_ / "tmp");
        // ui.json grants calendar consent and scripts the headless dialog: the first editors entry
        // saves a new title, the second deletes, one entry per dialog opened.
        write(folder_ / "ui.json", json({{"consent", {{"calendar", true}}},
                                         {"editors", {{{"save", {{"title", "From the dialog"}}}},
                                                      "delete"}}})
                                       .dump());
        // bridge_ is optional so the program named by QUILLORY_BRIDGE_PROGRAM starts only after
        // the folders and ui.json are in place.
        bridge_.emplace(QUILLORY_BRIDGE_PROGRAM, folder_ / "home", folder_ / "tmp",
                        std::vector<std::string>{"--ui", (folder_ / "ui.json").string()});
    }

    json call(json request) {
        const json reply = bridge_->send(request);
        // A reply carrying an error fails the test with request and reply printed, but the result,
        // null when absent, is still returned so the test can go on.
        EXPECT_FALSE(reply.contains("error")) << request.dump() << " → " << reply.dump();
        return reply.value("result", json());
    }
    json week() {
        // A window from one day before kMonday to six days after it, read from the one calendar
        // the fixture builds.
        return call({{"op", "calendarEvents"},
                     {"from", kMonday - kDay},
                     {"to", kMonday + 6 * kDay},
                     {"ids", {"google/personal"}}});
    }
    // Returns the first row with that title, or null, so callers can check is_object or is_null.
    json find(const json& rows, const std::string& title) {
        for (const auto& row : rows) {
            if (row["title"] == title) {
                return row;
            }
        }
        return nullptr;
    }
    // The result of `request` (the whole reply when it failed) once no dialog is on screen: a
    // "calendarOpen" sent while the last one is still closing is refused, and sent again.
    json openWhenIdle(const json& request) {
        // Retries up to 200 times at 20 ms, about four seconds, only while the refusal is the one
        // for a dialog still on screen; any other reply stops at once. value("result", reply)
        // hands back the whole reply when there is no result.
        json reply;
        for (int i = 0; i < 200; ++i) {
            reply = bridge_->send(request);
            if (reply.value("error", "") != "Đóng cửa sổ khác trước khi mở lịch.") {
                break;
            }
            std::this_thread::sleep_for(20ms);
        }
        return reply.value("result", reply);
    }
    // Asks until a "quillorycalendar" line has come, at most `limit`; the count of those seen.
    int calendarEvents(std::chrono::milliseconds limit) {
        // Runs for the whole limit rather than stopping at the first notice: every 50 ms it sends
        // calendarStatus, then takes the lines the bridge has printed and counts those equal to
        // the quillorycalendar event. Callers use it both to wait and to drain earlier notices.
        int seen = 0;
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            call({{"op", "calendarStatus"}});
            for (const auto& line : bridge_->takeLines()) {
                seen += line == json({{"event", "quillorycalendar"}}) ? 1 : 0;
            }
            std::this_thread::sleep_for(50ms);
        }
        return seen;
    }

    testing::TempFolder folder_;
    std::filesystem::path calendars_;
    // Members are destroyed in reverse order, so the bridge process goes before folder_ is
    // removed.
    std::optional<testing::BridgeProcess> bridge_;
};

TEST_F(CalendarBridgeTest, AnotherProgramsCalendarsAreListedAndEditedInPlace) {
    // Before consent is asked the status is "none"; the request, answered from ui.json's consent,
    // makes it "full".
    EXPECT_EQ(call({{"op", "calendarStatus"}}), "none");
    EXPECT_EQ(call({{"op", "calendarRequest"}}), "full");

    const json sources = call({{"op", "calendarSources"}, {"refresh", true}});
    // Only the calendar folder is a source; the account folder contributes just its displayname,
    // as the source name.
    ASSERT_EQ(sources.size(), 1u) << sources.dump() << ": the calendars found are used as they are";
    // The color file's trailing alpha byte is dropped and the hex digits upper-cased: #1a73e8ff
    // becomes #1A73E8.
    EXPECT_EQ(sources[0], json({{"id", "google/personal"},
                                {"title", "Cá nhân"},
                                {"source", "lan@gmail.com"},
                                {"provider", "google-system"},
                                {"color", "#1A73E8"},
                                {"writable", true},
                                {"default", false},
                                {"holiday", false}}));

    const json lecture = find(week(), "Lecture");
    ASSERT_TRUE(lecture.is_object());
    // The event id is the calendar id followed by the item file's name without .ics, not by its
    // UID.
    EXPECT_EQ(lecture["id"], "google/personal/lecture");
    EXPECT_EQ(lecture["start"], kMonday);
    // DTEND is 10:30 for a 09:00 start, so end is kMonday plus 1.5 hours.
    EXPECT_EQ(lecture["end"], kMonday + 1.5 * kHour);
    EXPECT_EQ(lecture["location"], "Room 4");
    // The 15-minute alarm before the start comes back as the string "15".
    EXPECT_EQ(lecture["reminder"], "15");
    EXPECT_EQ(lecture["advanced"], false);

    // Edit: the new fields are written, what the host does not know stays.
    const json edited = call({{"op", "calendarSave"},
                              {"scope", "guest"},
                              {"calendar", "google/personal"},
                              {"id", lecture["id"]},
                              {"originalStart", lecture["start"]},
                              {"version", lecture["version"]},
                              {"title", "  Lecture (moved)  "},
                              {"start", kMonday + kHour},
                              {"end", kMonday + 2 * kHour},
                              {"location", "Room 5"},
                              {"reminder", "30"}});
    // The save passes back the row's id, originalStart and version and returns the same id; the
    // surrounding spaces of the title are trimmed on write.
    EXPECT_EQ(edited, "google/personal/lecture");
    {
        const ParsedItem item(calendars_ / "google" / "personal" / "lecture.ics");
        ASSERT_NE(item.event(), nullptr);
        EXPECT_EQ(item.summary(), "Lecture (moved)");
        EXPECT_EQ(item.property("LOCATION"), "Room 5");
        EXPECT_EQ(item.property("UID"), "lecture-1");
        EXPECT_EQ(item.property("X-SYNC-ETAG"), "\"abc\"");
        EXPECT_EQ(item.property("CATEGORIES"), "school");
        // The item had no SEQUENCE before; the edit writes 1.
        EXPECT_EQ(item.property("SEQUENCE"), "1");
        // Changing the reminder to 30 minutes still leaves exactly one alarm, and the UID, sync
        // tag and category above survive.
        EXPECT_EQ(icalcomponent_count_components(item.event(), ICAL_VALARM_COMPONENT), 1);
    }

    // A new event gets its own item file, named after its UID. An all-day event runs from the
    // local midnight of its first day to one second before the midnight after its last.
    std::tm wednesday{};
    // tm_mon counts from zero and tm_isdst -1 lets mktime decide on daylight saving, so midnight
    // is local midnight of that Wednesday, turned into milliseconds.
    wednesday.tm_year = 2026 - 1900;
    wednesday.tm_mon = 11;
    wednesday.tm_mday = 16;
    wednesday.tm_isdst = -1;
    const double midnight = static_cast<double>(std::mktime(&wednesday)) * 1000;
    // The all-day save sends local midnight to one second before the next midnight, the same shape
    // rows have when read back.
    const json added = call({{"op", "calendarSave"},
                             {"scope", "guest"},
                             {"calendar", "google/personal"},
                             {"title", "Exam"},
                             {"allDay", true},
                             {"start", midnight},
                             {"end", midnight + kDay - 1000}});
    ASSERT_TRUE(added.is_string());
    const json exam = find(week(), "Exam");
    ASSERT_TRUE(exam.is_object()) << week().dump();
    EXPECT_EQ(exam["id"], added);
    EXPECT_EQ(exam["allDay"], true);
    // startDay and endDay are both that one day, and start and end come back exactly as sent.
    EXPECT_EQ(exam["startDay"], "2026-12-16");
    EXPECT_EQ(exam["endDay"], "2026-12-16");
    EXPECT_EQ(exam["start"], midnight);
    EXPECT_EQ(exam["end"], midnight + kDay - 1000);
    // The new item file is named after the generated UID, which the row shows as icalUID.
    const std::string uid = exam["icalUID"].get<std::string>();
    EXPECT_TRUE(std::filesystem::exists(calendars_ / "google" / "personal" / (uid + ".ics")));

    // Delete takes the same id, originalStart and version as an edit, returns true, and removes
    // the item file.
    EXPECT_EQ(call({{"op", "calendarDelete"},
                    {"scope", "guest"},
                    {"calendar", "google/personal"},
                    {"id", exam["id"]},
                    {"originalStart", exam["start"]},
                    {"version", exam["version"]}}),
              true);
    EXPECT_FALSE(std::filesystem::exists(calendars_ / "google" / "personal" / (uid + ".ics")));
    EXPECT_TRUE(find(week(), "Exam").is_null());
}

TEST_F(CalendarBridgeTest, OutsideChangesReachThePageCoalesced) {
    EXPECT_EQ(call({{"op", "calendarRequest"}}), "full");
    // Drains notices from start-up so the counts below see only what the test causes.
    calendarEvents(500ms);  // whatever the start-up left
    write(calendars_ / "google" / "personal" / "new.ics",
          "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Sync//EN\r\nBEGIN:VEVENT\r\nUID:n\r\n"
          "DTSTAMP:20261201T000000Z\r\nDTSTART:20261215T090000Z\r\nSUMMARY:New\r\n"
          "END:VEVENT\r\nEND:VCALENDAR\r\n");
    // A file written by another program is noticed within two seconds, and the next read lists it.
    EXPECT_GE(calendarEvents(2s), 1);
    EXPECT_FALSE(find(week(), "New").is_null());

    // A sync writing 200 items is told in a few notices, not 200.
    for (int i = 0; i < 200; ++i) {
        write(calendars_ / "google" / "personal" / ("sync-" + std::to_string(i) + ".ics"),
              "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Sync//EN\r\nBEGIN:VEVENT\r\nUID:s" +
                  std::to_string(i) +
                  "\r\nDTSTAMP:20261201T000000Z\r\nDTSTART:20261216T090000Z\r\nSUMMARY:Sync\r\n"
                  "END:VEVENT\r\nEND:VCALENDAR\r\n");
    }
    // Two hundred files written back to back must give between one and ten notices within three
    // seconds.
    const int notices = calendarEvents(3s);
    EXPECT_GE(notices, 1);
    EXPECT_LE(notices, 10);

    // A new calendar folder is watched as soon as it appears.
    write(calendars_ / "google" / "second" / "displayname", "Second");
    // Gives the bridge time to start watching the new folder, and drains the notice for the folder
    // itself, before an item is written inside it.
    calendarEvents(1500ms);
    write(calendars_ / "google" / "second" / "x.ics",
          "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Sync//EN\r\nBEGIN:VEVENT\r\nUID:x\r\n"
          "DTSTAMP:20261201T000000Z\r\nDTSTART:20261215T090000Z\r\nSUMMARY:X\r\n"
          "END:VEVENT\r\nEND:VCALENDAR\r\n");
    // The item in the newly watched folder produces a notice of its own.
    EXPECT_GE(calendarEvents(2s), 1);
}

TEST_F(CalendarBridgeTest, TheHeadlessDialogSavesAndDeletesThroughTheEditorsQueue) {
    EXPECT_EQ(call({{"op", "calendarRequest"}}), "full");
    const json lecture = find(week(), "Lecture");
    ASSERT_TRUE(lecture.is_object());
    const json open = {{"op", "calendarOpen"},
                       {"calendar", "google/personal"},
                       {"id", lecture["id"]},
                       {"originalStart", lecture["start"]},
                       {"edit", true}};
    // Opening returns true at once; the scripted save comes later, so the new title is only found
    // by polling.
    EXPECT_EQ(call(open), true);
    // The dialog saves on a later turn; the page sees the change when it asks again.
    json renamed;
    // Up to 100 tries at 20 ms, about two seconds.
    for (int i = 0; i < 100 && renamed.is_null(); ++i) {
        std::this_thread::sleep_for(20ms);
        renamed = find(week(), "From the dialog");
    }
    ASSERT_TRUE(renamed.is_object());
    // The scripted save carried only a title, so location and reminder keep their values.
    EXPECT_EQ(renamed["location"], "Room 4") << "fields the dialog left alone keep their value";
    EXPECT_EQ(renamed["reminder"], "15");

    json again = open;
    // The second open, which runs the scripted delete, uses the renamed row's start as
    // originalStart.
    again["originalStart"] = renamed["start"];
    // The first dialog may still be closing, so this open is retried until it is accepted.
    EXPECT_EQ(openWhenIdle(again), true);
    // Waits up to about two seconds for the delete to remove the item file.
    for (int i = 0; i < 100 && std::filesystem::exists(calendars_ / "google" / "personal" /
                                                       "lecture.ics");
         ++i) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_FALSE(std::filesystem::exists(calendars_ / "google" / "personal" / "lecture.ics"));

    // The dialog stays on screen until its delete has come back; then the event is gone.
    const json refused = openWhenIdle({{"op", "calendarOpen"},
                                       {"calendar", "google/personal"},
                                       {"id", "google/personal/lecture"},
                                       {"originalStart", kMonday}});
    // With the item gone, opening it again is refused with the changed-in-source message.
    EXPECT_EQ(refused["error"], "Sự kiện đã thay đổi trong lịch nguồn. Hãy làm mới.");
}

}  // namespace
}  // namespace quillory
