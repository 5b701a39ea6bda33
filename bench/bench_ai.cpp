// AI request bodies: building a provider's body from the page's request and writing it out as
// the host sends it (jsontext::write), against nlohmann::json::dump of the same finished
// document, for the largest request the page may send (6 JPEG pictures of 4,000,000 bytes and
// 700,000 bytes of context).

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "BenchRatios.h"
#include "account/AiRequestBody.h"
#include "core/JsonText.h"

namespace {

using json = nlohmann::json;

// Builds each provider's request once and keeps it in a function-local static map, so later calls
// and benchmark repetitions reuse it and do no building in the timed loops. The returned reference
// stays valid because std::map never moves its elements.
const json& largestRequest(const std::string& provider) {
    static std::map<std::string, json> requests;
    auto found = requests.find(provider);
    if (found == requests.end()) {
        const std::string prefix = "data:image/jpeg;base64,";
        json pictures = json::array();
        for (int i = 0; i < 6; ++i) {
            std::string picture = prefix;
            // Pads from the 23-character prefix up to exactly 4,000,000 bytes with one letter per
            // picture, 'A' for the first through 'F' for the sixth.
            picture.resize(4'000'000, static_cast<char>('A' + i));
            pictures.push_back(std::move(picture));
        }
        std::string context(700'000, 'x');
        // Indices 0, 97, …, 699,952 become line breaks: 7,217 of the 700,000 characters.
        for (std::size_t i = 0; i < context.size(); i += 97) {
            context[i] = '\n';  // text with line breaks, which the writer escapes
        }
        // The first three pictures go under "images" and the last three under "pdfImages", so the
        // body carries all 24,000,000 bytes of pictures.
        json request = {{"op", "aiAsk"},
                        {"provider", provider},
                        {"model", provider == "openai" ? "gpt-6-luna" : "claude-sonnet-5-5"},
                        {"question", "Tóm tắt các trang này."},
                        {"context", context},
                        {"images", json::array({pictures[0], pictures[1], pictures[2]})},
                        {"pdfImages", json::array({pictures[3], pictures[4], pictures[5]})},
                        {"handwriting", true},
                        {"pdfConsent", true}};
        found = requests.emplace(provider, std::move(request)).first;
    }
    return found->second;
}

// Times building the provider body and writing it together in each iteration. The byte count comes
// from the last iteration, which holds only while every iteration writes the same text.
void buildAndWrite(benchmark::State& state, const std::string& provider) {
    const json& request = largestRequest(provider);
    std::size_t bytes = 0;
    for (auto _ : state) {
        const auto body = quillory::AiRequestBody::build("aiAsk", provider, request);
        const std::string text = quillory::jsontext::write(body.body);
        bytes = text.size();
        // Keeps the written text in use, so the optimiser cannot drop the write.
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// Builds the body once, before the loop, so only nlohmann's dump is timed. The ratio therefore
// charges the building to our side alone.
void writeFinished(benchmark::State& state, const std::string& provider) {
    const json finished =
        quillory::AiRequestBody::build("aiAsk", provider, largestRequest(provider)).body;
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string text = finished.dump();
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void openAIBody(benchmark::State& state) {
    buildAndWrite(state, "openai");
}
void openAIDump(benchmark::State& state) {
    writeFinished(state, "openai");
}
void anthropicBody(benchmark::State& state) {
    buildAndWrite(state, "anthropic");
}
void anthropicDump(benchmark::State& state) {
    writeFinished(state, "anthropic");
}

BENCHMARK(openAIBody)->Unit(benchmark::kMillisecond);
BENCHMARK(openAIDump)->Unit(benchmark::kMillisecond);
BENCHMARK(anthropicBody)->Unit(benchmark::kMillisecond);
BENCHMARK(anthropicDump)->Unit(benchmark::kMillisecond);

// Each ratio must stay at or above 1 / 1.5 = 0.67.
QUILLORY_BENCH_RATIO("openAIBody", "openAIDump");
QUILLORY_BENCH_RATIO("anthropicBody", "anthropicDump");

}  // namespace

QUILLORY_BENCH_MAIN()
