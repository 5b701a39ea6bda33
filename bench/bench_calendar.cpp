// The device calendar's "calendarEvents" listing: 12 vdir calendars of 2,000 items each (a tenth
// of them recurring, weekly or daily; times in UTC, in a TZID with the file's VTIMEZONE, floating
// and all-day), asked for 43 days plus a day of margin on each side.
//
//   calendar_events_cold  a fresh store: every item read, parsed and expanded
//   calendar_events_warm  the same store again, nothing changed: every item stat'ed only
//   raw_libical_events    the same files read, parsed with icalparser_parse_string and expanded
//                         with icalcomponent_foreach_recurrence, nothing else
//   raw_libical_parse     the same files read and parsed only: the floor of any cold listing
//
// The printed ratios are raw time ÷ our time: against raw_libical_events cold should stay at or
// above 0.77 (at most 1.3× raw) and warm at or above 10 (at most a tenth of raw). Most of the
// raw expansion's time goes into expanding the VTIMEZONE that a fifth of the items carry (as
// sync tools write them), once per file; the store takes zones the database knows by name from
// the database, once per process, which is why the parse-only floor is printed too.
//
//   build/default/bench/bench_calendar

#include <dirent.h>
#include <fcntl.h>
#include <libical/ical.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "BenchRatios.h"
#include "core/Time.h"
#include "study/DeviceCalendar.h"

namespace {

namespace fs = std::filesystem;
using quillory::DeviceCalendar;

constexpr int kCalendars = 12;
constexpr int kItems = 2000;
constexpr double kDayMs = 86'400'000;

const char* const kBerlin =
    "BEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\nBEGIN:DAYLIGHT\r\nTZOFFSETFROM:+0100\r\n"
    "TZOFFSETTO:+0200\r\nTZNAME:CEST\r\nDTSTART:19700329T020000\r\n"
    "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\r\nEND:DAYLIGHT\r\nBEGIN:STANDARD\r\n"
    "TZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nTZNAME:CET\r\nDTSTART:19701025T030000\r\n"
    "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";

struct Root {
    fs::path path;
    std::vector<std::string> ids;
    std::vector<fs::path> folders;
    double from = 0;
    double to = 0;

    ~Root() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

std::string stamp(std::time_t t, bool utc) {
    std::tm fields{};
    ::gmtime_r(&t, &fields);
    char text[32];
    std::strftime(text, sizeof text, utc ? "%Y%m%dT%H%M%SZ" : "%Y%m%dT%H%M%S", &fields);
    return text;
}

std::string day(std::time_t t) {
    std::tm fields{};
    ::gmtime_r(&t, &fields);
    char text[16];
    std::strftime(text, sizeof text, "%Y%m%d", &fields);
    return text;
}

std::string itemText(int calendar, int item, std::mt19937& random, std::time_t base) {
    const std::string uid = "bench-" + std::to_string(calendar) + "-" + std::to_string(item);
    const bool recurring = item % 10 == 0;
    // Single events over a year around the range; recurring ones started up to half a year
    // before it.
    const long offsetDays = recurring ? static_cast<long>(random() % 200) - 180
                                      : static_cast<long>(random() % 365) - 180;
    const std::time_t start =
        base + offsetDays * 86400 + static_cast<long>(random() % 12 + 7) * 3600;
    const std::time_t end = start + static_cast<long>(random() % 4 + 1) * 1800;
    std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Bench//Sync//EN\r\n";
    const int kind = item % 10 == 5 ? 3 : static_cast<int>(random() % 10);
    if (kind >= 6 && kind < 8) {
        text += kBerlin;
    }
    text += "BEGIN:VEVENT\r\nUID:" + uid + "\r\nDTSTAMP:" + stamp(base, true) +
            "\r\nSUMMARY:Study session " + std::to_string(item) + " – ôn tập\r\n";
    if (kind == 3) {
        text += "DTSTART;VALUE=DATE:" + day(start) +
                "\r\nDTEND;VALUE=DATE:" + day(start + 86400 * static_cast<long>(random() % 3 + 1)) +
                "\r\n";
    } else if (kind >= 6 && kind < 8) {
        text += "DTSTART;TZID=Europe/Berlin:" + stamp(start, false) +
                "\r\nDTEND;TZID=Europe/Berlin:" + stamp(end, false) + "\r\n";
    } else if (kind == 8) {
        text += "DTSTART:" + stamp(start, false) + "\r\nDTEND:" + stamp(end, false) + "\r\n";
    } else {
        text += "DTSTART:" + stamp(start, true) + "\r\nDTEND:" + stamp(end, true) + "\r\n";
    }
    if (recurring) {
        text += item % 50 == 0 ? "RRULE:FREQ=DAILY;INTERVAL=2\r\n" : "RRULE:FREQ=WEEKLY\r\n";
    }
    if (random() % 2 == 0) {
        text += "LOCATION:Room " + std::to_string(random() % 300) + "\r\n";
    }
    if (random() % 3 == 0) {
        text += "DESCRIPTION:Chapter " + std::to_string(random() % 20) +
                ": read the notes\\, then the exercises.\r\n";
    }
    if (random() % 3 == 0) {
        text +=
            "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT15M\r\nDESCRIPTION:Reminder\r\n"
            "END:VALARM\r\n";
    }
    text += "END:VEVENT\r\nEND:VCALENDAR\r\n";
    return text;
}

Root& root() {
    static Root r = [] {
        Root made;
        const char* temp = std::getenv("TMPDIR");
        std::string pattern = std::string(temp != nullptr && temp[0] == '/' ? temp : "/tmp") +
                              "/quillory-bench-calendar-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::perror("mkdtemp");
            std::exit(1);
        }
        made.path = pattern;
        const std::time_t base = 1772323200;  // 2026-03-01T00:00:00Z
        std::mt19937 random(42);
        fs::create_directories(made.path / "account");
        std::ofstream(made.path / "account/type") << "caldav";
        for (int c = 0; c < kCalendars; ++c) {
            const std::string name = "calendar" + std::to_string(c);
            const fs::path folder = made.path / "account" / name;
            fs::create_directories(folder);
            for (int i = 0; i < kItems; ++i) {
                std::ofstream(folder / ("bench-" + std::to_string(i) + ".ics"), std::ios::binary)
                    << itemText(c, i, random, base);
            }
            made.ids.push_back("account/" + name);
            made.folders.push_back(folder);
        }
        made.from = static_cast<double>(base) * 1000 - kDayMs;
        made.to = static_cast<double>(base) * 1000 + 43 * kDayMs + kDayMs;
        return made;
    }();
    return r;
}

DeviceCalendar::Options options() {
    DeviceCalendar::Options o;
    o.root = root().path;
    return o;
}

void calendar_events_cold(benchmark::State& state) {
    Root& r = root();
    std::size_t rows = 0;
    for (auto _ : state) {
        DeviceCalendar store(options());
        rows = store.events(r.from, r.to, r.ids).size();
        benchmark::DoNotOptimize(rows);
    }
    state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(calendar_events_cold)->Unit(benchmark::kMillisecond)->Repetitions(3);

void calendar_events_warm(benchmark::State& state) {
    Root& r = root();
    DeviceCalendar store(options());
    std::size_t rows = store.events(r.from, r.to, r.ids).size();
    for (auto _ : state) {
        rows = store.events(r.from, r.to, r.ids).size();
        benchmark::DoNotOptimize(rows);
    }
    state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(calendar_events_warm)->Unit(benchmark::kMillisecond)->Repetitions(3);

void countSpan(icalcomponent*, icaltime_span*, void* data) {
    ++*static_cast<std::size_t*>(data);
}

// Reads and parses every item of `folders` the plain way (one read into `text`, libical's parser)
// and hands each parsed calendar to `use`.
template <typename Use>
void forEachItem(const std::vector<fs::path>& folders, std::string& text, Use&& use) {
    for (const fs::path& folder : folders) {
        DIR* dir = ::opendir(folder.c_str());
        while (const dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] == '.') {
                continue;
            }
            const int fd = ::openat(::dirfd(dir), entry->d_name, O_RDONLY | O_CLOEXEC);
            struct stat info {};
            ::fstat(fd, &info);
            text.resize(static_cast<std::size_t>(info.st_size));
            const ssize_t got = ::read(fd, text.data(), text.size());
            ::close(fd);
            text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
            icalcomponent* calendar = icalparser_parse_string(text.c_str());
            use(calendar);
            icalcomponent_free(calendar);
        }
        ::closedir(dir);
    }
}

void raw_libical_events(benchmark::State& state) {
    Root& r = root();
    icaltimezone* utc = icaltimezone_get_utc_timezone();
    const icaltimetype from =
        icaltime_from_timet_with_zone(static_cast<std::time_t>(r.from / 1000), 0, utc);
    const icaltimetype to =
        icaltime_from_timet_with_zone(static_cast<std::time_t>(r.to / 1000), 0, utc);
    std::size_t spans = 0;
    std::string text;
    for (auto _ : state) {
        spans = 0;
        forEachItem(r.folders, text, [&](icalcomponent* calendar) {
            for (icalcomponent* event =
                     icalcomponent_get_first_component(calendar, ICAL_VEVENT_COMPONENT);
                 event != nullptr;
                 event = icalcomponent_get_next_component(calendar, ICAL_VEVENT_COMPONENT)) {
                icalcomponent_foreach_recurrence(event, from, to, countSpan, &spans);
            }
        });
        benchmark::DoNotOptimize(spans);
    }
    state.counters["rows"] = static_cast<double>(spans);
}
BENCHMARK(raw_libical_events)->Unit(benchmark::kMillisecond)->Repetitions(3);

void raw_libical_parse(benchmark::State& state) {
    Root& r = root();
    std::size_t events = 0;
    std::string text;
    for (auto _ : state) {
        events = 0;
        forEachItem(r.folders, text, [&](icalcomponent* calendar) {
            events += static_cast<std::size_t>(
                icalcomponent_count_components(calendar, ICAL_VEVENT_COMPONENT));
        });
        benchmark::DoNotOptimize(events);
    }
    state.counters["events"] = static_cast<double>(events);
}
BENCHMARK(raw_libical_parse)->Unit(benchmark::kMillisecond)->Repetitions(3);

QUILLORY_BENCH_RATIO("calendar_events_cold", "raw_libical_events");
QUILLORY_BENCH_RATIO("calendar_events_warm", "raw_libical_events");
QUILLORY_BENCH_RATIO("calendar_events_cold", "raw_libical_parse");
QUILLORY_BENCH_RATIO("calendar_events_warm", "raw_libical_parse");

}  // namespace

int main(int argc, char** argv) {
    // Floating and all-day times are local: the same zone on every machine.
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
    root();
    return quillory::bench::runAndPrintRatios(argc, argv);
}
