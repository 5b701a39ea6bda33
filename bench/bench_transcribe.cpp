// "audioTranscribe" of ten minutes of speech (flite's voice at 16 kHz, made when the program
// starts, sent as a WAV data URL) through DeviceStudyTools::perform, against PocketSphinx
// decoding the same 16 kHz PCM directly in the same 45-second utterances with the same model.
//
//   transcribe_10min   the whole operation: base64, the temporary file, GStreamer decoding,
//                      mixing and resampling, one recogniser thread per chunk
//   raw_sphinx_10min   ps_start_utt / ps_process_raw / ps_end_utt / ps_get_hyp per 45 s
//
// Recognition dominates both, so the printed ratio (raw time ÷ our time) should stay at or above
// 0.9. Wall-clock time: the recognition runs on a thread of its own. The words the recogniser
// heard are shown as counters, as a check that both decoded speech.
//
//   build/default/bench/bench_transcribe

#include <pocketsphinx.h>
#include <sphinxbase/err.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "BenchRatios.h"
#include "core/Base64.h"
#include "core/Config.h"
#include "core/HostError.h"
#include "study/DeviceStudyTools.h"
#include "study/SpeechFixtures.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace quillory;

constexpr std::size_t kRate = 16'000;
constexpr std::size_t kSeconds = 600;
constexpr std::size_t kUtterance = 45 * kRate;

const char* const kParagraph =
    "Photosynthesis is the process by which green plants use sunlight to make their own food. "
    "The leaves take in carbon dioxide from the air and water from the roots. Inside the "
    "chloroplasts, light energy splits the water and releases oxygen. The plant stores the "
    "energy as sugar and uses it to grow. Students should remember the main inputs and outputs "
    "of the process for the exam next week. Review the diagram in chapter four and write a short "
    "summary in your own words before the next lecture.";

struct Speech {
    fs::path folder;
    std::vector<std::int16_t> pcm;  // 16 kHz mono
    std::string dataUrl;
    std::size_t wordsSaid = 0;

    Speech() {
        std::string pattern = "/tmp/quillory-bench-speech-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        folder = pattern;
        testing::speak(kParagraph, folder / "paragraph.wav");
        const std::vector<std::int16_t> paragraph = testing::wavSamples(folder / "paragraph.wav");
        const std::vector<std::int16_t> pause(kRate / 2, 0);
        while (pcm.size() < kSeconds * kRate) {
            pcm.insert(pcm.end(), paragraph.begin(), paragraph.end());
            pcm.insert(pcm.end(), pause.begin(), pause.end());
            wordsSaid += testing::words(kParagraph).size();
        }
        dataUrl = testing::dataUrl("wav", testing::wavFile(pcm, kRate, 1));
    }
    ~Speech() {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
};

const Speech& speech() {
    static const Speech made;
    return made;
}

std::size_t wordsHeard(const std::string& text) {
    return testing::words(text).size();
}

void transcribe_10min(benchmark::State& state) {
    const Speech& input = speech();
    ConsentStore consent(UserDefaults(input.folder / "defaults.json"));
    consent.record("speech", true);
    DeviceStudyTools::Setup setup{{}, consent, [] {
                                      return std::string("guest");
                                  }};
    setup.calendar.root = input.folder / "calendars";
    setup.speechModels = Config{}.speechModels;
    DeviceStudyTools tools(std::move(setup));
    const json request = {{"op", "audioTranscribe"},
                          {"scope", "guest"},
                          {"language", "en-US"},
                          {"data", input.dataUrl}};
    // The recogniser loads on first use: load it before the clock starts, as the raw decoder is.
    try {
        tools.perform(
            "audioTranscribe",
            {{"scope", "guest"},
             {"language", "en-US"},
             {"data", testing::dataUrl(
                          "wav", testing::wavFile(std::vector<std::int16_t>(kRate), kRate, 1))}},
            StudyWindow{});
    } catch (const HostError&) {
        // No speech in a second of silence.
    }
    std::size_t heard = 0;
    for (auto _ : state) {
        const json reply = tools.perform("audioTranscribe", request, StudyWindow{});
        heard = 0;
        for (const auto& segment : reply["segments"]) {
            heard += wordsHeard(segment["text"]);
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.pcm.size() * 2));
    state.counters["words_said"] = static_cast<double>(input.wordsSaid);
    state.counters["words_heard"] = static_cast<double>(heard);
}

void raw_sphinx_10min(benchmark::State& state) {
    const Speech& input = speech();
    err_set_logfp(nullptr);
    const Config::SpeechModel model = Config{}.speechModels.at("en-US");
    cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", model.hmm.c_str(), "-lm",
                                   model.lm.c_str(), "-dict", model.dict.c_str(), nullptr);
    ps_decoder_t* ps = ps_init(config);
    cmd_ln_free_r(config);
    if (ps == nullptr) {
        state.SkipWithError("the model does not load");
        return;
    }
    std::size_t heard = 0;
    for (auto _ : state) {
        heard = 0;
        for (std::size_t at = 0; at < input.pcm.size(); at += kUtterance) {
            const std::size_t count = std::min(kUtterance, input.pcm.size() - at);
            ps_start_utt(ps);
            ps_process_raw(ps, input.pcm.data() + at, count, FALSE, FALSE);
            ps_end_utt(ps);
            const char* hypothesis = ps_get_hyp(ps, nullptr);
            heard += wordsHeard(hypothesis != nullptr ? hypothesis : "");
        }
    }
    ps_free(ps);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.pcm.size() * 2));
    state.counters["words_said"] = static_cast<double>(input.wordsSaid);
    state.counters["words_heard"] = static_cast<double>(heard);
}

BENCHMARK(transcribe_10min)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(raw_sphinx_10min)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
QUILLORY_BENCH_RATIO("transcribe_10min", "raw_sphinx_10min");

}  // namespace

QUILLORY_BENCH_MAIN()
