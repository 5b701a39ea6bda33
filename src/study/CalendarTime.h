#pragma once

#include <libical/ical.h>

#include <string>
#include <utility>
#include <vector>

#include "study/IcalHandles.h"

namespace quillory::vdir {

// How a time value of an item reads.
enum class Clock {
    date,      // a day (VALUE=DATE): local midnight
    utc,       // "Z"
    zoned,     // TZID of a zone libical knows (the file's VTIMEZONE, else the zone database)
    floating,  // no zone, or one nobody knows: the local time zone
};

struct When {
    icaltimetype fields = icaltime_null_time();  // its zone is `zone` for utc and zoned
    Clock clock = Clock::floating;
    const icaltimezone* zone = nullptr;
};

// Days as yyyymmdd.
int dayKey(int year, int month, int day);
int dayKey(const icaltimetype& fields);
int addDays(int day, long count);
long dayDifference(int later, int earlier);
// The local day of an instant.
int localDay(double ms);

double localMidnightMs(int day);
// The fields read as UTC, whatever zone they carry.
double utcMs(const icaltimetype& fields);
double instantMs(const When& when);
// The fields of an instant on the clock of `like` (same zone, date or not).
icaltimetype fieldsAt(double ms, const When& like);
When dateOf(const icaltimetype& fields);

// The zones of one parsed file: its VTIMEZONEs first, then libical's zone database (the
// system's tzdata), by TZID.
class Zones {
  public:
    explicit Zones(icalcomponent* calendar) : calendar_(calendar) {}

    // A value of `property` (whose TZID parameter names the zone) as a When.
    When when(icalproperty* property, icaltimetype fields);
    // Whether `zone` belongs to the file, and so dies with its tree.
    bool fromFile(const icaltimezone* zone) const;
    // A copy of a zone of the file that lives on its own; null when libical refuses it.
    ical::Timezone copy(const icaltimezone* zone) const;

  private:
    icaltimezone* find(const char* tzid);

    icalcomponent* calendar_;
    std::vector<std::pair<std::string, icaltimezone*>> found_;
    std::vector<const icaltimezone*> fileZones_;
};

// The local time zone of this process as libical knows it: TZ, else the zone /etc/localtime
// links to. Its name is the zone database's ("Europe/Berlin"); `zone` is null when the local
// zone is UTC or is not a zone of the database.
struct LocalZone {
    std::string name;
    icaltimezone* zone = nullptr;
};
LocalZone localZone();

// Changes whenever TZ or /etc/localtime does, so that times read as local can be read again.
std::string localZoneSignature();

}  // namespace quillory::vdir
