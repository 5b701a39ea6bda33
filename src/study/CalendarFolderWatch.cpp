/*
 * Keeps one GIO directory monitor per folder of a calendar root and turns their change signals
 * into few CalendarChanges::post() calls. changed() drops events outside the root, marks events
 * that add or remove entries as structural and calls schedule(), which replaces the single pending
 * GLib timeout. fire() clears that state, re-arms the monitors after a structural change and then
 * posts, but only while allowed_() holds. Nothing is watched until rearm() is first called. Both
 * the timeout and every signal handler carry `this` as their data, so the destructor removes them
 * before the object goes.
 */
#include "study/CalendarFolderWatch.h"

#include <gio/gio.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <system_error>

#include "study/CalendarChanges.h"

namespace quillory {

namespace {

// The folders a change can happen in: the root, its account folders and their calendars (a
// calendar without account sits directly under the root, so two levels cover every item).
std::set<std::filesystem::path> watchedFolders(const std::filesystem::path& root) {
    std::set<std::filesystem::path> folders;
    std::error_code error;
    // The error_code overloads never throw: a root that cannot be checked counts as missing.
    if (!std::filesystem::is_directory(root, error)) {
        // Until the root exists, its parent tells when it comes.
        if (std::filesystem::is_directory(root.parent_path(), error)) {
            folders.insert(root.parent_path());
        }
        return folders;
    }
    folders.insert(root);
    // When the root cannot be opened, the iterator is empty and only the root itself is watched.
    for (const auto& account : std::filesystem::directory_iterator(root, error)) {
        // Entries whose names start with "." are never watched, at either level.
        if (!account.is_directory(error) || account.path().filename().string().starts_with(".")) {
            continue;
        }
        folders.insert(account.path());
        // A second error code, so a calendar check that fails does not disturb the iteration over
        // the root.
        std::error_code inner;
        for (const auto& calendar : std::filesystem::directory_iterator(account.path(), inner)) {
            if (calendar.is_directory(inner) &&
                !calendar.path().filename().string().starts_with(".")) {
                folders.insert(calendar.path());
            }
        }
    }
    return folders;
}

}  // namespace

// Creates no monitor and no timer; rearm() starts the watching.
CalendarFolderWatch::CalendarFolderWatch(std::filesystem::path root,
                                         std::function<bool()> allowed,
                                         std::chrono::milliseconds quiet,
                                         std::chrono::milliseconds longest)
    : root_(std::move(root)), allowed_(std::move(allowed)), quiet_(quiet), longest_(longest) {}

// The pending timeout holds `this`, so it must go before the object does. Disconnecting before
// cancelling means no handler can reach this object while its monitors shut down.
CalendarFolderWatch::~CalendarFolderWatch() {
    if (timer_ != 0) {
        g_source_remove(timer_);
    }
    for (auto& [folder, monitor] : monitors_) {
        g_signal_handlers_disconnect_by_data(monitor, this);
        g_file_monitor_cancel(monitor);
        g_object_unref(monitor);
    }
}

// Keeps the monitors of folders that are still wanted, so no change on them is missed, and drops
// the rest before creating monitors for new folders.
void CalendarFolderWatch::rearm() {
    const std::set<std::filesystem::path> wanted = watchedFolders(root_);
    for (auto it = monitors_.begin(); it != monitors_.end();) {
        if (wanted.contains(it->first)) {
            ++it;
            continue;
        }
        g_signal_handlers_disconnect_by_data(it->second, this);
        g_file_monitor_cancel(it->second);
        g_object_unref(it->second);
        it = monitors_.erase(it);
    }
    for (const auto& folder : wanted) {
        if (monitors_.contains(folder)) {
            continue;
        }
        GFile* file = g_file_new_for_path(folder.c_str());
        GFileMonitor* monitor =
            g_file_monitor_directory(file, G_FILE_MONITOR_WATCH_MOVES, nullptr, nullptr);
        // The GFile is only needed to create the monitor.
        g_object_unref(file);
        if (monitor == nullptr) {
            continue;  // gone again, or not readable: the next change of its parent retries
        }
        // `this` is the data that the destructor and rearm() disconnect by.
        g_signal_connect(monitor, "changed", G_CALLBACK(&CalendarFolderWatch::changed), this);
        monitors_.emplace(folder, monitor);
    }
}

void CalendarFolderWatch::changed(GFileMonitor*, void* file, void*, int event, void* self) {
    auto* watch = static_cast<CalendarFolderWatch*>(self);
    // Of the root's parent (watched while the root is missing) only the root itself counts.
    char* path = g_file_get_path(static_cast<GFile*>(file));
    // Example: while the root is missing, its parent is watched. An event on a sibling of the root
    // has the same parent as the root but is not the root, so it is dropped; an event on the root
    // path itself passes. A file without a local path is also dropped.
    const bool outside = path == nullptr ||
                         (std::filesystem::path(path).parent_path() == watch->root_.parent_path() &&
                          std::filesystem::path(path) != watch->root_);
    g_free(path);
    if (outside) {
        return;
    }
    // Creating, deleting and moving set structureChanged_ so that fire() re-arms; content and
    // attribute changes only schedule a post. Any other event returns without scheduling.
    switch (static_cast<GFileMonitorEvent>(event)) {
        case G_FILE_MONITOR_EVENT_CREATED:
        case G_FILE_MONITOR_EVENT_DELETED:
        case G_FILE_MONITOR_EVENT_MOVED_IN:
        case G_FILE_MONITOR_EVENT_MOVED_OUT:
        case G_FILE_MONITOR_EVENT_RENAMED:
            // A folder may have come or gone.
            watch->structureChanged_ = true;
            break;
        case G_FILE_MONITOR_EVENT_CHANGES_DONE_HINT:
        case G_FILE_MONITOR_EVENT_ATTRIBUTE_CHANGED:
        case G_FILE_MONITOR_EVENT_CHANGED:
            break;
        default:
            return;
    }
    watch->schedule();
}

// Example with quiet 250 ms and longest 1 s: a first change at 0 ms sets firstChange_ to 0 and the
// post to 250 ms. If changes keep coming every 100 ms, the one at 800 ms gets min(1050, 1000) =
// 1000, so the post happens at 1 s however long the burst lasts.
void CalendarFolderWatch::schedule() {
    const auto now = std::chrono::steady_clock::now();
    if (!pending_) {
        pending_ = true;
        firstChange_ = now;
    }
    if (timer_ != 0) {
        g_source_remove(timer_);
        timer_ = 0;
    }
    const auto latest = firstChange_ + longest_;
    const auto due = std::min(now + quiet_, latest);
    // due can lie before now when a change arrives after the longest wait has already passed; the
    // wait is then clamped to 0, so the post runs at once.
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(due - now);
    timer_ = g_timeout_add(static_cast<guint>(std::max<std::int64_t>(0, wait.count())),
                           &CalendarFolderWatch::fire, this);
}

// Returning G_SOURCE_REMOVE ends the timeout, so timer_ is zeroed first and neither schedule() nor
// the destructor removes it a second time.
int CalendarFolderWatch::fire(void* self) {
    auto* watch = static_cast<CalendarFolderWatch*>(self);
    watch->timer_ = 0;
    // The next change starts a new coalescing window.
    watch->pending_ = false;
    if (watch->structureChanged_) {
        watch->structureChanged_ = false;
        // Re-arming comes before posting, so folders that just appeared are watched before the
        // observers read the calendars again.
        watch->rearm();
    }
    // While access is denied, the change is dropped and not kept for later.
    if (watch->allowed_()) {
        CalendarChanges::post();
    }
    return G_SOURCE_REMOVE;
}

}  // namespace quillory
