/*
 * Tests timefmt's time conversions: seconds since 2001 as a double, milliseconds since 1970, and
 * ISO 8601 UTC formatting and parsing. It also tests Clock's replaceable time source. kSample,
 * built with the helper at, is the shared point used to check conversions against one another.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <optional>
#include <random>
#include <string>

#include "core/HostError.h"
#include "core/Time.h"

namespace quillory {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using timefmt::Fraction;

// Midnight of the date plus timeOfDay, cast to TimePoint's duration. All callers pass non-negative
// times of day.
TimePoint at(year_month_day date, nanoseconds timeOfDay = 0ns) {
    return TimePoint(sys_days(date)) + duration_cast<TimePoint::duration>(timeOfDay);
}

// 2026-12-13T14:25:52.123Z
const TimePoint kSample = at(2026y / 12 / 13, 14h + 25min + 52s + 123ms);

TEST(Time, ReferenceDateOf2001IsZero) {
    const TimePoint reference = at(2001y / 1 / 1);
    EXPECT_EQ(timefmt::secondsSince2001(reference), 0.0);
    EXPECT_EQ(timefmt::fromSecondsSince2001(0), reference);
    // 978,307,200 s is the span from 1970-01-01 to 2001-01-01: 11,323 days × 86,400 s.
    EXPECT_EQ(timefmt::millisSince1970(reference), 978'307'200'000);
    EXPECT_EQ(timefmt::formatIso8601(timefmt::fromSecondsSince2001(0)), "2001-01-01T00:00:00Z");
    EXPECT_EQ(timefmt::parseIso8601("2001-01-01T00:00:00Z"), reference);

    EXPECT_EQ(timefmt::secondsSince2001(reference - 1s), -1.0);
    EXPECT_EQ(timefmt::secondsSince2001(reference + 1500ms), 1.5);
    // −978,307,200 s from 2001 lands exactly on TimePoint(), the 1970 epoch.
    EXPECT_EQ(timefmt::fromSecondsSince2001(-978'307'200), TimePoint());
}

TEST(Time, SecondsSince2001RoundTripKeepsMilliseconds) {
    // Stored records keep their dates as seconds since 2001; a date read back must show the same
    // millisecond it was written with.
    const TimePoint samples[] = {
        kSample,
        at(2024y / 2 / 29, 23h + 59min + 59s + 999ms),
        at(2001y / 1 / 1, 1ms),
        at(2000y / 12 / 31, 23h + 59min + 59s + 1ms),
        at(2100y / 7 / 4, 12h + 345ms),
    };
    for (const TimePoint t : samples) {
        // A double cannot hold every millisecond exactly, so the round trip must land within 1 µs
        // of the original and on the same millisecond.
        const double seconds = timefmt::secondsSince2001(t);
        const TimePoint back = timefmt::fromSecondsSince2001(seconds);
        EXPECT_EQ(timefmt::millisSince1970(back), timefmt::millisSince1970(t))
            << timefmt::formatIso8601(t, Fraction::milliseconds);
        EXPECT_EQ(timefmt::formatIso8601(back, Fraction::milliseconds),
                  timefmt::formatIso8601(t, Fraction::milliseconds));
        EXPECT_LT(abs(back - t), 1us);
    }
    // 1,797,171,952.123 s since 1970 minus 978,307,200 gives 818,864,752.123 s since 2001.
    EXPECT_EQ(timefmt::secondsSince2001(kSample), 818'864'752.123);

    // Any millisecond-exact date from 1970 to 2100 is stored as the double nearest to it (what
    // a JSON reader makes of the decimal text) and reads back unchanged.
    std::mt19937_64 generator(2001);
    // Milliseconds from 2001: the lower end is the 1970 epoch, the upper about a century after
    // 2001.
    std::uniform_int_distribution<std::int64_t> offset(-978'307'200'000, 3'155'760'000'000);
    for (int i = 0; i < 20'000; ++i) {
        const std::int64_t millis = offset(generator);  // since 2001
        const TimePoint t = at(2001y / 1 / 1) + milliseconds(millis);
        const double seconds = timefmt::secondsSince2001(t);
        // The stored double must equal millis / 1000.0 exactly, because that is the double a JSON
        // reader makes from the decimal text.
        ASSERT_EQ(seconds, static_cast<double>(millis) / 1000.0) << millis;
        ASSERT_EQ(timefmt::fromSecondsSince2001(seconds), t) << millis;
    }
}

TEST(Time, StoredDatesBeyondTheClockAreRefused) {
    // NaN, infinities and magnitudes of 9e9 s or more throw HostError rather than wrapping or
    // giving a meaningless date.
    for (const double seconds : {std::numeric_limits<double>::quiet_NaN(),
                                 std::numeric_limits<double>::infinity(), -1e300, 1e300, 9e9, -9e9}) {
        EXPECT_THROW(timefmt::fromSecondsSince2001(seconds), HostError) << seconds;
    }
    // ±7.9e9 s still round-trip exactly, so the accepted limit lies between 7.9e9 and 9e9.
    for (const double seconds : {7.9e9, -7.9e9}) {
        EXPECT_EQ(timefmt::secondsSince2001(timefmt::fromSecondsSince2001(seconds)), seconds);
    }
}

TEST(Time, MillisecondsSince1970RoundTripAndFloor) {
    EXPECT_EQ(timefmt::millisSince1970(TimePoint()), 0);
    EXPECT_EQ(timefmt::millisSince1970(kSample), 1'797'171'952'123);
    EXPECT_EQ(timefmt::fromMillisSince1970(1'797'171'952'123), kSample);
    // Sub-millisecond parts are dropped towards the past, also before 1970.
    EXPECT_EQ(timefmt::millisSince1970(kSample + 999us), 1'797'171'952'123);
    // Flooring, not truncation toward zero: 1 ns before the epoch is millisecond −1.
    EXPECT_EQ(timefmt::millisSince1970(TimePoint() - 1ns), -1);
    EXPECT_EQ(timefmt::fromMillisSince1970(-1), TimePoint() - 1ms);
}

TEST(Time, FormatsUtcWithAndWithoutMilliseconds) {
    EXPECT_EQ(timefmt::formatIso8601(kSample), "2026-12-13T14:25:52Z");
    EXPECT_EQ(timefmt::formatIso8601(kSample, Fraction::milliseconds), "2026-12-13T14:25:52.123Z");
    // Truncated, not rounded: 52.9999 s is still second 52.
    const TimePoint late = at(2026y / 12 / 13, 14h + 25min + 52s + 999999us);
    EXPECT_EQ(timefmt::formatIso8601(late), "2026-12-13T14:25:52Z");
    EXPECT_EQ(timefmt::formatIso8601(late, Fraction::milliseconds), "2026-12-13T14:25:52.999Z");
    EXPECT_EQ(
        timefmt::formatIso8601(at(2026y / 1 / 2, 3h + 4min + 5s + 6ms), Fraction::milliseconds),
        "2026-01-02T03:04:05.006Z");
    // One millisecond before 1970 formats as the last millisecond of 1969, so negative times are
    // floored before the fields are split.
    EXPECT_EQ(timefmt::formatIso8601(TimePoint() - 1ms, Fraction::milliseconds),
              "1969-12-31T23:59:59.999Z");
}

TEST(Time, ParsesFractionsAndOffsets) {
    const struct {
        const char* text;
        TimePoint expected;
    } cases[] = {
        {"2026-12-13T14:25:52Z", at(2026y / 12 / 13, 14h + 25min + 52s)},
        {"2026-12-13T14:25:52.123Z", kSample},
        {"2026-12-13T14:25:52.5Z", at(2026y / 12 / 13, 14h + 25min + 52s + 500ms)},
        {"2026-12-13T14:25:52.123456789Z", at(2026y / 12 / 13, 14h + 25min + 52s + 123456789ns)},
        {"2026-12-13T14:25:52.1234567891Z",  // digits past nanoseconds are dropped
         at(2026y / 12 / 13, 14h + 25min + 52s + 123456789ns)},
        {"2026-12-13T16:25:52.123+02:00", kSample},
        {"2026-12-13T09:55:52.123-04:30", kSample},
        {"2026-12-14T00:25:52.123+10:00", kSample},  // the local date is the next day
        {"2026-12-13T14:25:52.123+00:00", kSample},
        {"2026-12-13T14:25:52.123-00:00", kSample},
        {"2024-02-29T00:00:00Z", at(2024y / 2 / 29)},
        {"1969-12-31T23:59:59.999Z", TimePoint() - 1ms},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(timefmt::parseIso8601(c.text), c.expected) << c.text;
    }
}

TEST(Time, RejectsInvalidDatesAndMissingOffsets) {
    // The parser accepts only the full form: four-digit year, real calendar date, seconds, a
    // non-empty fraction if a dot is present, and a Z or ±hh:mm offset within range. No
    // surrounding text is allowed.
    const char* const invalid[] = {
        "",
        "2026-12-13T14:25:52",      // no offset
        "2026-12-13T14:25:52.123",  // fraction, no offset
        "2026-02-30T00:00:00Z",     // no such day
        "2026-02-29T00:00:00Z",     // not a leap year
        "2026-04-31T00:00:00Z",
        "2026-13-01T00:00:00Z",
        "2026-00-10T00:00:00Z",
        "2026-12-00T00:00:00Z",
        "2026-12-13T24:00:00Z",  // hour 24
        "2026-12-13T14:60:00Z",
        "2026-12-13T14:25:61Z",
        "2026-12-13T14:25:52.Z",     // empty fraction
        "2026-12-13T14:25:52+0200",  // offset without colon
        "2026-12-13T14:25:52+02",    // offset without minutes
        "2026-12-13T14:25:52+2:00",
        "2026-12-13T14:25:52+24:00",
        "2026-12-13T14:25:52+02:60",
        "2026-12-13T14:25:52ZZ",  // trailing text
        "2026-12-13T14:25:52Z ",
        " 2026-12-13T14:25:52Z",
        "26-12-13T14:25:52Z",  // two-digit year
        "2026-12-13",          // date only
        "2026/12/13T14:25:52Z",
        "2026-12-13X14:25:52Z",
        "2026-1a-13T14:25:52Z",
        "2026-12-13T14:25Z",  // no seconds
    };
    for (const char* text : invalid) {
        EXPECT_EQ(timefmt::parseIso8601(text), std::nullopt) << '"' << text << '"';
    }
}

TEST(Time, FormatThenParseIsIdentityAtMillisecondPrecision) {
    for (const TimePoint t : {kSample, TimePoint(), TimePoint() - 1ms, at(2001y / 1 / 1),
                              at(2099y / 12 / 31, 23h + 59min + 59s + 999ms)}) {
        EXPECT_EQ(timefmt::parseIso8601(timefmt::formatIso8601(t, Fraction::milliseconds)), t);
        // Without a fraction the text keeps only whole seconds, so parsing gives
        // floor<seconds>(t). For TimePoint() − 1 ms that is one full second before the epoch.
        EXPECT_EQ(timefmt::parseIso8601(timefmt::formatIso8601(t)), floor<seconds>(t));
    }
}

TEST(Time, InstalledClockReplacesTheSystemClock) {
    ManualClock manual(kSample);
    // Clock::current() uses the installed clock until install(nullptr) restores the system clock.
    // EXPECT, unlike ASSERT, does not return, so the uninstall always runs before manual is
    // destroyed.
    Clock::install(&manual);
    EXPECT_EQ(Clock::current().now(), kSample);
    manual.advance(90s);
    EXPECT_EQ(Clock::current().now(), kSample + 90s);
    manual.set(TimePoint());
    EXPECT_EQ(Clock::current().now(), TimePoint());
    Clock::install(nullptr);
    const auto before = system_clock::now();
    const auto now = Clock::current().now();
    // System time is read before and after, and the result must fall between the two readings.
    EXPECT_LE(before, now);
    EXPECT_LE(now, system_clock::now());
}

}  // namespace
}  // namespace quillory
