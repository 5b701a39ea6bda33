#include "study/internal/ReminderTimer.h"

#include <glib-unix.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "core/HostError.h"

namespace quillory {

ReminderTimer::ReminderTimer(std::function<void()> fired) : fired_(std::move(fired)) {
    fd_ = ::timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC);
    if (fd_ < 0) {
        throw platformError("timerfd", std::string("timerfd_create: ") + std::strerror(errno));
    }
    source_ = g_unix_fd_add(fd_, G_IO_IN, reinterpret_cast<GUnixFDSourceFunc>(&onReadable), this);
}

ReminderTimer::~ReminderTimer() {
    if (source_ != 0) {
        g_source_remove(source_);
    }
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

void ReminderTimer::arm(std::optional<std::int64_t> atMillis) {
    itimerspec spec{};
    if (atMillis) {
        // 0 would disarm: a time long past is one nanosecond after the epoch.
        const std::int64_t at = std::max<std::int64_t>(*atMillis, 0);
        spec.it_value.tv_sec = static_cast<time_t>(at / 1000);
        spec.it_value.tv_nsec = static_cast<long>((at % 1000) * 1000000);
        if (spec.it_value.tv_sec == 0 && spec.it_value.tv_nsec == 0) {
            spec.it_value.tv_nsec = 1;
        }
    }
    armed_ = atMillis.has_value();
    ::timerfd_settime(fd_, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &spec, nullptr);
}

int ReminderTimer::onReadable(int fd, unsigned, void* data) {
    auto* self = static_cast<ReminderTimer*>(data);
    std::uint64_t expirations = 0;
    const ssize_t got = ::read(fd, &expirations, sizeof expirations);
    // ECANCELED: the clock was set; the schedule is looked at again like at an expiry.
    if (got == sizeof expirations || (got < 0 && errno == ECANCELED)) {
        // Quiet until armed again (a cancelled timer would stay readable).
        self->arm(std::nullopt);
        try {
            self->fired_();
        } catch (...) {
            // A C callback edge: nothing may unwind into the main loop.
        }
    }
    return G_SOURCE_CONTINUE;
}

}  // namespace quillory
