// quillory: the desktop host. Opens the notebook window; on a machine without a display it says
// so and hands over to quillory-bridge on the terminal with the same arguments.

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <csignal>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/HostSetup.h"
#include "app/WebFolder.h"
#include "app/window/NotebookWindow.h"
#include "core/Config.h"
#include "core/Executors.h"
#include "core/Files.h"
#include "core/HostError.h"

namespace {

constexpr const char* kUsage =
    "usage: quillory [--config FILE] [--ui FILE]\n"
    "Opens the Quillory window. Without a display it runs quillory-bridge on the terminal\n"
    "with the same arguments (--ui is used only there).\n";

bool hasDisplayVariable() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && value[0] != '\0') {
            return true;
        }
    }
    return false;
}

[[noreturn]] void runHeadless(int argc, char** argv) {
    std::fputs("quillory: no display found; running quillory-bridge on this terminal instead.\n",
               stderr);
    const std::string bridge = (quillory::programFolder() / "quillory-bridge").string();
    std::vector<char*> args;
    args.push_back(const_cast<char*>(bridge.c_str()));
    for (int i = 1; i < argc; ++i) {
        args.push_back(argv[i]);
    }
    args.push_back(nullptr);
    ::execv(bridge.c_str(), args.data());
    std::fprintf(stderr, "quillory: cannot start %s: %s\n", bridge.c_str(), std::strerror(errno));
    std::exit(127);
}

}  // namespace

int main(int argc, char** argv) {
    const auto options = quillory::parseHostOptions(argc, argv);
    if (!options) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    // Named before GTK starts: the window class, and the entry a saved copy gets in the
    // recently used files, carry these names.
    g_set_prgname("quillory");
    g_set_application_name("Quillory");
    if (!hasDisplayVariable() || !gtk_init_check()) {
        runHeadless(argc, argv);
    }

    using namespace quillory;
    try {
        startHost(*options);
    } catch (const HostError& error) {
        std::fprintf(stderr, "quillory: %s\n", error.message().c_str());
        return 2;
    }

    MainThread::claim();
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    // The session ending (or Ctrl+C in a terminal) closes the window as the user would, so that
    // the file work already queued still finishes below. Watched before the window exists, so
    // that no signal finds the program without its handler.
    struct Ending {
        NotebookWindow* window = nullptr;
        bool requested = false;
    } ending;
    const auto endOnSignal = +[](gpointer data) -> gboolean {
        auto* end = static_cast<Ending*>(data);
        end->requested = true;
        if (end->window != nullptr) {
            end->window->close();
        }
        return G_SOURCE_CONTINUE;
    };
    const guint terminate = g_unix_signal_add(SIGTERM, endOnSignal, &ending);
    const guint interrupt = g_unix_signal_add(SIGINT, endOnSignal, &ending);
    {
        NotebookWindow window(bridgeServices());
        window.onClosed([loop] { g_main_loop_quit(loop); });
        ending.window = &window;
        window.present();
        if (ending.requested) {
            window.close();
        }
        g_main_loop_run(loop);
        ending.window = nullptr;
    }
    g_source_remove(terminate);
    g_source_remove(interrupt);
    g_main_loop_unref(loop);
    if (!finishHost()) {
        std::fflush(stdout);
        std::_Exit(0);
    }
    return 0;
}
