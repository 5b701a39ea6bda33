// Pen latency through the real window: samples enter the pen glue at 240 per second for 10 s
// (as the stylus gesture's signals hand theirs over) and the page's NotePencil.receive reports
// each batch straight back through a message handler. A sample's latency is the time from
// entering the glue to that report arriving here, so it also counts the trip back from the
// page: the figures are upper bounds of the time until receive runs.
//
//   xvfb-run -a -s "-screen 0 1280x800x24" bench_pencil [seconds] [rate]
//
// Prints the median and the 99th percentile, and how many samples were lost or reordered.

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
#include "pencil/PencilGesture.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Reports the time field of every sample it receives, in the order received.
constexpr const char* kPage = R"(<!doctype html>
<meta charset="utf-8"><title>pen bench</title>
<body style="margin:0"><div style="width:100vw;height:100vh"></div>
<script>
  globalThis.NotePencil = {
    receive(packets) {
      const times = [];
      for (const packet of packets) for (const sample of packet.samples) times.push(sample[3]);
      window.webkit.messageHandlers.pen.postMessage(times);
    },
  };
</script>
)";

void runUntil(const std::function<bool()>& done) {
    while (!done()) {
        g_main_context_iteration(nullptr, TRUE);
    }
}

double percentile(std::vector<double> values, double fraction) {
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1));
    return values[index];
}

struct Run {
    std::vector<Clock::time_point> entered;  // by sample index
    std::vector<double> latencies;           // ms, by arrival
    std::vector<long> order;                 // sample indices in arrival order
};

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 10;
    const double rate = argc > 2 ? std::atof(argv[2]) : 240;
    const long total = static_cast<long>(seconds * rate);

    std::string pattern = (fs::temp_directory_path() / "quillory-bench-XXXXXX").string();
    const fs::path scratch(g_mkdtemp(pattern.data()));
    fs::create_directories(scratch / "Web");
    std::ofstream(scratch / "Web" / "index.html") << kPage;
    g_setenv("QUILLORY_WEB_DIR", (scratch / "Web").c_str(), TRUE);
    g_setenv("XDG_DATA_HOME", (scratch / "data").c_str(), TRUE);
    g_setenv("XDG_CONFIG_HOME", (scratch / "config").c_str(), TRUE);
    if (!gtk_init_check()) {
        std::fputs("bench_pencil: no display; run it under xvfb-run -a\n", stderr);
        return 2;
    }
    const auto locations = quillory::Locations::fromEnvironment();
    quillory::installHostServices(quillory::Config::load(locations.configFile), locations);
    quillory::MainThread::claim();

    quillory::NotebookWindow window(quillory::bridgeServices());
    window.present();
    WebKitWebView* view = window.webView();
    bool loaded = false;
    g_signal_connect(view, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                         if (event == WEBKIT_LOAD_FINISHED) {
                             *static_cast<bool*>(data) = true;
                         }
                     }),
                     &loaded);
    runUntil([&] { return loaded && gtk_widget_get_width(GTK_WIDGET(view)) > 0; });

    Run run;
    run.entered.resize(static_cast<std::size_t>(total));
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
    webkit_user_content_manager_register_script_message_handler(content, "pen", nullptr);
    g_signal_connect(content, "script-message-received::pen",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, gpointer data) {
                         const auto now = Clock::now();
                         auto* into = static_cast<Run*>(data);
                         char* text = jsc_value_to_json(value, 0);
                         for (const auto& time : json::parse(text)) {
                             const auto index = static_cast<long>(time.get<double>());
                             into->order.push_back(index);
                             if (index >= 0 && index < static_cast<long>(into->entered.size())) {
                                 into->latencies.push_back(
                                     std::chrono::duration<double, std::milli>(
                                         now - into->entered[static_cast<std::size_t>(index)])
                                         .count());
                             }
                         }
                         g_free(text);
                     }),
                     &run);

    // One steady stroke; the sample's time field carries its index so the page's report names it.
    quillory::PencilGesture& pencil = *window.pencil();
    const auto period = std::chrono::duration<double>(1.0 / rate);
    const auto start = Clock::now();
    long next = 0;
    while (next < total) {
        const auto due = start + std::chrono::duration_cast<Clock::duration>(period * next);
        if (Clock::now() < due) {
            // Lets the page's reports in while waiting for the next sample.
            if (!g_main_context_iteration(nullptr, FALSE)) {
                g_usleep(200);
            }
            continue;
        }
        const quillory::PencilSample sample{100.0 + static_cast<double>(next % 500) * 0.5, 200.0,
                                            0.5, static_cast<double>(next)};
        run.entered[static_cast<std::size_t>(next)] = Clock::now();
        if (next == 0) {
            pencil.down(sample);
        } else if (next == total - 1) {
            pencil.up(sample);
        } else {
            pencil.motion(std::span(&sample, 1));
        }
        ++next;
    }
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    runUntil(
        [&] { return static_cast<long>(run.order.size()) >= total || Clock::now() > deadline; });

    long reordered = 0;
    for (std::size_t i = 1; i < run.order.size(); ++i) {
        reordered += run.order[i] <= run.order[i - 1] ? 1 : 0;
    }
    const long lost = total - static_cast<long>(run.order.size());
    if (run.latencies.empty()) {
        std::fputs("bench_pencil: the page reported nothing\n", stderr);
        return 1;
    }
    const double median = percentile(run.latencies, 0.5);
    const double p99 = percentile(run.latencies, 0.99);
    std::printf("pen samples: %ld at %.0f/s for %.1f s\n", total, rate, seconds);
    std::printf(
        "latency glue → NotePencil.receive (upper bound): median %.2f ms (target ≤ 4: %s), "
        "p99 %.2f ms (target ≤ 12: %s)\n",
        median, median <= 4 ? "meets" : "MISSES", p99, p99 <= 12 ? "meets" : "MISSES");
    std::printf("lost %ld, reordered %ld (target 0 and 0: %s)\n", lost, reordered,
                lost == 0 && reordered == 0 ? "meets" : "MISSES");
    std::error_code ignored;
    fs::remove_all(scratch, ignored);
    return lost == 0 && reordered == 0 ? 0 : 1;
}
