/*
 * Reads event rows from JSON and turns stored or typed dates and times into Day values, local
 * millisecond timestamps and the Vietnamese text the viewer shows. Stored instants go through
 * localTime and GLib's local time zone, and plain-day arithmetic goes through GDate. Every parser
 * checks that the whole string was consumed before validDay accepts the result. whenText and
 * allDayRange prefer the ISO all-day fields over the timestamps whenever those fields parse.
 */
#include "app/window/EventFields.h"

#include <glib.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace quillory::eventfields {

using json = nlohmann::json;

namespace {

// Indexed by GDate's weekday minus one, so Monday comes first and Sunday last.
constexpr const char* kWeekdays[] = {"Thứ Hai", "Thứ Ba",  "Thứ Tư",  "Thứ Năm",
                                     "Thứ Sáu", "Thứ Bảy", "Chủ Nhật"};

struct GDateTimeDeleter {
    void operator()(GDateTime* time) const { g_date_time_unref(time); }
};
using DateTimePtr = std::unique_ptr<GDateTime, GDateTimeDeleter>;

// g_date_time_format returns a newly allocated string or null; null becomes an empty result, and
// the buffer is freed either way.
std::string formatted(GDateTime* time, const char* format) {
    char* text = g_date_time_format(time, format);
    std::string result = text != nullptr ? text : "";
    g_free(text);
    return result;
}

// Floors rather than truncates, so -1500 ms becomes second -2, the second that instant falls in;
// the pointer is empty when GLib reports the time out of range.
DateTimePtr localTime(double ms) {
    return DateTimePtr(
        g_date_time_new_from_unix_local(static_cast<gint64>(std::floor(ms / 1000.0))));
}

Day dayOf(GDateTime* time) {
    int year = 0, month = 0, day = 0;
    g_date_time_get_ymd(time, &year, &month, &day);
    return {year, month, day};
}

// The ranges are checked before the casts so a negative or oversized value cannot wrap into
// GDate's narrower unsigned types; g_date_valid_dmy then rejects days the month lacks, such as
// 29/02/2025.
bool validDay(const Day& day) {
    return day.year >= 1 && day.year <= 9999 && day.month >= 1 && day.month <= 12 && day.day >= 1 &&
           g_date_valid_dmy(static_cast<GDateDay>(day.day), static_cast<GDateMonth>(day.month),
                            static_cast<GDateYear>(day.year));
}

std::string weekdayOf(const Day& day) {
    GDate* date = g_date_new_dmy(static_cast<GDateDay>(day.day), static_cast<GDateMonth>(day.month),
                                 static_cast<GDateYear>(day.year));
    const int weekday = g_date_get_weekday(date);  // 1 = Monday … 7 = Sunday
    g_date_free(date);
    // A weekday outside 1–7 yields an empty name instead of indexing past the table.
    return weekday >= 1 && weekday <= 7 ? kWeekdays[weekday - 1] : "";
}

}  // namespace

std::string textOf(const json& event, const char* key) {
    const auto found = event.find(key);
    return found != event.end() && found->is_string() ? found->get<std::string>() : std::string();
}
double numberOf(const json& event, const char* key) {
    const auto found = event.find(key);
    return found != event.end() && found->is_number() ? found->get<double>() : 0.0;
}
bool flagOf(const json& event, const char* key) {
    const auto found = event.find(key);
    return found != event.end() && found->is_boolean() && found->get<bool>();
}

// %n records how many characters were read, so trailing text fails: "2025-12-15x" fills all three
// fields but stops one short of the string's length.
std::optional<Day> isoDay(const std::string& text) {
    Day day;
    int used = 0;
    if (std::sscanf(text.c_str(), "%4d-%2d-%2d%n", &day.year, &day.month, &day.day, &used) != 3 ||
        static_cast<std::size_t>(used) != text.size() || !validDay(day)) {
        return std::nullopt;
    }
    return day;
}

std::optional<Day> formDay(const std::string& typed) {
    // g_strstrip trims both ends in place, so it works on a copy that is freed once its text is
    // taken.
    char* stripped = g_strstrip(g_strdup(typed.c_str()));
    const std::string text = stripped;
    g_free(stripped);
    Day day;
    int used = 0;
    // "5/3/2025" matches here as 5 March 2025; anything else, such as "2025-03-05", falls through
    // to the ISO form on the same trimmed text.
    if (std::sscanf(text.c_str(), "%2d/%2d/%4d%n", &day.day, &day.month, &day.year, &used) == 3 &&
        static_cast<std::size_t>(used) == text.size() && validDay(day)) {
        return day;
    }
    return isoDay(text);
}

std::optional<int> formTime(const std::string& typed) {
    char* stripped = g_strstrip(g_strdup(typed.c_str()));
    const std::string text = stripped;
    g_free(stripped);
    int hour = 0, minute = 0, used = 0;
    char separator = 0;
    // The separator must sit third from the end, which forces two minute digits: "9:05" and
    // "09.05" pass, but "09:5" fails because text[1] is '9'. The size guard keeps that index in
    // range. "9:05" gives 545.
    if (std::sscanf(text.c_str(), "%2d%c%2d%n", &hour, &separator, &minute, &used) != 3 ||
        static_cast<std::size_t>(used) != text.size() || (separator != ':' && separator != '.') ||
        text.size() < 4 || text[text.size() - 3] != separator || hour < 0 || hour > 23 ||
        minute < 0 || minute > 59) {
        return std::nullopt;
    }
    return hour * 60 + minute;
}

std::string dayText(const Day& day) {
    char text[16];
    std::snprintf(text, sizeof text, "%02d/%02d/%04d", day.day, day.month, day.year);
    return text;
}

Day dayAfter(const Day& day) {
    GDate* date = g_date_new_dmy(static_cast<GDateDay>(day.day), static_cast<GDateMonth>(day.month),
                                 static_cast<GDateYear>(day.year));
    // GDate carries month and year boundaries, so 31/12/2025 becomes 01/01/2026.
    g_date_add_days(date, 1);
    const Day next{g_date_get_year(date), g_date_get_month(date), g_date_get_day(date)};
    g_date_free(date);
    return next;
}

std::optional<double> localMillis(const Day& day, int minutes) {
    // 630 minutes becomes 10:30. A null from GLib, when it cannot form that local time, comes back
    // as nullopt.
    DateTimePtr time(
        g_date_time_new_local(day.year, day.month, day.day, minutes / 60, minutes % 60, 0));
    if (!time) {
        return std::nullopt;
    }
    return static_cast<double>(g_date_time_to_unix(time.get())) * 1000.0;
}

std::pair<Day, Day> allDayRange(const json& event) {
    const auto start = isoDay(textOf(event, "startDay"));
    const auto end = isoDay(textOf(event, "endDay"));
    // Day{} remains when neither the ISO field nor the timestamp yields a date.
    Day first = start ? *start : Day{};
    Day last = end ? *end : Day{};
    if (!start) {
        if (const auto time = localTime(numberOf(event, "start"))) {
            first = dayOf(time.get());
        }
    }
    if (!end) {
        if (const auto time = localTime(numberOf(event, "end"))) {
            last = dayOf(time.get());
        }
    }
    return {first, last};
}

std::string whenText(const json& event) {
    if (flagOf(event, "allDay")) {
        const auto [first, last] = allDayRange(event);
        // A one-day event shows its weekday: 2025-12-15 to 2025-12-15 reads "Thứ Hai, 15/12/2025 ·
        // cả ngày".
        if (first.year == last.year && first.month == last.month && first.day == last.day) {
            return weekdayOf(first) + ", " + dayText(first) + " · cả ngày";
        }
        return dayText(first) + " – " + dayText(last) + " · cả ngày";
    }
    const auto start = localTime(numberOf(event, "start"));
    const auto end = localTime(numberOf(event, "end"));
    if (!start || !end) {
        return "";
    }
    const Day first = dayOf(start.get());
    const Day last = dayOf(end.get());
    if (first.year == last.year && first.month == last.month && first.day == last.day) {
        return weekdayOf(first) + ", " + dayText(first) + " · " + formatted(start.get(), "%H:%M") +
               " – " + formatted(end.get(), "%H:%M");
    }
    // An event crossing midnight repeats the dates, as in "15/12/2025 23:00 – 16/12/2025 01:00".
    return dayText(first) + " " + formatted(start.get(), "%H:%M") + " – " + dayText(last) + " " +
           formatted(end.get(), "%H:%M");
}

std::optional<Moment> localMoment(double ms) {
    const auto time = localTime(ms);
    if (!time) {
        return std::nullopt;
    }
    return Moment{dayOf(time.get()), formatted(time.get(), "%H:%M")};
}

std::string reminderText(const std::string& reminder) {
    if (reminder.empty()) {
        return "Không nhắc";
    }
    char* end = nullptr;
    const long minutes = std::strtol(reminder.c_str(), &end, 10);
    // Non-numeric, partly numeric or negative values are shown as they are after the label.
    if (end == reminder.c_str() || *end != '\0' || minutes < 0) {
        return "Nhắc: " + reminder;
    }
    if (minutes == 0) {
        return "Nhắc lúc bắt đầu";
    }
    std::string amount;
    // Days are tried before hours, so 2880 reads "2 ngày", 120 reads "2 giờ" and 90 reads "90
    // phút".
    if (minutes % 1440 == 0) {
        amount = std::to_string(minutes / 1440) + " ngày";
    } else if (minutes % 60 == 0) {
        amount = std::to_string(minutes / 60) + " giờ";
    } else {
        amount = std::to_string(minutes) + " phút";
    }
    return "Nhắc trước " + amount;
}

}  // namespace quillory::eventfields
