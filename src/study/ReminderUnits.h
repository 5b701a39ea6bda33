#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace quillory {

class ReminderSchedule;

// Review reminders while no host runs: a systemd user timer, quillory-review.timer, with one
// OnCalendar= per pending fire date (Persistent=true, so a date missed while the machine slept
// fires at the next boot), which starts quillory-review.service, which runs quillory-notifier.
namespace reminderunits {

inline constexpr const char* timerName = "quillory-review.timer";
inline constexpr const char* serviceName = "quillory-review.service";

// The units' texts. `pending` are fire dates in ms since 1970 (whole minutes); `notifier` is the
// absolute path of quillory-notifier. Throws HostError for a path a unit cannot name.
std::string timerText(const std::vector<std::int64_t>& pending);
std::string serviceText(const std::filesystem::path& notifier);

// The user's unit folder: $XDG_CONFIG_HOME/systemd/user.
std::filesystem::path userUnitFolder();

// Makes the units in `folder` match the pending reminders of `schedule` (read under its lock,
// so processes that change the schedule write the units in the same order): written when some
// are pending, removed when none are. Returns whether some are pending. Throws HostError when
// the files cannot be written.
bool writeUnits(const ReminderSchedule& schedule, const std::filesystem::path& folder,
                const std::filesystem::path& notifier);
// Asks the user manager (org.freedesktop.systemd1 on the session bus) to reload and to restart
// the timer (`pending`) or stop it. Returns whether a user manager answered; without one,
// reminders due while closed come at the next start. Blocks on D-Bus: not on the main thread.
bool tellUserManager(bool pending);
// Removes both units from `folder` (nothing when they are absent).
void removeUnits(const std::filesystem::path& folder);
// writeUnits, then tellUserManager.
bool sync(const ReminderSchedule& schedule, const std::filesystem::path& folder,
          const std::filesystem::path& notifier);

}  // namespace reminderunits

}  // namespace quillory
