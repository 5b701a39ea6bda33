#pragma once

#include <functional>
#include <memory>

namespace quillory {

// The process-wide notice "the device calendar changed". Whatever watches the calendar store
// calls post() from any thread; every live observer then runs once on the main thread. Windows
// observe it and relay it to their page as "quillorycalendar".
namespace CalendarChanges {

// Holds one observation; destroying it stops the callbacks (on the main thread).
class Observation {
  public:
    Observation() = default;
    explicit Observation(std::shared_ptr<std::function<void()>> callback)
        : callback_(std::move(callback)) {}
    Observation(Observation&&) noexcept = default;
    Observation& operator=(Observation&&) noexcept = default;
    Observation(const Observation&) = delete;
    Observation& operator=(const Observation&) = delete;
    ~Observation();

  private:
    std::shared_ptr<std::function<void()>> callback_;
};

// Registers `callback`; main thread only.
[[nodiscard]] Observation observe(std::function<void()> callback);

// Any thread. Observers run later on the main thread, never inside this call.
void post();

}  // namespace CalendarChanges

}  // namespace quillory
