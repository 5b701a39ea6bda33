// Transcription through the quillory-bridge program: a spoken sentence sent the way the page
// sends recordings (WAV, the M4A of the recorder, WebM) comes back as text, and nothing stays in
// the temporary folder.

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/BridgeProcess.h"
#include "core/Files.h"
#include "core/TempFolder.h"
#include "study/SpeechFixtures.h"
#include "study/SpeechTranscriber.h"

namespace quillory {
namespace {

using json = nlohmann::json;

TEST(TranscriptionBridgeTest, ASpokenSentenceComesBackInEveryRecordingFormat) {
    testing::TempFolder folder;
    const auto fixtures = folder / "fixtures";
    const auto temporary = folder / "tmp";
    std::filesystem::create_directories(fixtures);
    std::filesystem::create_directories(temporary);
    std::filesystem::create_directories(folder / "home");

    const auto wav = fixtures / "sentence.wav";
    // Both conversions below read this WAV, so it has to be spoken first.
    testing::speak(testing::kSentence, wav);
    // The recorder's format: AAC at 24 kHz mono in MP4.
    testing::convert(wav,
                     {"audio/x-raw,rate=24000,channels=1", "avenc_aac bitrate=48000", "mp4mux"},
                     fixtures / "sentence.m4a");
    testing::convert(wav, {"audio/x-raw,rate=48000", "opusenc", "webmmux"},
                     fixtures / "sentence.webm");

    const auto ui = folder / "ui.json";
    // Speech consent is recorded as granted in the file handed to the bridge with --ui, so no
    // request waits for a consent question.
    files::writeAtomically(ui, json({{"consent", {{"speech", true}}}}).dump());
    // The bridge is given its own home and the temporary folder that is checked empty at the end.
    testing::BridgeProcess bridge(QUILLORY_BRIDGE_PROGRAM, folder / "home", temporary,
                                  {"--ui", ui.string()});

    const std::size_t said = testing::words(testing::kSentence).size();
    const struct {
        const char* subtype;
        const char* file;
    } recordings[] = {{"wav", "sentence.wav"}, {"mp4", "sentence.m4a"}, {"webm", "sentence.webm"}};
    for (const auto& recording : recordings) {
        SCOPED_TRACE(recording.subtype);
        const json reply =
            bridge.send({{"op", "audioTranscribe"},
                         {"scope", "guest"},
                         {"language", "en-US"},
                         {"data", testing::dataUrl(recording.subtype,
                                                   testing::readFile(fixtures / recording.file))}});
        ASSERT_FALSE(reply.contains("error")) << reply.dump();
        const json& result = reply["result"];
        EXPECT_EQ(result["language"], "en-US");
        ASSERT_EQ(result["segments"].size(), 1u) << result.dump();
        EXPECT_EQ(result["segments"][0]["startMs"], 0);
        const std::string text = result["segments"][0]["text"];
        // Two thirds of the sentence's 18 words, so at least 12 must be heard; a repeated word
        // such as "the" counts once for each time it is said.
        EXPECT_GE(testing::wordsHeard(testing::kSentence, text) * 3, said * 2)
            << "most words are heard: " << text;
    }

    // vi-VN has no on-device recogniser here, so this request is expected to be refused with
    // noOnDevice even though its data is only four base64 characters.
    const json refused = bridge.send({{"op", "audioTranscribe"},
                                      {"scope", "guest"},
                                      {"language", "vi-VN"},
                                      {"data", "data:audio/webm;base64,AAAA"}});
    EXPECT_EQ(refused.value("error", ""), speechtext::noOnDevice);

    // Once every request has returned, nothing written for them may remain in the bridge's
    // temporary folder.
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(temporary)) {
        left.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(left, std::vector<std::string>());
}

}  // namespace
}  // namespace quillory
