// What the dispatcher adds to a request: envelope check, route lookup, precondition and the
// exactly-once reply, against calling the same no-op service directly. Each request is timed on
// its own so that the median and the 99th percentile per request can be printed.

#include <glib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "BenchRatios.h"
#include "app/NotebookBridge.h"
#include "app/WindowPort.h"
#include "core/Executors.h"

namespace {

using quillory::BridgeOutcome;
using quillory::BridgeReply;
using Clock = std::chrono::steady_clock;

class Window final : public quillory::WindowPort {
public:
    bool hasWindow() const override { return true; }
    bool hasRootController() const override { return true; }
    bool presentsSomething() const override { return false; }
    bool hasPencilInput() const override { return true; }
};

struct Percentiles {
    double median = 0;
    double p99 = 0;
};

Percentiles percentiles(std::vector<double>& nanos) {
    std::sort(nanos.begin(), nanos.end());
    return {nanos[nanos.size() / 2], nanos[nanos.size() * 99 / 100]};
}

Percentiles directResult, inlineResult, queuedResult;

const nlohmann::json& requestBody() {
    // A typical small request; "exportArchive" is row 24, so the lookup walks nearly all rows.
    static const nlohmann::json body = {
        {"op", "exportArchive"}, {"scope", "guest"}, {"variant", "edited"}, {"base64", "UEsDBA=="}};
    return body;
}

nlohmann::json noop(const std::string& op, const nlohmann::json& request) {
    return op.size() + request.size() > 0;
}

void recordCounters(benchmark::State& state, std::vector<double>& nanos, Percentiles& into) {
    into = percentiles(nanos);
    state.counters["median_ns"] = into.median;
    state.counters["p99_ns"] = into.p99;
}

// The service called as a route would call it: with the operation name and a copy of the body.
void BM_direct_service(benchmark::State& state) {
    std::vector<double> nanos;
    nanos.reserve(static_cast<std::size_t>(state.max_iterations));
    const quillory::ServiceCall service = noop;
    for (auto _ : state) {
        const auto start = Clock::now();
        nlohmann::json body = requestBody();
        const std::string op = body["op"];
        benchmark::DoNotOptimize(service(op, body));
        nanos.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
    }
    recordCounters(state, nanos, directResult);
}

// Envelope, route table, precondition and reply, for an inline row answered by the no-op.
void BM_dispatch_inline(benchmark::State& state) {
    quillory::MainThread::claim();
    quillory::BridgeServices services = quillory::BridgeServices::unserved();
    services.windowOperations["exportArchive"] = [](const std::string& op,
                                                    const nlohmann::json& request,
                                                    const quillory::WindowContext&,
                                                    const BridgeReply& reply) {
        reply.resolve(noop(op, request));
    };
    quillory::NotebookBridge bridge(std::make_shared<Window>(), services);
    const quillory::FrameInfo frame{true, "file:///opt/quillory/Web/index.html"};
    std::size_t answered = 0;
    std::vector<double> nanos;
    nanos.reserve(static_cast<std::size_t>(state.max_iterations));
    for (auto _ : state) {
        const auto start = Clock::now();
        bridge.receive(frame, requestBody(),
                       BridgeReply([&answered](BridgeOutcome) { ++answered; }));
        nanos.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
    }
    if (answered != static_cast<std::size_t>(state.iterations())) {
        state.SkipWithError("a request was not answered exactly once");
    }
    recordCounters(state, nanos, inlineResult);
}

// A round trip through the files queue and back to the main loop (thread hops included).
void BM_dispatch_files_queue(benchmark::State& state) {
    quillory::MainThread::claim();
    quillory::NotebookBridge bridge(std::make_shared<Window>(), quillory::BridgeServices::unserved());
    const quillory::FrameInfo frame{true, "file:///opt/quillory/Web/index.html"};
    const nlohmann::json body = {{"op", "load"}, {"scope", "guest"}};
    std::vector<double> nanos;
    nanos.reserve(static_cast<std::size_t>(state.max_iterations));
    for (auto _ : state) {
        bool done = false;
        const auto start = Clock::now();
        bridge.receive(frame, body, BridgeReply([&done](BridgeOutcome) { done = true; }));
        while (!done) {
            g_main_context_iteration(nullptr, TRUE);
        }
        nanos.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
    }
    recordCounters(state, nanos, queuedResult);
}

}  // namespace

BENCHMARK(BM_direct_service)->Iterations(100000)->UseRealTime();
BENCHMARK(BM_dispatch_inline)->Iterations(100000)->UseRealTime();
BENCHMARK(BM_dispatch_files_queue)->Iterations(20000)->UseRealTime();
QUILLORY_BENCH_RATIO("BM_dispatch_inline", "BM_direct_service");

int main(int argc, char** argv) {
    const int status = quillory::bench::runAndPrintRatios(argc, argv);
    if (directResult.median > 0 && inlineResult.median > 0) {
        std::printf("dispatcher added cost per request: median %.2f us, p99 %.2f us (target < 5 us)\n",
                    (inlineResult.median - directResult.median) / 1000,
                    (inlineResult.p99 - directResult.p99) / 1000);
    }
    if (queuedResult.median > 0) {
        std::printf("files-queue round trip: median %.2f us, p99 %.2f us\n",
                    queuedResult.median / 1000, queuedResult.p99 / 1000);
    }
    return status;
}
