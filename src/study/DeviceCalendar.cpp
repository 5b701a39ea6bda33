/*
 * Serves the device calendar from folders of .ics item files: it lists calendars, reads events in
 * a time range, finds one occurrence, and saves or removes events. State caches each calendar's
 * parsed items by file name, together with a stamp of inode, size and modification time. A refresh
 * then reads only new or changed files, and the cache is dropped when the local zone changes or on
 * request. Writes take a folder lock and re-read the item, refusing it as stale when it no longer
 * matches the event's version. They then rewrite the file and forget its cached entry.
 */
#include "study/DeviceCalendar.h"

#include <dirent.h>
#include <fcntl.h>
#include <libical/ical.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/FileHandle.h"
#include "core/Files.h"
#include "core/HostError.h"
#include "core/Time.h"
#include "core/Uuid.h"
#include "study/CalendarFolders.h"
#include "study/CalendarItem.h"
#include "study/CalendarTime.h"
#include "study/CalendarWrite.h"

namespace quillory {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kReadOnly = "Lịch này chỉ cho phép xem.";
// Item files larger than this are not read: one event with its detached occurrences takes a few
// kilobytes, and a file of gigabytes would only exhaust memory.
constexpr off_t kMaxItemSize = 16 << 20;

struct DirClose {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using Dir = std::unique_ptr<DIR, DirClose>;

// What tells that an item file changed: a sync tool replaces it (new inode), an editor rewrites
// it (new size or time).
struct FileStamp {
    ino_t inode = 0;
    off_t size = 0;
    timespec mtime{};

    // Nanoseconds are compared too, so two same-size writes within one second still differ
    // wherever the file system records them.
    friend bool operator==(const FileStamp& a, const FileStamp& b) {
        return a.inode == b.inode && a.size == b.size && a.mtime.tv_sec == b.mtime.tv_sec &&
               a.mtime.tv_nsec == b.mtime.tv_nsec;
    }
};

FileStamp stampOf(const struct stat& info) {
    return {info.st_ino, info.st_size, info.st_mtim};
}

// The event version is the modification time in milliseconds with a fraction; for example, 12 s
// and 500000 ns gives 12000.5. Versions are compared within half a millisecond.
double versionOf(const struct stat& info) {
    return static_cast<double>(info.st_mtim.tv_sec) * 1000 +
           static_cast<double>(info.st_mtim.tv_nsec) / 1e6;
}

// One parsed item file, with the stamp it was read under, the event id derived from its name, and
// its path.
struct CachedItem {
    FileStamp stamp;
    double version = 0;
    std::string eventId;
    fs::path file;
    vdir::CalendarItem item;
};

// Lookups by string_view, so that a directory entry's name is not copied to be looked up.
struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const {
        return std::hash<std::string_view>()(name);
    }
};
using FolderItems = std::unordered_map<std::string, CachedItem, NameHash, std::equal_to<>>;

// The whole file behind `fd`, at most kMaxItemSize bytes; none when it is larger or unreadable.
std::optional<std::string> readItem(int fd, const struct stat& info) {
    if (info.st_size > kMaxItemSize) {
        return std::nullopt;
    }
    // One read for a file that did not grow since fstat, a second one to see the end.
    std::string text(static_cast<std::size_t>(info.st_size) + 1, '\0');
    std::size_t done = 0;
    for (;;) {
        // The buffer is one byte larger than fstat reported, so a file that did not grow leaves it
        // short and the next read returns 0. A full buffer means the file grew: past kMaxItemSize
        // it is refused, otherwise the buffer doubles.
        if (done == text.size()) {
            if (text.size() > static_cast<std::size_t>(kMaxItemSize)) {
                return std::nullopt;
            }
            text.resize(text.size() * 2);
        }
        const ssize_t got = ::read(fd, text.data() + done, text.size() - done);
        // Interrupted reads are retried; any other read error makes the item unreadable.
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return std::nullopt;
        }
        if (got == 0) {
            break;
        }
        done += static_cast<std::size_t>(got);
    }
    text.resize(done);
    return text;
}

// Reads and parses item `name` of `calendar` (the folder open as `folderFd`). An item that
// cannot be read is kept without occurrences, so that it is not read again until it changes.
std::optional<CachedItem> loadItem(int folderFd, const std::string& name,
                                   const DeviceCalendar::Calendar& calendar) {
    // O_NOFOLLOW refuses a symlink standing in for an item. O_NONBLOCK keeps a FIFO under an item
    // name from blocking the open, and the S_ISREG check then rejects it.
    const int fd = ::openat(folderFd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        return std::nullopt;
    }
    const FileHandle handle(fd);
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        return std::nullopt;
    }
    CachedItem cached;
    // The stamp comes from the open descriptor rather than the name, so it describes the file
    // actually read, even if the name was replaced after the directory was listed.
    cached.stamp = stampOf(info);
    cached.version = versionOf(info);
    // The id is the calendar id plus the name without its last four characters: "abc.ics" in
    // calendar "c1" gives "c1/abc".
    cached.eventId = calendar.id + "/" + name.substr(0, name.size() - 4);
    cached.file = calendar.folder / name;
    if (const std::optional<std::string> text = readItem(fd, info)) {
        cached.item = vdir::CalendarItem::parse(*text);
    }
    return cached;
}

const DeviceCalendar::Calendar* calendarById(const std::vector<DeviceCalendar::Calendar>& all,
                                             std::string_view id) {
    // Linear search by id; returns null when no listed calendar has it.
    const auto found = std::find_if(all.begin(), all.end(),
                                    [&](const DeviceCalendar::Calendar& c) { return c.id == id; });
    return found != all.end() ? &*found : nullptr;
}

DeviceCalendar::Event eventOf(const DeviceCalendar::Calendar& calendar, const CachedItem& item,
                              const vdir::Occurrence& occurrence) {
    const vdir::EventFields& fields = *occurrence.fields;
    DeviceCalendar::Event event;
    event.id = item.eventId;
    event.calendar = calendar.id;
    event.icalUID = fields.uid;
    event.title = fields.title;
    event.start = occurrence.start;
    event.end = occurrence.end;
    // startDay and endDay are set only for all-day occurrences; timed ones leave them at their
    // defaults.
    if (fields.allDay) {
        event.startDay = vdir::dayText(occurrence.firstDay);
        event.endDay = vdir::dayText(occurrence.lastDay);
    }
    event.allDay = fields.allDay;
    event.writable = calendar.writable;
    event.advanced = fields.advanced;
    event.version = item.version;
    event.location = fields.location;
    event.notes = fields.notes;
    event.reminder = fields.reminder;
    event.file = item.file;
    return event;
}

void writeItem(const fs::path& file, const std::string& text) {
    AtomicFile out(file, FileKind::folderItem);
    out.write(text);
    out.commit();
}

}  // namespace

json DeviceCalendar::Calendar::row() const {
    return {
        {"id", id},       {"title", title},       {"source", source},     {"provider", provider},
        {"color", color}, {"writable", writable}, {"default", isDefault}, {"holiday", holiday}};
}

json DeviceCalendar::Event::row() const {
    return {{"id", id},
            {"calendar", calendar},
            {"icalUID", icalUID},
            {"title", title},
            {"start", start},
            {"end", end},
            {"startDay", startDay},
            {"endDay", endDay},
            {"allDay", allDay},
            {"writable", writable},
            {"advanced", advanced},
            {"version", version},
            {"location", location},
            {"notes", notes},
            {"reminder", reminder}};
}

// Holds the options and the item cache; `folders` is touched only while DeviceCalendar's mutex is
// held.
struct DeviceCalendar::State {
    Options options;
    std::string zoneSignature;
    // Maps each calendar id to its items, keyed by file name.
    std::unordered_map<std::string, FolderItems> folders;  // by calendar id

    // Times read as local are read again when the local time zone changed.
    void checkZone() {
        std::string signature = vdir::localZoneSignature();
        if (signature != zoneSignature) {
            // Occurrences of local times were worked out under the old zone, so every cached item
            // is dropped.
            folders.clear();
            zoneSignature = std::move(signature);
        }
    }

    // The items of `calendar`, each file stat'ed and only new or changed ones read.
    const FolderItems& refresh(const Calendar& calendar) {
        // operator[] creates the calendar's entry on its first refresh.
        FolderItems& items = folders[calendar.id];
        const int folderFd = ::open(calendar.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const Dir dir(folderFd >= 0 ? ::fdopendir(folderFd) : nullptr);
        // An unreadable folder empties its cached items, so its events disappear until it can be
        // read again. fdopendir owns the descriptor only on success, so on failure the descriptor
        // is closed here.
        if (!dir) {
            if (folderFd >= 0) {
                ::close(folderFd);
            }
            items.clear();
            return items;
        }
        // Entries move into `next` as their names are seen. Whatever is left in `items` is a file
        // that vanished, and the assignment below drops it.
        FolderItems next;
        next.reserve(items.size());
        while (const dirent* entry = ::readdir(dir.get())) {
            const std::string_view name = entry->d_name;
            // DT_UNKNOWN is let through because not every file system fills d_type; the code
            // checks the type by stat or in loadItem.
            if ((entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN) ||
                !vdir::isItemName(name)) {
                continue;
            }
            // A name seen before is stat'ed to tell whether it changed; a new one is just read
            // (loadItem takes its stamp from the open file).
            if (const auto kept = items.find(name); kept != items.end()) {
                struct stat info {};
                if (::fstatat(folderFd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 ||
                    !S_ISREG(info.st_mode)) {
                    // A known name that can no longer be stat'ed as a regular file is left out of
                    // `next`, and so dropped.
                    continue;
                }
                if (kept->second.stamp == stampOf(info)) {
                    // extract moves the node, parsed item included, without copying it.
                    next.insert(items.extract(kept));
                    continue;
                }
            }
            // A name that cannot be opened as a regular file is skipped this time. A file that
            // opened but did not parse is still kept.
            if (std::optional<CachedItem> loaded =
                    loadItem(folderFd, std::string(name), calendar)) {
                next.emplace(std::string(name), std::move(*loaded));
            }
        }
        items = std::move(next);
        return items;
    }

    // Item `name` of `calendar`, read again when it changed; null when it is gone.
    const CachedItem* refreshItem(const Calendar& calendar, const std::string& name) {
        FolderItems& items = folders[calendar.id];
        struct stat info {};
        // lstat is used, so a symlink under an item's name counts as gone.
        if (::lstat((calendar.folder / name).c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
            items.erase(name);
            return nullptr;
        }
        if (const auto kept = items.find(name);
            kept != items.end() && kept->second.stamp == stampOf(info)) {
            return &kept->second;
        }
        const FileHandle folder(
            ::open(calendar.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        std::optional<CachedItem> loaded =
            folder ? loadItem(folder.get(), name, calendar) : std::nullopt;
        if (!loaded) {
            items.erase(name);
            return nullptr;
        }
        // Replaces the old entry or adds a new one. The returned pointer stays valid until that
        // entry is erased or the cache is cleared.
        CachedItem& slot = items[name];
        slot = std::move(*loaded);
        return &slot;
    }

    // Called after a write, so the next read parses the file again instead of relying on a stamp
    // that might still match.
    void forget(const Calendar& calendar, const std::string& name) {
        if (const auto items = folders.find(calendar.id); items != folders.end()) {
            items->second.erase(name);
        }
    }

    // The item behind `event` as it is now, parsed for writing. Refused with `staleText` when
    // it is gone or changed since `event` was read from it.
    struct Current {
        fs::path file;
        std::string name;
        ical::Component calendar;
    };
    Current current(const Calendar& calendar, const Event& event, const std::string& staleText) {
        const std::optional<std::string> name = vdir::itemNameOf(calendar, event.id);
        // An event id that maps to no item name of this calendar is treated as stale.
        if (!name) {
            throw studyIssue(staleText);
        }
        Current now{calendar.folder / *name, *name, nullptr};
        const int fd = ::open(now.file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0) {
            throw studyIssue(staleText);
        }
        const FileHandle handle(fd);
        struct stat info {};
        if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
            !(std::abs(versionOf(info) - event.version) < 0.5)) {
            throw studyIssue(staleText);
        }
        // Two writes within one tick of the file system's clock keep the time: the file must
        // also still be the one the event was read from.
        if (const auto items = folders.find(calendar.id); items != folders.end()) {
            // If the cache holds this name at the same version but with a different stamp, the
            // file was replaced or rewritten within one clock tick, so it is refused.
            if (const auto read = items->second.find(*name);
                read != items->second.end() &&
                std::abs(read->second.version - event.version) < 0.5 &&
                !(read->second.stamp == stampOf(info))) {
                throw studyIssue(staleText);
            }
        }
        const std::optional<std::string> text = readItem(fd, info);
        // Text that nests too deeply is refused before libical's parser ever sees it.
        if (!text || vdir::nestsTooDeep(*text)) {
            throw studyIssue(staleText);
        }
        // calendarToWrite wraps a bare VEVENT and refuses anything that cannot be written back
        // whole.
        now.calendar =
            vdir::calendarToWrite(ical::Component(icalparser_parse_string(text->c_str())));
        if (!now.calendar) {
            throw studyIssue(staleText);
        }
        return now;
    }
};

DeviceCalendar::DeviceCalendar(Options options) : state_(std::make_unique<State>()) {
    state_->options = std::move(options);
    // A malformed file must never abort the process.
    icalerror_set_errors_are_fatal(0);
}

DeviceCalendar::~DeviceCalendar() = default;

// Read without the mutex; the options are assigned only in the constructor.
const fs::path& DeviceCalendar::root() const {
    return state_->options.root;
}

std::vector<DeviceCalendar::Calendar> DeviceCalendar::calendars(bool refresh) {
    const std::lock_guard lock(mutex_);
    State& s = *state_;
    if (refresh) {
        // A refresh request drops every cached item, so the next events call reads all files
        // again.
        s.folders.clear();
    }
    std::vector<Calendar> all = vdir::listCalendars(s.options);
    // Cached folders of calendars that are no longer listed are dropped.
    std::erase_if(s.folders, [&](const auto& folder) { return !calendarById(all, folder.first); });
    return all;
}

std::optional<DeviceCalendar::Calendar> DeviceCalendar::calendar(const std::string& id) {
    const std::lock_guard lock(mutex_);
    // Lists the calendars afresh on each call and leaves the cache alone.
    const std::vector<Calendar> all = vdir::listCalendars(state_->options);
    const Calendar* found = calendarById(all, id);
    return found != nullptr ? std::optional<Calendar>(*found) : std::nullopt;
}

std::vector<DeviceCalendar::Event> DeviceCalendar::events(double from, double to,
                                                          const std::vector<std::string>& ids) {
    const std::lock_guard lock(mutex_);
    State& s = *state_;
    // The zone is checked first, so no occurrence cached under an old zone is used.
    s.checkZone();
    const std::vector<Calendar> all = vdir::listCalendars(s.options);
    struct Found {
        vdir::Occurrence occurrence;
        const CachedItem* item;
        const Calendar* calendar;
    };
    std::vector<Found> found;
    std::vector<vdir::Occurrence> occurrences;
    for (const Calendar& calendar : all) {
        // Only calendars named in `ids` are read, and an id with no listed calendar adds nothing.
        if (std::find(ids.begin(), ids.end(), calendar.id) == ids.end()) {
            continue;
        }
        for (const auto& [name, cached] : s.refresh(calendar)) {
            occurrences.clear();
            cached.item.occurrences(from, to, s.options.maxOccurrences, occurrences);
            for (const vdir::Occurrence& o : occurrences) {
                // `found` keeps pointers into the cache; refreshing other calendars does not move
                // these map nodes.
                found.push_back({o, &cached, &calendar});
            }
        }
    }
    // Sorted by start, with ties broken by event id, so occurrences at the same instant come out
    // in the same order on every call.
    std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
        if (a.occurrence.start != b.occurrence.start) {
            return a.occurrence.start < b.occurrence.start;
        }
        return a.item->eventId < b.item->eventId;
    });
    std::vector<Event> events;
    events.reserve(found.size());
    for (const Found& f : found) {
        events.push_back(eventOf(*f.calendar, *f.item, f.occurrence));
    }
    return events;
}

std::optional<DeviceCalendar::Event> DeviceCalendar::find(const std::string& calendar,
                                                          const std::string& id,
                                                          double originalStart) {
    const std::lock_guard lock(mutex_);
    State& s = *state_;
    s.checkZone();
    const std::vector<Calendar> all = vdir::listCalendars(s.options);
    const Calendar* owner = calendarById(all, calendar);
    const std::optional<std::string> name =
        owner != nullptr ? vdir::itemNameOf(*owner, id) : std::nullopt;
    const CachedItem* item = name ? s.refreshItem(*owner, *name) : nullptr;
    if (item == nullptr) {
        return std::nullopt;
    }
    std::vector<vdir::Occurrence> occurrences;
    // Searches one second on either side of originalStart and takes the closest occurrence, which
    // must start within 1 ms. For example, originalStart 5000 accepts a start of 5000.4 but not
    // 5001.
    item->item.occurrences(originalStart - 1000, originalStart + 1000, s.options.maxOccurrences,
                           occurrences);
    const auto closest =
        std::min_element(occurrences.begin(), occurrences.end(), [&](const auto& a, const auto& b) {
            return std::abs(a.start - originalStart) < std::abs(b.start - originalStart);
        });
    if (closest == occurrences.end() || !(std::abs(closest->start - originalStart) < 1)) {
        return std::nullopt;
    }
    return eventOf(*owner, *item, *closest);
}

std::string DeviceCalendar::save(const Calendar& calendar, const std::optional<Event>& existing,
                                 const Change& change, const std::string& staleText) {
    const std::lock_guard lock(mutex_);
    State& s = *state_;
    const std::vector<Calendar> all = vdir::listCalendars(s.options);
    // An existing event stays in its own calendar.
    const Calendar* target = calendarById(all, existing ? existing->calendar : calendar.id);
    // A missing or read-only target is refused before anything is locked or written.
    if (target == nullptr || !target->writable) {
        throw studyIssue(kReadOnly);
    }
    // One timestamp serves CREATED, DTSTAMP and LAST-MODIFIED.
    const TimePoint now = Clock::current().now();
    // The folder lock is held for the rest of the call, across the stale check and the write.
    const FileLock folderLock = FileLock::folder(target->folder);
    if (!existing) {
        // A new event gets a random uppercase UUID as both its UID and its file name, so its id is
        // "<calendar id>/<UID>".
        const std::string uid = Uuid::random().uppercase();
        const ical::Component item = vdir::newItem(uid, change, now);
        writeItem(target->folder / (uid + ".ics"), vdir::textOf(item.get()));
        return target->id + "/" + uid;
    }
    // Throws staleText when the file changed since `existing` was read.
    State::Current item = s.current(*target, *existing, staleText);
    // A missing event, an advanced one, or one with detached occurrences cannot be edited here and
    // counts as stale.
    icalcomponent* event = vdir::plainEvent(item.calendar.get(), existing->icalUID);
    if (event == nullptr) {
        throw studyIssue(staleText);
    }
    vdir::applyChange(item.calendar.get(), event, change, now);
    writeItem(item.file, vdir::textOf(item.calendar.get()));
    s.forget(*target, item.name);
    return existing->id;
}

void DeviceCalendar::remove(const Event& event, const std::string& staleText) {
    const std::lock_guard lock(mutex_);
    State& s = *state_;
    const std::vector<Calendar> all = vdir::listCalendars(s.options);
    const Calendar* owner = calendarById(all, event.calendar);
    // The same writability check as save; a calendar that is no longer listed is treated as
    // read-only.
    if (owner == nullptr || !owner->writable) {
        throw studyIssue(kReadOnly);
    }
    const FileLock folderLock = FileLock::folder(owner->folder);
    State::Current item = s.current(*owner, event, staleText);
    icalcomponent* vevent = vdir::plainEvent(item.calendar.get(), event.icalUID);
    if (vevent == nullptr) {
        throw studyIssue(staleText);
    }
    // The file's last VEVENT takes the whole file with it, and the folder is then synced.
    if (vdir::eventCount(item.calendar.get()) == 1) {
        if (::unlink(item.file.c_str()) != 0) {
            files::throwError("Cannot remove", item.file, errno);
        }
        files::syncFolder(owner->folder);
    } else {
        // An item that holds other events too keeps them.
        icalcomponent_remove_component(item.calendar.get(), vevent);
        icalcomponent_free(vevent);
        writeItem(item.file, vdir::textOf(item.calendar.get()));
    }
    // The cached entry goes whichever branch ran, so the next read reflects the removal.
    s.forget(*owner, item.name);
}

bool DeviceCalendar::ensureDefaultCalendar() {
    const std::lock_guard lock(mutex_);
    const fs::path& root = state_->options.root;
    // Nothing is created when any calendar is already listed; the result says whether one was
    // made.
    if (!vdir::listCalendars(state_->options).empty()) {
        return false;
    }
    // "local", unless that name is taken by something other than a local account.
    fs::path account = root / "local";
    // Tries "local", "local-2", "local-3" and so on, until a name is free or already holds an
    // account whose type file reads "local".
    for (int n = 2;
         files::exists(account) && vdir::readSmallFile(account / "type").value_or("") != "local";
         ++n) {
        account = root / ("local-" + std::to_string(n));
    }
    files::ensurePrivateDirectory(account / "quillory");
    // An existing account keeps its type and display name, while the Quillory calendar's own name
    // and colour are always rewritten.
    if (!files::exists(account / "type")) {
        files::writeAtomically(account / "type", std::string_view("local"));
    }
    if (!files::exists(account / "displayname")) {
        files::writeAtomically(account / "displayname", std::string_view("Local"));
    }
    files::writeAtomically(account / "quillory" / "displayname", std::string_view("Quillory"));
    files::writeAtomically(account / "quillory" / "color", std::string_view("#3B5BDB"));
    return true;
}

}  // namespace quillory
