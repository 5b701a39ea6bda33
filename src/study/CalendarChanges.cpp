#include "study/CalendarChanges.h"

#include <algorithm>
#include <vector>

#include "core/Executors.h"

namespace quillory::CalendarChanges {

namespace {

// Main thread only: post() reads it after hopping there.
std::vector<std::weak_ptr<std::function<void()>>>& observers() {
    static auto* list = new std::vector<std::weak_ptr<std::function<void()>>>();
    return *list;
}

}  // namespace

Observation::~Observation() {
    if (callback_) {
        auto& list = observers();
        std::erase_if(list, [this](const auto& weak) {
            const auto live = weak.lock();
            return !live || live == callback_;
        });
    }
}

Observation observe(std::function<void()> callback) {
    auto shared = std::make_shared<std::function<void()>>(std::move(callback));
    observers().push_back(shared);
    return Observation(std::move(shared));
}

void post() {
    MainThread::post([] {
        // Walk a copy and lock each entry just before its call: an observer may end another
        // observation (close a window) while we walk, and that one must not run any more.
        const auto snapshot = observers();
        for (const auto& weak : snapshot) {
            if (const auto callback = weak.lock()) {
                (*callback)();
            }
        }
    });
}

}  // namespace quillory::CalendarChanges
