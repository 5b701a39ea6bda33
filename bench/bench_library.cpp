// The library's file paths against the raw work they wrap, measured in the same run:
//   - "save" of a 20 MB library naming 200 PDFs over a previous 20 MB file, against an atomic
//     write (with fsync) of the same bytes;
//   - the archive of a library with 50 PDFs, against strict base64 encoding of the same bytes
//     from memory (and the archive's peak RSS growth);
//   - an import through "pdfImportChunk" in 3 MiB chunks through the bridge's line path (parse,
//     dispatch, files queue, reply line), against strict base64 decoding plus a write of the
//     same bytes.
// Sizes: QUILLORY_BENCH_ARCHIVE_MIB (default 256) and QUILLORY_BENCH_IMPORT_MIB (default 200);
// files go to QUILLORY_BENCH_DIR (default the temporary folder).

#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "BenchRatios.h"
#include "account/AccountVault.h"
#include "app/BridgeLines.h"
#include "app/NotebookBridge.h"
#include "app/WindowPort.h"
#include "core/Base64.h"
#include "core/Executors.h"
#include "core/Files.h"
#include "core/Uuid.h"
#include "library/NotebookFiles.h"
#include "library/NotebookPDFImports.h"
#include "library/NotebookPDFStore.h"
#include "platform/SecretStore.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace quillory;

constexpr std::size_t kMiB = 1024 * 1024;

std::size_t sizeFromEnvironment(const char* name, std::size_t fallbackMiB) {
    const char* value = std::getenv(name);
    const long mib = value != nullptr ? std::atol(value) : 0;
    return (mib > 0 ? static_cast<std::size_t>(mib) : fallbackMiB) * kMiB;
}

// A signed-out secret store: the current scope is "guest".
class EmptySecretStore final : public SecretStore {
  public:
    SecretRead read(std::string_view, std::string_view) override {
        return {SecretStatus::notFound, {}, std::nullopt};
    }
    SecretOutcome update(std::string_view, std::string_view, std::string_view) override {
        return {SecretStatus::notFound, {}};
    }
    SecretOutcome add(std::string_view, std::string_view, std::string_view) override { return {}; }
    SecretOutcome remove(std::string_view, std::string_view) override { return {}; }
};

// An environment variable set for one benchmark and restored afterwards.
class ScopedVariable {
  public:
    ScopedVariable(const char* name, const fs::path& value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedVariable() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

  private:
    const char* name_;
    std::optional<std::string> old_;
};

// A private folder for one benchmark, removed afterwards.
struct Workspace {
    Workspace() {
        const char* base = std::getenv("QUILLORY_BENCH_DIR");
        root = fs::path(base != nullptr ? base : fs::temp_directory_path().c_str()) /
               ("quillory-bench-library-" + Uuid::random().lowercase());
        fs::create_directories(root / "tmp");
        AccountVault::install(std::make_shared<EmptySecretStore>());
        files = std::make_unique<NotebookFiles>(
            Locations{root / "data", root / "config.json", root / "tmp"});
        library = files->storage("guest");
    }
    ~Workspace() {
        files.reset();
        fs::remove_all(root);
    }
    // A PDF-like file of `size` pseudo-random bytes in the store; returns its reference.
    std::string addPdf(std::size_t size, std::uint64_t seed) const {
        const std::string reference =
            std::string(NotebookPDFStore::prefix) + Uuid::random().lowercase();
        fs::create_directories(NotebookPDFStore::directory(library));
        std::vector<std::uint64_t> block(kMiB / 8);
        std::mt19937_64 random(seed);
        std::ofstream out(NotebookPDFStore::file(reference, library), std::ios::binary);
        for (std::size_t left = size; left > 0;) {
            for (auto& word : block) {
                word = random();
            }
            const std::size_t piece = std::min(left, kMiB);
            out.write(reinterpret_cast<const char*>(block.data()),
                      static_cast<std::streamsize>(piece));
            left -= piece;
        }
        return reference;
    }

    fs::path root;
    std::unique_ptr<NotebookFiles> files;
    fs::path library;
};

// About 20 MB of library JSON naming every reference; "revision" comes last so each save only
// appends its number.
std::string libraryBody(const std::vector<std::string>& references) {
    json books = json::array();
    const std::string page(1000, 'p');
    std::size_t size = 0;
    for (std::size_t i = 0; size < 20'000'000; ++i) {
        json book = {{"title", "Sổ " + std::to_string(i)}, {"pages", json::array()}};
        if (i < references.size()) {
            book["pdf"] = references[i];
        }
        for (int p = 0; p < 20; ++p) {
            book["pages"].push_back({{"ink", page}, {"n", p}});
        }
        size += 20 * 1012 + 40;
        books.push_back(std::move(book));
    }
    const std::string text = json{{"books", books}, {"version", 1}}.dump();
    return text.substr(0, text.size() - 1) + ",\"revision\":";  // completed per save
}

void save_20MB(benchmark::State& state) {
    Workspace space;
    std::vector<std::string> references;
    for (int i = 0; i < 200; ++i) {
        references.push_back(space.addPdf(1024, static_cast<std::uint64_t>(i)));
    }
    const std::string body = libraryBody(references);
    std::int64_t revision = 0;
    const auto request = [&] {
        return json{{"op", "save"},
                    {"base", revision},
                    {"text", body + std::to_string(revision + 1) + "}"}};
    };
    space.files->perform("save", request());  // the previous file
    ++revision;
    std::size_t bytes = 0;
    // Only the operation is timed: building the next request and freeing it are the page's and
    // the bridge's work.
    for (auto _ : state) {
        const json next = request();
        bytes += next["text"].get_ref<const std::string&>().size();
        const auto start = std::chrono::steady_clock::now();
        space.files->perform("save", next);
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        ++revision;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(save_20MB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(8)->Repetitions(5);

// The same loop as save_20MB (a fresh 20 MB text each time), timing only the atomic write.
void atomic_write_20MB(benchmark::State& state) {
    Workspace space;
    const std::string body = libraryBody({});
    const fs::path target = space.root / "Library.json";
    std::int64_t revision = 0;
    files::writeAtomically(target, body + "0}");
    std::size_t bytes = 0;
    for (auto _ : state) {
        const json next = {{"op", "save"},
                           {"base", revision},
                           {"text", body + std::to_string(revision + 1) + "}"}};
        const std::string& text = next["text"].get_ref<const std::string&>();
        bytes += text.size();
        const auto start = std::chrono::steady_clock::now();
        files::writeAtomically(target, text);
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        ++revision;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(atomic_write_20MB)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(8)
    ->Repetitions(5);
QUILLORY_BENCH_RATIO("save_20MB", "atomic_write_20MB");

// Resident-set figures of this process from /proc, in KiB.
std::size_t statusKiB(const char* key) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(key)) {
            return static_cast<std::size_t>(std::atol(line.c_str() + std::strlen(key)));
        }
    }
    return 0;
}

void archive_50_pdfs(benchmark::State& state) {
    const std::size_t total = sizeFromEnvironment("QUILLORY_BENCH_ARCHIVE_MIB", 256);
    Workspace space;
    json books = json::array();
    for (int i = 0; i < 50; ++i) {
        books.push_back(
            {{"title", i}, {"pdf", space.addPdf(total / 50, static_cast<std::uint64_t>(i))}});
    }
    const json library = {{"version", 1}, {"revision", 1}, {"books", books}};
    const fs::path destination = space.root / "tmp" / "Quillory.json";
    // Peak RSS is reset to the current RSS first (clear_refs 5), so VmHWM afterwards is the
    // peak reached while archiving.
    std::ofstream("/proc/self/clear_refs") << "5";
    const std::size_t before = statusKiB("VmRSS:");
    for (auto _ : state) {
        NotebookPDFStore::writeBackup(library, space.library, destination);
    }
    state.counters["rss_growth_MiB"] =
        (static_cast<double>(statusKiB("VmHWM:")) - static_cast<double>(before)) / 1024.0;
    state.counters["rss_before_MiB"] = static_cast<double>(before) / 1024.0;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (total / 50) * 50));
}
BENCHMARK(archive_50_pdfs)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->Repetitions(3);

void base64_encode_50_pdfs(benchmark::State& state) {
    const std::size_t each = sizeFromEnvironment("QUILLORY_BENCH_ARCHIVE_MIB", 256) / 50;
    std::vector<std::uint8_t> bytes(each);
    std::mt19937_64 random(7);
    for (auto& b : bytes) {
        b = static_cast<std::uint8_t>(random());
    }
    std::string text;
    text.reserve(base64::encodedSize(each));
    for (auto _ : state) {
        for (int i = 0; i < 50; ++i) {
            text.clear();
            base64::encodeAppend(bytes, text);
            benchmark::DoNotOptimize(text.data());
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * each * 50));
}
BENCHMARK(base64_encode_50_pdfs)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->Repetitions(3);
QUILLORY_BENCH_RATIO("archive_50_pdfs", "base64_encode_50_pdfs");

// The file work of the archive done with plain calls: read each PDF in one go, encode it,
// write it, and sync the output once; what the archive costs beyond that is its own.
void read_encode_write_50_pdfs(benchmark::State& state) {
    const std::size_t total = sizeFromEnvironment("QUILLORY_BENCH_ARCHIVE_MIB", 256);
    Workspace space;
    std::vector<fs::path> pdfs;
    for (int i = 0; i < 50; ++i) {
        pdfs.push_back(NotebookPDFStore::file(
            space.addPdf(total / 50, static_cast<std::uint64_t>(i)), space.library));
    }
    const fs::path destination = space.root / "tmp" / "raw.json";
    std::vector<std::uint8_t> bytes(total / 50);
    std::string text;
    for (auto _ : state) {
        const int out = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        for (const auto& pdf : pdfs) {
            const int in = ::open(pdf.c_str(), O_RDONLY | O_CLOEXEC);
            const ssize_t got = ::read(in, bytes.data(), bytes.size());
            ::close(in);
            text.clear();
            base64::encodeAppend(std::span(bytes.data(), static_cast<std::size_t>(got)), text);
            if (::write(out, text.data(), text.size()) < 0) {
                state.SkipWithError("write failed");
            }
        }
        ::fsync(out);
        ::close(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (total / 50) * 50));
}
BENCHMARK(read_encode_write_50_pdfs)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->Repetitions(3);
QUILLORY_BENCH_RATIO("archive_50_pdfs", "read_encode_write_50_pdfs");

// The storage floor of an archive: its base64 bytes, already in memory, written and synced.
// An archive can't beat this, whatever its encoding costs.
void write_and_sync_archive_bytes(benchmark::State& state) {
    const std::size_t total = sizeFromEnvironment("QUILLORY_BENCH_ARCHIVE_MIB", 256);
    Workspace space;
    const fs::path destination = space.root / "tmp" / "floor.json";
    const std::string text(base64::encodedSize(total / 50), 'Q');
    for (auto _ : state) {
        const int out = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        for (int i = 0; i < 50; ++i) {
            if (::write(out, text.data(), text.size()) < 0) {
                state.SkipWithError("write failed");
            }
        }
        ::fsync(out);
        ::close(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (total / 50) * 50));
}
BENCHMARK(write_and_sync_archive_bytes)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->Repetitions(3);
QUILLORY_BENCH_RATIO("archive_50_pdfs", "write_and_sync_archive_bytes");

// One 3 MiB chunk of PDF bytes and its base64 text.
struct Chunk {
    std::vector<std::uint8_t> bytes;
    std::string text;
    Chunk() : bytes(NotebookPDFImports::chunkSize) {
        std::mt19937_64 random(11);
        for (auto& b : bytes) {
            b = static_cast<std::uint8_t>(random());
        }
        text = base64::encode(bytes);
    }
};

// Imports `total` bytes chunk by chunk exactly as quillory-bridge serves the lines it reads:
// BridgeLines parses each line, the dispatcher checks it and hands it to the files queue, and the
// reply comes back on the main loop and is written as a line. Building each line is not timed.
void import_chunks_via_bridge_lines(benchmark::State& state) {
    const std::size_t total = sizeFromEnvironment("QUILLORY_BENCH_IMPORT_MIB", 200);
    const Chunk chunk;
    Workspace space;
    const ScopedVariable dataHome("XDG_DATA_HOME", space.root / "data");
    const ScopedVariable temporary("TMPDIR", space.root / "tmp");
    MainThread::claim();
    NotebookBridge bridge(std::make_shared<NoWindow>(), BridgeServices::unserved());
    json reply;
    BridgeLines lines(
        bridge, [&reply](std::span<const std::string_view> line) {
            reply = json::parse(BridgeLines::joined(line));
        },
        "file:///opt/quillory/Web/index.html");
    std::int64_t seq = 0;
    const auto send = [&](std::string line) {
        lines.receiveLine(std::move(line));
        while (lines.owed() > 0) {
            g_main_context_iteration(nullptr, TRUE);
        }
        return reply.contains("result") ? reply["result"] : json();
    };
    const std::string tail =
        base64::encode(std::span(chunk.bytes.data(), total % chunk.bytes.size()));
    for (auto _ : state) {
        state.PauseTiming();
        const json token =
            send(json{{"seq", ++seq},
                      {"request", {{"op", "pdfImportBegin"}, {"scope", "guest"}, {"size", total}}}}
                     .dump());
        if (!token.is_string()) {
            state.SkipWithError("pdfImportBegin failed");
            return;
        }
        state.ResumeTiming();
        for (std::size_t offset = 0; offset < total; offset += chunk.bytes.size()) {
            state.PauseTiming();
            const std::size_t piece = std::min(chunk.bytes.size(), total - offset);
            const std::string& data = piece == chunk.bytes.size() ? chunk.text : tail;
            // As LineReader hands lines over: with room for the parser's padding.
            std::string line;
            line.reserve(data.size() + 256);
            line += "{\"seq\":" + std::to_string(++seq) +
                    ",\"request\":{\"op\":\"pdfImportChunk\",\"scope\":\"guest\",\"token\":" +
                    token.dump() + ",\"offset\":" + std::to_string(offset) + ",\"data\":\"";
            line += data;
            line += "\"}}";
            state.ResumeTiming();
            if (send(std::move(line)).is_null()) {
                state.SkipWithError("pdfImportChunk failed");
                return;
            }
        }
        state.PauseTiming();
        send(json{{"seq", ++seq},
                  {"request", {{"op", "pdfImportAbort"}, {"scope", "guest"}, {"token", token}}}}
                 .dump());
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
}
BENCHMARK(import_chunks_via_bridge_lines)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->Repetitions(3);

void base64_decode_and_write(benchmark::State& state) {
    const std::size_t total = sizeFromEnvironment("QUILLORY_BENCH_IMPORT_MIB", 200);
    const Chunk chunk;
    Workspace space;
    const fs::path file = space.root / "tmp" / "import.pdf";
    std::vector<std::uint8_t> buffer(NotebookPDFImports::chunkSize);
    const std::string tail =
        base64::encode(std::span(chunk.bytes.data(), total % chunk.bytes.size()));
    for (auto _ : state) {
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        for (std::size_t offset = 0; offset < total; offset += chunk.bytes.size()) {
            const std::size_t piece = std::min(chunk.bytes.size(), total - offset);
            const auto decoded =
                base64::decodeInto(piece == chunk.bytes.size() ? chunk.text : tail, buffer.data());
            if (!decoded || ::write(fd, buffer.data(), *decoded) < 0) {
                state.SkipWithError("decode or write failed");
            }
        }
        ::close(fd);
        state.PauseTiming();
        fs::remove(file);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
}
BENCHMARK(base64_decode_and_write)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->Repetitions(3);
QUILLORY_BENCH_RATIO("import_chunks_via_bridge_lines", "base64_decode_and_write");

}  // namespace

QUILLORY_BENCH_MAIN()
