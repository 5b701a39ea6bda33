// quillory: the desktop host. One application per user session: the first launch opens the
// notebook window, a later launch (or a D-Bus activation from a launcher or a notification)
// brings that window forward instead of starting a second host over the same library. On a
// machine without a display it says so and hands over to quillory-bridge on the terminal with the
// same arguments.

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/AppIdentity.h"
#include "app/DesktopNotifier.h"
#include "app/HostSetup.h"
#include "app/WebFolder.h"
#include "app/window/NotebookWindow.h"
#include "core/Executors.h"
#include "core/Files.h"
#include "core/HostError.h"
#include "study/ReminderUnits.h"
#include "study/ReviewReminders.h"

namespace {

using namespace quillory;

constexpr const char* kUsage =
    "usage: quillory [--config FILE] [--ui FILE] | --help | --version\n"
    "Opens the Quillory window, or brings it forward when Quillory is already running.\n"
    "Without a display it runs quillory-bridge on the terminal with the same arguments.\n"
    "  --config FILE  the configuration (default $XDG_CONFIG_HOME/quillory/config.json)\n"
    "  --ui FILE      passed on to quillory-bridge when there is no display\n"
    "  --help         this text\n"
    "  --version      the version\n";

// The option D-Bus activation starts the program with (see the installed D-Bus service file).
constexpr std::string_view kServiceOption = "--gapplication-service";

bool hasDisplayVariable() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && value[0] != '\0') {
            return true;
        }
    }
    return false;
}

[[noreturn]] void runHeadless(std::vector<char*> args) {
    std::fputs("quillory: no display found; running quillory-bridge on this terminal instead.\n",
               stderr);
    const std::string bridge = (programFolder() / "quillory-bridge").string();
    args[0] = const_cast<char*>(bridge.c_str());
    args.push_back(nullptr);
    ::execv(bridge.c_str(), args.data());
    std::fprintf(stderr, "quillory: cannot start %s: %s\n", bridge.c_str(), std::strerror(errno));
    std::exit(127);
}

// The application's state in the primary instance, the one process that owns the window, the
// library, the files queue and the vault.
struct Application {
    HostOptions options;
    GtkApplication* gtk = nullptr;
    std::unique_ptr<NotebookWindow> window;
    std::optional<std::string> failed;  // why the host could not start
    bool ending = false;                // a signal asked the program to end

    // The session ending (or Ctrl+C in a terminal) closes the window as the user would.
    void end() {
        ending = true;
        if (window) {
            window->close();  // quits through onClosed once the window is dismantled
        } else {
            g_application_quit(G_APPLICATION(gtk));
        }
    }

    static void onStartup(GApplication* application, gpointer data) {
        auto* self = static_cast<Application*>(data);
        try {
            startHost(self->options);
            self->startReminders(application);
        } catch (const HostError& error) {
            self->failed = error.message();
        }
    }

    // Review reminders show on the desktop from now on, the ones due while Quillory was closed
    // at once. A tap brings the window forward and tells its page.
    // `application` is still starting up (gtk is set once registration returns).
    void startReminders(GApplication* application) {
        ReviewReminders& reminders = hostReminders();
        auto notifier = std::make_shared<DesktopNotifier>(
            identity::applicationId,
            [&reminders](const std::string& scope, const std::string& book) {
                reminders.tap(scope, book);
            });
        reminders.start(std::move(notifier), [this, application] {
            if (ending) {
                return;
            }
            g_application_activate(application);
            currentNotebookPage().dispatchEvent("quilloryreview", nullptr);
        });
        // A click on a reminder that quillory-notifier showed while Quillory was closed arrives
        // as the action "review" with (scope, book), through D-Bus activation when needed.
        GSimpleAction* review = g_simple_action_new("review", G_VARIANT_TYPE("(ss)"));
        g_signal_connect(review, "activate",
                         G_CALLBACK(+[](GSimpleAction*, GVariant* target, gpointer) {
                             const char* scope = nullptr;
                             const char* book = nullptr;
                             g_variant_get(target, "(&s&s)", &scope, &book);
                             hostReminders().tap(scope, book);
                         }),
                         nullptr);
        g_action_map_add_action(G_ACTION_MAP(application), G_ACTION(review));
        g_object_unref(review);
        // The user's systemd timer shows reminders while Quillory is closed; it follows every
        // change of the schedule, written off the main thread.
        if (hostConfig().remindersWhileClosed) {
            reminders.onScheduleChanged([&reminders] {
                static auto* units = new WorkQueue("app.quillory.reminders.units", 1);
                units->submit([&reminders] {
                    try {
                        reminderunits::sync(reminders.schedule(), reminderunits::userUnitFolder(),
                                            programFolder() / "quillory-notifier");
                    } catch (...) {
                        // Only the reminders while closed are missed; the next change retries.
                    }
                });
            });
            // The units follow the schedule as it is now.
            reminders.showDue();
        } else {
            // Units an earlier run left behind would show reminders while this one runs.
            serviceTasks().submit([] {
                try {
                    const std::filesystem::path folder = reminderunits::userUnitFolder();
                    if (files::exists(folder / reminderunits::timerName)) {
                        reminderunits::removeUnits(folder);
                        reminderunits::tellUserManager(false);
                    }
                } catch (...) {
                    // Left as they are; the notifier shows nothing twice either way.
                }
            });
        }
    }

    static void onActivate(GApplication* application, gpointer data) {
        auto* self = static_cast<Application*>(data);
        if (self->failed || self->ending) {
            g_application_quit(application);
            return;
        }
        if (!self->window) {
            self->window = std::make_unique<NotebookWindow>(bridgeServices());
            gtk_application_add_window(self->gtk, self->window->window());
            self->window->onClosed([application] { g_application_quit(application); });
        }
        self->window->present();
    }
};

// A GtkApplication with our id. It registers on the session bus here, so that a later launch
// finds this one; without a usable session bus the program still runs, as an instance of its
// own, and says so.
GtkApplication* makeApplication(bool service, Application& state) {
    const auto connect = [&](GtkApplication* application) {
        g_signal_connect(application, "startup", G_CALLBACK(Application::onStartup), &state);
        g_signal_connect(application, "activate", G_CALLBACK(Application::onActivate), &state);
        return application;
    };
    if (service) {
        // Started by D-Bus activation: GLib registers it and waits for the activation.
        return connect(gtk_application_new(identity::applicationId, G_APPLICATION_IS_SERVICE));
    }
    GtkApplication* application =
        connect(gtk_application_new(identity::applicationId, G_APPLICATION_DEFAULT_FLAGS));
    GError* error = nullptr;
    if (g_application_register(G_APPLICATION(application), nullptr, &error)) {
        return application;
    }
    std::fprintf(stderr,
                 "quillory: warning: cannot register %s on the session bus (%s); running as a "
                 "separate instance.\n",
                 identity::applicationId, error->message);
    g_error_free(error);
    g_object_unref(application);
    return connect(gtk_application_new(identity::applicationId, G_APPLICATION_NON_UNIQUE));
}

}  // namespace

int main(int argc, char** argv) {
    // D-Bus activation adds GLib's service option; every other argument is ours.
    bool service = false;
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (i > 0 && argv[i] == kServiceOption) {
            service = true;
        } else {
            args.push_back(argv[i]);
        }
    }
    const auto options = parseHostOptions(static_cast<int>(args.size()), args.data());
    if (!options) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    if (options->help || options->version) {
        std::fputs(options->help ? kUsage : versionLine("quillory").c_str(), stdout);
        return 0;
    }
    // Named before GTK starts: the window class, and the entry a saved copy gets in the
    // recently used files, carry these names.
    g_set_prgname("quillory");
    g_set_application_name("Quillory");
    if (!hasDisplayVariable() || !gtk_init_check()) {
        runHeadless(std::move(args));
    }

    MainThread::claim();
    Application state;
    state.options = *options;
    state.gtk = makeApplication(service, state);
    if (g_application_get_is_remote(G_APPLICATION(state.gtk))) {
        // Run below only forwards the activation; the options belong to the running instance.
        std::fputs("quillory: Quillory is already running; its window is brought forward.\n",
                   stderr);
    }
    const auto endOnSignal = +[](gpointer data) -> gboolean {
        static_cast<Application*>(data)->end();
        return G_SOURCE_CONTINUE;
    };
    const guint terminate = g_unix_signal_add(SIGTERM, endOnSignal, &state);
    const guint interrupt = g_unix_signal_add(SIGINT, endOnSignal, &state);
    char* runArgs[] = {args[0], nullptr};
    const int status = g_application_run(G_APPLICATION(state.gtk), 1, runArgs);
    g_source_remove(terminate);
    g_source_remove(interrupt);
    state.window.reset();
    g_object_unref(state.gtk);

    if (state.failed) {
        std::fprintf(stderr, "quillory: %s\n", state.failed->c_str());
        return 2;
    }
    // Saves and imports already queued finish before the process ends.
    if (!finishHost()) {
        std::fflush(stdout);
        std::_Exit(status);
    }
    return status;
}
