/*
 * Builds and edits the iCalendar trees that the device calendar writes back to item files. newItem
 * makes a fresh VCALENDAR holding one VEVENT. For an existing file, calendarToWrite prepares the
 * parsed tree, plainEvent picks the VEVENT that may be edited, and applyChange rewrites it. Both
 * paths go through writeChange, which replaces the summary, times, location, notes, repeat rule
 * and alarm, then stamps the event; properties of other kinds are left in place. Timed values are
 * written on the local zone, with its VTIMEZONE inserted ahead of the calendar's other components,
 * or in UTC when the local zone is not a database zone.
 */
#include "study/CalendarWrite.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <string_view>
#include <vector>

#include "study/CalendarItem.h"
#include "study/CalendarTime.h"

namespace quillory::vdir {

namespace {

// Collects the properties first and removes them afterwards, because removing while the
// component's own property iterator walks the list would disturb that iterator. Each removed
// property is freed, since the component no longer owns it.
void removeAll(icalcomponent* component, icalproperty_kind kind) {
    std::vector<icalproperty*> doomed;
    for (icalproperty* p = icalcomponent_get_first_property(component, kind); p != nullptr;
         p = icalcomponent_get_next_property(component, kind)) {
        doomed.push_back(p);
    }
    for (icalproperty* p : doomed) {
        icalcomponent_remove_property(component, p);
        icalproperty_free(p);
    }
}

// Leaves exactly one property of this kind, the given one, which the component then owns.
void replace(icalcomponent* component, icalproperty* property) {
    removeAll(component, icalproperty_isa(property));
    icalcomponent_add_property(component, property);
}

// Returns a snapshot of the children, so callers can remove or reorder them while walking it.
std::vector<icalcomponent*> childrenOf(icalcomponent* component, icalcomponent_kind kind) {
    std::vector<icalcomponent*> children;
    for (icalcomponent* c = icalcomponent_get_first_component(component, kind); c != nullptr;
         c = icalcomponent_get_next_component(component, kind)) {
        children.push_back(c);
    }
    return children;
}

// Floors rather than truncates, so instants before the epoch land on the earlier second: -1500 ms
// gives -2 s, not -1.
std::time_t secondsOf(double ms) {
    return static_cast<std::time_t>(std::floor(ms / 1000));
}

icaltimetype utcFields(std::time_t seconds) {
    return icaltime_from_timet_with_zone(seconds, 0, icaltimezone_get_utc_timezone());
}

// Splits a yyyymmdd key into a date value. For example, 12340506 gives year 1234, month 5 and day
// 6.
icaltimetype dateFields(int day) {
    icaltimetype date = icaltime_null_time();
    date.year = day / 10000;
    date.month = day / 100 % 100;
    date.day = day % 100;
    date.is_date = 1;
    return date;
}

// Gives the TZID of a VTIMEZONE, or an empty view when it has none.
std::string_view tzidOf(icalcomponent* timezone) {
    icalproperty* tzid = icalcomponent_get_first_property(timezone, ICAL_TZID_PROPERTY);
    const char* value = tzid != nullptr ? icalproperty_get_tzid(tzid) : nullptr;
    return value != nullptr ? value : "";
}

// Adds the definition of the local zone, under its plain database name, unless the item has
// one already; definitions come before the components that use them.
void addTimezone(icalcomponent* calendar, const LocalZone& local) {
    const std::vector<icalcomponent*> existing = childrenOf(calendar, ICAL_VTIMEZONE_COMPONENT);
    if (std::any_of(existing.begin(), existing.end(),
                    [&](icalcomponent* z) { return tzidOf(z) == local.name; })) {
        return;
    }
    // This is null when libical has no definition for the zone, and the item is then written
    // without one. The definition belongs to the zone, so it is cloned before being truncated and
    // handed to the calendar.
    icalcomponent* definition = icaltimezone_get_component(local.zone);
    if (definition == nullptr) {
        return;
    }
    // The zone database's history goes back to the 1890s; what came before 1970 only makes
    // every item larger.
    icalcomponent* timezone = icalcomponent_new_clone(definition);
    // Time zero in UTC, so the truncation keeps the transitions from the epoch on.
    icaltimetype since = icaltime_from_timet_with_zone(0, 0, icaltimezone_get_utc_timezone());
    icaltimezone_truncate_vtimezone(timezone, since, icaltime_null_time(), 0);
    // The clone's TZID is set to the plain database name, so that it matches the TZID parameters
    // that setTimes writes.
    if (icalproperty* tzid = icalcomponent_get_first_property(timezone, ICAL_TZID_PROPERTY)) {
        icalproperty_set_tzid(tzid, local.name.c_str());
    } else {
        icalcomponent_add_property(timezone, icalproperty_new_tzid(local.name.c_str()));
    }
    // Every child is taken out and put back after the new definition. This moves the VTIMEZONE
    // ahead of the events while keeping the other children in their order.
    const std::vector<icalcomponent*> children = childrenOf(calendar, ICAL_ANY_COMPONENT);
    for (icalcomponent* child : children) {
        icalcomponent_remove_component(calendar, child);
    }
    icalcomponent_add_component(calendar, timezone);
    for (icalcomponent* child : children) {
        icalcomponent_add_component(calendar, child);
    }
}

// Clears DTSTART, DTEND and DURATION first, so the event ends up with one start and end pair and
// no leftover DURATION beside the new DTEND.
void setTimes(icalcomponent* calendar, icalcomponent* event, const DeviceCalendar::Change& change) {
    removeAll(event, ICAL_DTSTART_PROPERTY);
    removeAll(event, ICAL_DTEND_PROPERTY);
    removeAll(event, ICAL_DURATION_PROPERTY);
    if (change.allDay) {
        // DTEND is the day after the last one; the last is the local day of the end's final
        // millisecond.
        const int first = localDay(change.start);
        // Example: an event from local midnight of day D to midnight of D+1 has its last
        // millisecond on D, so DTEND is D+1. An end equal to the start gives (D-1)+1 = D, and the
        // max raises it to D+1, so a date event covers at least one day.
        const int end = std::max(addDays(localDay(change.end - 1), 1), addDays(first, 1));
        icalcomponent_add_property(event, icalproperty_new_dtstart(dateFields(first)));
        icalcomponent_add_property(event, icalproperty_new_dtend(dateFields(end)));
        return;
    }
    // Timed values use the wall-clock fields of the local database zone with a TZID parameter, or
    // UTC fields when the local zone is null.
    const LocalZone local = localZone();
    for (const bool start : {true, false}) {
        const std::time_t seconds = secondsOf(start ? change.start : change.end);
        icaltimetype fields = utcFields(seconds);
        if (local.zone != nullptr) {
            fields = icaltime_from_timet_with_zone(seconds, 0, local.zone);
            // The zone is named by the TZID parameter added below, not by the fields.
            fields.zone = nullptr;
        }
        icalproperty* p = start ? icalproperty_new_dtstart(fields) : icalproperty_new_dtend(fields);
        if (local.zone != nullptr) {
            icalproperty_add_parameter(p, icalparameter_new_tzid(local.name.c_str()));
        }
        icalcomponent_add_property(event, p);
    }
    if (local.zone != nullptr) {
        addTimezone(calendar, local);
    }
}

void setText(icalcomponent* event, icalproperty_kind kind, const std::optional<std::string>& text,
             icalproperty* (*make)(const char*)) {
    removeAll(event, kind);
    // A missing or empty text removes the property rather than writing an empty one.
    if (text && !text->empty()) {
        icalcomponent_add_property(event, make(text->c_str()));
    }
}

void setRepeat(icalcomponent* event, const std::optional<std::string>& repeat) {
    removeAll(event, ICAL_RRULE_PROPERTY);
    // Only these three words map to a rule. A missing or any other value leaves the event without
    // an RRULE, which drops a rule it had before.
    const char* rule = !repeat                ? nullptr
                       : *repeat == "daily"   ? "FREQ=DAILY"
                       : *repeat == "weekly"  ? "FREQ=WEEKLY"
                       : *repeat == "monthly" ? "FREQ=MONTHLY"
                                              : nullptr;
    if (rule != nullptr) {
        icalcomponent_add_property(event,
                                   icalproperty_new_rrule(icalrecurrencetype_from_string(rule)));
    }
}

void setAlarm(icalcomponent* event, const DeviceCalendar::Change& change) {
    // Every existing alarm is removed, so after a change the event holds at most the one alarm
    // built here.
    for (icalcomponent* alarm : childrenOf(event, ICAL_VALARM_COMPONENT)) {
        icalcomponent_remove_component(event, alarm);
        icalcomponent_free(alarm);
    }
    if (!change.reminderMinutes) {
        return;
    }
    // The trigger is a negative duration relative to the start: 15 minutes gives a trigger 15
    // minutes before the event. A negative count is clamped to 0, so the alarm fires at the start.
    icaltriggertype trigger{};
    trigger.time = icaltime_null_time();
    trigger.duration = icaldurationtype_null_duration();
    trigger.duration.is_neg = 1;
    trigger.duration.minutes = static_cast<unsigned>(std::max(0, *change.reminderMinutes));
    icalcomponent* alarm = icalcomponent_new_valarm();
    icalcomponent_add_property(alarm, icalproperty_new_action(ICAL_ACTION_DISPLAY));
    icalcomponent_add_property(alarm, icalproperty_new_trigger(trigger));
    icalcomponent_add_property(alarm, icalproperty_new_description(change.title.c_str()));
    icalcomponent_add_component(event, alarm);
}

void writeChange(icalcomponent* calendar, icalcomponent* event,
                 const DeviceCalendar::Change& change, TimePoint now) {
    replace(event, icalproperty_new_summary(change.title.c_str()));
    setTimes(calendar, event, change);
    setText(event, ICAL_LOCATION_PROPERTY, change.location, icalproperty_new_location);
    setText(event, ICAL_DESCRIPTION_PROPERTY, change.notes, icalproperty_new_description);
    setRepeat(event, change.repeat);
    setAlarm(event, change);
    // DTSTAMP and LAST-MODIFIED share one UTC stamp, taken from `now` in whole seconds.
    const icaltimetype stamp = utcFields(std::chrono::system_clock::to_time_t(now));
    replace(event, icalproperty_new_dtstamp(stamp));
    replace(event, icalproperty_new_lastmodified(stamp));
}

}  // namespace

// CREATED is written only here, from the same `now` that writeChange uses for its stamps.
ical::Component newItem(const std::string& uid, const DeviceCalendar::Change& change,
                        TimePoint now) {
    ical::Component calendar(icalcomponent_new_vcalendar());
    icalcomponent_add_property(calendar.get(), icalproperty_new_version("2.0"));
    icalcomponent_add_property(calendar.get(), icalproperty_new_prodid(kProductId));
    icalcomponent* event = icalcomponent_new_vevent();
    icalcomponent_add_property(event, icalproperty_new_uid(uid.c_str()));
    icalcomponent_add_property(
        event, icalproperty_new_created(utcFields(std::chrono::system_clock::to_time_t(now))));
    icalcomponent_add_component(calendar.get(), event);
    writeChange(calendar.get(), event, change, now);
    return calendar;
}

ical::Component calendarToWrite(ical::Component root) {
    // A null root, or one that writesBackWhole rejects, is refused before anything is changed.
    if (!root || !writesBackWhole(root.get())) {
        return nullptr;
    }
    if (icalcomponent_isa(root.get()) == ICAL_VEVENT_COMPONENT) {
        ical::Component calendar(icalcomponent_new_vcalendar());
        // The bare VEVENT is released into the new VCALENDAR, which owns it from then on.
        icalcomponent_add_component(calendar.get(), root.release());
        root = std::move(calendar);
    } else if (icalcomponent_isa(root.get()) != ICAL_VCALENDAR_COMPONENT) {
        return nullptr;
    }
    // VERSION and PRODID are added only when missing, so a file's own values are kept.
    if (icalcomponent_get_first_property(root.get(), ICAL_VERSION_PROPERTY) == nullptr) {
        icalcomponent_add_property(root.get(), icalproperty_new_version("2.0"));
    }
    if (icalcomponent_get_first_property(root.get(), ICAL_PRODID_PROPERTY) == nullptr) {
        icalcomponent_add_property(root.get(), icalproperty_new_prodid(kProductId));
    }
    return root;
}

icalcomponent* plainEvent(icalcomponent* calendar, const std::string& uid) {
    icalcomponent* target = nullptr;
    bool detached = false;
    // Every VEVENT with the UID is checked. Any one that carries RECURRENCE-ID makes the answer
    // null. Among those without it, the first one found wins. A missing UID compares as the empty
    // text.
    for (icalcomponent* event : childrenOf(calendar, ICAL_VEVENT_COMPONENT)) {
        icalproperty* uidProperty = icalcomponent_get_first_property(event, ICAL_UID_PROPERTY);
        const char* value = uidProperty != nullptr ? icalproperty_get_uid(uidProperty) : nullptr;
        if (validUtf8(value != nullptr ? value : "") != uid) {
            continue;
        }
        if (icalcomponent_get_first_property(event, ICAL_RECURRENCEID_PROPERTY) != nullptr) {
            detached = true;
        } else if (target == nullptr) {
            target = event;
        }
    }
    return target == nullptr || detached || isAdvanced(target) ? nullptr : target;
}

// Counts every VEVENT, whatever its UID or RECURRENCE-ID.
int eventCount(icalcomponent* calendar) {
    return static_cast<int>(childrenOf(calendar, ICAL_VEVENT_COMPONENT).size());
}

void applyChange(icalcomponent* calendar, icalcomponent* event,
                 const DeviceCalendar::Change& change, TimePoint now) {
    writeChange(calendar, event, change, now);
    icalproperty* sequence = icalcomponent_get_first_property(event, ICAL_SEQUENCE_PROPERTY);
    // Examples: a missing SEQUENCE gives 1, a negative one counts as 0 and so gives 1, and 3 gives
    // 4.
    const int next =
        (sequence != nullptr ? std::max(0, icalproperty_get_sequence(sequence)) : 0) + 1;
    replace(event, icalproperty_new_sequence(next));
}

std::string textOf(icalcomponent* component) {
    // icalcomponent_as_ical_string_r returns a string the caller owns, which ical::Text holds
    // here. A null result yields an empty string.
    const ical::Text text(icalcomponent_as_ical_string_r(component));
    return text ? std::string(text.get()) : std::string();
}

}  // namespace quillory::vdir
