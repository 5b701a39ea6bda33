#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace quillory {

// The calendars on this computer, kept as vdir folders (the layout vdirsyncer writes and khal
// reads): <root>/<account>/<calendar>/<item>.ics, one event with its detached occurrences per
// item file. A folder directly under the root that itself holds ".ics" items or a "color" file
// is a calendar without an account.
//
// Account folder files: "displayname" (its title; else the folder name) and "type", one word:
// local, caldav, exchange, subscribed or birthdays (missing = caldav, what sync tools make).
// Calendar folder files: "displayname", "color" (#RRGGBB or #RRGGBBAA), "order" (an integer).
//
// Times are milliseconds since 1970 (fractions allowed). Thread-safe: one call at a time under
// the store's lock. Parsed items are kept by (inode, size, mtime), so listing again when nothing
// changed reads no file.
class DeviceCalendar {
  public:
    struct Options {
        std::filesystem::path root;
        // Mail domains of the provider rule: an account titled with an address at one of these
        // is iCloud, or a Google account.
        std::vector<std::string> appleMailDomains{"me.com", "mac.com"};
        std::vector<std::string> googleMailDomains{"gmail.com", "googlemail.com"};
        // Occurrences of one event listed per request, at most.
        std::size_t maxOccurrences = 1000;
    };

    // One calendar as listed.
    struct Calendar {
        std::string id;          // its path under the root, "account/calendar" or "calendar"
        std::string title;       // "displayname", else the folder name
        std::string source;      // the account's "displayname" or folder name; "" without account
        std::string provider;    // "device", "exchange", "icloud", "google-system", "system",
                                 // "subscription"
        std::string color;       // "#RRGGBB", upper case; "#000000" without a colour
        bool writable = false;   // folder writable and the account not subscribed/birthdays
        bool isDefault = false;  // the first writable calendar of a local account
        bool holiday = false;    // title folded contains "holiday" or "ngay le"
        std::filesystem::path folder;

        // The bridge's calendar row: {"id", "title", "source", "provider", "color",
        // "writable", "default", "holiday"}.
        nlohmann::json row() const;
    };

    // One occurrence of an event.
    struct Event {
        std::string id;        // calendar id + "/" + the item file's name without ".ics"
        std::string calendar;  // calendar id
        std::string icalUID;   // "" when missing
        std::string title;
        double start = 0;      // ms
        double end = 0;        // ms; all-day: local midnight of the exclusive end − 1 s
        std::string startDay;  // all-day: "yyyy-MM-dd"; "" for timed events
        std::string endDay;    // all-day: the last day
        bool allDay = false;
        bool writable = false;
        bool advanced = false;
        double version = 0;  // the item file's mtime in ms
        std::string location;
        std::string notes;
        std::string reminder;  // minutes before start of the first alarm as decimal text, or ""
        std::filesystem::path file;

        // The bridge's event row: every field above but "file".
        nlohmann::json row() const;
    };

    // What a save writes. Validation is the caller's; this only writes.
    struct Change {
        std::string title;
        double start = 0;  // ms
        double end = 0;    // ms, after start
        bool allDay = false;
        std::optional<std::string> location;  // none: the property is removed
        std::optional<std::string> notes;     // none: DESCRIPTION removed
        std::optional<std::string> repeat;    // "daily", "weekly" or "monthly": one RRULE
        std::optional<int> reminderMinutes;  // 0…525600: one VALARM at −minutes; none: no alarm
    };

    explicit DeviceCalendar(Options options);
    ~DeviceCalendar();

    const std::filesystem::path& root() const;

    // Every calendar under the root, ordered by "order" (those without one last), then id.
    // `refresh` forgets every kept parse first.
    std::vector<Calendar> calendars(bool refresh = false);
    // The calendar with this id, none when it is not listed.
    std::optional<Calendar> calendar(const std::string& id);

    // The occurrences in the calendars `ids` (unknown ids skipped) that overlap [from, to),
    // recurrences expanded (EXDATE honoured, RECURRENCE-ID components replacing their
    // occurrence), at most maxOccurrences per event, in (start, id) order. Unparsable items
    // and items that are not events give no rows.
    std::vector<Event> events(double from, double to, const std::vector<std::string>& ids);

    // The occurrence of event `id` in calendar `calendar` whose start is within 1 ms of
    // `originalStart`; none when there is none.
    std::optional<Event> find(const std::string& calendar, const std::string& id,
                              double originalStart);

    // Writes `change` into `existing` (found with find(); its item keeps every other property
    // and component), or into a new item "<UPPER-UUID>.ics" of `calendar`. Fails with
    // `staleText` (a HostError of the study domain) when the item's mtime is no longer
    // `existing->version`, checked under an flock of the calendar folder held through the
    // write. Returns the event id.
    std::string save(const Calendar& calendar, const std::optional<Event>& existing,
                     const Change& change, const std::string& staleText);
    // Removes the item of `event` (found with find()), with the same check as save().
    void remove(const Event& event, const std::string& staleText);

    // Creates "local/quillory" (account type local, calendar "Quillory") when the root holds no
    // calendar. Returns whether it did.
    bool ensureDefaultCalendar();

  private:
    struct State;
    std::unique_ptr<State> state_;
    std::mutex mutex_;
};

}  // namespace quillory
