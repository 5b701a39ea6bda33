// Core utilities against the raw work they wrap: strict base64 against memcpy of the same bytes,
// quillory::Digest against OpenSSL's EVP interface.

#include <openssl/evp.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "BenchRatios.h"
#include "core/Base64.h"
#include "core/Digest.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kMiB = 1024 * 1024;

// One import chunk of a PDF (3 MiB of bytes, 4 MiB of text) and a large file.
struct Sample {
    // Random bytes seeded from the size, so every run and every benchmark of one size reads
    // identical input.
    Bytes data;
    // The base64 encoding of data; for 3 MiB of bytes that is 4 MiB of text, since each 3 bytes
    // become 4 characters.
    std::string text;
};

// Builds each size's sample once and caches it in a static map, so later calls with the same size
// return the cached entry. std::map never moves its nodes, so references returned earlier stay
// valid when another size is added.
const Sample& sample(std::size_t size) {
    static std::map<std::size_t, Sample> samples;
    auto found = samples.find(size);
    if (found == samples.end()) {
        Sample s;
        s.data.resize(size);
        std::mt19937_64 generator(size);
        // Fills 8 bytes per generator draw. Any tail shorter than 8 bytes keeps the zeros from
        // resize; both sizes registered below are multiples of 8, so no tail occurs.
        for (std::size_t i = 0; i + 8 <= size; i += 8) {
            const std::uint64_t v = generator();
            std::memcpy(s.data.data() + i, &v, 8);
        }
        s.text = quillory::base64::encode(s.data);
        found = samples.emplace(size, std::move(s)).first;
    }
    return found->second;
}

// A destination written once up front, so that no run pays for first-touch page faults.
Bytes preparedBuffer(std::size_t size) {
    return Bytes(size, 0xA5);
}

// The baseline is one memcpy of size bytes per iteration into a buffer already touched.
// DoNotOptimize and ClobberMemory stop the compiler from dropping a copy whose result is never
// read.
void copyBytes(benchmark::State& state, const std::uint8_t* source, std::size_t size) {
    Bytes destination = preparedBuffer(size);
    for (auto _ : state) {
        std::memcpy(destination.data(), source, size);
        benchmark::DoNotOptimize(destination.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void memcpyData(benchmark::State& state, std::size_t size) {
    copyBytes(state, sample(size).data.data(), size);
}

// Copies the encoded text, not the raw bytes, so its throughput matches what decoding has to read.
void memcpyText(benchmark::State& state, std::size_t size) {
    const std::string& text = sample(size).text;
    copyBytes(state, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

void decodeStrict(benchmark::State& state, std::size_t size) {
    const Sample& s = sample(size);
    // Sized by decodedSizeBound for this text length, so decodeInto has room for the whole result.
    Bytes destination = preparedBuffer(quillory::base64::decodedSizeBound(s.text.size()));
    for (auto _ : state) {
        const auto written = quillory::base64::decodeInto(s.text, destination.data());
        // Stops at the first failed or short decode; for the 3 MiB sample, written must be exactly
        // 3145728.
        if (!written || *written != size) {
            state.SkipWithError("decode failed");
            break;
        }
        benchmark::DoNotOptimize(destination.data());
        benchmark::ClobberMemory();
    }
    // Checks only the last decode, outside the timed loop, so verification adds nothing to the
    // per-iteration time.
    if (std::memcmp(destination.data(), s.data.data(), size) != 0) {
        state.SkipWithError("decoded bytes differ");
    }
    // Throughput counts the text read, while the extra counter reports bytes produced; for 3 MiB
    // the first is 4/3 of the second.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.text.size()));
    state.counters["decoded_bytes_per_second"] = benchmark::Counter(
        static_cast<double>(state.iterations() * size), benchmark::Counter::kIsRate);
}

// What a bridge operation pays: decode() allocates its result.
void decodeStrictToVector(benchmark::State& state, std::size_t size) {
    const Sample& s = sample(size);
    for (auto _ : state) {
        auto decoded = quillory::base64::decode(s.text);
        benchmark::DoNotOptimize(decoded);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.text.size()));
}

// Audio data URLs are decoded leniently.
void decodeLenient(benchmark::State& state, std::size_t size) {
    const Sample& s = sample(size);
    for (auto _ : state) {
        auto decoded = quillory::base64::decodeIgnoringUnknown(s.text);
        benchmark::DoNotOptimize(decoded);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.text.size()));
}

void encode(benchmark::State& state, std::size_t size) {
    const Sample& s = sample(size);
    std::string out;
    // Reserved and written once, so every iteration appends into storage whose pages are already
    // touched.
    out.reserve(s.text.size());
    out.append(s.text.size(), 'x');  // touch the pages once
    for (auto _ : state) {
        // Empties the string before each encode, so after the loop out holds exactly one encoding
        // to compare.
        out.clear();
        quillory::base64::encodeAppend(s.data, out);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    if (out != s.text) {
        state.SkipWithError("encoded text differs");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void sha256Ours(benchmark::State& state, std::size_t size) {
    const Sample& s = sample(size);
    for (auto _ : state) {
        // A new Digest in each iteration, just as sha256Evp creates a new context, so both sides
        // include setup and finish.
        quillory::Digest digest(quillory::Digest::Algorithm::sha256);
        digest.update(s.data);
        auto hash = digest.finish();
        benchmark::DoNotOptimize(hash);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void sha256Evp(benchmark::State& state, std::size_t size) {
    const Sample& s = sample(size);
    for (auto _ : state) {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        unsigned char hash[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        // Any failing step ends the run; the context is freed first, and EVP_MD_CTX_free accepts a
        // null context.
        if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1 ||
            EVP_DigestUpdate(ctx, s.data.data(), s.data.size()) != 1 ||
            EVP_DigestFinal_ex(ctx, hash, &length) != 1) {
            EVP_MD_CTX_free(ctx);
            state.SkipWithError("EVP failed");
            break;
        }
        EVP_MD_CTX_free(ctx);
        benchmark::DoNotOptimize(hash);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void registerAll() {
    const struct {
        const char* label;
        std::size_t size;
    } sizes[] = {{"3MiB", 3 * kMiB}, {"64MiB", 64 * kMiB}};
    // Each size registers four benchmarks. RegisterBenchmark forwards size as the extra argument,
    // and each coder is paired with the memcpy of the data it reads or writes.
    for (const auto& [label, size] : sizes) {
        const std::string suffix = std::string("_") + label;
        const auto add = [&](const std::string& name, auto function) {
            benchmark::RegisterBenchmark(name.c_str(), function, size)
                ->Unit(benchmark::kMillisecond);
        };
        add("memcpy_data" + suffix, memcpyData);
        add("memcpy_text" + suffix, memcpyText);
        add("base64_decode" + suffix, decodeStrict);
        add("base64_encode" + suffix, encode);
        quillory::bench::compare("base64_decode" + suffix, "memcpy_text" + suffix);
        quillory::bench::compare("base64_encode" + suffix, "memcpy_data" + suffix);
    }
    // These two run at one size only; their baseline names must match the suffixed names built in
    // the loop, such as memcpy_text_3MiB.
    benchmark::RegisterBenchmark("base64_decode_vector_3MiB", decodeStrictToVector, 3 * kMiB)
        ->Unit(benchmark::kMillisecond);
    quillory::bench::compare("base64_decode_vector_3MiB", "memcpy_text_3MiB");
    benchmark::RegisterBenchmark("base64_decode_lenient_64MiB", decodeLenient, 64 * kMiB)
        ->Unit(benchmark::kMillisecond);
    quillory::bench::compare("base64_decode_lenient_64MiB", "memcpy_text_64MiB");

    benchmark::RegisterBenchmark("sha256_digest_64MiB", sha256Ours, 64 * kMiB)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("sha256_evp_64MiB", sha256Evp, 64 * kMiB)
        ->Unit(benchmark::kMillisecond);
    quillory::bench::compare("sha256_digest_64MiB", "sha256_evp_64MiB");
}

}  // namespace

int main(int argc, char** argv) {
    // Registration must come before the runner starts, because these benchmarks are added at run
    // time.
    registerAll();
    return quillory::bench::runAndPrintRatios(argc, argv);
}
