// Drive transfers of a large library archive: "driveBackup" (the resumable upload, session and
// one PUT) and "driveRestore" (download, SHA-256, UTF-8 check), each against raw libcurl doing
// the same requests to the same fake Drive in the same run. The fakes run in their own process
// (tools/quillory-fakes), so this process's peak memory is the host's alone; it is printed as
// growth over the archive's size.
//
//   build/default/bench/bench_drive          (QUILLORY_BENCH_DRIVE_MIB, default 200)

#include <curl/curl.h>
#include <fcntl.h>
#include <glib.h>
#include <signal.h>
#include <simdjson.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "BenchRatios.h"
#include "account/AccountService.h"
#include "account/AccountVault.h"
#include "account/FakeSecretStore.h"
#include "core/Config.h"
#include "core/Digest.h"
#include "core/Executors.h"
#include "google/FollowingSheet.h"
#include "google/GoogleDriveStore.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace quillory;

// State shared by every benchmark and by main: the configured services, the signed-in uid, the
// access token reused by the raw requests, the archive text and the round counter that stamp()
// bumps.
struct World {
    Config config;
    std::unique_ptr<AccountService> account;
    std::unique_ptr<GoogleDriveStore> store;
    std::string uid;
    std::string token;
    std::string text;
    int round = 0;
};
// Set by main before any Raw is built or any benchmark runs; every helper below reads through it.
World* g_world = nullptr;

// The archive text: a library of books with long notes, ~`bytes` long, with a Vietnamese
// title so the UTF-8 check has work to do.
std::string libraryText(std::size_t bytes) {
    // Appends books, each with a 1 MiB note, until the size reaches bytes, so the result
    // overshoots by less than one book; 200 MiB gives 200 books. The text ends with a note
    // followed by the closing quote and "}]}".
    std::string text = R"({"version":1,"books":[)";
    const std::string note(1 << 20, 'n');
    for (int i = 0; text.size() < bytes; ++i) {
        text += (i == 0 ? "" : ",") + std::string(R"({"id":"b)") + std::to_string(i) +
                R"(","title":"Sổ tay hóa học ✓","notes":")" + note + "\"}";
    }
    text += "]}";
    return text;
}

// Makes each round's text new, so the backup is never answered from an identical one.
void stamp(std::string& text, int round) {
    // Seven digits while round stays below 9000000, so round 3 writes 1000003 over the last seven
    // characters of the final note. The text keeps its length. This needs a final note at least as
    // long as the mark, which libraryText gives for any nonzero size.
    const std::string mark = std::to_string(1000000 + round);
    // Inside the last note, just before its closing quote and "}]}".
    text.replace(text.size() - 4 - mark.size(), mark.size(), mark);
}

// Reads the peak resident size (VmHWM) in KiB. std::stoull skips the spaces after the label and
// stops at the kB unit. Returns 0 if no such line is found.
std::size_t peakResidentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::stoull(line.substr(6));
        }
    }
    return 0;
}
// Same parse for the current resident size (VmRSS).
std::size_t residentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stoull(line.substr(6));
        }
    }
    return 0;
}
// On Linux, writing 5 to clear_refs resets VmHWM to the current resident size, so the next peak
// reading covers only what follows.
void resetPeak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

// --- raw libcurl -----------------------------------------------------------------------------

struct Raw {
    // One easy handle per Raw, reused for both requests of an upload.
    CURL* easy = curl_easy_init();
    curl_slist* rules = nullptr;
    // Collects the configured connect-to rules, so requests to the googleapis.com URLs below reach
    // the fake Drive.
    Raw() {
        for (const auto& rule : g_world->config.connectTo) {
            rules = curl_slist_append(rules, rule.c_str());
        }
    }
    ~Raw() {
        curl_slist_free_all(rules);
        curl_easy_cleanup(easy);
    }
    // Resets every option before each request, so the POST's body and header callback do not carry
    // into the following PUT. curl_easy_reset keeps open connections for reuse. The headers list
    // must stay alive until curl_easy_perform returns.
    void common(const std::string& url, curl_slist* headers) {
        curl_easy_reset(easy);
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy, CURLOPT_CONNECT_TO, rules);
        curl_easy_setopt(easy, CURLOPT_CAINFO, g_world->config.extraCA->c_str());
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    }
};

// Write callback appending into a std::string. Returning anything other than size*count makes
// libcurl abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}
std::size_t collectHeader(char* data, std::size_t size, std::size_t count, void* out) {
    const std::string line(data, size * count);
    if (line.rfind("Location:", 0) == 0 || line.rfind("location:", 0) == 0) {
        *static_cast<std::string*>(out) = line.substr(9, line.find_last_not_of("\r\n ") - 8);
        while (!static_cast<std::string*>(out)->empty() &&
               static_cast<std::string*>(out)->front() == ' ') {
            static_cast<std::string*>(out)->erase(0, 1);
        }
    }
    return size * count;
}

// Upload progress: at is the offset already handed to libcurl.
struct Reading {
    const std::string* text;
    std::size_t at = 0;
};
// Read callback copying at most one buffer from the current offset. Once at reaches the end it
// returns 0, which libcurl takes as the end of the body.
std::size_t readBody(char* buffer, std::size_t size, std::size_t count, void* data) {
    auto* reading = static_cast<Reading*>(data);
    const std::size_t n = std::min(size * count, reading->text->size() - reading->at);
    std::memcpy(buffer, reading->text->data() + reading->at, n);
    reading->at += n;
    return n;
}

// The resumable upload by hand: POST the metadata for a session, PUT the bytes from a read
// callback.
void rawUpload(const std::string& text) {
    // Two requests on one handle: the POST returns the session URL in its Location header, and the
    // PUT sends the whole text to that URL.
    Raw raw;
    const std::string bearer = "Authorization: Bearer " + g_world->token;
    const json metadata = {{"name", "raw.json"},
                           {"parents", {"appDataFolder"}},
                           {"mimeType", "application/json"},
                           {"appProperties", {{"scribbitOwner", "raw"}}}};
    const std::string body = metadata.dump();
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, bearer.c_str());
    headers = curl_slist_append(headers, "Content-Type: application/json; charset=utf-8");
    headers = curl_slist_append(headers, "X-Upload-Content-Type: application/json");
    // Declares the final length before any bytes are sent, as the resumable protocol asks.
    headers = curl_slist_append(
        headers, ("X-Upload-Content-Length: " + std::to_string(text.size())).c_str());
    raw.common("https://www.googleapis.com/upload/drive/v3/files?uploadType=resumable&fields=id",
               headers);
    std::string location;
    std::string ignored;
    // POSTFIELDS makes this a POST with the metadata JSON as its body; the response body goes to
    // ignored.
    curl_easy_setopt(raw.easy, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(raw.easy, CURLOPT_HEADERFUNCTION, collectHeader);
    curl_easy_setopt(raw.easy, CURLOPT_HEADERDATA, &location);
    curl_easy_setopt(raw.easy, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(raw.easy, CURLOPT_WRITEDATA, &ignored);
    curl_easy_perform(raw.easy);
    curl_slist_free_all(headers);

    headers = nullptr;
    headers = curl_slist_append(headers, bearer.c_str());
    headers = curl_slist_append(headers, "Content-Type: application/json");
    // The PUT targets the session URL taken from the Location header.
    raw.common(location, headers);
    Reading reading{&text};
    curl_easy_setopt(raw.easy, CURLOPT_UPLOAD, 1L);
    // A known size lets libcurl send a Content-Length header instead of chunked encoding.
    curl_easy_setopt(raw.easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(text.size()));
    curl_easy_setopt(raw.easy, CURLOPT_READFUNCTION, readBody);
    curl_easy_setopt(raw.easy, CURLOPT_READDATA, &reading);
    curl_easy_setopt(raw.easy, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(raw.easy, CURLOPT_WRITEDATA, &ignored);
    long status = 0;
    curl_easy_perform(raw.easy);
    curl_easy_getinfo(raw.easy, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    // Any status other than 200 ends the process with status 1, so no failed upload is ever timed
    // as a result.
    if (status != 200) {
        std::fprintf(stderr, "bench_drive: raw upload answered %ld\n", status);
        std::exit(1);
    }
}

// GET alt=media into a presized buffer, then SHA-256 and the UTF-8 check.
std::string rawDownload(const std::string& id, std::size_t size) {
    Raw raw;
    const std::string bearer = "Authorization: Bearer " + g_world->token;
    curl_slist* headers = curl_slist_append(nullptr, bearer.c_str());
    raw.common("https://www.googleapis.com/drive/v3/files/" + id + "?alt=media", headers);
    std::string body;
    // Presized to the archive length, so appending a response of that length does not reallocate.
    body.reserve(size);
    curl_easy_setopt(raw.easy, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(raw.easy, CURLOPT_WRITEDATA, &body);
    curl_easy_perform(raw.easy);
    curl_slist_free_all(headers);
    // The digest and UTF-8 check mirror the work driveRestore does after its download;
    // DoNotOptimize keeps the compiler from dropping either.
    benchmark::DoNotOptimize(sha256Hex(body));
    benchmark::DoNotOptimize(simdjson::validate_utf8(body.data(), body.size()));
    return body;
}

// --- the benchmarks --------------------------------------------------------------------------

std::string g_lastBackup;

// stamp and building the request, which copies the whole text, happen before started. The manual
// time therefore covers only the store's handle call.
void drive_backup(benchmark::State& state) {
    for (auto _ : state) {
        stamp(g_world->text, ++g_world->round);
        const json request = {{"scope", g_world->uid}, {"text", g_world->text}};
        const auto started = Clock::now();
        const json stored = g_world->store->handle("driveBackup", request);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - started).count());
        // driveRestore and the raw download both fetch this id. main also sets it before the runs,
        // so restores have an id even if the backup benchmarks are filtered out.
        g_lastBackup = stored["id"];
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_world->text.size()));
}
// Two iterations in each of three repetitions: six full-archive uploads per benchmark, timed by
// SetIterationTime.
BENCHMARK(drive_backup)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->Repetitions(3);

// Stamps outside the timed span, as drive_backup does; the timed span includes creating the Raw
// handle.
void raw_curl_resumable_upload(benchmark::State& state) {
    for (auto _ : state) {
        stamp(g_world->text, ++g_world->round);
        const auto started = Clock::now();
        rawUpload(g_world->text);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - started).count());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_world->text.size()));
}
BENCHMARK(raw_curl_resumable_upload)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->Repetitions(3);

void drive_restore(benchmark::State& state) {
    for (auto _ : state) {
        const auto started = Clock::now();
        const json text =
            g_world->store->handle("driveRestore", {{"scope", g_world->uid}, {"id", g_lastBackup}});
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - started).count());
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_world->text.size()));
}
BENCHMARK(drive_restore)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->Repetitions(3);

void raw_curl_download_check(benchmark::State& state) {
    for (auto _ : state) {
        const auto started = Clock::now();
        // Fetches the id stored by the last driveBackup; the raw uploads never change
        // g_lastBackup.
        benchmark::DoNotOptimize(rawDownload(g_lastBackup, g_world->text.size()));
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - started).count());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_world->text.size()));
}
BENCHMARK(raw_curl_download_check)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->Repetitions(3);

// Pairs each store benchmark with the raw libcurl benchmark that makes the same requests, for
// runAndPrintRatios.
QUILLORY_BENCH_RATIO("drive_backup", "raw_curl_resumable_upload");
QUILLORY_BENCH_RATIO("drive_restore", "raw_curl_download_check");

// Runs work on another thread while this thread drains the default GLib main context without
// blocking, once per millisecond, so whatever the worker schedules on the main loop still runs.
// get() returns the result or rethrows the worker's exception.
template <typename Work>
auto onWorker(Work work) {
    auto result = std::async(std::launch::async, work);
    while (result.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
        g_main_context_iteration(nullptr, FALSE);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return result.get();
}

}  // namespace

int main(int argc, char** argv) {
    const char* mibText = std::getenv("QUILLORY_BENCH_DRIVE_MIB");
    // Archive size in MiB, 200 when the variable is unset.
    const std::size_t mib = mibText != nullptr ? std::strtoull(mibText, nullptr, 10) : 200;

    // The fakes in their own process.
    char scratchPattern[] = "/tmp/quillory-bench-drive-XXXXXX";
    // mkdtemp fills in the X characters and creates the directory; it holds the fakes' config and
    // their stdout.
    const fs::path scratch = ::mkdtemp(scratchPattern);
    const std::string configPath = (scratch / "fakes.json").string();
    const std::string program = QUILLORY_FAKES_PROGRAM;
    char* fakeArgs[] = {const_cast<char*>(program.c_str()), const_cast<char*>(configPath.c_str()),
                        nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The fakes' stdout goes to a file, which the loop below polls for their startup line.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, (scratch / "fakes.out").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t fakes = 0;
    if (posix_spawn(&fakes, program.c_str(), &actions, nullptr, fakeArgs, environ) != 0) {
        std::fprintf(stderr, "bench_drive: cannot start %s\n", program.c_str());
        return 2;
    }
    std::string announced;
    // Polls up to 200 times at 50 ms, about 10 seconds, rereading the whole file each time until
    // the text contains "uid ".
    for (int i = 0; i < 200 && announced.find("uid ") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::ifstream out(scratch / "fakes.out");
        std::ostringstream read;
        read << out.rdbuf();
        announced = read.str();
    }
    std::smatch found;
    // Takes the word characters after "uid " as the user id. If there are none, the child is
    // stopped and main returns 2.
    if (!std::regex_search(announced, found, std::regex("uid (\\w+)"))) {
        std::fprintf(stderr, "bench_drive: the fakes did not start\n");
        ::kill(fakes, SIGTERM);
        return 2;
    }

    World world;
    g_world = &world;
    world.uid = found[1];
    // Reads the same path that was passed to the fakes as their argument.
    world.config = Config::load(configPath);
    const auto secrets = std::make_shared<testing::FakeSecretStore>();
    // The vault gets its fake secret store before AccountService is built; it is removed again at
    // exit.
    AccountVault::install(secrets);
    // Claims this thread as the main thread before the services are created.
    MainThread::claim();
    world.account = std::make_unique<AccountService>(world.config);
    world.account->handle(
        "accountLogin",
        {{"scope", "guest"}, {"email", "lan@example.com"}, {"password", "a-good-password"}});
    world.store = std::make_unique<GoogleDriveStore>(world.config, *world.account);
    auto sheet = std::make_shared<FollowingSheet>(world.config, [] { return true; });
    NativeGoogleBrowser browser(sheet, world.config);
    // Authorization runs on a worker through onWorker while this thread serves the main loop.
    const GoogleAuthorization authorization =
        onWorker([&] { return browser.authorize({.drive = true}); });
    world.store->connect(authorization.grant, world.uid, false);
    // The raw libcurl requests use the same access token as the store.
    world.token = authorization.grant.access;
    // mib << 20 converts to bytes; 200 gives 209715200.
    world.text = libraryText(mib << 20);

    // Peak memory of one backup and one restore, before the timed runs.
    const std::size_t before = residentKiB();
    // Stamps before this first backup, so its text differs from every one uploaded later.
    resetPeak();
    stamp(world.text, ++world.round);
    {
        const json request = {{"scope", world.uid}, {"text", world.text}};
        // Taken after the request JSON holds its copy of the text, so the printed growth is what
        // driveBackup adds beyond that copy. For example, a 600000 KiB peak over 450000 KiB prints
        // 146.5 MiB.
        const std::size_t withRequest = residentKiB();
        g_lastBackup = world.store->handle("driveBackup", request)["id"];
        std::printf(
            "driveBackup peak growth over the request: %.1f MiB (archive %.1f MiB; "
            "target ≤ archive + 64 MiB)\n",
            (static_cast<double>(peakResidentKiB()) - withRequest) / 1024.0,
            world.text.size() / 1048576.0);
    }
    // Resets again, so the restore's figure does not include the backup's peak.
    resetPeak();
    const std::size_t beforeRestore = residentKiB();
    {
        // The restored JSON stays alive until the end of the block, after the peak has been read.
        const json restored =
            world.store->handle("driveRestore", {{"scope", world.uid}, {"id", g_lastBackup}});
        std::printf(
            "driveRestore peak growth: %.1f MiB (archive %.1f MiB; target ≤ archive + "
            "64 MiB)\n",
            (static_cast<double>(peakResidentKiB()) - beforeRestore) / 1024.0,
            world.text.size() / 1048576.0);
    }
    (void)before;
    // Flushes the memory lines before the benchmark output begins.
    std::fflush(stdout);

    // The timed runs start only after the peak measurements above.
    const int status = quillory::bench::runAndPrintRatios(argc, argv);
    ::kill(fakes, SIGTERM);
    ::waitpid(fakes, nullptr, 0);
    // Removes the fake secret store from the vault before exit.
    AccountVault::install(nullptr);
    std::error_code ignored;
    // The error_code overload reports failure instead of throwing, so cleanup cannot change the
    // exit status.
    fs::remove_all(scratch, ignored);
    return status;
}
