#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "study/ReviewReminders.h"

namespace quillory {

// Review reminders on the desktop's notification server (org.freedesktop.Notifications, through
// libnotify): summary "Quillory", the reminder's body, the "message-new-instant" sound and a
// "default" action, which is the user's tap. A reminder withdrawn is closed by the id the server
// gave it, also when an earlier run showed it. Main thread; the tap reaches `tapped` from the
// main loop.
class DesktopNotifier final : public ReminderNotifier {
  public:
    using Tapped = std::function<void(const std::string& scope, const std::string& book)>;
    // `applicationId` names the desktop entry the server may show with the notification.
    DesktopNotifier(std::string applicationId, Tapped tapped);
    ~DesktopNotifier() override;
    DesktopNotifier(const DesktopNotifier&) = delete;
    DesktopNotifier& operator=(const DesktopNotifier&) = delete;

    // None when no notification server answered.
    std::optional<std::uint32_t> show(const Reminder& reminder) override;
    void withdraw(const Reminder& reminder) override;
    // Notifications of this run still on screen (until the server says they closed).
    std::size_t onScreen() const { return shown_->size(); }

  private:
    struct Shown;

    std::string applicationId_;
    std::shared_ptr<Tapped> tapped_;
    using ShownMap = std::map<std::uint32_t, std::unique_ptr<Shown>>;
    // The notifications of this run still on screen, by server id; each keeps its action alive.
    // Shared with the "closed" handlers, which forget a notification the user dismissed.
    std::shared_ptr<ShownMap> shown_;
};

}  // namespace quillory
