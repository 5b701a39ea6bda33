/*
 * Converts between iCalendar time fields, yyyymmdd day keys and millisecond instants, and resolves
 * the zones that event times name. Day keys go through chrono's civil calendar for arithmetic.
 * Dates and floating times become instants through mktime and localtime_r in the process's local
 * zone, UTC times through plain arithmetic, and zoned times through libical. Zones::when sorts a
 * property's time into date, UTC, zoned or floating, using find, which prefers one process-wide
 * database zone per name over the file's VTIMEZONE and remembers which zones came from the file.
 * localZone names the local zone from TZ or /etc/localtime, and localZoneSignature gives text that
 * differs when either of them differs.
 */
#include "study/CalendarTime.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string_view>
#include <unordered_map>

namespace quillory::vdir {

namespace chrono = std::chrono;

namespace {

// Splits a yyyymmdd key into year, month and day, e.g. 20240229 gives 2024-02-29.
chrono::sys_days daysOf(int day) {
    return chrono::sys_days(chrono::year(day / 10000) /
                            chrono::month(static_cast<unsigned>(day / 100 % 100)) /
                            chrono::day(static_cast<unsigned>(day % 100)));
}

// Inverse of daysOf, so keyOf(daysOf(d)) gives d back for a real date.
int keyOf(chrono::sys_days days) {
    const chrono::year_month_day ymd(days);
    return dayKey(static_cast<int>(ymd.year()),
                  static_cast<int>(static_cast<unsigned>(ymd.month())),
                  static_cast<int>(static_cast<unsigned>(ymd.day())));
}

// tm_isdst of -1 lets mktime decide from the zone rules whether summer time applies at that
// wall-clock time, instead of the caller guessing.
double localMs(int year, int month, int day, int hour, int minute, int second) {
    std::tm fields{};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    fields.tm_isdst = -1;
    return static_cast<double>(std::mktime(&fields)) * 1000;
}

// For dates only year, month and day are copied; the time fields keep their values from
// icaltime_null_time.
icaltimetype fieldsOf(const std::tm& t, bool isDate) {
    icaltimetype fields = icaltime_null_time();
    fields.year = t.tm_year + 1900;
    fields.month = t.tm_mon + 1;
    fields.day = t.tm_mday;
    if (isDate) {
        fields.is_date = 1;
    } else {
        fields.hour = t.tm_hour;
        fields.minute = t.tm_min;
        fields.second = t.tm_sec;
    }
    return fields;
}

// floor rounds instants before 1970 down, so -1 ms gives second -1 rather than 0, which would land
// on the wrong side of midnight.
std::time_t secondsOf(double ms) {
    return static_cast<std::time_t>(std::floor(ms / 1000));
}

// Zone names are looked up as files of the zone database: only names that can be one.
bool plausibleZoneName(std::string_view name) {
    // Rejecting ".." keeps a name from climbing out of the zone folder, and the character set
    // excludes spaces and other separators.
    if (name.empty() || name.size() > 128 || name.find("..") != std::string_view::npos) {
        return false;
    }
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '/' || c == '_' || c == '-' || c == '+' || c == '.';
    });
}

// Names that mean UTC; localZone reports no named zone for any of them.
bool isUtcName(std::string_view name) {
    constexpr std::array names = {"UTC",           "UCT",           "GMT",       "GMT0",
                                  "Zulu",          "Universal",     "Greenwich", "Etc/UTC",
                                  "Etc/UCT",       "Etc/GMT",       "Etc/GMT0",  "Etc/Zulu",
                                  "Etc/Universal", "Etc/Greenwich", "Etc/GMT+0", "Etc/GMT-0"};
    return std::find(names.begin(), names.end(), name) != names.end();
}

// "…/zoneinfo/Europe/Berlin" → "Europe/Berlin"; "" when the path is not in a zone folder.
std::string zoneNameOfPath(std::string_view path) {
    // rfind takes the last marker, so "/usr/share/zoneinfo/posix/Europe/Berlin" gives
    // "posix/Europe/Berlin" and then "Europe/Berlin".
    constexpr std::string_view marker = "zoneinfo/";
    const auto at = path.rfind(marker);
    if (at == std::string_view::npos) {
        return {};
    }
    std::string_view name = path.substr(at + marker.size());
    // The "posix/" and "right/" variants of the database name the same zones.
    for (std::string_view prefix : {"posix/", "right/"}) {
        if (name.starts_with(prefix)) {
            name.remove_prefix(prefix.size());
        }
    }
    return std::string(name);
}

std::string localtimeLink() {
    std::array<char, PATH_MAX> target{};
    // readlink writes no terminator and returns -1 when the path is no link, so the length it
    // returns is used and failure gives "".
    const ssize_t size = ::readlink("/etc/localtime", target.data(), target.size() - 1);
    return size > 0 ? std::string(target.data(), static_cast<std::size_t>(size)) : std::string();
}

// The zone of the database with this name (or libical's name for it); null for other names.
icaltimezone* databaseZone(const char* tzid) {
    if (!plausibleZoneName(tzid)) {
        return nullptr;
    }
    // libical walks its list of zones one by one and looks for a file for names it does not
    // know: every answer is kept. Zones of the database live as long as the process.
    static std::mutex mutex;
    static std::unordered_map<std::string, icaltimezone*> known;
    const std::lock_guard lock(mutex);
    // A null answer is stored too, so a name libical cannot resolve is asked for only once per
    // process.
    const auto [at, added] = known.try_emplace(tzid, nullptr);
    if (added) {
        // The TZID lookup comes first; the plain name lookup covers names given without libical's
        // TZID prefix.
        at->second = icaltimezone_get_builtin_timezone_from_tzid(tzid);
        if (at->second == nullptr) {
            at->second = icaltimezone_get_builtin_timezone(tzid);
        }
    }
    return at->second;
}

}  // namespace

// Year, month and day packed so that comparing keys as integers orders days, e.g. (2024, 3, 5)
// gives 20240305.
int dayKey(int year, int month, int day) {
    return year * 10000 + month * 100 + day;
}

int dayKey(const icaltimetype& fields) {
    return dayKey(fields.year, fields.month, fields.day);
}

// Calendar-aware, e.g. addDays(20240228, 2) gives 20240301 because 2024 has a February 29.
int addDays(int day, long count) {
    return keyOf(daysOf(day) + chrono::days(count));
}

// Whole days between two keys, e.g. dayDifference(20240301, 20240228) is 2; negative when later is
// earlier.
long dayDifference(int later, int earlier) {
    return static_cast<long>((daysOf(later) - daysOf(earlier)).count());
}

int localDay(double ms) {
    const std::time_t seconds = secondsOf(ms);
    std::tm local{};
    ::localtime_r(&seconds, &local);
    return dayKey(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
}

double localMidnightMs(int day) {
    return localMs(day / 10000, day / 100 % 100, day % 100, 0, 0, 0);
}

// Days since 1970 times 86400 plus the time of day, with no leap seconds, e.g. 1970-01-02 00:00:01
// gives 86401000.
double utcMs(const icaltimetype& fields) {
    const double days = static_cast<double>(daysOf(dayKey(fields)).time_since_epoch().count());
    return (days * 86400 + fields.hour * 3600.0 + fields.minute * 60.0 + fields.second) * 1000;
}

// Dates start at local midnight and floating times are read as local wall-clock time; only zoned
// times consult the zone.
double instantMs(const When& when) {
    const icaltimetype& f = when.fields;
    switch (when.clock) {
        case Clock::date:
            return localMs(f.year, f.month, f.day, 0, 0, 0);
        case Clock::utc:
            return utcMs(f);
        case Clock::zoned:
            return static_cast<double>(icaltime_as_timet_with_zone(f, when.zone)) * 1000;
        case Clock::floating:
            break;
    }
    return localMs(f.year, f.month, f.day, f.hour, f.minute, f.second);
}

// The inverse of instantMs: the instant is written in the clock of `like`, with dates losing their
// time of day.
icaltimetype fieldsAt(double ms, const When& like) {
    const std::time_t seconds = secondsOf(ms);
    std::tm t{};
    switch (like.clock) {
        case Clock::zoned: {
            icaltimetype fields = icaltime_from_timet_with_zone(seconds, 0, like.zone);
            fields.zone = like.zone;
            return fields;
        }
        case Clock::utc: {
            ::gmtime_r(&seconds, &t);
            icaltimetype fields = fieldsOf(t, false);
            fields.zone = like.zone;
            return fields;
        }
        case Clock::date:
        case Clock::floating:
            break;
    }
    ::localtime_r(&seconds, &t);
    return fieldsOf(t, like.clock == Clock::date);
}

When dateOf(const icaltimetype& fields) {
    When when;
    when.clock = Clock::date;
    when.fields = icaltime_null_time();  // icaltime_null_date() sets the hours to -1
    when.fields.year = fields.year;
    when.fields.month = fields.month;
    when.fields.day = fields.day;
    when.fields.is_date = 1;
    return when;
}

// is_date is checked before UTC, so a date never becomes a UTC instant; a TZID that is missing,
// empty or unresolved leaves the time floating.
When Zones::when(icalproperty* property, icaltimetype fields) {
    if (fields.is_date != 0) {
        return dateOf(fields);
    }
    When when;
    when.fields = fields;
    if (icaltime_is_utc(fields) != 0) {
        when.clock = Clock::utc;
        when.zone = icaltimezone_get_utc_timezone();
        when.fields.zone = when.zone;
        return when;
    }
    const icalparameter* parameter =
        icalproperty_get_first_parameter(property, ICAL_TZID_PARAMETER);
    const char* tzid = parameter != nullptr ? icalparameter_get_tzid(parameter) : nullptr;
    icaltimezone* zone = tzid != nullptr && tzid[0] != '\0' ? find(tzid) : nullptr;
    when.clock = zone != nullptr ? Clock::zoned : Clock::floating;
    when.zone = zone;
    when.fields.zone = zone;
    return when;
}

// found_ is searched by linear scan and keeps null answers as well, so each TZID of a file is
// resolved once per Zones.
icaltimezone* Zones::find(const char* tzid) {
    for (const auto& [name, zone] : found_) {
        if (name == tzid) {
            return zone;
        }
    }
    // A zone of the database named by its TZID is what the file's VTIMEZONE describes too (sync
    // tools copy it from there), and one copy for the process saves expanding the definition of
    // every file, which costs more than parsing the file. Other names need the file's.
    icaltimezone* zone = databaseZone(tzid);
    // Only zones taken from the file's own VTIMEZONE are listed in fileZones_, which lets fromFile
    // tell them from database zones that live as long as the process.
    if (zone == nullptr && calendar_ != nullptr) {
        zone = icalcomponent_get_timezone(calendar_, tzid);
        if (zone != nullptr) {
            fileZones_.push_back(zone);
        }
    }
    found_.emplace_back(tzid, zone);
    return zone;
}

bool Zones::fromFile(const icaltimezone* zone) const {
    return std::find(fileZones_.begin(), fileZones_.end(), zone) != fileZones_.end();
}

// Clones the zone's VTIMEZONE into a fresh zone owned by the returned handle; null when the zone
// has no definition or libical rejects it.
ical::Timezone Zones::copy(const icaltimezone* zone) const {
    icalcomponent* definition = icaltimezone_get_component(const_cast<icaltimezone*>(zone));
    if (definition == nullptr) {
        return nullptr;
    }
    ical::Timezone copied(icaltimezone_new());
    if (!copied ||
        icaltimezone_set_component(copied.get(), icalcomponent_new_clone(definition)) == 0) {
        return nullptr;
    }
    return copied;
}

// TZ may be ":Europe/Berlin", "Europe/Berlin" or a path such as
// "/usr/share/zoneinfo/Europe/Berlin", all giving "Europe/Berlin"; without TZ the /etc/localtime
// link target is used.
LocalZone localZone() {
    std::string name;
    if (const char* tz = std::getenv("TZ"); tz != nullptr) {
        std::string_view value = tz;
        if (value.starts_with(':')) {
            value.remove_prefix(1);
        }
        name = value.starts_with('/') ? zoneNameOfPath(value) : std::string(value);
    } else {
        name = zoneNameOfPath(localtimeLink());
    }
    LocalZone local;
    // UTC and unresolvable names leave zone null and name empty, as does a name that libical maps
    // to its UTC zone.
    if (name.empty() || isUtcName(name) || !plausibleZoneName(name)) {
        return local;
    }
    local.zone = icaltimezone_get_builtin_timezone(name.c_str());
    if (local.zone != nullptr && local.zone != icaltimezone_get_utc_timezone()) {
        local.name = std::move(name);
    } else {
        local.zone = nullptr;
    }
    return local;
}

std::string localZoneSignature() {
    const char* tz = std::getenv("TZ");
    std::string signature = tz != nullptr ? std::string("TZ=") + tz : std::string("TZ unset");
    signature += '|';
    signature += localtimeLink();
    // stat follows the link, so the inode and modification time change when /etc/localtime is
    // replaced in place even though the link target stays the same.
    struct stat info {};
    if (::stat("/etc/localtime", &info) == 0) {
        signature += '|' + std::to_string(info.st_ino) + '|' + std::to_string(info.st_mtim.tv_sec) +
                     '.' + std::to_string(info.st_mtim.tv_nsec);
    }
    return signature;
}

}  // namespace quillory::vdir
