/*
 * Keeps one JSON backup per local calendar day of the library file in a folder the user chose.
 * select() records that folder in a binary property list beside the library, as a bookmark of its
 * absolute path plus device and inode, and keeps the backup history only when the same path is
 * chosen again. run() does nothing until select() has written that setup file. Each run writes the
 * backup under the library's lock and then the folder's lock, renames it into place, records it,
 * and deletes the backups that fell out of the history only while their digest still matches.
 * status() reports the folder and the newest backup, and stop() removes the setup.
 */
#include "library/DailyNotebookBackup.h"

#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/Files.h"
#include "core/HostError.h"
#include "core/Time.h"
#include "core/Uuid.h"
#include "library/LibraryScanner.h"
#include "library/NotebookPDFStore.h"

namespace quillory {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Each message reaches the caller through issue(): select() throws the first for a folder it
// cannot write, run() the second when the recorded folder is no longer writable, and
// backupObject() the third.
constexpr const char* kSelectRefused = "Chưa có quyền truy cập thư mục đã chọn.";
constexpr const char* kChooseAgain = "Hãy chọn lại thư mục sao lưu.";
constexpr const char* kInvalidLibrary = "Bản sao thư viện không hợp lệ.";

constexpr const char* kSetupName = "DailyBackup.plist";
// Every backup name starts with this prefix, and retirable() deletes only names that do.
constexpr std::string_view kBackupPrefix = "Quillory-";
// Keys of the library object that stay out of the daily backup.
constexpr std::array kDroppedKeys = {"sharedOutbox", "sharedConsent", "sharedPublishJobs"};
// Today's backup and the six newest of other days.
constexpr std::size_t kOlderKept = 6;

// Every user-facing failure in this file is the HostError that accountIssue builds from one of the
// messages above.
HostError issue(const char* message) {
    return accountIssue(message);
}

// --- time -------------------------------------------------------------------------------------

// 2001-01-01T00:00:00Z, the epoch of property-list dates.
const TimePoint kPlistEpoch = std::chrono::sys_days(std::chrono::year(2001) / 1 / 1);

// The moment is floored to whole seconds for time_t, and localtime_r reads the machine's time zone
// without shared static state.
std::tm localTime(TimePoint t) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(
        std::chrono::floor<std::chrono::seconds>(t));
    std::tm local{};
    ::localtime_r(&seconds, &local);
    return local;
}

// Whether two moments fall on one calendar day of the machine's time zone.
bool sameDay(TimePoint a, TimePoint b) {
    const std::tm first = localTime(a);
    const std::tm second = localTime(b);
    // Year and day of year must both match: 2024-12-31 23:30 and 2025-01-01 00:10 have tm_yday 365
    // and 0, so they are different days.
    return first.tm_year == second.tm_year && first.tm_yday == second.tm_yday;
}

std::string dayText(TimePoint t) {
    const std::tm local = localTime(t);
    // Sixteen bytes hold the ten characters of "YYYY-MM-DD" and the terminating NUL for any
    // four-digit year.
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &local);
    return text;
}

// --- the folder's bookmark --------------------------------------------------------------------

// The folder as it was chosen: its absolute path, and the device and inode that tell whether
// the path still names that same folder.
struct Bookmark {
    fs::path path;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;

    static constexpr std::string_view kTag = "quillory-folder-bookmark-1";

    // Four lines: tag, device, inode, then the path last, so decode() takes everything after the
    // third newline as the path, newlines included.
    std::string encode() const {
        return std::string(kTag) + "\n" + std::to_string(device) + "\n" + std::to_string(inode) +
               "\n" + path.string();
    }

    static Bookmark decode(std::string_view bytes) {
        Bookmark bookmark;
        // Each call returns the text before the next newline and consumes it along with the
        // newline, or none when no newline is left.
        const auto line = [&bytes]() -> std::optional<std::string_view> {
            const auto end = bytes.find('\n');
            if (end == std::string_view::npos) {
                return std::nullopt;
            }
            const std::string_view text = bytes.substr(0, end);
            bytes.remove_prefix(end + 1);
            return text;
        };
        const auto tag = line();
        const auto device = line();
        const auto inode = line();
        // After the three lines the rest must be a non-empty absolute path, starting with '/'.
        if (!tag || *tag != kTag || !device || !inode || bytes.empty() || bytes.front() != '/') {
            throw platformError("bookmark", "The stored backup folder bookmark is damaged.");
        }
        bookmark.device = std::strtoull(std::string(*device).c_str(), nullptr, 10);
        bookmark.inode = std::strtoull(std::string(*inode).c_str(), nullptr, 10);
        bookmark.path = std::string(bytes);
        return bookmark;
    }

    // A bookmark of `folder`, which must exist.
    static Bookmark of(const fs::path& folder) {
        struct stat info {};
        // The path is made absolute and lexically normal, so "/a/b/../c" is stored as "/a/c". stat
        // follows symbolic links.
        const fs::path absolute = fs::absolute(folder).lexically_normal();
        if (::stat(absolute.c_str(), &info) != 0) {
            files::throwError("Cannot look up", absolute, errno);
        }
        return {absolute, static_cast<std::uint64_t>(info.st_dev),
                static_cast<std::uint64_t>(info.st_ino)};
    }

    struct Resolved {
        fs::path folder;
        bool stale = false;
    };
    // Where the bookmark leads now. Throws when its path no longer names a folder.
    Resolved resolve() const {
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0) {
            files::throwError("Cannot find the backup folder", path, errno);
        }
        if (!S_ISDIR(info.st_mode)) {
            files::throwError("Cannot find the backup folder", path, ENOTDIR);
        }
        // A path that still names a folder but with another device or inode, such as a folder
        // replaced under the same name, resolves as stale rather than failing.
        return {path, info.st_dev != device || info.st_ino != inode};
    }
};

// A path in the one spelling two spellings of the same folder share.
fs::path standardised(const fs::path& folder) {
    // A trailing separator leaves an empty filename. "/x/y/" becomes "/x/y", while "/" has no
    // relative path and stays as it is.
    fs::path normal = fs::absolute(folder).lexically_normal();
    if (!normal.has_filename() && normal.has_relative_path()) {
        normal = normal.parent_path();
    }
    return normal;
}

// What stands in for the sandbox's access grant: the folder is there and this user may create
// files in it.
bool writableFolder(const fs::path& folder) {
    std::error_code error;
    // The error_code overload keeps is_directory from throwing. Write and search permission are
    // both needed to create files in the folder.
    return fs::is_directory(folder, error) && ::access(folder.c_str(), W_OK | X_OK) == 0;
}

// The folder's name as the page shows it; bytes that are not UTF-8 become "?".
std::string displayName(const fs::path& folder) {
    std::string name = folder.filename().string();
    // A path with no filename, such as "/", shows as the whole path.
    if (name.empty()) {
        name = folder.string();
    }
    if (LibraryScanner::validUtf8(name)) {
        return name;
    }
    std::string shown;
    for (const char c : name) {
        shown.push_back(static_cast<unsigned char>(c) < 0x80 ? c : '?');
    }
    return shown;
}

// --- the setup file ---------------------------------------------------------------------------

struct Entry {
    std::string name;
    TimePoint date;
    // SHA-sized digest of the backup file as written, compared before retirement deletes it.
    std::array<std::uint8_t, 32> digest{};
};

struct Setup {
    std::string bookmark;
    std::string folder;
    // Names are unique because each contains a random UUID.
    std::vector<Entry> entries;  // oldest first
};

// Lets PlistPtr release a whole node tree with plist_free.
struct PlistFree {
    void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

[[noreturn]] void damaged(const fs::path& file, std::string_view what) {
    throw platformError("plist", "The backup setup " + file.string() + " is damaged: " +
                                     std::string(what) + ".");
}

std::string encode(const Setup& setup) {
    const PlistPtr root(plist_new_dict());
    plist_dict_set_item(root.get(), "bookmark",
                        plist_new_data(setup.bookmark.data(), setup.bookmark.size()));
    plist_dict_set_item(root.get(), "folder", plist_new_string(setup.folder.c_str()));
    plist_t entries = plist_new_array();
    for (const Entry& entry : setup.entries) {
        plist_t item = plist_new_dict();
        plist_dict_set_item(item, "name", plist_new_string(entry.name.c_str()));
        // The date is stored as seconds and microseconds since 2001. Flooring keeps the
        // microseconds non-negative: 1.5 s before the epoch gives seconds -2 and micros 500000.
        // Anything below a microsecond is dropped.
        const auto since = entry.date - kPlistEpoch;
        const auto seconds = std::chrono::floor<std::chrono::seconds>(since);
        const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since - seconds);
        plist_dict_set_item(item, "date",
                            plist_new_date(static_cast<int32_t>(seconds.count()),
                                           static_cast<int32_t>(micros.count())));
        plist_dict_set_item(item, "digest",
                            plist_new_data(reinterpret_cast<const char*>(entry.digest.data()),
                                           entry.digest.size()));
        // The appended item and the entries array set below belong to their parents, so freeing
        // root releases them all.
        plist_array_append_item(entries, item);
    }
    plist_dict_set_item(root.get(), "entries", entries);
    char* bytes = nullptr;
    std::uint32_t length = 0;
    plist_to_bin(root.get(), &bytes, &length);
    // A null buffer is the only failure signal checked. The buffer is released with
    // plist_to_bin_free after copying.
    if (bytes == nullptr) {
        throw platformError("plist", "The backup setup could not be encoded.");
    }
    std::string encoded(bytes, length);
    plist_to_bin_free(bytes);
    return encoded;
}

// The returned node is borrowed from `dict`; a missing key or a node of another type throws
// through damaged().
plist_t required(plist_t dict, const char* key, plist_type type, const fs::path& file) {
    plist_t item = plist_dict_get_item(dict, key);
    if (item == nullptr || plist_get_node_type(item) != type) {
        damaged(file, std::string("\"") + key + "\" is missing or of another type");
    }
    return item;
}

std::string dataOf(plist_t item) {
    char* bytes = nullptr;
    std::uint64_t length = 0;
    plist_get_data_val(item, &bytes, &length);
    // The length is used, so zero bytes inside the data survive; no data gives an empty string.
    std::string data(bytes != nullptr ? bytes : "", bytes != nullptr ? length : 0);
    std::free(bytes);
    return data;
}

std::string stringOf(plist_t item) {
    char* text = nullptr;
    plist_get_string_val(item, &text);
    std::string value(text != nullptr ? text : "");
    std::free(text);
    return value;
}

Setup decode(const std::string& bytes, const fs::path& file) {
    plist_t parsed = nullptr;
    // plist_from_bin takes a 32-bit length; a larger input is never parsed and is reported as
    // damaged below.
    if (bytes.size() <= UINT32_MAX) {
        plist_from_bin(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &parsed);
    }
    const PlistPtr root(parsed);
    if (!root || plist_get_node_type(root.get()) != PLIST_DICT) {
        damaged(file, "not a binary property list holding a dictionary");
    }
    Setup setup;
    setup.bookmark = dataOf(required(root.get(), "bookmark", PLIST_DATA, file));
    setup.folder = stringOf(required(root.get(), "folder", PLIST_STRING, file));
    plist_t entries = required(root.get(), "entries", PLIST_ARRAY, file);
    // One malformed entry makes the whole setup damaged, rather than being skipped.
    for (std::uint32_t i = 0; i < plist_array_get_size(entries); ++i) {
        plist_t item = plist_array_get_item(entries, i);
        if (plist_get_node_type(item) != PLIST_DICT) {
            damaged(file, "an entry is not a dictionary");
        }
        Entry entry;
        entry.name = stringOf(required(item, "name", PLIST_STRING, file));
        std::int32_t seconds = 0;
        std::int32_t micros = 0;
        plist_get_date_val(required(item, "date", PLIST_DATE, file), &seconds, &micros);
        // Reverses encode(): epoch plus seconds plus microseconds.
        entry.date = kPlistEpoch + std::chrono::seconds(seconds) + std::chrono::microseconds(micros);
        const std::string digest = dataOf(required(item, "digest", PLIST_DATA, file));
        if (digest.size() != entry.digest.size()) {
            damaged(file, "a digest is not 32 bytes");
        }
        std::memcpy(entry.digest.data(), digest.data(), digest.size());
        setup.entries.push_back(std::move(entry));
    }
    return setup;
}

std::optional<Setup> readSetup(const fs::path& library) {
    const fs::path file = DailyNotebookBackup::setupFile(library);
    // No setup file means no folder has been chosen; an existing but damaged file throws from
    // decode().
    if (!files::exists(file)) {
        return std::nullopt;
    }
    return decode(files::readAll(file), file);
}

void writeSetup(const Setup& setup, const fs::path& library) {
    files::writeAtomically(DailyNotebookBackup::setupFile(library), encode(setup));
}

// --- a run ------------------------------------------------------------------------------------

// The library object the backup is written from: the library file's JSON without the keys
// that stay out of backups.
json backupObject(const fs::path& library) {
    // Anything other than a JSON object is rejected as an invalid library.
    std::optional<json> object = NotebookPDFStore::parseForArchive(files::readAll(library));
    if (!object || !object->is_object()) {
        throw issue(kInvalidLibrary);
    }
    // Erasing a key that is absent does nothing.
    for (const char* key : kDroppedKeys) {
        object->erase(key);
    }
    return std::move(*object);
}

// A name this setup may delete in the folder: one plain file name that a backup would have.
bool retirable(const std::string& name) {
    // The name must start with the prefix and be a bare file name: "Quillory-x/../y" fails the
    // slash test, and a name with directory parts fails the filename comparison.
    return name.starts_with(kBackupPrefix) && fs::path(name).filename() == fs::path(name) &&
           name.find('/') == std::string::npos;
}

}  // namespace

namespace DailyNotebookBackup {

fs::path setupFile(const fs::path& library) {
    return library.parent_path() / kSetupName;
}

void select(const fs::path& folder, const fs::path& library) {
    // The permission check comes first, so an unwritable folder is refused before anything is read
    // or written.
    if (!writableFolder(folder)) {
        throw issue(kSelectRefused);
    }
    const Bookmark bookmark = Bookmark::of(folder);
    std::vector<Entry> kept;
    // A damaged setup file throws from readSetup() here, outside the try below.
    if (std::optional<Setup> old = readSetup(library)) {
        try {
            const Bookmark::Resolved stored = Bookmark::decode(old->bookmark).resolve();
            // History is kept when both paths have one standardised spelling; device and inode are
            // not compared.
            if (standardised(stored.folder) == standardised(folder)) {
                kept = std::move(old->entries);
            }
        } catch (const HostError&) {
            // The old folder is gone: a fresh history.
        }
    }
    // The display name comes from the bookmark's normalised absolute path.
    writeSetup({bookmark.encode(), displayName(bookmark.path), std::move(kept)}, library);
}

json status(const fs::path& library) {
    const std::optional<Setup> setup = readSetup(library);
    if (!setup) {
        // No setup gives an empty object; a chosen folder with no backups yet reports "last" as 0.
        return json::object();
    }
    json last = 0;
    if (!setup->entries.empty()) {
        // Milliseconds since the Unix epoch of the newest entry: a backup 1.5 s after 1970 gives
        // 1500.0.
        last = std::chrono::duration<double, std::milli>(
                   setup->entries.back().date.time_since_epoch())
                   .count();
    }
    return {{"folder", setup->folder}, {"last", last}};
}

void stop(const fs::path& library) {
    const fs::path file = setupFile(library);
    if (!files::exists(file)) {
        return;
    }
    if (::unlink(file.c_str()) != 0) {
        files::throwError("Cannot delete", file, errno);
    }
    // The parent folder is synced so the deletion itself is made durable.
    files::syncFolder(file.parent_path());
}

// Returns false without writing when there is no setup, no library file, or already a backup today
// unless `force`. Returns true once a backup is written and recorded. Throws when the folder
// cannot be resolved or written.
bool run(const fs::path& library, bool force) {
    std::optional<Setup> setup = readSetup(library);
    if (!setup || !files::exists(library)) {
        return false;
    }
    const TimePoint now = Clock::current().now();
    // Entries are oldest first, so back() is the newest backup.
    if (!force && !setup->entries.empty() && sameDay(setup->entries.back().date, now)) {
        return false;
    }
    const Bookmark::Resolved resolved = Bookmark::decode(setup->bookmark).resolve();
    const fs::path& folder = resolved.folder;
    if (!writableFolder(folder)) {
        throw issue(kChooseAgain);
    }
    // Re-recording the device and inode keeps later runs from seeing the folder as stale.
    // writeSetup() below stores the new bookmark.
    if (resolved.stale) {
        setup->bookmark = Bookmark::of(folder).encode();
    }
    // The library and its PDFs stay as they are while the archive is read from them.
    const FileLock libraryLocked = NotebookPDFStore::lock(library);
    json object = backupObject(library);
    const std::string name = std::string(kBackupPrefix) + dayText(now) + "-" +
                             Uuid::random().uppercase() + ".json";

    // Another process backing up into the same folder waits for this one to finish.
    const FileLock folderLocked = FileLock::folder(folder);
    // The temporary name lacks the backup prefix, so retirable() never matches a leftover
    // temporary file.
    const fs::path temporary = folder / (".quillory-" + Uuid::random().uppercase() + ".tmp");
    const RemovedWhenDone cleanup(temporary);
    NotebookPDFStore::writeBackup(std::move(object), library, temporary);
    // The digest is taken from the temporary file before the rename, and the rename keeps its
    // bytes.
    const Entry made{name, now, NotebookPDFStore::digest(temporary)};

    // Entries from today are dropped, and the new backup takes their place.
    std::vector<Entry> entries;
    for (const Entry& entry : setup->entries) {
        if (!sameDay(entry.date, now)) {
            entries.push_back(entry);
        }
    }
    // Of nine older days plus one entry from today, today's is dropped and the nine are cut to the
    // six newest; appending the new one leaves seven.
    if (entries.size() > kOlderKept) {
        entries.erase(entries.begin(), entries.end() - static_cast<std::ptrdiff_t>(kOlderKept));
    }
    entries.push_back(made);
    std::set<std::string> names;
    for (const Entry& entry : entries) {
        names.insert(entry.name);
    }
    std::vector<Entry> retired;
    // Retired entries are the old ones whose names are no longer kept, today's earlier backup
    // among them.
    for (const Entry& entry : setup->entries) {
        if (!names.contains(entry.name)) {
            retired.push_back(entry);
        }
    }

    // The backup gets its final name and the folder is synced before the setup records it. A
    // failure before writeSetup() leaves the old setup, with the new file present but not
    // recorded.
    if (::rename(temporary.c_str(), (folder / name).c_str()) != 0) {
        files::throwError("Cannot move the backup to", folder / name, errno);
    }
    files::syncFolder(folder);
    setup->entries = std::move(entries);
    writeSetup(*setup, library);

    bool deleted = false;
    for (const Entry& entry : retired) {
        if (!retirable(entry.name)) {
            continue;
        }
        const fs::path file = folder / entry.name;
        try {
            // A file whose bytes changed since it was recorded is left alone, and so is one whose
            // digest cannot be read.
            if (NotebookPDFStore::digest(file) != entry.digest) {
                continue;  // the user changed it: it is theirs now
            }
        } catch (const HostError&) {
            continue;  // gone already, or unreadable
        }
        // A failed unlink is ignored. The folder is synced only when at least one file was
        // deleted.
        deleted |= ::unlink(file.c_str()) == 0;
    }
    if (deleted) {
        try {
            files::syncFolder(folder);
        } catch (const HostError&) {
            // The backup is written and recorded; a retired file that comes back after a crash
            // is only an extra copy.
        }
    }
    return true;
}

}  // namespace DailyNotebookBackup

}  // namespace quillory
