/*
 * Reports reminder notifications to the page as events. It can also simulate a tap, which it posts
 * to the main loop.
 */
#include "app/HeadlessNotifier.h"

#include "core/Executors.h"

namespace quillory {

std::optional<std::uint32_t> HeadlessNotifier::show(const Reminder& reminder) {
    page_.dispatchEvent("notificationShown", reminder.detail());
    if (clicks_ && clicks_()) {
        // The callback, scope and book are captured by value, so the posted task does not depend
        // on `reminder` staying alive.
        MainThread::post([tapped = tapped_, scope = reminder.scope, book = reminder.book] {
            if (tapped) {
                tapped(scope, book);
            }
        });
    }
    // Ids start at 1 and rise by one with each show.
    return ++lastId_;
}

void HeadlessNotifier::withdraw(const Reminder& reminder) {
    page_.dispatchEvent("notificationWithdrawn", {{"id", reminder.identifier}});
}

}  // namespace quillory
