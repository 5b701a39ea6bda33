// quillory-notifier: shows the review reminders that came due while Quillory is closed. The
// user's systemd timer quillory-review.timer starts it at each pending date. It takes the due
// reminders from the schedule under the same lock as the host (so none is shown twice), keeps
// the timer in step with what is left, and stays while its notifications are on screen: a click
// opens Quillory (the running one, or a new one through D-Bus activation) at the notebook.

#include <gio/gio.h>
#include <glib.h>

#include <cstdio>
#include <string>

#include "app/AppIdentity.h"
#include "app/DesktopNotifier.h"
#include "app/WebFolder.h"
#include "core/Executors.h"
#include "core/Files.h"
#include "core/HostError.h"
#include "core/Time.h"
#include "study/ConsentStore.h"
#include "study/ReminderUnits.h"
#include "study/ReviewReminders.h"

namespace {

using namespace quillory;

// How long clicks are waited for at most.
constexpr guint kWaitSeconds = 30 * 60;

// Asks Quillory to open the reminder of `book` in `scope`: ActivateAction("review", (scope,
// book)) of org.freedesktop.Application, which D-Bus starts Quillory for when it is not running.
bool openInQuillory(const std::string& scope, const std::string& book) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr) {
        return false;
    }
    std::string path = std::string("/") + identity::applicationId;
    for (char& c : path) {
        c = c == '.' ? '/' : c == '-' ? '_' : c;
    }
    GVariantBuilder parameter;
    g_variant_builder_init(&parameter, G_VARIANT_TYPE("av"));
    g_variant_builder_add(&parameter, "v", g_variant_new("(ss)", scope.c_str(), book.c_str()));
    GVariantBuilder platform;
    g_variant_builder_init(&platform, G_VARIANT_TYPE("a{sv}"));
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, identity::applicationId, path.c_str(), "org.freedesktop.Application", "ActivateAction",
        g_variant_new("(sava{sv})", "review", &parameter, &platform), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 60'000, nullptr, &error);
    g_object_unref(bus);
    if (reply == nullptr) {
        std::fprintf(stderr, "quillory-notifier: cannot open Quillory: %s\n", error->message);
        g_clear_error(&error);
        return false;
    }
    g_variant_unref(reply);
    return true;
}

}  // namespace

int main() {
    MainThread::claim();
    const Locations locations = Locations::fromEnvironment();
    const ReminderSchedule schedule(locations.dataFolder / "ReviewReminders.json");
    const bool granted =
        ConsentStore::standard().answer("notifications") == ConsentStore::Answer::granted;
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    DesktopNotifier notifier(
        identity::applicationId,
        [](const std::string& scope, const std::string& book) { openInQuillory(scope, book); });
    try {
        schedule.showDue(timefmt::millisSince1970(Clock::current().now()), granted, notifier);
        reminderunits::sync(schedule, reminderunits::userUnitFolder(),
                            programFolder() / "quillory-notifier");
    } catch (const HostError& error) {
        std::fprintf(stderr, "quillory-notifier: %s\n", error.message().c_str());
        g_main_loop_unref(loop);
        return 1;
    }
    // Stay while a notification is on screen, so its click still reaches us.
    struct Waiting {
        DesktopNotifier& notifier;
        GMainLoop* loop;
        guint seconds = 0;
    } waiting{notifier, loop};
    g_timeout_add_seconds(
        1,
        +[](gpointer data) -> gboolean {
            auto* state = static_cast<Waiting*>(data);
            if (state->notifier.onScreen() == 0 || ++state->seconds >= kWaitSeconds) {
                g_main_loop_quit(state->loop);
                return G_SOURCE_REMOVE;
            }
            return G_SOURCE_CONTINUE;
        },
        &waiting);
    if (notifier.onScreen() > 0) {
        g_main_loop_run(loop);
    }
    g_main_loop_unref(loop);
    return 0;
}
