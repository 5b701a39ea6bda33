/*
 * Wraps libical objects in unique_ptr types whose deleters call the matching libical free
 * function, so each object is released once when its owner goes.
 */
#pragma once

#include <libical/ical.h>

#include <memory>

namespace quillory::ical {

// Owning handles for libical's objects, freed with the library's own calls.
struct ComponentFree {
    void operator()(icalcomponent* component) const { icalcomponent_free(component); }
};
using Component = std::unique_ptr<icalcomponent, ComponentFree>;

struct PropertyFree {
    void operator()(icalproperty* property) const { icalproperty_free(property); }
};
using Property = std::unique_ptr<icalproperty, PropertyFree>;

struct TimezoneFree {
    // The second argument 1 makes libical free the zone structure itself as well as its contents.
    void operator()(icaltimezone* zone) const { icaltimezone_free(zone, 1); }
};
using Timezone = std::unique_ptr<icaltimezone, TimezoneFree>;

struct RecurIteratorFree {
    void operator()(icalrecur_iterator* iterator) const { icalrecur_iterator_free(iterator); }
};
using RecurIterator = std::unique_ptr<icalrecur_iterator, RecurIteratorFree>;

struct BufferFree {
    void operator()(char* text) const { icalmemory_free_buffer(text); }
};
using Text = std::unique_ptr<char, BufferFree>;

}  // namespace quillory::ical
