#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

namespace quillory::eventfields {

// How the event dialog reads an event row and the dates and times a person types. Times are
// milliseconds since 1970; days and clock times are local.

// The row's fields, read leniently: a field missing or of another type reads as empty.
std::string textOf(const nlohmann::json& event, const char* key);
double numberOf(const nlohmann::json& event, const char* key);
bool flagOf(const nlohmann::json& event, const char* key);

struct Day {
    int year = 0;
    int month = 0;
    int day = 0;
    bool operator==(const Day&) const = default;
};

// "yyyy-MM-dd", as the rows carry all-day dates.
std::optional<Day> isoDay(const std::string& text);
// A typed date: "dd/mm/yyyy" (one-digit day and month allowed) or "yyyy-mm-dd".
std::optional<Day> formDay(const std::string& typed);
// A typed time: "HH:MM", "H:MM" or "H.MM"; minutes after midnight.
std::optional<int> formTime(const std::string& typed);
// "dd/mm/yyyy".
std::string dayText(const Day& day);
Day dayAfter(const Day& day);
// Local midnight of `day` plus `minutes`; none when that local time cannot be made.
std::optional<double> localMillis(const Day& day, int minutes);

// The local day and clock time ("HH:MM") of `ms`; none when it is out of range.
struct Moment {
    Day day;
    std::string clock;
};
std::optional<Moment> localMoment(double ms);

// The days an all-day event covers, first and last: "startDay"/"endDay", else the local dates
// of its start and end.
std::pair<Day, Day> allDayRange(const nlohmann::json& event);
// The viewer's line for when the event is: "Thứ Hai, 15/12/2025 · 09:00 – 10:30", or the days
// of an all-day event.
std::string whenText(const nlohmann::json& event);
// The viewer's line for a "reminder" value (minutes before the start, "" for none).
std::string reminderText(const std::string& reminder);

}  // namespace quillory::eventfields
