/*
 * Keeps the process-wide clock and converts time points between millisecond counts, seconds since
 * 2001 as a double, and RFC 3339 text in UTC. Clock::current reads an atomic pointer that install
 * replaces. The release store pairs with the acquire load, so a reader sees a clock fully built
 * before it was installed. Formatting and parsing use <chrono> calendar types, and floor
 * everywhere keeps dates before 1970 on the right day and second.
 */
#include "core/Time.h"

#include <cmath>
#include <cstdio>
#include <string>

#include "core/HostError.h"

namespace quillory {

namespace {
// The default clock has static storage, so the pointer to it stays valid for the whole process.
const SystemClock kSystemClock;
std::atomic<const Clock*> installedClock{&kSystemClock};

// 2001-01-01T00:00:00Z in seconds since 1970.
constexpr std::int64_t kEpoch2001 = 978307200;
}  // namespace

const Clock& Clock::current() { return *installedClock.load(std::memory_order_acquire); }

void Clock::install(const Clock* clock) {
    // nullptr maps back to the system clock, so current() never dereferences null.
    installedClock.store(clock != nullptr ? clock : &kSystemClock, std::memory_order_release);
}

namespace timefmt {

using std::chrono::duration_cast;

std::int64_t millisSince1970(TimePoint t) {
    // floor rather than truncation: one nanosecond before 1970 gives -1 ms, not 0.
    return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

TimePoint fromMillisSince1970(std::int64_t millis) {
    return TimePoint(duration_cast<TimePoint::duration>(std::chrono::milliseconds(millis)));
}

// Whole seconds and the fraction are converted apart: nanoseconds since 1970 no longer fit a
// double's 53 bits, and converting them whole would move a millisecond-exact date off the double
// nearest to it.
double secondsSince2001(TimePoint t) {
    // floor keeps the fraction non-negative. For example, -0.5 s since 2001 splits into whole -1 s
    // and fraction 500,000,000 ns, and sums back to -0.5.
    const auto since = t.time_since_epoch() - std::chrono::seconds(kEpoch2001);
    const auto whole = std::chrono::floor<std::chrono::seconds>(since);
    const auto fraction = duration_cast<std::chrono::nanoseconds>(since - whole).count();
    return static_cast<double>(whole.count()) + static_cast<double>(fraction) / 1e9;
}

// Around the present a double resolves about a tenth of a microsecond, so whatever it carries
// below a microsecond is rounding noise; rounding to whole microseconds makes a date written
// with millisecond precision read back with the same millisecond.
TimePoint fromSecondsSince2001(double seconds) {
    // The nanosecond clock spans 1677 to 2262; about 250 years either side of 2001 fit in it.
    if (!std::isfinite(seconds) || std::fabs(seconds) > 8e9) {
        throw platformError("time", "Date out of range: " + std::to_string(seconds) +
                                        " seconds since 2001");
    }
    // Example: 1.0015 gives whole 1 and 1500 µs. -0.25 gives whole -1 and 750,000 µs. A fraction
    // that rounds up to 1,000,000 µs simply adds a second.
    const double whole = std::floor(seconds);
    const auto micros = static_cast<std::int64_t>(std::llround((seconds - whole) * 1e6));
    return TimePoint(duration_cast<TimePoint::duration>(
        std::chrono::seconds(static_cast<std::int64_t>(whole) + kEpoch2001) +
        std::chrono::microseconds(micros)));
}

std::string formatIso8601(TimePoint t, Fraction fraction) {
    // Days are floored from the millisecond point, so 1969-12-31T23:00Z yields the date 1969-12-31
    // and hours from the non-negative remainder.
    const auto ms = std::chrono::floor<std::chrono::milliseconds>(t);
    const auto days = std::chrono::floor<std::chrono::days>(ms);
    const std::chrono::year_month_day ymd{days};
    const std::chrono::hh_mm_ss hms{ms - days};
    char buffer[40];
    const int year = static_cast<int>(ymd.year());
    const auto month = static_cast<unsigned>(ymd.month());
    const auto day = static_cast<unsigned>(ymd.day());
    const auto hour = static_cast<int>(hms.hours().count());
    const auto minute = static_cast<int>(hms.minutes().count());
    const auto second = static_cast<int>(hms.seconds().count());
    // subseconds() counts milliseconds here, because the time was floored to milliseconds above.
    if (fraction == Fraction::milliseconds) {
        std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", year, month,
                      day, hour, minute, second, static_cast<int>(hms.subseconds().count()));
    } else {
        std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02dZ", year, month, day,
                      hour, minute, second);
    }
    return buffer;
}

namespace {

// Requires exactly `count` ASCII digits starting at `at`. The bounds test comes first, so a short
// text fails instead of being read past its end.
bool digits(std::string_view text, std::size_t at, std::size_t count, int& value) {
    if (at + count > text.size()) {
        return false;
    }
    value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

}  // namespace

std::optional<TimePoint> parseIso8601(std::string_view text) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // The four-digit year is read before the length test, relying on digits' own bounds check.
    // Once the text has at least 20 characters (19 plus the shortest suffix "Z"), the fixed
    // indexes up to 19 are in range. A lower-case 't' is accepted.
    if (!digits(text, 0, 4, year) || text.size() < 20 || text[4] != '-' ||
        !digits(text, 5, 2, month) || text[7] != '-' || !digits(text, 8, 2, day) ||
        (text[10] != 'T' && text[10] != 't') || !digits(text, 11, 2, hour) || text[13] != ':' ||
        !digits(text, 14, 2, minute) || text[16] != ':' || !digits(text, 17, 2, second)) {
        return std::nullopt;
    }
    const std::chrono::year_month_day ymd{std::chrono::year(year),
                                          std::chrono::month(static_cast<unsigned>(month)),
                                          std::chrono::day(static_cast<unsigned>(day))};
    // ok() rejects dates such as February 30. A second of 60 is allowed and rolls into the next
    // minute through chrono addition, so 23:59:60Z becomes 00:00:00 of the next day.
    if (!ymd.ok() || hour > 23 || minute > 59 || second > 60) {
        return std::nullopt;
    }

    std::size_t at = 19;
    std::int64_t nanos = 0;
    if (at < text.size() && text[at] == '.') {
        ++at;
        const std::size_t start = at;
        // The first fraction digit is tenths, or 100,000,000 ns, so ".5" gives 500,000,000. After
        // nine digits the scale reaches 0, so any further digits are accepted but add nothing.
        std::int64_t scale = 100'000'000;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            nanos += (text[at] - '0') * scale;
            scale /= 10;
            ++at;
        }
        // A bare "." without digits is rejected.
        if (at == start) {
            return std::nullopt;
        }
    }

    std::int64_t offsetSeconds = 0;
    if (at < text.size() && (text[at] == 'Z' || text[at] == 'z')) {
        ++at;
    } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        int oh = 0, om = 0;
        // The test at+3 >= size keeps text[at+3] in range. For example, "+05:30" gives 19,800 s,
        // which is subtracted below, so 10:00+05:30 becomes 04:30Z.
        if (!digits(text, at + 1, 2, oh) || at + 3 >= text.size() || text[at + 3] != ':' ||
            !digits(text, at + 4, 2, om) || oh > 23 || om > 59) {
            return std::nullopt;
        }
        offsetSeconds = (text[at] == '+' ? 1 : -1) * (oh * 3600 + om * 60);
        // Skips the sign, the two hour digits, the colon and the two minute digits.
        at += 6;
    } else {
        return std::nullopt;
    }
    // Anything left after the offset, such as a trailing space, makes the whole text invalid.
    if (at != text.size()) {
        return std::nullopt;
    }

    const auto base = std::chrono::sys_days(ymd) + std::chrono::hours(hour) +
                      std::chrono::minutes(minute) + std::chrono::seconds(second) -
                      std::chrono::seconds(offsetSeconds);
    // The nanoseconds are cast to TimePoint's own tick, truncating if that tick is coarser.
    return TimePoint(std::chrono::duration_cast<TimePoint::duration>(
        base.time_since_epoch() + std::chrono::nanoseconds(nanos)));
}

}  // namespace timefmt
}  // namespace quillory
