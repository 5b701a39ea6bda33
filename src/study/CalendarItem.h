#pragma once

#include <libical/ical.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillory::vdir {

// What every occurrence of one VEVENT shares.
struct EventFields {
    std::string uid;
    std::string title;
    std::string location;
    std::string notes;
    std::string reminder;  // minutes before the start of the first alarm, or ""
    bool allDay = false;
    bool advanced = false;
};

// One occurrence: instants in milliseconds since 1970; for all-day occurrences also the first
// and the last day as yyyymmdd.
struct Occurrence {
    double start = 0;
    double end = 0;
    int firstDay = 0;
    int lastDay = 0;
    const EventFields* fields = nullptr;
};

// The events of one item file, read once and expanded over any range. Floating times and dates
// are read in the process's local time zone (TZ, else /etc/localtime).
class CalendarItem {
  public:
    CalendarItem();
    ~CalendarItem();
    CalendarItem(CalendarItem&&) noexcept;
    CalendarItem& operator=(CalendarItem&&) noexcept;

    // Reads the text of an item file. Text libical cannot read, that nests components absurdly
    // deep, or that holds no usable VEVENT gives an item without occurrences.
    static CalendarItem parse(const std::string& text);

    bool empty() const { return series_.empty(); }

    // Appends the occurrences that overlap [from, to) to `out`, at most `limit` of each event
    // (a recurring event with its detached occurrences counts once). A recurrence is iterated
    // only as far as the range (or the limit) needs, and its answer for the last range is kept,
    // so calls on one item must not overlap (the store's lock sees to that).
    void occurrences(double from, double to, std::size_t limit, std::vector<Occurrence>& out) const;

    // A recurring event with its detached occurrences, or events that stand alone.
    struct Series;

  private:
    std::vector<std::unique_ptr<Series>> series_;
};

// Whether libical writes `component` back as it read it. It drops components it does not know
// (X- components among them) and turns properties it does not know into parse errors, so an
// item holding either is never written: its events count as advanced.
bool writesBackWhole(icalcomponent* component);

// Whether iCalendar text nests components deeper than any calendar program does; libical frees
// and prints trees recursively, so such text is never parsed.
bool nestsTooDeep(std::string_view text);

// Whether a VEVENT has what the bridge never edits: a recurrence (RRULE, RDATE, EXRULE,
// EXDATE), a RECURRENCE-ID, attendees, a geographic location, more than one alarm, or an alarm
// that is not a whole number of minutes (0 to 365 days) before the start.
bool isAdvanced(icalcomponent* event);

// "yyyy-MM-dd" of a yyyymmdd day.
std::string dayText(int day);

// Text as valid UTF-8: each byte that starts no well-formed sequence becomes U+FFFD.
std::string validUtf8(std::string_view text);

}  // namespace quillory::vdir
