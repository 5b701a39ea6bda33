// The bridge round trip as the page sees it, through the real web view: the "notebook" handler
// of NotebookWindow (JSON conversion, envelope check, routing, the files queue and back) against
// a bare WebKitGTK echo handler with reply, measured in the same run and the same process.
//
//   xvfb-run -a -s "-screen 0 1280x800x24" bench_webview [trivial-count] [big-count]
//
// Each trivial request's round trip is taken in this process as the time between two arrivals
// of the page's sequential requests (one reply and the page's next post lie between them), so
// it has the clock's resolution rather than the page's. Runs of both handlers alternate so that
// drift of the machine hits both alike.

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/HostSetup.h"
#include "app/window/NotebookWindow.h"
#include "core/Config.h"
#include "core/Executors.h"
#include "core/Files.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// The page written to the scratch Web directory and loaded by both views. window.bench awaits each
// postMessage before it sends the next, so requests are strictly sequential. The operation name is
// one the bridge refuses, so each rejection is swallowed by the catch and the loop still counts as
// one round trip. With size > 0 each request carries a string of that many characters. The
// returned total is in milliseconds from performance.now.
constexpr const char* kPage = R"(<!doctype html>
<meta charset="utf-8"><title>bench</title>
<script>
  // Sends `count` requests one after the other to handler `name`; returns the total time.
  window.bench = async (name, count, size) => {
    const handler = window.webkit.messageHandlers[name];
    const body = {op: "benchNoSuchOperation"};
    if (size > 0) body.text = "x".repeat(size);
    const started = performance.now();
    for (let i = 0; i < count; ++i) {
      try { await handler.postMessage(body); } catch (e) { /* the bridge refuses the name */ }
    }
    return performance.now() - started;
  };
</script>
)";

// Blocks on the default main context until done() holds. The callbacks that set the flag run
// inside these iterations. If the flag never turns true, this never returns.
void runUntil(const std::function<bool()>& done) {
    while (!done()) {
        g_main_context_iteration(nullptr, TRUE);
    }
}

// Arrival times of messages, per web view; filled by a signal emission hook, which runs before
// any handler of the signal (the window's own handler stops the emission).
struct Arrivals {
    // Compared by pointer in recordArrival to pick the vector; any other manager's emission counts
    // as echo.
    WebKitUserContentManager* bridge = nullptr;
    WebKitUserContentManager* echo = nullptr;
    // Times are stored only while this is true, so warm-up and the big-string runs leave both
    // vectors untouched.
    bool recording = false;
    std::vector<Clock::time_point> bridgeTimes;
    std::vector<Clock::time_point> echoTimes;
};

// values[0] is the emitting content manager. Returning TRUE keeps the hook installed; FALSE would
// drop it after the first emission.
gboolean recordArrival(GSignalInvocationHint*, guint, const GValue* values, gpointer data) {
    auto* arrivals = static_cast<Arrivals*>(data);
    if (arrivals->recording) {
        // The clock is read first so the stamp is as close to the arrival as the hook allows.
        const auto now = Clock::now();
        auto* manager = g_value_get_object(&values[0]);
        (manager == arrivals->bridge ? arrivals->bridgeTimes : arrivals->echoTimes).push_back(now);
    }
    return TRUE;
}

// Replies with the same value it received, so the page's promise resolves. Returning TRUE tells
// WebKit the reply was taken.
gboolean echoMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                     gpointer) {
    webkit_script_message_reply_return_value(reply, value);
    return TRUE;
}

// Passes name, count and size as arguments of the page function, then spins the main loop until
// the completion callback runs. Returns the page's own total in milliseconds.
double runInPage(WebKitWebView* view, const std::string& handler, int count, int size) {
    GVariantDict args;
    g_variant_dict_init(&args, nullptr);
    g_variant_dict_insert(&args, "name", "s", handler.c_str());
    g_variant_dict_insert(&args, "count", "i", count);
    g_variant_dict_insert(&args, "size", "i", size);
    // Lives on this frame; it stays valid for the callback because the function does not return
    // before runUntil sees done.
    struct Outcome {
        bool done = false;
        double ms = -1;
    } outcome;
    webkit_web_view_call_async_javascript_function(
        view, "return await window.bench(name, count, size);", -1, g_variant_dict_end(&args),
        nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* out = static_cast<Outcome*>(data);
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                WEBKIT_WEB_VIEW(source), result, &error);
            // Any JavaScript failure prints the message and ends the process with status 1 instead
            // of returning the -1 default.
            if (value == nullptr) {
                std::fprintf(stderr, "bench_webview: %s\n", error->message);
                std::exit(1);
            }
            out->ms = jsc_value_to_double(value);
            g_object_unref(value);
            out->done = true;
        },
        &outcome);
    runUntil([&] { return outcome.done; });
    return outcome.ms;
}

// Round trips (µs) from consecutive arrivals of one run.
void appendIntervals(const std::vector<Clock::time_point>& times, std::vector<double>& out) {
    // n arrivals give n - 1 intervals; fewer than two arrivals add nothing. Arrivals at 0, 40 and
    // 95 µs give 40 and 55.
    for (std::size_t i = 1; i < times.size(); ++i) {
        out.push_back(std::chrono::duration<double, std::micro>(times[i] - times[i - 1]).count());
    }
}

// Sorts a copy and takes the element at floor(fraction × (n - 1)). With 5 values, 0.5 picks index
// 2 and 0.99 picks index 3 (3.96 truncated).
double percentile(std::vector<double> values, double fraction) {
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1));
    return values[index];
}

// The handler is connected before the check, so a finish that happens in between is not missed. It
// is disconnected afterwards so the stack flag is never written after return.
void waitForLoad(WebKitWebView* view) {
    bool loaded = false;
    const gulong id = g_signal_connect(
        view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
            if (event == WEBKIT_LOAD_FINISHED) {
                *static_cast<bool*>(data) = true;
            }
        }),
        &loaded);
    // A view that is not loading and already has a URI is taken as loaded and is not waited for.
    if (webkit_web_view_is_loading(view) || webkit_web_view_get_uri(view) == nullptr) {
        runUntil([&] { return loaded; });
    }
    g_signal_handler_disconnect(view, id);
}

// The ratio passes at or below the target. For example, 1.20 against 1.25 meets the target.
const char* verdict(double ratio, double target) {
    return ratio <= target ? "meets" : "MISSES";
}

}  // namespace

// The counts come from atoi, so a non-numeric argument gives 0. The defaults are 10000 trivial and
// 200 big requests.
int main(int argc, char** argv) {
    const int trivialCount = argc > 1 ? std::atoi(argv[1]) : 10000;
    const int bigCount = argc > 2 ? std::atoi(argv[2]) : 200;
    // 4 × 1024 × 1024 = 4194304 characters per big request.
    constexpr int kBigSize = 4 * 1024 * 1024;
    constexpr int kRounds = 5;

    // g_mkdtemp rewrites the XXXXXX in place, which is why the pattern is a mutable string passed
    // through data().
    std::string pattern = (fs::temp_directory_path() / "quillory-bench-XXXXXX").string();
    const fs::path scratch(g_mkdtemp(pattern.data()));
    fs::create_directories(scratch / "Web");
    std::ofstream(scratch / "Web" / "index.html") << kPage;
    // The web directory and the XDG data and config homes are pointed into the scratch directory.
    // This happens before gtk_init_check, Locations::fromEnvironment and the window are reached.
    g_setenv("QUILLORY_WEB_DIR", (scratch / "Web").c_str(), TRUE);
    g_setenv("XDG_DATA_HOME", (scratch / "data").c_str(), TRUE);
    g_setenv("XDG_CONFIG_HOME", (scratch / "config").c_str(), TRUE);
    // Without a display the benchmark ends with status 2 before anything is created.
    if (!gtk_init_check()) {
        std::fputs("bench_webview: no display; run it under xvfb-run -a\n", stderr);
        return 2;
    }
    const auto locations = quillory::Locations::fromEnvironment();
    quillory::installHostServices(quillory::Config::load(locations.configFile), locations);
    quillory::MainThread::claim();

    quillory::NotebookWindow window(quillory::bridgeServices());
    window.present();
    WebKitWebView* bridgeView = window.webView();

    // The bare echo: its own window, web view and handler, loading the same page.
    WebKitUserContentManager* echoContent = webkit_user_content_manager_new();
    // The handler is registered with reply under "echo" in the default script world, which is the
    // name the page looks up.
    webkit_user_content_manager_register_script_message_handler_with_reply(echoContent, "echo",
                                                                           nullptr);
    // The "::echo" detail connects this callback only to messages for that handler name.
    g_signal_connect(echoContent, "script-message-with-reply-received::echo",
                     G_CALLBACK(echoMessage), nullptr);
    auto* echoView = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", echoContent, nullptr));
    GtkWindow* echoWindow = GTK_WINDOW(gtk_window_new());
    gtk_window_set_default_size(echoWindow, 400, 300);
    gtk_window_set_child(echoWindow, GTK_WIDGET(echoView));
    gtk_window_present(echoWindow);
    // The echo view loads the notebook window's start page, so both views define window.bench.
    webkit_web_view_load_uri(echoView, window.startPage()->c_str());

    // window.bench exists only after a load finishes, so both views must be loaded before any
    // runInPage.
    waitForLoad(bridgeView);
    waitForLoad(echoView);

    Arrivals arrivals;
    arrivals.bridge = webkit_web_view_get_user_content_manager(bridgeView);
    arrivals.echo = echoContent;
    const guint signal =
        g_signal_lookup("script-message-with-reply-received", WEBKIT_TYPE_USER_CONTENT_MANAGER);
    // The hook fires for every emission of this signal by any content manager in the process,
    // including the window's. It runs before the window's handler, which stops the emission.
    g_signal_add_emission_hook(signal, 0, recordArrival, &arrivals, nullptr);

    // Warm both paths up (JIT, the files queue thread, allocations).
    runInPage(bridgeView, "notebook", 500, 0);
    runInPage(echoView, "echo", 500, 0);

    std::vector<double> bridgeTrips;
    std::vector<double> echoTrips;
    // With the default 10000: 2001 arrivals per run give 2000 trips, and 5 rounds give 10000 trips
    // per handler.
    const int perRound = trivialCount / kRounds + 1;  // n arrivals give n - 1 round trips
    for (int round = 0; round < kRounds; ++round) {
        // Each round runs the bridge and then the echo, so both see the same machine drift.
        for (auto [view, name, times, trips] :
             {std::tuple{bridgeView, "notebook", &arrivals.bridgeTimes, &bridgeTrips},
              std::tuple{echoView, "echo", &arrivals.echoTimes, &echoTrips}}) {
            // Cleared per run so no interval spans two runs; a run's first arrival has nothing
            // before it.
            times->clear();
            arrivals.recording = true;
            runInPage(view, name, perRound, 0);
            arrivals.recording = false;
            appendIntervals(*times, *trips);
        }
    }

    double bridgeBig = 0;
    double echoBig = 0;
    // 200 gives 50 per round over 4 rounds. Any count below 4 still runs 1 per round. The totals
    // add the page's own millisecond timings.
    const int bigPerRound = std::max(1, bigCount / 4);
    for (int round = 0; round < 4; ++round) {
        bridgeBig += runInPage(bridgeView, "notebook", bigPerRound, kBigSize);
        echoBig += runInPage(echoView, "echo", bigPerRound, kBigSize);
    }

    // The percentiles come from all rounds pooled together.
    const double bridgeMedian = percentile(bridgeTrips, 0.5);
    const double echoMedian = percentile(echoTrips, 0.5);
    const double bridgeP99 = percentile(bridgeTrips, 0.99);
    const double echoP99 = percentile(echoTrips, 0.99);
    std::printf("trivial requests (unknown operation), %zu round trips each\n", bridgeTrips.size());
    std::printf("  bridge: median %8.1f us   p99 %8.1f us\n", bridgeMedian, bridgeP99);
    std::printf("  echo:   median %8.1f us   p99 %8.1f us\n", echoMedian, echoP99);
    // kBigSize >> 20 prints 4, the size in MiB.
    std::printf("%d requests carrying a %d MiB string\n", bigPerRound * 4, kBigSize >> 20);
    std::printf("  bridge: %8.1f ms   echo: %8.1f ms\n", bridgeBig, echoBig);
    // Each ratio is bridge over echo, so 1.00 means the bridge costs the same as the bare handler.
    const double medianRatio = bridgeMedian / echoMedian;
    const double p99Ratio = bridgeP99 / echoP99;
    const double bigRatio = bridgeBig / echoBig;
    std::printf("ratio median_bridge/median_echo = %.2f (target <= 1.25: %s)\n", medianRatio,
                verdict(medianRatio, 1.25));
    std::printf("ratio p99_bridge/p99_echo = %.2f\n", p99Ratio);
    std::printf("ratio 4MiB_bridge/4MiB_echo = %.2f (target <= 1.50: %s)\n", bigRatio,
                verdict(bigRatio, 1.5));

    // The echo window is destroyed and the content manager made by _new is released. The scratch
    // directory is removed with an error_code so a failure does not throw.
    gtk_window_destroy(echoWindow);
    g_object_unref(echoContent);
    std::error_code ignored;
    fs::remove_all(scratch, ignored);
    return 0;
}
