#pragma once

#include <cstdint>
#include <functional>
#include <optional>

namespace quillory {

// One wake-up at a wall-clock instant on the GLib main loop: a CLOCK_REALTIME timerfd set to an
// absolute time, so a suspend or a change of the clock is honoured. When the clock is set the
// kernel cancels the timer and `fired` runs too, so the caller looks at the schedule again.
// Main thread only.
class ReminderTimer {
  public:
    explicit ReminderTimer(std::function<void()> fired);
    ~ReminderTimer();
    ReminderTimer(const ReminderTimer&) = delete;
    ReminderTimer& operator=(const ReminderTimer&) = delete;

    // Wakes at `atMillis` (ms since 1970; at once when it has passed); none disarms.
    void arm(std::optional<std::int64_t> atMillis);

  private:
    static int onReadable(int fd, unsigned condition, void* self);

    std::function<void()> fired_;
    int fd_ = -1;
    unsigned source_ = 0;
    bool armed_ = false;
};

}  // namespace quillory
