#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "study/DeviceCalendar.h"

namespace quillory::vdir {

// The calendars under the options' root, each with its row, in listing order: by "order"
// (those without one last), then by id.
std::vector<DeviceCalendar::Calendar> listCalendars(const DeviceCalendar::Options& options);

// The provider of a calendar whose account has this type word and title.
std::string providerOf(std::string_view accountType, std::string_view accountTitle,
                       const DeviceCalendar::Options& options);
// Whether a title names holidays, in English or in Vietnamese, whatever its case and accents.
bool isHolidayTitle(std::string_view title);
// "#RRGGBB" from the text of a "color" file, "#000000" when it is none.
std::string colorOf(std::string_view text);

// Whether a file name is a calendar item's: "<name>.ics", not hidden.
bool isItemName(std::string_view name);
// The file name of event `eventId` in `calendar`: its id past the calendar's, plus ".ics";
// none when the id does not name an item of that calendar.
std::optional<std::string> itemNameOf(const DeviceCalendar::Calendar& calendar,
                                      std::string_view eventId);

// The small text file `name` of a folder with surrounding white space removed; none when it
// cannot be read.
std::optional<std::string> readSmallFile(const std::filesystem::path& file);

}  // namespace quillory::vdir
