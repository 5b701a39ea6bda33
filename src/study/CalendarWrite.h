#pragma once

#include <libical/ical.h>

#include <string>

#include "core/Time.h"
#include "study/DeviceCalendar.h"
#include "study/IcalHandles.h"

namespace quillory::vdir {

// The product id this program writes into the calendars it creates.
inline constexpr const char* kProductId = "-//Quillory//Quillory Calendar//EN";

// A new item: a VCALENDAR holding one VEVENT with this UID and the change.
ical::Component newItem(const std::string& uid, const DeviceCalendar::Change& change,
                        TimePoint now);

// The parsed item `root` as the VCALENDAR to write back (a bare VEVENT is wrapped into one);
// null when it is neither, or when libical would not write back all it holds.
ical::Component calendarToWrite(ical::Component root);

// The VEVENT of `calendar` that the bridge may edit as the event with this UID: the one
// without RECURRENCE-ID, when it is not advanced and has no detached occurrences; else null.
icalcomponent* plainEvent(icalcomponent* calendar, const std::string& uid);
// How many VEVENTs `calendar` holds.
int eventCount(icalcomponent* calendar);

// Writes the change into `event` of `calendar`, stamps it and raises its SEQUENCE; every other
// property and component stays.
void applyChange(icalcomponent* calendar, icalcomponent* event,
                 const DeviceCalendar::Change& change, TimePoint now);

// The iCalendar text of a component.
std::string textOf(icalcomponent* component);

}  // namespace quillory::vdir
