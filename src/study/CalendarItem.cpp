/*
 * Turns the text of one .ics file into series of occurrences in milliseconds. parse() reads the
 * text with libical and groups the VEVENTs by UID. In each group the event with no RECURRENCE-ID
 * becomes a Master when it has RRULE or RDATE, and a Single otherwise. Events with a RECURRENCE-ID
 * become Singles, and the starts they replace are excluded from the master. occurrences() asks
 * every Series to expand a range; a Master steps through its rules there, under a step limit, and
 * keeps its last answer. Scan, Alarms, Length and Key gather a VEVENT's properties and derive its
 * reminder text, its duration and how its starts are compared.
 */
#include "study/CalendarItem.h"

#include <glib.h>
#include <strings.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>

#include "study/CalendarTime.h"
#include "study/IcalHandles.h"

namespace quillory::vdir {

namespace {

// No calendar program nests components deeper than a handful of levels; libical frees and
// prints trees recursively, so a file nesting thousands deep would exhaust the stack.
constexpr int kMaxNesting = 32;
// Steps one recurrence rule may take in one expansion. A rule without COUNT starts right before
// the range; one with COUNT must be stepped from its start, and a rule that needs more steps
// than this to reach the range gives nothing there.
constexpr long kMaxSteps = 200'000;
// An alarm more than this many seconds before the start is unusual.
constexpr long long kYearSeconds = 365LL * 24 * 3600;

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           ::strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

// A missing value gives an empty string; invalid UTF-8 is repaired.
std::string textOf(const char* value) {
    return value == nullptr ? std::string() : validUtf8(value);
}

// What one VEVENT says, gathered in one pass over its properties.
struct Scan {
    // For each single-valued property only the first occurrence is kept. The pointers point into
    // the parsed tree and are valid only while it lives.
    icalproperty* dtstart = nullptr;
    icalproperty* dtend = nullptr;
    icalproperty* duration = nullptr;
    icalproperty* recurrenceId = nullptr;
    std::vector<icalproperty*> rules;
    std::vector<icalproperty*> rdates;
    std::vector<icalproperty*> exdates;
    const char* uid = nullptr;
    const char* summary = nullptr;
    const char* location = nullptr;
    const char* description = nullptr;
    bool otherRecurrence = false;  // EXRULE
    bool attendees = false;
    bool geo = false;
};

bool isXNamed(icalproperty* property, const char* name) {
    const char* x = icalproperty_get_x_name(property);
    return x != nullptr && ::strcasecmp(x, name) == 0;
}

Scan scan(icalcomponent* event) {
    Scan s;
    for (icalproperty* p = icalcomponent_get_first_property(event, ICAL_ANY_PROPERTY); p != nullptr;
         p = icalcomponent_get_next_property(event, ICAL_ANY_PROPERTY)) {
        switch (icalproperty_isa(p)) {
            case ICAL_DTSTART_PROPERTY:
                s.dtstart = s.dtstart != nullptr ? s.dtstart : p;
                break;
            case ICAL_DTEND_PROPERTY:
                s.dtend = s.dtend != nullptr ? s.dtend : p;
                break;
            case ICAL_DURATION_PROPERTY:
                s.duration = s.duration != nullptr ? s.duration : p;
                break;
            case ICAL_RECURRENCEID_PROPERTY:
                s.recurrenceId = s.recurrenceId != nullptr ? s.recurrenceId : p;
                break;
            case ICAL_RRULE_PROPERTY:
                s.rules.push_back(p);
                break;
            case ICAL_RDATE_PROPERTY:
                s.rdates.push_back(p);
                break;
            case ICAL_EXDATE_PROPERTY:
                s.exdates.push_back(p);
                break;
            case ICAL_EXRULE_PROPERTY:
                s.otherRecurrence = true;
                break;
            case ICAL_UID_PROPERTY:
                s.uid = s.uid != nullptr ? s.uid : icalproperty_get_uid(p);
                break;
            case ICAL_SUMMARY_PROPERTY:
                s.summary = s.summary != nullptr ? s.summary : icalproperty_get_summary(p);
                break;
            case ICAL_LOCATION_PROPERTY:
                s.location = s.location != nullptr ? s.location : icalproperty_get_location(p);
                break;
            case ICAL_DESCRIPTION_PROPERTY:
                s.description =
                    s.description != nullptr ? s.description : icalproperty_get_description(p);
                break;
            case ICAL_ATTENDEE_PROPERTY:
                s.attendees = true;
                break;
            case ICAL_GEO_PROPERTY:
                s.geo = true;
                break;
            case ICAL_X_PROPERTY:
                // Apple's structured location: geographic when its value is a geo: URI.
                if (isXNamed(p, "X-APPLE-STRUCTURED-LOCATION")) {
                    const char* value = icalproperty_get_value_as_string(p);
                    // Any earlier GEO already set this flag, and it is kept.
                    s.geo = s.geo || (value != nullptr && ::strncasecmp(value, "geo:", 4) == 0);
                }
                break;
            default:
                break;
        }
    }
    return s;
}

// An EXDATE or EXRULE on its own also counts as recurring.
bool recurs(const Scan& s) {
    return !s.rules.empty() || !s.rdates.empty() || !s.exdates.empty() || s.otherRecurrence;
}

// The alarms of one VEVENT as far as the advanced rule and the reminder need them.
struct Alarms {
    // Counts every VALARM, although only the first one is examined.
    int count = 0;
    bool unusual = false;  // the first alarm is not a whole number of minutes before the start
    bool firstHasTrigger = false;
    bool firstAbsolute = false;
    bool firstFromEnd = false;
    long long firstSeconds = 0;  // relative offset, or the absolute time's seconds since 1970
};

// Only the first VALARM's TRIGGER and location properties are read; later ones only raise the
// count.
Alarms alarmsOf(icalcomponent* event) {
    Alarms alarms;
    for (icalcomponent* alarm = icalcomponent_get_first_component(event, ICAL_VALARM_COMPONENT);
         alarm != nullptr; alarm = icalcomponent_get_next_component(event, ICAL_VALARM_COMPONENT)) {
        if (++alarms.count > 1) {
            continue;  // two alarms are advanced whatever they say
        }
        icalproperty* trigger = nullptr;
        bool located = false;
        for (icalproperty* p = icalcomponent_get_first_property(alarm, ICAL_ANY_PROPERTY);
             p != nullptr; p = icalcomponent_get_next_property(alarm, ICAL_ANY_PROPERTY)) {
            if (icalproperty_isa(p) == ICAL_TRIGGER_PROPERTY) {
                trigger = trigger != nullptr ? trigger : p;
            } else if (icalproperty_isa(p) == ICAL_X_PROPERTY &&
                       (isXNamed(p, "X-APPLE-PROXIMITY") ||
                        isXNamed(p, "X-APPLE-STRUCTURED-LOCATION"))) {
                located = true;
            }
        }
        // A first alarm without a TRIGGER is unusual. firstHasTrigger stays false, so reminderOf()
        // gives no reminder.
        if (trigger == nullptr) {
            alarms.unusual = true;
            continue;
        }
        alarms.firstHasTrigger = true;
        const icaltriggertype value = icalproperty_get_trigger(trigger);
        // A TRIGGER holds either an absolute time or a duration; libical leaves the time null in
        // the duration case.
        if (!icaltime_is_null_time(value.time)) {
            alarms.firstAbsolute = true;
            alarms.firstSeconds = static_cast<long long>(std::floor(utcMs(value.time) / 1000));
        } else {
            alarms.firstSeconds = icaldurationtype_as_int(value.duration);
            const icalparameter* related =
                icalproperty_get_first_parameter(trigger, ICAL_RELATED_PARAMETER);
            alarms.firstFromEnd =
                related != nullptr && icalparameter_get_related(related) == ICAL_RELATED_END;
        }
        const long long s = alarms.firstSeconds;
        // The alarm is usual only when it is relative to the start, lies at or before it, is
        // within a year and falls on whole minutes, with no location. Example: -900 s is usual;
        // -90 s or +60 s is unusual.
        alarms.unusual = located || alarms.firstAbsolute || alarms.firstFromEnd || s > 0 ||
                         s < -kYearSeconds || s % 60 != 0;
    }
    return alarms;
}

bool advancedAlarms(const Alarms& alarms) {
    return alarms.count > 1 || (alarms.count == 1 && alarms.unusual);
}

// The first alarm's minutes before the start, truncated, as text. An alarm at an absolute
// time or after the end is counted from this start and length.
std::string reminderOf(const Alarms& alarms, double startMs, double lengthMs) {
    // Example: a relative -900 s gives "15". An absolute alarm 600 s before the start gives 600 -
    // (600 + start) = -600, so "10". Counted from the end of a one-hour event, -900 s becomes 2700
    // and gives "-45". -90 s gives "1", because the division truncates.
    if (alarms.count == 0 || !alarms.firstHasTrigger) {
        return {};
    }
    long long offset = alarms.firstSeconds;
    if (alarms.firstAbsolute) {
        offset -= static_cast<long long>(std::floor(startMs / 1000));
    } else if (alarms.firstFromEnd) {
        offset += static_cast<long long>(lengthMs / 1000);
    }
    return std::to_string(-offset / 60);
}

// How long an occurrence lasts. All-day: whole days. Timed: days added to the start's local
// fields first (DURATION's nominal part), then an exact length.
struct Length {
    // Used only for all-day events; lengthOf() never lets it drop below 1.
    int days = 1;
    int nominalDays = 0;
    double exactMs = 0;
};

// An all-day occurrence ends one second before the midnight after its last day. Example: with days
// = 2, lastDay is firstDay + 1 and the end is the midnight two days on, less 1000 ms.
Occurrence occurrenceAt(const When& start, const Length& length, const EventFields* fields) {
    Occurrence o;
    o.fields = fields;
    if (start.clock == Clock::date) {
        o.firstDay = dayKey(start.fields);
        o.lastDay = addDays(o.firstDay, length.days - 1);
        o.start = localMidnightMs(o.firstDay);
        o.end = localMidnightMs(addDays(o.firstDay, length.days)) - 1000;
        return o;
    }
    o.start = instantMs(start);
    if (length.nominalDays != 0) {
        When end = start;
        // Adding the nominal days to the local fields keeps the same wall-clock time across a
        // change of summer time; the exact part is added afterwards.
        icaltime_adjust(&end.fields, length.nominalDays, 0, 0, 0);
        o.end = instantMs(end) + length.exactMs;
    } else {
        o.end = o.start + length.exactMs;
    }
    // A negative length can never put the end before the start.
    o.end = std::max(o.end, o.start);
    return o;
}

// Ranges are half-open. A zero-length occurrence exactly at `from` still counts. An occurrence
// with a length that ends exactly at `from` does not.
bool overlaps(const Occurrence& o, double from, double to) {
    return o.start < to && (o.end > from || (o.end <= o.start && o.start >= from));
}

// A start as EXDATE and RECURRENCE-ID name it: a day, or an instant.
struct Key {
    int day = 0;
    bool isDate = false;
    double instant = 0;
};

Key keyOf(const When& when) {
    // Dates carry an instant of 0, so only `day` is compared for them.
    return {dayKey(when.fields), when.clock == Clock::date,
            when.clock == Clock::date ? 0 : instantMs(when)};
}

// When the series is all-day or either key is a date, only the day is compared, so an EXDATE given
// as a date also removes a timed occurrence on that day. Otherwise the instants must be equal to
// the millisecond.
bool sameStart(const Key& a, const Key& b, bool allDay) {
    if (allDay || a.isDate || b.isDate) {
        return a.day == b.day;
    }
    return a.instant == b.instant;
}

// Text fields, alarms and the advanced flag of one VEVENT.
EventFields fieldsOf(icalcomponent* event, const Scan& s, bool allDay, double startMs,
                     double lengthMs) {
    const Alarms alarms = alarmsOf(event);
    EventFields f;
    f.uid = textOf(s.uid);
    f.title = textOf(s.summary);
    f.location = textOf(s.location);
    f.notes = textOf(s.description);
    f.reminder = reminderOf(alarms, startMs, lengthMs);
    f.allDay = allDay;
    // The same rule as isAdvanced(), with the already scanned properties.
    f.advanced =
        recurs(s) || s.recurrenceId != nullptr || s.attendees || s.geo || advancedAlarms(alarms);
    return f;
}

// All-day events: DTEND's day difference, else DURATION's weeks and days (its hours are ignored),
// and at least 1 day. Example: a DTEND on the start day gives 0, which becomes 1. Timed events:
// DTEND's exact difference, clamped at 0, else DURATION split into nominal days and an exact part.
// A negative DURATION leaves a zero length.
Length lengthOf(const Scan& s, const When& start, Zones& zones) {
    Length length;
    const bool allDay = start.clock == Clock::date;
    const icaldurationtype duration = s.duration != nullptr ? icalproperty_get_duration(s.duration)
                                                            : icaldurationtype_null_duration();
    if (allDay) {
        if (s.dtend != nullptr) {
            length.days = static_cast<int>(
                dayDifference(dayKey(icalproperty_get_dtend(s.dtend)), dayKey(start.fields)));
        } else if (s.duration != nullptr && duration.is_neg == 0) {
            length.days = static_cast<int>(duration.weeks * 7 + duration.days);
        }
        length.days = std::max(length.days, 1);
        return length;
    }
    if (s.dtend != nullptr) {
        const When end = zones.when(s.dtend, icalproperty_get_dtend(s.dtend));
        length.exactMs = std::max(0.0, instantMs(end) - instantMs(start));
    } else if (s.duration != nullptr && duration.is_neg == 0) {
        length.nominalDays = static_cast<int>(duration.weeks * 7 + duration.days);
        length.exactMs =
            (duration.hours * 3600.0 + duration.minutes * 60.0 + duration.seconds) * 1000;
    }
    return length;
}

// The start of an RDATE: its date-time, or the start of its period.
When rdateStart(icalproperty* rdate, Zones& zones) {
    // A plain date-time RDATE leaves the period null; a period RDATE leaves the time null.
    const icaldatetimeperiodtype value = icalproperty_get_rdate(rdate);
    return zones.when(rdate, icaltime_is_null_time(value.time) ? value.period.start : value.time);
}

}  // namespace

struct CalendarItem::Series {
    struct Single {
        EventFields fields;
        Occurrence occurrence;
        // How this event's own start compares with others.
        Key starts;
        Key replaces;  // a detached occurrence: the start it replaces
    };
    struct Master {
        EventFields fields;
        When start;                // DTSTART; its zone outlives the parsed tree
        ical::Timezone ownedZone;  // the file's VTIMEZONE of DTSTART, when it has one
        Length length;
        // Example: a timed one-hour event gives 3,600,000 + 3,600,000 = 7,200,000 ms; an all-day
        // one-day event gives two days.
        double longestMs = 0;  // how far before a range an overlapping occurrence starts
        std::vector<icalrecurrencetype> rules;
        std::vector<std::pair<Key, Occurrence>> fixed;  // DTSTART and the RDATEs
        std::vector<Key> excluded;  // EXDATEs and the starts of detached occurrences

        // The occurrences overlapping [from, to), at most `limit`, by start. The last answer is
        // kept: listing the same range again, as the page does on every refresh, steps through
        // no rule.
        const std::vector<Occurrence>& occurrences(double from, double to, std::size_t limit) const;
        // Mutable so that the const occurrences() can keep its answer. The reference it returns
        // stays valid until a call with other arguments replaces the contents.
        mutable std::vector<Occurrence> last;
        mutable double lastFrom = 0;
        mutable double lastTo = 0;
        mutable std::size_t lastLimit = 0;
        mutable bool lastValid = false;
    };
    // Null when the series has only detached occurrences or a lone event.
    std::unique_ptr<Master> master;
    std::vector<Single> singles;

    // Appends to `out` without touching what is already there.
    void expand(double from, double to, std::size_t limit, std::vector<Occurrence>& out) const;
};

namespace {

using Series = CalendarItem::Series;

// A VEVENT's start, read with the zones of its file; none without a usable DTSTART.
std::optional<When> startOf(const Scan& s, Zones& zones) {
    if (s.dtstart == nullptr) {
        return std::nullopt;
    }
    const icaltimetype fields = icalproperty_get_dtstart(s.dtstart);
    // An event whose DTSTART is missing, null or invalid is dropped.
    if (icaltime_is_null_time(fields) || !icaltime_is_valid_time(fields)) {
        return std::nullopt;
    }
    return zones.when(s.dtstart, fields);
}

std::optional<Series::Single> singleOf(icalcomponent* event, const Scan& s, Zones& zones) {
    const std::optional<When> start = startOf(s, zones);
    if (!start) {
        return std::nullopt;
    }
    Series::Single single;
    const Length length = lengthOf(s, *start, zones);
    // `fields` stays null here: the Single is still moved into its vector, so parse() points it at
    // its own fields once they are in place.
    single.occurrence = occurrenceAt(*start, length, nullptr);
    single.starts = keyOf(*start);
    single.fields = fieldsOf(event, s, start->clock == Clock::date, single.occurrence.start,
                             single.occurrence.end - single.occurrence.start);
    // Without a RECURRENCE-ID, `replaces` keeps its zero key.
    if (s.recurrenceId != nullptr) {
        single.replaces =
            keyOf(zones.when(s.recurrenceId, icalproperty_get_recurrenceid(s.recurrenceId)));
    }
    return single;
}

std::unique_ptr<Series::Master> masterOf(icalcomponent* event, const Scan& s, Zones& zones) {
    std::optional<When> start = startOf(s, zones);
    if (!start) {
        return nullptr;
    }
    auto master = std::make_unique<Series::Master>();
    const bool allDay = start->clock == Clock::date;
    master->length = lengthOf(s, *start, zones);
    const Occurrence first = occurrenceAt(*start, master->length, nullptr);
    master->fields = fieldsOf(event, s, allDay, first.start, first.end - first.start);
    // A nominal day lasts 25 hours at most (a change of summer time), and an hour more covers
    // local times a change of summer time makes ambiguous.
    master->longestMs =
        allDay ? (master->length.days + 1) * 86'400'000.0
               : master->length.nominalDays * 90'000'000.0 + master->length.exactMs + 3'600'000.0;
    for (icalproperty* p : s.rules) {
        // A copy; only its rscale pointer still points into the tree.
        icalrecurrencetype rule = icalproperty_get_rrule(p);
        if (rule.rscale != nullptr) {
            // The rule points into the tree; only the Gregorian scale is understood anyway.
            if (::strcasecmp(rule.rscale, "GREGORIAN") != 0) {
                continue;
            }
            // Cleared so that the copy no longer points into the tree once the tree is freed.
            rule.rscale = nullptr;
        }
        // Rules libical could not give a frequency are dropped.
        if (rule.freq != ICAL_NO_RECURRENCE) {
            master->rules.push_back(rule);
        }
    }
    // DTSTART is the series' first fixed occurrence; `excluded` is checked against it like every
    // other start.
    master->fixed.emplace_back(keyOf(*start), first);
    for (icalproperty* p : s.rdates) {
        When when = rdateStart(p, zones);
        // In an all-day series, RDATEs become dates so that they share its day keys and its length
        // in days.
        if (allDay) {
            when = dateOf(when.fields);
        }
        master->fixed.emplace_back(keyOf(when), occurrenceAt(when, master->length, nullptr));
    }
    for (icalproperty* p : s.exdates) {
        master->excluded.push_back(keyOf(zones.when(p, icalproperty_get_exdate(p))));
    }
    // The rules are iterated after the tree is gone: a zone of the file is copied (and
    // one libical refuses to copy leaves the times floating).
    master->start = *start;
    if (start->clock == Clock::zoned && zones.fromFile(start->zone)) {
        master->ownedZone = zones.copy(start->zone);
        if (!master->ownedZone) {
            // When the zone cannot be copied, the times are left floating (local time).
            master->start.clock = Clock::floating;
        }
        // Both the When and its fields point at the owned copy, which lives as long as the Master.
        master->start.zone = master->ownedZone.get();
        master->start.fields.zone = master->ownedZone.get();
    }
    return master;
}

}  // namespace

const std::vector<Occurrence>& Series::Master::occurrences(double from, double to,
                                                           std::size_t limit) const {
    // Served from the cache only when all three arguments are exactly the same.
    if (lastValid && lastFrom == from && lastTo == to && lastLimit == limit) {
        return last;
    }
    // Writes straight into the cache.
    std::vector<Occurrence>& found = last;
    found.clear();
    const bool allDay = start.clock == Clock::date;
    const auto isExcluded = [&](const Key& key) {
        return std::any_of(excluded.begin(), excluded.end(),
                           [&](const Key& e) { return sameStart(e, key, allDay); });
    };
    for (const auto& [key, occurrence] : fixed) {
        if (overlaps(occurrence, from, to) && !isExcluded(key)) {
            found.push_back(occurrence);
        }
    }
    for (const icalrecurrencetype& rule : rules) {
        // A fresh iterator per rule and per call, starting at DTSTART's fields.
        const ical::RecurIterator iterator(icalrecur_iterator_new(rule, start.fields));
        if (!iterator) {
            continue;
        }
        // A COUNT of 0 means the rule has no COUNT. Only then is it safe to jump to `from -
        // longestMs`, and only when that lies after DTSTART; a counted rule must be stepped from
        // its start or it would count wrongly.
        if (rule.count == 0) {
            const icaltimetype skipTo = fieldsAt(from - longestMs, start);
            if (icaltime_compare(skipTo, start.fields) > 0) {
                icalrecur_iterator_set_start(iterator.get(), skipTo);
            }
        }
        std::size_t kept = 0;
        // The step cap bounds the work; `limit` bounds only the occurrences kept for this rule,
        // not the ones stepped past.
        for (long step = 0; step < kMaxSteps && kept < limit; ++step) {
            const icaltimetype next = icalrecur_iterator_next(iterator.get());
            if (icaltime_is_null_time(next)) {
                break;
            }
            When when = start;
            when.fields = next;
            // Every occurrence carries the master's zone, which is the owned copy when the file
            // defined it.
            when.fields.zone = start.zone;
            const Occurrence occurrence = occurrenceAt(when, length, nullptr);
            // A rule yields starts in rising order, so nothing later can overlap the range.
            if (occurrence.start >= to) {
                break;
            }
            if (overlaps(occurrence, from, to) && !isExcluded(keyOf(when))) {
                found.push_back(occurrence);
                ++kept;
            }
        }
    }
    for (Occurrence& o : found) {
        // Points at this Master's own fields, which live as long as it does.
        o.fields = &fields;
    }
    // DTSTART is usually the rule's first occurrence too.
    std::sort(found.begin(), found.end(),
              [](const Occurrence& a, const Occurrence& b) { return a.start < b.start; });
    // After sorting, occurrences with equal starts are adjacent, so only one survives. This drops
    // a DTSTART or RDATE that a rule also produces.
    found.erase(
        std::unique(found.begin(), found.end(),
                    [](const Occurrence& a, const Occurrence& b) { return a.start == b.start; }),
        found.end());
    // The limit applies to all rules and fixed occurrences together.
    if (found.size() > limit) {
        found.resize(limit);
    }
    lastFrom = from;
    lastTo = to;
    lastLimit = limit;
    lastValid = true;
    return found;
}

// Example with limit 3: the master adds 3 and two singles overlap, so 5 > 3. partial_sort keeps
// the three earliest of the appended part; what was in `out` before is not touched.
void Series::expand(double from, double to, std::size_t limit, std::vector<Occurrence>& out) const {
    const std::size_t first = out.size();
    if (master) {
        const std::vector<Occurrence>& own = master->occurrences(from, to, limit);
        out.insert(out.end(), own.begin(), own.end());
    }
    for (const Single& single : singles) {
        if (overlaps(single.occurrence, from, to)) {
            out.push_back(single.occurrence);
        }
    }
    if (out.size() - first > limit) {
        const auto begin = out.begin() + static_cast<std::ptrdiff_t>(first);
        std::partial_sort(
            begin, begin + static_cast<std::ptrdiff_t>(limit), out.end(),
            [](const Occurrence& a, const Occurrence& b) { return a.start < b.start; });
        out.resize(first + limit);
    }
}

CalendarItem::CalendarItem() = default;
CalendarItem::~CalendarItem() = default;
CalendarItem::CalendarItem(CalendarItem&&) noexcept = default;
CalendarItem& CalendarItem::operator=(CalendarItem&&) noexcept = default;

CalendarItem CalendarItem::parse(const std::string& text) {
    CalendarItem item;
    // Too deep a nesting, or text libical cannot parse, gives an item with no series.
    if (nestsTooDeep(text)) {
        return item;
    }
    const ical::Component root(icalparser_parse_string(text.c_str()));
    if (!root) {
        return item;
    }
    icalcomponent* calendar = nullptr;
    std::vector<icalcomponent*> events;
    // The root may be a VCALENDAR or a bare VEVENT; any other root yields no events. A bare VEVENT
    // has no calendar from which to read zones.
    if (icalcomponent_isa(root.get()) == ICAL_VCALENDAR_COMPONENT) {
        calendar = root.get();
        for (icalcomponent* c = icalcomponent_get_first_component(calendar, ICAL_VEVENT_COMPONENT);
             c != nullptr; c = icalcomponent_get_next_component(calendar, ICAL_VEVENT_COMPONENT)) {
            events.push_back(c);
        }
    } else if (icalcomponent_isa(root.get()) == ICAL_VEVENT_COMPONENT) {
        events.push_back(root.get());
    }
    Zones zones(calendar);
    // When anything in the file is not fully understood, all of its events are marked advanced
    // below.
    const bool whole = writesBackWhole(root.get());

    // One series per UID: its master (no RECURRENCE-ID) and its detached occurrences.
    struct Group {
        // Points into the tree, which is only used while `root` lives. Events without a UID all
        // share the empty one.
        std::string_view uid;
        icalcomponent* master = nullptr;
        Scan masterScan;
        std::vector<std::pair<icalcomponent*, Scan>> detached;
    };
    std::vector<Group> groups;
    for (icalcomponent* event : events) {
        Scan s = scan(event);
        const std::string_view uid = s.uid != nullptr ? s.uid : "";
        auto group = std::find_if(groups.begin(), groups.end(),
                                  [&](const Group& g) { return g.uid == uid; });
        if (group == groups.end()) {
            group = groups.insert(groups.end(), Group());
            group->uid = uid;
        }
        // A second event with the same UID and no RECURRENCE-ID is ignored.
        if (s.recurrenceId != nullptr) {
            group->detached.emplace_back(event, std::move(s));
        } else if (group->master == nullptr) {
            group->master = event;
            group->masterScan = std::move(s);
        }
    }

    for (Group& group : groups) {
        auto series = std::make_unique<Series>();
        for (auto& [event, s] : group.detached) {
            if (auto single = singleOf(event, s, zones)) {
                series->singles.push_back(std::move(*single));
            }
        }
        if (group.master != nullptr) {
            const Scan& s = group.masterScan;
            // Only RRULE or RDATE make a Master. A master with just EXDATE or EXRULE becomes a
            // Single, which recurs() still marks advanced.
            if (!s.rules.empty() || !s.rdates.empty()) {
                series->master = masterOf(group.master, s, zones);
                if (series->master) {
                    // Each detached occurrence takes the place of the start it names, so the
                    // master must not produce that start too.
                    for (const Series::Single& single : series->singles) {
                        series->master->excluded.push_back(single.replaces);
                    }
                }
            } else if (auto single = singleOf(group.master, s, zones)) {
                // A lone event whose one occurrence was detached shows the detached one.
                const bool replaced =
                    std::any_of(series->singles.begin(), series->singles.end(), [&](const auto& d) {
                        return sameStart(d.replaces, single->starts, single->fields.allDay);
                    });
                if (!replaced) {
                    series->singles.push_back(std::move(*single));
                }
            }
        }
        for (Series::Single& single : series->singles) {
            // The singles are now in their final places, so a pointer to their fields stays valid
            // while the vector is not changed.
            single.occurrence.fields = &single.fields;
            single.fields.advanced = single.fields.advanced || !whole;
        }
        if (series->master && !whole) {
            series->master->fields.advanced = true;
        }
        // A group where no event had a usable start adds nothing.
        if (series->master || !series->singles.empty()) {
            item.series_.push_back(std::move(series));
        }
    }
    return item;
}

// `limit` applies to each series separately, so `out` may gain more than `limit` in total.
void CalendarItem::occurrences(double from, double to, std::size_t limit,
                               std::vector<Occurrence>& out) const {
    for (const auto& series : series_) {
        series->expand(from, to, limit, out);
    }
}

// Counts BEGIN: and END: at line starts, ignoring case. An END: at depth 0 is ignored. Folded
// continuation lines start with white space, so they are never counted. Example: 33 nested BEGIN:
// lines return true.
bool nestsTooDeep(std::string_view text) {
    int depth = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::string_view line = text.substr(at);
        if (startsWithNoCase(line, "BEGIN:")) {
            if (++depth > kMaxNesting) {
                return true;
            }
        } else if (startsWithNoCase(line, "END:") && depth > 0) {
            --depth;
        }
        const void* newline = std::memchr(line.data(), '\n', line.size());
        if (newline == nullptr) {
            break;
        }
        // Moves to just past the newline; text with no further newline ends the scan.
        at = static_cast<std::size_t>(static_cast<const char*>(newline) - text.data()) + 1;
    }
    return false;
}

bool writesBackWhole(icalcomponent* component) {
    const icalcomponent_kind kind = icalcomponent_isa(component);
    // libical records parse problems as X-LIC-ERROR properties; like an X or unknown component,
    // they mark the file as not written back whole.
    if (kind == ICAL_X_COMPONENT || kind == ICAL_NO_COMPONENT ||
        icalcomponent_get_first_property(component, ICAL_XLICERROR_PROPERTY) != nullptr) {
        return false;
    }
    // Recursion is bounded because parse() has already rejected files that nest too deep.
    for (icalcomponent* c = icalcomponent_get_first_component(component, ICAL_ANY_COMPONENT);
         c != nullptr; c = icalcomponent_get_next_component(component, ICAL_ANY_COMPONENT)) {
        if (!writesBackWhole(c)) {
            return false;
        }
    }
    return true;
}

// The same test as fieldsOf() uses, for a component on its own.
bool isAdvanced(icalcomponent* event) {
    const Scan s = scan(event);
    return recurs(s) || s.recurrenceId != nullptr || s.attendees || s.geo ||
           advancedAlarms(alarmsOf(event));
}

std::string dayText(int day) {
    char text[16];
    // `day` is a YYYYMMDD number, which gives the text YYYY-MM-DD.
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", day / 10000, day / 100 % 100, day % 100);
    return text;
}

std::string validUtf8(std::string_view text) {
    if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
        return std::string(text);
    }
    // Invalid bytes are replaced by U+FFFD.
    gchar* fixed = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    std::string out(fixed);
    g_free(fixed);
    return out;
}

}  // namespace quillory::vdir
