// quillory-bridge: the host's dispatcher and services without a window, speaking JSON lines on
// standard input and output. See the README for the protocol.

#include <glib-unix.h>
#include <glib.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/BridgeLines.h"
#include "app/HeadlessNotifier.h"
#include "app/HostSetup.h"
#include "app/LineReader.h"
#include "app/NotebookBridge.h"
#include "app/VirtualWindow.h"
#include "app/WebFolder.h"
#include "core/Config.h"
#include "core/Executors.h"
#include "core/Files.h"
#include "core/HostError.h"
#include "google/FollowingSheet.h"
#include "study/CalendarChanges.h"
#include "study/ReviewReminders.h"

namespace {

constexpr const char* kUsage =
    "usage: quillory-bridge [--config FILE] [--ui FILE] | --help | --version\n"
    "Reads one request a line on standard input: {\"seq\": S, \"request\": BODY}\n"
    "and writes {\"seq\": S, \"result\": VALUE} or {\"seq\": S, \"error\": \"…\"} as each "
    "completes.\n"
    "  --config FILE  the configuration (default $XDG_CONFIG_HOME/quillory/config.json)\n"
    "  --ui FILE      a virtual window whose dialogs answer from the queues in FILE\n"
    "  --help         this text\n"
    "  --version      the version\n";

}  // namespace

int main(int argc, char** argv) {
    const auto options = quillory::parseHostOptions(argc, argv);
    if (!options) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    if (options->help || options->version) {
        std::fputs(options->help ? kUsage : quillory::versionLine("quillory-bridge").c_str(),
                   stdout);
        return 0;
    }
    std::signal(SIGPIPE, SIG_IGN);

    using namespace quillory;
    std::shared_ptr<HeadlessWindow> window;
    std::shared_ptr<VirtualWindow> answers;  // the --ui queues, when given
    try {
        startHost(*options);
        if (options->ui) {
            auto virtualWindow = std::make_shared<VirtualWindow>(VirtualWindow::load(*options->ui));
            // "follow" walks the authorization redirects to the callback; "cancel" or an empty
            // queue closes the sheet.
            std::weak_ptr<VirtualWindow> answering = virtualWindow;
            virtualWindow->setAuthSheets([answering]() -> std::shared_ptr<WebAuthSheet> {
                return std::make_shared<FollowingSheet>(hostConfig(), [answering] {
                    const auto held = answering.lock();
                    return held && held->nextSheet() == VirtualWindow::SheetAnswer::follow;
                });
            });
            window = virtualWindow;
            answers = virtualWindow;
        } else {
            window = std::make_shared<NoWindow>();
        }
    } catch (const HostError& error) {
        std::fprintf(stderr, "quillory-bridge: %s\n", error.message().c_str());
        return 2;
    }

    MainThread::claim();
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    NotebookBridge bridge(window, bridgeServices());
    BridgeLines lines(
        bridge,
        [](std::span<const std::string_view> line) {
            for (const std::string_view piece : line) {
                std::fwrite(piece.data(), 1, piece.size(), stdout);
            }
            std::fputc('\n', stdout);
            std::fflush(stdout);
        },
        startPageUrl());
    window->setSystemLines(
        [&lines](const nlohmann::ordered_json& line) { lines.writeSystem(line); });
    // Changes of the device calendars reach the page as they would in the window.
    const CalendarChanges::Observation calendar =
        CalendarChanges::observe([&lines] { lines.dispatchEvent("quillorycalendar", nullptr); });

    // Review reminders come out as event lines; a "click" of the --ui queue is the user's tap,
    // which the page hears as "quilloryreview". What came due while no host ran is shown now.
    ReviewReminders& reminders = hostReminders();
    try {
        reminders.start(std::make_shared<HeadlessNotifier>(
                            lines,
                            [answers] {
                                return answers && answers->nextNotification() ==
                                                      VirtualWindow::NotificationAnswer::click;
                            },
                            [&reminders](const std::string& scope, const std::string& book) {
                                reminders.tap(scope, book);
                            }),
                        [&lines] { lines.dispatchEvent("quilloryreview", nullptr); });
    } catch (const HostError& error) {
        // No wake-up timer: the requests are still served, reminders show at the next start.
        std::fprintf(stderr, "quillory-bridge: review reminders: %s\n", error.message().c_str());
    }

    bool inputEnded = false;
    lines.onIdle([&] {
        if (inputEnded) {
            g_main_loop_quit(loop);
        }
    });

    std::thread reader([&] {
        try {
            LineReader input(STDIN_FILENO);
            while (auto line = input.next()) {
                MainThread::post([&lines, line = std::move(*line)]() mutable {
                    lines.receiveLine(std::move(line));
                });
            }
        } catch (...) {
            // Out of memory for a line: input ends here, and the replies owed are still sent.
        }
        MainThread::post([&] {
            inputEnded = true;
            if (lines.owed() == 0) {
                g_main_loop_quit(loop);
            }
        });
    });

    // SIGTERM and SIGINT end the host as the end of input does, without waiting for input
    // that may never come: a recording still running is finished and kept.
    struct Ending {
        GMainLoop* loop;
        bool signalled = false;
    } ending{loop};
    const auto endOnSignal = +[](gpointer data) -> gboolean {
        auto* state = static_cast<Ending*>(data);
        state->signalled = true;
        g_main_loop_quit(state->loop);
        return G_SOURCE_CONTINUE;
    };
    const guint terminate = g_unix_signal_add(SIGTERM, endOnSignal, &ending);
    const guint interrupt = g_unix_signal_add(SIGINT, endOnSignal, &ending);

    g_main_loop_run(loop);
    g_source_remove(terminate);
    g_source_remove(interrupt);
    if (ending.signalled) {
        std::fflush(stdout);
        finishHost();
        // The reader may be blocked on input for good.
        std::_Exit(0);
    }
    reader.join();
    g_main_loop_unref(loop);
    std::fflush(stdout);
    if (!finishHost()) {
        std::_Exit(0);
    }
    return 0;
}
