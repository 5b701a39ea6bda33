/*
 * Shows review reminders through libnotify. Each shown notification object is kept alive in a map
 * keyed by the id the server gave it, so its "default" action can still fire. Each action carries
 * a heap Target holding the shared tap handler, and libnotify frees it through `freeTarget`. A
 * "closed" signal posts a main-thread step that drops the map entry. `withdraw` closes by id,
 * using the kept object or a fresh one given that id. The destructor empties the shared handler,
 * so later taps do nothing.
 */
#include "app/DesktopNotifier.h"

#include <libnotify/notify.h>

#include "core/Executors.h"

namespace quillory {

namespace {

constexpr const char* kSummary = "Quillory";
constexpr const char* kSound = "message-new-instant";

struct Target {
    std::shared_ptr<DesktopNotifier::Tapped> tapped;
    std::string scope;
    std::string book;
};

// `tapped` is shared with the notifier, whose destructor sets it to null, so this check skips the
// call once the notifier is gone.
void onDefaultAction(NotifyNotification*, char*, gpointer data) {
    const auto* target = static_cast<const Target*>(data);
    try {
        if (*target->tapped) {
            (*target->tapped)(target->scope, target->book);
        }
    } catch (...) {
        // A C callback edge: nothing may unwind into libnotify.
    }
}

void freeTarget(gpointer data) {
    delete static_cast<Target*>(data);
}

// A notification object standing for the one the server shows under `id`.
NotifyNotification* notificationWithId(std::uint32_t id) {
    // It has a summary only; setting "id" makes a later close address the notification the server
    // already shows under that id.
    NotifyNotification* notification = notify_notification_new(kSummary, nullptr, nullptr);
    g_object_set(notification, "id", static_cast<gint>(id), nullptr);
    return notification;
}

}  // namespace

// Holds one reference to the notification; destroying the Shown drops it.
struct DesktopNotifier::Shown {
    explicit Shown(NotifyNotification* n) : notification(n) {}
    ~Shown() { g_object_unref(notification); }
    Shown(const Shown&) = delete;
    Shown& operator=(const Shown&) = delete;
    NotifyNotification* notification;
};

DesktopNotifier::DesktopNotifier(std::string applicationId, Tapped tapped)
    : applicationId_(std::move(applicationId)),
      tapped_(std::make_shared<Tapped>(std::move(tapped))),
      shown_(std::make_shared<ShownMap>()) {
    // libnotify is initialised once per process, and later notifiers reuse that initialisation.
    if (!notify_is_initted()) {
        notify_init(kSummary);
    }
}

DesktopNotifier::~DesktopNotifier() {
    // The objects go, the notifications stay on screen; the taps no longer reach this run.
    *tapped_ = nullptr;
    shown_->clear();
}

std::optional<std::uint32_t> DesktopNotifier::show(const Reminder& reminder) {
    NotifyNotification* notification =
        notify_notification_new(kSummary, reminder.body.c_str(), nullptr);
    if (reminder.serverId) {
        // The server replaces the notification still on screen for this reminder.
        g_object_set(notification, "id", static_cast<gint>(*reminder.serverId), nullptr);
    }
    notify_notification_set_hint(notification, "sound-name", g_variant_new_string(kSound));
    notify_notification_set_hint(notification, "desktop-entry",
                                 g_variant_new_string(applicationId_.c_str()));
    // One Target is allocated per notification; `freeTarget` is handed over as its destroy
    // function, so libnotify deletes it.
    notify_notification_add_action(notification, "default", kSummary, onDefaultAction,
                                   new Target{tapped_, reminder.scope, reminder.book}, freeTarget);
    GError* error = nullptr;
    // When no server answered, the object is released at once and nothing enters the map; the
    // caller gets none.
    if (!notify_notification_show(notification, &error)) {
        g_clear_error(&error);
        g_object_unref(notification);
        return std::nullopt;
    }
    // The id is read back after showing: it is the one the server assigned, or the one set above
    // when an earlier notification was replaced.
    gint id = 0;
    g_object_get(notification, "id", &id, nullptr);
    const auto serverId = static_cast<std::uint32_t>(id);
    (*shown_)[serverId] = std::make_unique<Shown>(notification);
    // Dismissed or tapped: forgotten on a later turn, never inside the object's own signal.
    struct Closed {
        std::weak_ptr<ShownMap> shown;
        std::uint32_t id;
    };
    g_signal_connect_data(
        notification, "closed", G_CALLBACK(+[](NotifyNotification* closed, gpointer data) {
            const auto* what = static_cast<const Closed*>(data);
            // The erase happens on a later turn because erasing inside the handler would drop the
            // reference of the object still emitting the signal. The weak pointer makes the step a
            // no-op once the notifier is gone. Comparing the pointer keeps a newer Shown that
            // reused the same id.
            MainThread::post([shown = what->shown, id = what->id, closed] {
                const auto map = shown.lock();
                if (const auto found = map ? map->find(id) : ShownMap::iterator();
                    map && found != map->end() && found->second->notification == closed) {
                    map->erase(found);
                }
            });
        }),
        new Closed{shown_, serverId},
        +[](gpointer data, GClosure*) { delete static_cast<Closed*>(data); }, GConnectFlags{});
    return serverId;
}

void DesktopNotifier::withdraw(const Reminder& reminder) {
    if (!reminder.serverId) {
        return;
    }
    const std::uint32_t id = *reminder.serverId;
    std::unique_ptr<Shown> held;
    // The kept entry leaves the map before closing, so the later "closed" step finds nothing to
    // erase; `held` drops the object when `withdraw` returns.
    if (const auto found = shown_->find(id); found != shown_->end()) {
        held = std::move(found->second);
        shown_->erase(found);
    } else {
        // For example, a reminder shown in an earlier run with server id 42 gets a new object with
        // id 42, and the close then asks the server to close notification 42.
        held = std::make_unique<Shown>(notificationWithId(id));
    }
    GError* error = nullptr;
    // Already closed by the user or the server: nothing is left to withdraw.
    notify_notification_close(held->notification, &error);
    g_clear_error(&error);
}

}  // namespace quillory
