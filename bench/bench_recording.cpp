// Fetching a 60-minute recording (AAC, 24 kHz, mono, 48 kbit/s: about 21 MB) through the bridge
// line by line, as "audioRecover" and the end of "audioStop" return it, against reading the
// same file into memory and Base64-encoding it.
//
// The recording is made once at start-up by GStreamer's (non-live) test source through the
// recorder's own elements, in a temporary folder that is removed at the end.

#include <fcntl.h>
#include <glib.h>
#include <gst/gst.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "BenchRatios.h"
#include "app/BridgeLines.h"
#include "app/NotebookBridge.h"
#include "app/WindowPort.h"
#include "core/Base64.h"
#include "core/Executors.h"
#include "core/FileHandle.h"
#include "study/DeviceStudyTools.h"

namespace {

// The id sent in every audioRecover request; recording() names its file after the same id in upper
// case.
constexpr const char* kId = "3b241101-e2bb-4255-8caf-4136c566a962";

// The only window the bridges here get: every query returns a fixed answer, with a window and a
// root controller present, nothing presented and no pencil input.
class Window final : public quillory::WindowPort {
  public:
    bool hasWindow() const override { return true; }
    bool hasRootController() const override { return true; }
    bool presentsSomething() const override { return false; }
    bool hasPencilInput() const override { return false; }
};

// Set once in main from mkdtemp before the recording is made or any benchmark runs. Every path
// below is built under it, and main removes the whole tree after the runs.
std::filesystem::path folder;

// Built from the same "QuilloryRecordings" folder that toolsSetup hands the study tools as
// recordingsFolder, so the file made here lies in the folder the tools are given.
std::filesystem::path recording() {
    return folder / "QuilloryRecordings" / "3B241101-E2BB-4255-8CAF-4136C566A962.m4a";
}

// Returns true only when the pipeline reaches end of stream. A parse failure or an error message
// from the bus gives false, and main then runs no benchmark.
bool makeRecording(int minutes) {
    std::filesystem::create_directories(recording().parent_path());
    gst_init(nullptr, nullptr);
    // Each buffer holds 24000 samples at a rate of 24000 Hz, so it is one second long. num-buffers
    // = minutes × 60 then sets the length: 60 minutes gives 3600 buffers.
    const std::string description =
        "audiotestsrc wave=pink-noise samplesperbuffer=24000 num-buffers=" +
        std::to_string(minutes * 60) +
        " ! audio/x-raw,rate=24000,channels=1 ! audioconvert ! avenc_aac bitrate=48000 "
        "! mp4mux fragment-duration=1000 ! filesink location=\"" +
        recording().string() + "\"";
    // A null pipeline and a set error both count as failure. The printed message falls back to "?"
    // when no GError was filled in.
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
    if (pipeline == nullptr || error != nullptr) {
        std::fprintf(stderr, "bench_recording: %s\n", error != nullptr ? error->message : "?");
        return false;
    }
    // The wait has no timeout and returns at the first end-of-stream or error message. Because the
    // test source is not live, this lasts as long as encoding takes.
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstBus* bus = gst_element_get_bus(pipeline);
    GstMessage* done = gst_bus_timed_pop_filtered(
        bus, GST_CLOCK_TIME_NONE, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    const bool ok = done != nullptr && GST_MESSAGE_TYPE(done) == GST_MESSAGE_EOS;
    gst_message_unref(done);
    gst_object_unref(bus);
    // The pipeline goes to the NULL state before its last reference is dropped, as GStreamer
    // requires when releasing a running pipeline.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    return ok;
}

// The study tools over the benchmark's folder, its recording among their files.
quillory::DeviceStudyTools::Setup toolsSetup() {
    // The calendars also go under the temporary folder.
    quillory::DeviceCalendar::Options calendar;
    calendar.root = folder / "calendars";
    quillory::DeviceStudyTools::Setup setup{
        std::move(calendar), quillory::ConsentStore(quillory::UserDefaults(folder / "defaults.json")),
        [] { return std::string("guest"); }};
    setup.recordingsFolder = folder / "QuilloryRecordings";
    return setup;
}

// Runs the full round trip: BridgeLines reads the request line, NotebookBridge hands audioRecover
// to the study tools, and the reply line comes back through the sink. The time includes the
// main-loop turns the reply needs.
void BM_audioRecover_bridge_line(benchmark::State& state) {
    quillory::MainThread::claim();
    quillory::DeviceStudyTools tools(toolsSetup());
    quillory::BridgeServices services = quillory::BridgeServices::unserved();
    services.studyTools = [&tools](const std::string& op, const nlohmann::json& request,
                                   const quillory::StudyWindow& window) {
        return tools.perform(op, request, window);
    };
    quillory::NotebookBridge bridge(std::make_shared<Window>(), services);
    // Reset at the start of every iteration and polled by the wait loop. Its final value is the
    // size of the last reply line, which line_MB reports.
    std::size_t written = 0;
    quillory::BridgeLines lines(
        bridge, [&written](std::span<const std::string_view> line) {
            for (const std::string_view piece : line) {
                written += piece.size();
            }
        },
        "file:///opt/quillory/Web/index.html");
    const std::string request =
        std::string(R"({"seq":1,"request":{"op":"audioRecover","id":")") + kId + "\"}}";
    for (auto _ : state) {
        written = 0;
        lines.receiveLine(std::string_view(request));
        // Blocks on the default GLib context, dispatching one batch of events per pass, until the
        // sink has counted any bytes. The sink adds every piece of a line in one call, so written
        // jumps from 0 straight to the whole line's size.
        while (written == 0) {
            g_main_context_iteration(nullptr, TRUE);
        }
    }
    // Counts the recording's size on disk per iteration, not the longer reply line.
    // BM_read_and_base64 uses the same count, so the two throughputs are comparable.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(std::filesystem::file_size(recording())));
    state.counters["line_MB"] = static_cast<double>(written) / 1e6;
}

// The parts of the bridge figure: the operation alone, on this thread, and writing its line.
void BM_audioRecover_direct(benchmark::State& state) {
    // Calls perform synchronously on this thread, with a default StudyWindow and no bridge or main
    // loop, so this is the operation alone.
    quillory::DeviceStudyTools tools(toolsSetup());
    const nlohmann::json request = {{"op", "audioRecover"}, {"id", kId}};
    for (auto _ : state) {
        benchmark::DoNotOptimize(tools.perform("audioRecover", request, {}));
    }
}

// Builds the reply once before the loop. Each iteration then only dispatches it as an event named
// "x" through BridgeLines to a sink that counts bytes. No request reaches this bridge, so it keeps
// the unserved services.
void BM_line_only(benchmark::State& state) {
    quillory::DeviceStudyTools tools(toolsSetup());
    const nlohmann::json request = {{"op", "audioRecover"}, {"id", kId}};
    const nlohmann::json reply = tools.perform("audioRecover", request, {});
    quillory::NotebookBridge bridge(std::make_shared<Window>(), quillory::BridgeServices::unserved());
    std::size_t written = 0;
    quillory::BridgeLines lines(
        bridge, [&written](std::span<const std::string_view> line) {
            for (const std::string_view piece : line) {
                written += piece.size();
            }
        },
        "file:///opt/quillory/Web/index.html");
    for (auto _ : state) {
        lines.dispatchEvent("x", reply);
    }
}

void BM_read_and_base64(benchmark::State& state) {
    for (auto _ : state) {
        quillory::FileHandle input = quillory::FileHandle::open(recording(), O_RDONLY);
        struct stat status {};
        ::fstat(input.get(), &status);
        // The string is sized from fstat, then resized to the count read actually returned, so a
        // short read shortens it.
        std::string bytes(static_cast<std::size_t>(status.st_size), '\0');
        bytes.resize(input.read(bytes.data(), bytes.size(), recording()));
        std::string data = "data:audio/mp4;base64,";
        // Reserves room for the prefix plus encodedSize, so the append fills space that already
        // exists.
        data.reserve(data.size() + quillory::base64::encodedSize(bytes.size()));
        quillory::base64::encodeAppend(
            std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), data);
        benchmark::DoNotOptimize(data.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(std::filesystem::file_size(recording())));
}

}  // namespace

// Every case is timed by wall clock, because the bridge case waits in the GLib main loop rather
// than computing.
BENCHMARK(BM_audioRecover_bridge_line)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_line_only)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_audioRecover_direct)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_read_and_base64)->Unit(benchmark::kMillisecond)->UseRealTime();
QUILLORY_BENCH_RATIO("BM_audioRecover_bridge_line", "BM_read_and_base64");

int main(int argc, char** argv) {
    char pattern[] = "/tmp/quillory-bench-recording-XXXXXX";
    // mkdtemp rewrites the XXXXXX in place, so pattern then names the created folder. If it fails,
    // the program ends with 1 before anything is made.
    if (::mkdtemp(pattern) == nullptr) {
        return 1;
    }
    folder = pattern;
    // If the recording cannot be made, no benchmark runs and the status is 1. The folder is
    // removed in either case.
    const int status = makeRecording(60) ? quillory::bench::runAndPrintRatios(argc, argv) : 1;
    std::filesystem::remove_all(folder);
    return status;
}
