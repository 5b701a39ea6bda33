// A large template from the store: "storeImportPDF" through the dispatcher with the real
// services (token renewal, download to a temporary file, size and SHA-256 check, the PDF opened,
// filed in the signed-in library), against raw libcurl downloading the same bytes from the same
// fake into a file while it computes their SHA-256, in the same run. The fakes run in this
// process; the template store reads the PDF from disk as it sends it, so that only the host's
// own buffers show in the peak memory printed for one import.
//
//   build/default/bench/bench_account        (QUILLORY_BENCH_TEMPLATE_MIB, default 100)
//
// Targets: the import at ≥ 0.8× the raw download's speed, and a peak resident-memory growth of
// at most 32 MiB during one import. The program exits with 1 when either is missed.

#include <curl/curl.h>
#include <fcntl.h>
#include <glib.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "BenchRatios.h"
#include "account/AccountService.h"
#include "app/HostSetup.h"
#include "app/NotebookBridge.h"
#include "app/WindowPort.h"
#include "core/Config.h"
#include "core/Digest.h"
#include "core/Executors.h"
#include "core/Files.h"
#include "fakes/FakeIdentityService.h"
#include "fakes/FakeTemplateStore.h"
#include "library/NotebookPDFStore.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace quillory;

constexpr const char* kTemplateId = "bench-large-template";
constexpr double kSpeedTarget = 0.8;
constexpr double kGrowthTargetMiB = 32;

class Window final : public WindowPort {
  public:
    bool hasWindow() const override { return true; }
    bool hasRootController() const override { return true; }
    bool presentsSomething() const override { return false; }
    bool hasPencilInput() const override { return false; }
};

struct World {
    fs::path scratch;
    fs::path pdf;
    std::uint64_t bytes = 0;
    std::string sha256;
    std::string uid;
    std::unique_ptr<NotebookBridge> bridge;
};
World* g_world = nullptr;

// --- the template ------------------------------------------------------------------------------

// A one-page PDF of exactly `total` bytes (for any total above a few hundred bytes): a small
// page, and an embedded file of incompressible bytes that makes up the size. The cross-reference
// table is exact, so a reader opens it without scanning the file. Written in blocks of 1 MiB.
void writeTemplate(const fs::path& path, std::uint64_t total) {
    const std::string content = "0.2 0.3 0.8 RG 2 w 72 72 m 523 770 l S";
    const std::vector<std::string> small = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << >> /Contents 4 0 R "
        ">>",
        "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
    };
    std::string head = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
    std::vector<std::uint64_t> offsets;
    for (std::size_t i = 0; i < small.size(); ++i) {
        offsets.push_back(head.size());
        head += std::to_string(i + 1) + " 0 obj\n" + small[i] + "\nendobj\n";
    }
    offsets.push_back(head.size());
    const auto tailFor = [&](std::uint64_t length) {
        std::string opening =
            "5 0 obj\n<< /Type /EmbeddedFile /Length " + std::to_string(length) + " >>\nstream\n";
        std::string closing = "\nendstream\nendobj\n";
        const std::uint64_t table = head.size() + opening.size() + length + closing.size();
        closing += "xref\n0 6\n0000000000 65535 f \n";
        for (const std::uint64_t offset : offsets) {
            char entry[21];
            std::snprintf(entry, sizeof entry, "%010llu 00000 n \n",
                          static_cast<unsigned long long>(offset));
            closing += entry;
        }
        closing +=
            "trailer\n<< /Size 6 /Root 1 0 R >>\nstartxref\n" + std::to_string(table) + "\n%%EOF\n";
        return std::pair{opening, closing};
    };
    // The stream's length changes the digits around it: settle it in a few rounds.
    std::uint64_t length = total;
    for (int round = 0; round < 4; ++round) {
        const auto [opening, closing] = tailFor(length);
        const std::uint64_t fixed = head.size() + opening.size() + closing.size();
        length = total > fixed ? total - fixed : 1;
    }
    const auto [opening, closing] = tailFor(length);

    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << head << opening;
    std::vector<std::uint64_t> block((1u << 20) / sizeof(std::uint64_t));
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    for (std::uint64_t left = length; left > 0;) {
        for (auto& word : block) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            word = state;
        }
        const std::uint64_t n = std::min<std::uint64_t>(left, block.size() * sizeof block[0]);
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
        left -= n;
    }
    out << closing;
    out.close();
    if (!out) {
        std::fprintf(stderr, "bench_account: cannot write %s\n", path.c_str());
        std::exit(2);
    }
}

// --- memory ------------------------------------------------------------------------------------

std::size_t statusKiB(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(status, line)) {
        if (line.rfind(prefix, 0) == 0) {
            return std::stoull(line.substr(prefix.size()));
        }
    }
    return 0;
}
// Makes VmHWM start again from the current resident size.
bool resetPeak() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return static_cast<bool>(clear);
}

// --- through the dispatcher --------------------------------------------------------------------

BridgeOutcome send(const json& body) {
    static const FrameInfo frame{true, "file:///opt/quillory/Web/index.html"};
    std::optional<BridgeOutcome> outcome;
    g_world->bridge->receive(frame, body,
                             BridgeReply([&outcome](BridgeOutcome o) { outcome = std::move(o); }));
    while (!outcome) {
        g_main_context_iteration(nullptr, TRUE);
    }
    return std::move(*outcome);
}

json importRequest() {
    return {{"op", "storeImportPDF"},
            {"scope", g_world->uid},
            {"id", kTemplateId},
            {"sha256", g_world->sha256},
            {"bytes", g_world->bytes}};
}

// The imported PDF in the library, checked and then removed so that runs do not fill the disk.
void checkAndRemove(const BridgeOutcome& outcome) {
    if (outcome.error || !outcome.result.is_object() || outcome.result.value("count", 0) != 1) {
        std::fprintf(stderr, "bench_account: the import failed: %s\n",
                     outcome.error ? outcome.error->c_str() : outcome.result.dump().c_str());
        std::exit(2);
    }
    const fs::path library = hostLocations().dataFolder / "QuilloryStudyTrial" / "Accounts" /
                             g_world->uid / "Library.json";
    const fs::path filed =
        NotebookPDFStore::file(outcome.result["ref"].get<std::string>(), library);
    std::error_code error;
    if (fs::file_size(filed, error) != g_world->bytes || error) {
        std::fprintf(stderr, "bench_account: the template was not filed in the library\n");
        std::exit(2);
    }
    fs::remove(filed);
}

// --- raw libcurl -------------------------------------------------------------------------------

struct RawTarget {
    int fd = -1;
    EVP_MD_CTX* digest = nullptr;
    bool failed = false;
};
std::size_t writeAndDigest(char* data, std::size_t size, std::size_t count, void* out) {
    auto* target = static_cast<RawTarget*>(out);
    const std::size_t n = size * count;
    EVP_DigestUpdate(target->digest, data, n);
    for (std::size_t done = 0; done < n;) {
        const ssize_t wrote = ::write(target->fd, data + done, n - done);
        if (wrote <= 0) {
            target->failed = true;
            return 0;
        }
        done += static_cast<std::size_t>(wrote);
    }
    return n;
}

// GET with the account's ID token into a file, SHA-256 on the way, then the digest checked.
void rawDownload(const std::string& token) {
    const Config& config = hostConfig();
    const fs::path file = g_world->scratch / "raw.pdf";
    RawTarget target;
    target.fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    target.digest = EVP_MD_CTX_new();
    EVP_DigestInit_ex(target.digest, EVP_sha256(), nullptr);
    CURL* easy = curl_easy_init();
    curl_slist* rules = nullptr;
    for (const auto& rule : config.connectTo) {
        rules = curl_slist_append(rules, rule.c_str());
    }
    const std::string bearer = "Authorization: Bearer " + token;
    curl_slist* headers = curl_slist_append(nullptr, bearer.c_str());
    const std::string url = config.service("templateStore") + "/download/" + kTemplateId;
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_CONNECT_TO, rules);
    curl_easy_setopt(easy, CURLOPT_CAINFO, config.extraCA->c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, writeAndDigest);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &target);
    const CURLcode code = curl_easy_perform(easy);
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(target.digest, digest, &length);
    EVP_MD_CTX_free(target.digest);
    ::close(target.fd);
    curl_slist_free_all(headers);
    curl_slist_free_all(rules);
    curl_easy_cleanup(easy);
    if (code != CURLE_OK || status != 200 || target.failed ||
        toHex({digest, length}) != g_world->sha256) {
        std::fprintf(stderr, "bench_account: the raw download failed (%d, %ld)\n",
                     static_cast<int>(code), status);
        std::exit(2);
    }
    fs::remove(file);
}

// --- the benchmarks ----------------------------------------------------------------------------

void store_import_pdf(benchmark::State& state) {
    const json request = importRequest();
    for (auto _ : state) {
        const auto started = Clock::now();
        const BridgeOutcome outcome = send(request);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - started).count());
        checkAndRemove(outcome);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_world->bytes));
}
BENCHMARK(store_import_pdf)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->Repetitions(3);

void raw_curl_download_sha256(benchmark::State& state) {
    // A token as fresh as the import's, fetched outside the timed part.
    const std::string token =
        AccountService::shared(hostConfig()).current(g_world->uid, true).token;
    for (auto _ : state) {
        const auto started = Clock::now();
        rawDownload(token);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - started).count());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_world->bytes));
}
BENCHMARK(raw_curl_download_sha256)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->Repetitions(3);

QUILLORY_BENCH_RATIO("store_import_pdf", "raw_curl_download_sha256");

}  // namespace

int main(int argc, char** argv) {
    const char* mibText = std::getenv("QUILLORY_BENCH_TEMPLATE_MIB");
    const std::uint64_t mib = mibText != nullptr ? std::strtoull(mibText, nullptr, 10) : 100;
    if (mib == 0) {
        std::fputs("bench_account: QUILLORY_BENCH_TEMPLATE_MIB must be a positive number\n",
                   stderr);
        return 2;
    }

    World world;
    g_world = &world;
    char scratchPattern[] = "/tmp/quillory-bench-account-XXXXXX";
    world.scratch = ::mkdtemp(scratchPattern);
    // The host's folders, and its temporary downloads, inside the scratch folder.
    fs::create_directories(world.scratch / "tmp");
    ::setenv("HOME", world.scratch.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (world.scratch / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (world.scratch / "config").c_str(), 1);
    ::setenv("TMPDIR", (world.scratch / "tmp").c_str(), 1);

    world.pdf = world.scratch / "template.pdf";
    writeTemplate(world.pdf, mib << 20);
    world.bytes = fs::file_size(world.pdf);
    world.sha256 = sha256HexOfFile(world.pdf);

    fakes::FakeIdentityService identity;
    fakes::FakeTemplateStore store(identity);
    store.addFile(kTemplateId, world.pdf);
    identity.addUser("lan@example.com", "a-good-password", "Lan");

    Config config = Config::defaults();
    identity.applyTo(config);
    config.vault = VaultBackend::file;
    installHostServices(config, Locations::fromEnvironment());
    MainThread::claim();
    world.bridge = std::make_unique<NotebookBridge>(std::make_shared<Window>(), bridgeServices());
    const BridgeOutcome signedIn = send({{"op", "accountLogin"},
                                         {"scope", "guest"},
                                         {"email", "lan@example.com"},
                                         {"password", "a-good-password"}});
    if (signedIn.error) {
        std::fprintf(stderr, "bench_account: cannot sign in: %s\n", signedIn.error->c_str());
        return 2;
    }
    world.uid = signedIn.result["uid"];

    // One import on its own, for its peak memory. The first one also opens the connection and
    // loads what the import needs, which counts here as the host's too.
    const bool peakReset = resetPeak();
    const std::size_t before = statusKiB("VmRSS");
    checkAndRemove(send(importRequest()));
    const double growthMiB = (static_cast<double>(statusKiB("VmHWM")) - before) / 1024.0;
    std::printf("storeImportPDF of %.1f MiB: peak resident growth %.1f MiB (target ≤ %.0f MiB)%s\n",
                world.bytes / 1048576.0, growthMiB, kGrowthTargetMiB,
                peakReset ? "" : " [the peak could not be reset: lifetime peak]");
    std::fflush(stdout);

    const int status = bench::runAndPrintRatios(argc, argv);
    int missed = 0;
    if (growthMiB > kGrowthTargetMiB) {
        std::printf("MISSED: peak resident growth %.1f MiB > %.0f MiB\n", growthMiB,
                    kGrowthTargetMiB);
        missed = 1;
    }
    const auto ratio = bench::printedRatios().find("store_import_pdf");
    if (ratio != bench::printedRatios().end() && ratio->second < kSpeedTarget) {
        std::printf("MISSED: storeImportPDF at %.2f× the raw download (target ≥ %.1f×)\n",
                    ratio->second, kSpeedTarget);
        missed = 1;
    }
    std::fflush(stdout);

    world.bridge.reset();
    finishHost();
    std::error_code ignored;
    fs::remove_all(world.scratch, ignored);
    return status != 0 ? status : missed;
}
