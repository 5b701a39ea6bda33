#pragma once

// Every benchmark program compares our path with the raw library or memcpy doing the same work in
// the same run. This header runs the registered benchmarks with the console reporter and then
// prints one line per comparison:
//
//   rate base64_decode_64MiB = 1.84 GB/s
//   ratio base64_decode_64MiB / memcpy_text_64MiB = 0.21
//
// A ratio is our throughput divided by the baseline's: bytes per second when both benchmarks call
// SetBytesProcessed(), otherwise the inverse of the time per iteration. Like Google Benchmark's
// own rates, both follow CPU time unless a benchmark called UseRealTime(); CPU time keeps
// single-threaded figures steady on a machine that is busy with other work. With repetitions the
// median of the repetitions is used. A comparison whose benchmarks were filtered out prints
// nothing.
//
// Use, with BENCHMARK() registrations:
//   QUILLORY_BENCH_RATIO("base64_decode_64MiB", "memcpy_text_64MiB");
//   QUILLORY_BENCH_MAIN()
// or, with benchmarks registered at run time, call quillory::bench::compare(ours, baseline) for
// each pair and return quillory::bench::runAndPrintRatios(argc, argv) from main().

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace quillory::bench {

struct Comparison {
    std::string ours;
    std::string baseline;
};

inline std::vector<Comparison>& comparisons() {
    static std::vector<Comparison> registered;
    return registered;
}

// Registers a comparison; returns true so that it can initialise a namespace-scope constant.
inline bool compare(std::string ours, std::string baseline) {
    comparisons().push_back({std::move(ours), std::move(baseline)});
    return true;
}

// The console reporter that also keeps each benchmark's measurements for the summary. Colours
// only on a terminal, so that logs stay plain.
class CollectingReporter : public benchmark::ConsoleReporter {
  public:
    CollectingReporter()
        : ConsoleReporter(::isatty(STDOUT_FILENO) != 0 ? OO_ColorTabular : OO_Tabular) {}

    struct Measurement {
        std::vector<double> bytesPerSecond;
        std::vector<double> secondsPerIteration;
    };

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        // Each repetition when they are reported, otherwise (--benchmark_report_aggregates_only)
        // the median over the repetitions.
        const bool repetitionsReported = std::any_of(
            runs.begin(), runs.end(), [](const Run& r) { return r.run_type == Run::RT_Iteration; });
        for (const Run& run : runs) {
            const bool wanted = repetitionsReported ? run.run_type == Run::RT_Iteration
                                                    : run.aggregate_name == "median";
            if (!wanted || run.error_occurred) {
                continue;
            }
            Measurement& m = measurements_[keyOf(run)];
            if (const auto bytes = run.counters.find("bytes_per_second");
                bytes != run.counters.end()) {
                m.bytesPerSecond.push_back(bytes->second.value);
            }
            // The clock the benchmark asked for: CPU time unless it called UseRealTime(), as
            // for the bytes-per-second counter.
            const double total = run.run_name.time_type.empty() ? run.cpu_accumulated_time
                                                                : run.real_accumulated_time;
            const double perIteration =
                run.iterations > 0 ? total / static_cast<double>(run.iterations) : total;
            m.secondsPerIteration.push_back(perIteration);
        }
    }

    // Throughput in bytes per second, or 0 when the benchmark did not report bytes.
    double bytesPerSecond(const std::string& name) const {
        const auto found = measurements_.find(name);
        return found == measurements_.end() ? 0 : median(found->second.bytesPerSecond);
    }

    // ours ÷ baseline as throughputs; negative when either did not run.
    double ratio(const Comparison& c) const {
        const auto ours = measurements_.find(c.ours);
        const auto base = measurements_.find(c.baseline);
        if (ours == measurements_.end() || base == measurements_.end()) {
            return -1;
        }
        const double oursRate = median(ours->second.bytesPerSecond);
        const double baseRate = median(base->second.bytesPerSecond);
        if (oursRate > 0 && baseRate > 0) {
            return oursRate / baseRate;
        }
        const double oursTime = median(ours->second.secondsPerIteration);
        return oursTime > 0 ? median(base->second.secondsPerIteration) / oursTime : -1;
    }

    const std::map<std::string, Measurement>& measurements() const { return measurements_; }

  private:
    // The benchmark's own name and arguments, without the "/real_time", "/repeats:" or
    // "/threads:" decorations, so that QUILLORY_BENCH_RATIO names read like the BENCHMARK names.
    static std::string keyOf(const Run& run) {
        const auto& name = run.run_name;
        return name.args.empty() ? name.function_name : name.function_name + "/" + name.args;
    }

    static double median(std::vector<double> values) {
        if (values.empty()) {
            return 0;
        }
        std::sort(values.begin(), values.end());
        const std::size_t mid = values.size() / 2;
        return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
    }

    std::map<std::string, Measurement> measurements_;
};

// The ratios the last runAndPrintRatios() printed, by the name of our benchmark.
inline std::map<std::string, double>& printedRatios() {
    static std::map<std::string, double> ratios;
    return ratios;
}

// Runs the benchmarks the command line selects, then prints the rates and ratios.
inline int runAndPrintRatios(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::printf("\n");
    for (const auto& [name, measurement] : reporter.measurements()) {
        const double rate = reporter.bytesPerSecond(name);
        if (rate > 0) {
            std::printf("rate %s = %.2f GB/s\n", name.c_str(), rate / 1e9);
        }
    }
    for (const Comparison& c : comparisons()) {
        const double r = reporter.ratio(c);
        if (r >= 0) {
            std::printf("ratio %s / %s = %.2f\n", c.ours.c_str(), c.baseline.c_str(), r);
            printedRatios()[c.ours] = r;
        }
    }
    std::fflush(stdout);
    return 0;
}

}  // namespace quillory::bench

#define QUILLORY_BENCH_CONCAT_INNER(a, b) a##b
#define QUILLORY_BENCH_CONCAT(a, b) QUILLORY_BENCH_CONCAT_INNER(a, b)
// Prints "ratio OURS / BASELINE = R" after the run.
#define QUILLORY_BENCH_RATIO(ours, baseline)                                                  \
    [[maybe_unused]] static const bool QUILLORY_BENCH_CONCAT(quilloryBenchRatio_, __LINE__) = \
        ::quillory::bench::compare(ours, baseline)
#define QUILLORY_BENCH_MAIN()                                    \
    int main(int argc, char** argv) {                            \
        return ::quillory::bench::runAndPrintRatios(argc, argv); \
    }
