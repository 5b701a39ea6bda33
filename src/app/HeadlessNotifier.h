#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "app/WindowPort.h"
#include "study/ReviewReminders.h"

namespace quillory {

// The notifications of the headless bridge: each one shown is told as
// {"event": "notificationShown", "detail": {"id", "title", "body", "scope", "book"}}, each one
// withdrawn as {"event": "notificationWithdrawn", "detail": {"id"}}. `clicks` says whether the
// user taps the notification just shown; a tap reaches `tapped` on a later turn of the main loop,
// as a person's would. Main thread.
class HeadlessNotifier final : public ReminderNotifier {
  public:
    using Tapped = std::function<void(const std::string& scope, const std::string& book)>;
    HeadlessNotifier(PagePort& page, std::function<bool()> clicks, Tapped tapped)
        : page_(page), clicks_(std::move(clicks)), tapped_(std::move(tapped)) {}

    std::optional<std::uint32_t> show(const Reminder& reminder) override;
    void withdraw(const Reminder& reminder) override;

  private:
    PagePort& page_;
    std::function<bool()> clicks_;
    Tapped tapped_;
    std::uint32_t lastId_ = 0;
};

}  // namespace quillory
