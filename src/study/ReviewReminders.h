#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "study/ConsentStore.h"
#include "study/StudyWindow.h"

namespace quillory {

// One review reminder as the schedule keeps it.
struct Reminder {
    enum class State { pending, shown };

    std::string identifier;  // "quillory.review." + scope + "." + book
    std::string title;
    std::string body;
    std::string scope;
    std::string book;
    std::int64_t fireDate = 0;  // milliseconds since 1970
    State state = State::pending;
    // The id the notification server gave the notification on screen for this identifier, if
    // any (a shown reminder, or a pending one that replaced a shown one).
    std::optional<std::uint32_t> serverId;

    nlohmann::json detail() const;  // {"id", "title", "body", "scope", "book"}
};

// The notification server as the reminders use it. Main thread only.
class ReminderNotifier {
  public:
    virtual ~ReminderNotifier() = default;
    // Shows `reminder` (replacing the notification `reminder.serverId` when set) and returns the
    // server's id for it; none when it was not shown.
    virtual std::optional<std::uint32_t> show(const Reminder& reminder) = 0;
    // Withdraws the notification on screen for `reminder` (reminder.serverId is set).
    virtual void withdraw(const Reminder& reminder) = 0;
};

// A reminder entry of "reviewNotifications" that passed the checks.
struct ReminderEntry {
    std::string book;
    int hour = 0;
    int minute = 0;
    double due = 0;  // milliseconds since 1970
};

namespace reminders {

inline constexpr const char* identifierPrefix = "quillory.review.";
inline constexpr std::size_t maxScheduled = 60;

// The entry read from its JSON object; none when its "id", "time" or "due" is not acceptable.
std::optional<ReminderEntry> readEntry(const nlohmann::json& entry);
// Hour and minute of a time of day such as "7:05"; none when it is not one.
std::optional<std::pair<int, int>> readTime(const std::string& time);

// The first instant strictly after `afterMillis` whose wall-clock time in `zone` (a tz name; empty
// for the local zone) is hour:minute:00. A time skipped by a clock change moves to the first
// instant after the skip; a time that occurs twice takes the first occurrence. None when there is
// no such date the calendar can express.
std::optional<std::int64_t> nextFireDate(std::int64_t afterMillis, int hour, int minute,
                                         const std::string& zone = {});

}  // namespace reminders

// The schedule file: every review reminder, pending or shown, of every scope. Each call takes
// the file's lock for its whole read-change-write, so two processes never show one reminder
// twice. A file that cannot be read as a schedule is set aside (renamed with a ".broken" suffix)
// and counts as empty.
class ReminderSchedule {
  public:
    explicit ReminderSchedule(std::filesystem::path file) : file_(std::move(file)) {}

    // Makes `kept` the whole schedule: every reminder not among them is withdrawn when shown,
    // the kept ones are pending. Written once.
    void replace(const std::vector<Reminder>& kept, ReminderNotifier& notifier) const;
    // Shows the pending reminders due at `nowMillis`, earliest first, and marks them shown;
    // when `showing` is false they are dropped instead. Returns the earliest pending fire date
    // left.
    std::optional<std::int64_t> showDue(std::int64_t nowMillis, bool showing,
                                        ReminderNotifier& notifier) const;
    // The reminders in the file (no lock kept afterwards).
    std::vector<Reminder> read() const;
    // The earliest pending fire date.
    std::optional<std::int64_t> nextPending() const;
    // Calls `use` with every pending fire date while holding the lock.
    void withPending(const std::function<void(const std::vector<std::int64_t>&)>& use) const;

    const std::filesystem::path& file() const { return file_; }

  private:
    std::vector<Reminder> load() const;
    void store(const std::vector<Reminder>& reminders) const;
    std::filesystem::path lockFile() const;

    std::filesystem::path file_;
};

// The review reminders of the host: "reviewNotifications", "reviewTarget", the timer that shows
// reminders while the host runs and the tap that brings the user to the notebook.
class ReviewReminders {
  public:
    struct Setup {
        std::filesystem::path file;          // the schedule file
        ConsentStore consent;                // "notifications"
        std::function<std::string()> scope;  // the current library scope
        std::string zone;                    // tz name; empty for the local zone
    };
    explicit ReviewReminders(Setup setup);
    ~ReviewReminders();
    ReviewReminders(const ReviewReminders&) = delete;
    ReviewReminders& operator=(const ReviewReminders&) = delete;

    // The host's reminders, with the schedule in `dataFolder`.
    static ReviewReminders& shared(const std::filesystem::path& dataFolder);

    // "reviewNotifications" and "reviewTarget". Runs as a task; the consent dialog is its only
    // wait, the rest runs in one main-thread step. Throws HostError with the refusal text.
    nlohmann::json perform(const std::string& op, const nlohmann::json& request,
                           const StudyWindow& window);

    // Steps 1 and 3 of an update without the scope: the kept reminders, earliest first.
    // Throws HostError for a bad list or entry.
    std::vector<Reminder> plan(const std::string& scope, const nlohmann::json& request,
                               std::int64_t nowMillis) const;

    // Main thread. Where reminders are shown and what a tap does besides keeping its target
    // (present the window and tell the page). Then shows what came due while the host was
    // closed and keeps a timer at the next pending reminder.
    void start(std::shared_ptr<ReminderNotifier> notifier, std::function<void()> tapped);
    // Main thread: the user tapped the reminder of `book` in `scope`.
    void tap(const std::string& scope, const std::string& book);
    // Main thread: the tapped book when its scope is `scope`, otherwise ""; clears the target.
    std::string takeTarget(const std::string& scope);
    // Main thread: shows what is due now and sets the timer at the next pending reminder.
    void showDue();
    // Main thread: `changed` runs after each change of the schedule and each look at what is
    // due (to keep the timer for the time the host is closed in step).
    void onScheduleChanged(std::function<void()> changed) { changed_ = std::move(changed); }

    const ReminderSchedule& schedule() const { return schedule_; }

  private:
    class Timer;

    void apply(const std::string& scope, const std::vector<Reminder>& kept);
    void arm(std::optional<std::int64_t> at);
    bool granted() const;

    Setup setup_;
    ReminderSchedule schedule_;
    std::shared_ptr<ReminderNotifier> notifier_;
    std::function<void()> tapped_;
    std::optional<std::pair<std::string, std::string>> selected_;
    std::unique_ptr<Timer> timer_;
    std::function<void()> changed_;
};

}  // namespace quillory
