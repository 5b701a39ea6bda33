/*
 * Turns the pending fire dates of a reminder schedule into a systemd user timer and a oneshot
 * service that runs a notifier, then tells the session's user manager to pick them up. writeUnits
 * reads the pending dates under the schedule's lock and either writes both unit files or removes
 * them. tellUserManager then reloads the manager over D-Bus and restarts or stops the timer. sync
 * chains the two, passing on whether any date is pending.
 */
#include "study/ReminderUnits.h"

#include <gio/gio.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <set>

#include "core/Files.h"
#include "core/HostError.h"
#include "study/ReviewReminders.h"

namespace quillory::reminderunits {

namespace {

// A unit file word: quoted, with the characters systemd treats specially escaped. Refuses what a
// unit line cannot hold.
std::string quotedPath(const std::filesystem::path& path) {
    const std::string text = path.string();
    // A relative path, or one with a line break, cannot be a single ExecStart word, so both are
    // refused before any quoting.
    if (!path.is_absolute() || text.find_first_of("\n\r") != std::string::npos) {
        throw platformError("systemd", "The notifier path cannot be named in a unit: " + text);
    }
    std::string quoted = "\"";
    // Each quote and backslash gets a backslash in front of it, and each percent sign is doubled
    // so systemd does not read it as a specifier: /opt/a%b becomes "/opt/a%%b", quotes included.
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            quoted += '\\';
        }
        quoted += c;
        if (c == '%') {
            quoted += '%';  // "%%" is a literal percent sign
        }
    }
    return quoted + "\"";
}

std::string calendarOf(std::int64_t millis) {
    // Fire dates are whole milliseconds, so dropping the remainder loses nothing. The time is
    // formatted in UTC with an explicit UTC suffix, so the timer does not depend on the machine's
    // zone.
    const std::time_t seconds = static_cast<std::time_t>(millis / 1000);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &utc);
    return text;
}

// Calls `method` of systemd's Manager on `bus`; false when it failed.
bool callManager(GDBusConnection* bus, const char* method, GVariant* parameters) {
    GError* error = nullptr;
    // The call waits at most 10 000 ms and does not start systemd when it is not running. Any
    // error is discarded, so the caller only learns that the call failed.
    GVariant* reply =
        g_dbus_connection_call_sync(bus, "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                                    "org.freedesktop.systemd1.Manager", method, parameters, nullptr,
                                    G_DBUS_CALL_FLAGS_NO_AUTO_START, 10'000, nullptr, &error);
    if (reply == nullptr) {
        g_clear_error(&error);
        return false;
    }
    g_variant_unref(reply);
    return true;
}

}  // namespace

std::string timerText(const std::vector<std::int64_t>& pending) {
    std::string text =
        "# Written by Quillory: review reminders due while Quillory is closed.\n"
        "[Unit]\n"
        "Description=Quillory review reminders\n\n"
        "[Timer]\n";
    // Copying into a set sorts the dates and drops duplicates, so two reminders at the same minute
    // give one OnCalendar line.
    for (const std::int64_t date : std::set<std::int64_t>(pending.begin(), pending.end())) {
        text += "OnCalendar=" + calendarOf(date) + "\n";
    }
    // AccuracySec=1s makes the timer fire within a second of each date instead of within systemd's
    // default one-minute slack.
    text += "Persistent=true\nAccuracySec=1s\nUnit=";
    text += serviceName;
    text += "\n";
    return text;
}

std::string serviceText(const std::filesystem::path& notifier) {
    return "# Written by Quillory: shows the review reminders that are due.\n"
           "[Unit]\n"
           "Description=Quillory review reminders\n\n"
           "[Service]\n"
           "Type=oneshot\n"
           "ExecStart=" +
           quotedPath(notifier) + "\n";
}

std::filesystem::path userUnitFolder() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    // XDG_CONFIG_HOME is used only when it is absolute. Otherwise the folder is HOME/.config, or
    // /.config when HOME is unset.
    if (config != nullptr && config[0] == '/') {
        return std::filesystem::path(config) / "systemd" / "user";
    }
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home != nullptr ? home : "/") / ".config" / "systemd" / "user";
}

bool writeUnits(const ReminderSchedule& schedule, const std::filesystem::path& folder,
                const std::filesystem::path& notifier) {
    bool any = false;
    schedule.withPending([&](const std::vector<std::int64_t>& pending) {
        any = !pending.empty();
        const std::filesystem::path timer = folder / timerName;
        const std::filesystem::path service = folder / serviceName;
        // The service is written before the timer, so a timer file never names a service file that
        // does not yet exist. Both writes run while the schedule lock is held.
        if (any) {
            files::ensurePrivateDirectory(folder);
            files::writeAtomically(service, serviceText(notifier));
            files::writeAtomically(timer, timerText(pending));
        } else {
            removeUnits(folder);
        }
    });
    return any;
}

void removeUnits(const std::filesystem::path& folder) {
    std::error_code ignored;
    const bool timer = std::filesystem::remove(folder / timerName, ignored);
    const bool service = std::filesystem::remove(folder / serviceName, ignored);
    // The folder is synced only when a file was actually removed. Removal errors are ignored, so
    // absent files are not an error.
    if (timer || service) {
        files::syncFolder(folder);
    }
}

bool tellUserManager(bool any) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr) {
        return false;
    }
    // Reload has to succeed first so that the manager reads the rewritten unit files before the
    // timer is restarted. RestartUnit also starts a stopped timer; StopUnit is used when nothing
    // is pending.
    bool answered = callManager(bus, "Reload", nullptr);
    if (answered) {
        answered =
            any ? callManager(bus, "RestartUnit", g_variant_new("(ss)", timerName, "replace"))
                : callManager(bus, "StopUnit", g_variant_new("(ss)", timerName, "replace"));
    }
    g_object_unref(bus);
    return answered;
}

bool sync(const ReminderSchedule& schedule, const std::filesystem::path& folder,
          const std::filesystem::path& notifier) {
    return tellUserManager(writeUnits(schedule, folder, notifier));
}

}  // namespace quillory::reminderunits
