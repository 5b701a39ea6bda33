/*
 * Reads a vdir calendar tree into DeviceCalendar::Calendar rows. listCalendars() goes over the
 * root's visible sub-folders. A folder that isCalendarFolder() accepts becomes a calendar with no
 * account; any other folder is an account, and its visible sub-folders are its calendars. The
 * small files "displayname", "color", "type" and "order" are read through readSmallFile(). The
 * rows are then sorted, and the first writable calendar of a "local" account is marked as the
 * default.
 */
#include "study/CalendarFolders.h"

#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <memory>

#include "core/FileHandle.h"
#include "study/CalendarItem.h"

namespace quillory::vdir {

namespace fs = std::filesystem;
using Calendar = DeviceCalendar::Calendar;

namespace {

// Lets a unique_ptr close the directory on every return path.
struct DirClose {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using Dir = std::unique_ptr<DIR, DirClose>;

// A leading dot hides a name, which also covers "." and "..". A name that is not valid UTF-8 is
// skipped.
bool isVisibleName(std::string_view name) {
    return !name.empty() && name.front() != '.' &&
           g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr);
}

// Plain directories are known from d_type alone. A link, or an entry on a file system that reports
// DT_UNKNOWN, needs stat(), which follows links. Other types are rejected without a system call.
bool isFolder(const fs::path& folder, const dirent& entry) {
    if (entry.d_type == DT_DIR) {
        return true;
    }
    if (entry.d_type != DT_LNK && entry.d_type != DT_UNKNOWN) {
        return false;
    }
    struct stat info {};
    return ::stat((folder / entry.d_name).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The visible sub-folders of `folder` (links to folders count), by name.
std::vector<std::string> subfoldersOf(const fs::path& folder) {
    std::vector<std::string> names;
    const Dir dir(::opendir(folder.c_str()));
    // A folder that is missing or unreadable simply has no sub-folders.
    if (!dir) {
        return names;
    }
    while (const dirent* entry = ::readdir(dir.get())) {
        if (isVisibleName(entry->d_name) && isFolder(folder, *entry)) {
            names.emplace_back(entry->d_name);
        }
    }
    // readdir() returns names in no fixed order; sorting them makes the listing the same on every
    // run.
    std::sort(names.begin(), names.end());
    return names;
}

// A folder right under the root is a calendar when it holds items or a colour, and no "type".
bool isCalendarFolder(const fs::path& folder) {
    // A folder is a calendar when it holds an item or a "color" file, and no "type" file. Example:
    // a folder holding "type" and "a.ics" is an account, because "type" returns false at once.
    const Dir dir(::opendir(folder.c_str()));
    if (!dir) {
        return false;
    }
    bool calendar = false;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view name = entry->d_name;
        if (name == "type") {
            return false;
        }
        calendar = calendar || name == "color" || isItemName(name);
    }
    return calendar;
}

// Only ASCII letters are changed, as each byte is mapped on its own.
std::string asciiLower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return lower;
}

struct Account {
    std::string title;
    std::string type;
};

// An empty or missing "displayname" falls back to the folder name. The type is lower-cased, and an
// empty or missing "type" means "caldav".
Account accountAt(const fs::path& folder, const std::string& name) {
    Account account;
    const std::optional<std::string> title = readSmallFile(folder / "displayname");
    account.title = title && !title->empty() ? validUtf8(*title) : name;
    account.type = asciiLower(readSmallFile(folder / "type").value_or(""));
    if (account.type.empty()) {
        account.type = "caldav";
    }
    return account;
}

struct Listed {
    Calendar calendar;
    std::string accountType;
    std::optional<long long> order;
};

// `id` is the folder name for a calendar with no account, and "account/name" otherwise. With no
// account, accountType is empty, so only write access decides writability and the provider is
// "device".
Listed calendarAt(const fs::path& folder, std::string id, const std::string& name,
                  const Account* account, const DeviceCalendar::Options& options) {
    Listed listed;
    Calendar& c = listed.calendar;
    c.id = std::move(id);
    c.folder = folder;
    const std::optional<std::string> title = readSmallFile(folder / "displayname");
    c.title = title && !title->empty() ? validUtf8(*title) : name;
    c.color = colorOf(readSmallFile(folder / "color").value_or(""));
    listed.accountType = account != nullptr ? account->type : "";
    c.source = account != nullptr ? account->title : "";
    c.provider = account != nullptr ? providerOf(account->type, account->title, options) : "device";
    // A calendar under a "subscribed" or "birthdays" account is read-only even when the folder is
    // writable.
    c.writable = ::access(folder.c_str(), W_OK) == 0 && listed.accountType != "subscribed" &&
                 listed.accountType != "birthdays";
    c.holiday = isHolidayTitle(c.title);
    if (const std::optional<std::string> order = readSmallFile(folder / "order")) {
        long long value = 0;
        const char* end = order->data() + order->size();
        // Only text that is an integer in full counts. Example: " 12\n" is trimmed by
        // readSmallFile() and gives 12, while "12x" or "+5" leaves no order, so the calendar sorts
        // after those that have one.
        if (const auto [at, error] = std::from_chars(order->data(), end, value);
            error == std::errc() && at == end) {
            listed.order = value;
        }
    }
    return listed;
}

bool endsWithAddressAt(std::string_view title, const std::vector<std::string>& domains) {
    return std::any_of(domains.begin(), domains.end(), [&](const std::string& domain) {
        return title.ends_with("@" + asciiLower(domain));
    });
}

}  // namespace

// Sorts with the comparator below. Example: orders 2, none and 1 come out as 1, 2, none; equal
// orders, or none on both sides, fall back to the id.
std::vector<Calendar> listCalendars(const DeviceCalendar::Options& options) {
    std::vector<Listed> listed;
    for (const std::string& top : subfoldersOf(options.root)) {
        const fs::path folder = options.root / top;
        if (isCalendarFolder(folder)) {
            listed.push_back(calendarAt(folder, top, top, nullptr, options));
            continue;
        }
        const Account account = accountAt(folder, top);
        for (const std::string& name : subfoldersOf(folder)) {
            listed.push_back(calendarAt(folder / name, top + "/" + name, name, &account, options));
        }
    }
    std::sort(listed.begin(), listed.end(), [](const Listed& a, const Listed& b) {
        if (a.order.has_value() != b.order.has_value()) {
            return a.order.has_value();
        }
        if (a.order != b.order) {
            return *a.order < *b.order;
        }
        return a.calendar.id < b.calendar.id;
    });
    std::vector<Calendar> calendars;
    calendars.reserve(listed.size());
    // Only the first match in sorted order becomes the default. Without a writable "local"
    // calendar, none is marked.
    bool defaultFound = false;
    for (Listed& l : listed) {
        if (!defaultFound && l.calendar.writable && l.accountType == "local") {
            l.calendar.isDefault = defaultFound = true;
        }
        calendars.push_back(std::move(l.calendar));
    }
    return calendars;
}

// Only a "caldav" account's title is looked at. Any type not named here gives "system".
std::string providerOf(std::string_view accountType, std::string_view accountTitle,
                       const DeviceCalendar::Options& options) {
    if (accountType == "local") {
        return "device";
    }
    if (accountType == "exchange") {
        return "exchange";
    }
    if (accountType == "subscribed" || accountType == "birthdays") {
        return "subscription";
    }
    if (accountType != "caldav") {
        return "system";
    }
    // Lower-cases with Unicode rules; the null check keeps a failed conversion from building a
    // string from a null pointer.
    gchar* lowered = g_utf8_strdown(accountTitle.data(), static_cast<gssize>(accountTitle.size()));
    const std::string title = lowered != nullptr ? lowered : "";
    g_free(lowered);
    // "icloud" anywhere in the title counts; for the listed mail domains the title must end in
    // "@domain".
    if (title.find("icloud") != std::string::npos ||
        endsWithAddressAt(title, options.appleMailDomains)) {
        return "icloud";
    }
    if (title == "google" || title == "gmail" ||
        endsWithAddressAt(title, options.googleMailDomains)) {
        return "google-system";
    }
    return "system";
}

// Decomposes the text (NFD), drops the combining marks and case-folds the rest, so both accents
// and case disappear. Example: "Ngày Lễ" becomes "ngay le" and "HOLIDAYS" becomes "holidays"; both
// match.
bool isHolidayTitle(std::string_view title) {
    const std::string valid = validUtf8(title);
    gchar* decomposed = g_utf8_normalize(valid.c_str(), -1, G_NORMALIZE_NFD);
    if (decomposed == nullptr) {
        return false;
    }
    std::string bare;
    for (const gchar* p = decomposed; *p != '\0'; p = g_utf8_next_char(p)) {
        if (!g_unichar_ismark(g_utf8_get_char(p))) {
            bare.append(p, static_cast<std::size_t>(g_utf8_next_char(p) - p));
        }
    }
    g_free(decomposed);
    gchar* folded = g_utf8_casefold(bare.c_str(), -1);
    const std::string_view text = folded;
    const bool holiday = text.find("holiday") != std::string_view::npos ||
                         text.find("ngay le") != std::string_view::npos;
    g_free(folded);
    return holiday;
}

// Accepts "#RRGGBB" or "#RRGGBBAA", drops the alpha part and upper-cases the result. Example:
// "#1a2b3c80" gives "#1A2B3C". "1a2b3c" (no '#') or empty text gives "#000000"; the size test
// comes first, so front() is never called on empty text.
std::string colorOf(std::string_view text) {
    const bool hex = (text.size() == 7 || text.size() == 9) && text.front() == '#' &&
                     std::all_of(text.begin() + 1, text.end(), [](char c) {
                         return std::isxdigit(static_cast<unsigned char>(c)) != 0;
                     });
    if (!hex) {
        return "#000000";
    }
    std::string color(text.substr(0, 7));
    for (char& c : color) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return color;
}

// The length test rejects a bare ".ics".
bool isItemName(std::string_view name) {
    return name.size() > 4 && name.ends_with(".ics") && isVisibleName(name);
}

// Example: for the calendar "work/home", "work/home/abc" gives "abc.ics". "work/homer/x" fails the
// '/' test right after the prefix. "work/home/a/b" fails because the rest holds a slash.
std::optional<std::string> itemNameOf(const Calendar& calendar, std::string_view eventId) {
    if (!eventId.starts_with(calendar.id) || eventId.size() <= calendar.id.size() ||
        eventId[calendar.id.size()] != '/') {
        return std::nullopt;
    }
    const std::string_view stem = eventId.substr(calendar.id.size() + 1);
    if (stem.find('/') != std::string_view::npos || stem.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    std::string name = std::string(stem) + ".ics";
    if (!isItemName(name)) {
        return std::nullopt;
    }
    return name;
}

std::optional<std::string> readSmallFile(const fs::path& file) {
    // O_NONBLOCK keeps the open from hanging on a FIFO; fstat() then rejects anything that is not
    // a regular file.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return std::nullopt;
    }
    // Closes the descriptor on every return below.
    const FileHandle handle(fd);
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        return std::nullopt;
    }
    std::array<char, 4096> buffer{};
    // A single read of at most 4096 bytes, so a longer file is cut at that size.
    const ssize_t size = ::read(fd, buffer.data(), buffer.size());
    if (size < 0) {
        return std::nullopt;
    }
    std::string_view text(buffer.data(), static_cast<std::size_t>(size));
    constexpr std::string_view space = " \t\r\n\v\f";
    const auto first = text.find_first_not_of(space);
    // A file that is empty or holds only white space gives an empty string, not "none".
    if (first == std::string_view::npos) {
        return std::string();
    }
    text = text.substr(first, text.find_last_not_of(space) - first + 1);
    return std::string(text);
}

}  // namespace quillory::vdir
