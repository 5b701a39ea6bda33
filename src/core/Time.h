#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillory {

using TimePoint = std::chrono::system_clock::time_point;

// Where services read "now"; tests substitute a ManualClock.
class Clock {
public:
    virtual ~Clock() = default;
    virtual TimePoint now() const = 0;

    // The process clock: the system clock unless a test installed another one.
    static const Clock& current();
    // Installs `clock` for the process (nullptr restores the system clock). The clock must
    // outlive its installation.
    static void install(const Clock* clock);
};

class SystemClock final : public Clock {
public:
    TimePoint now() const override { return std::chrono::system_clock::now(); }
};

class ManualClock final : public Clock {
public:
    explicit ManualClock(TimePoint start) : now_(start.time_since_epoch().count()) {}
    TimePoint now() const override { return TimePoint(TimePoint::duration(now_.load())); }
    void set(TimePoint t) { now_ = t.time_since_epoch().count(); }
    void advance(std::chrono::nanoseconds by) {
        now_ += std::chrono::duration_cast<TimePoint::duration>(by).count();
    }

private:
    std::atomic<TimePoint::rep> now_;
};

namespace timefmt {

std::int64_t millisSince1970(TimePoint t);
TimePoint fromMillisSince1970(std::int64_t millis);

// Seconds since 2001-01-01T00:00:00Z, the form stored records keep their dates in.
double secondsSince2001(TimePoint t);
// Throws HostError for a value that is not finite or lies beyond what TimePoint can hold.
TimePoint fromSecondsSince2001(double seconds);

enum class Fraction { none, milliseconds };

// RFC 3339 in UTC with a "Z" suffix, e.g. "2026-12-13T14:25:52Z" or "…52.123Z".
std::string formatIso8601(TimePoint t, Fraction fraction = Fraction::none);

// Parses RFC 3339 / ISO 8601 date-times "YYYY-MM-DDTHH:MM:SS" with optional fractional seconds
// and a "Z" or "±HH:MM" offset (the offset is required). nullopt for anything else.
std::optional<TimePoint> parseIso8601(std::string_view text);

}  // namespace timefmt
}  // namespace quillory
