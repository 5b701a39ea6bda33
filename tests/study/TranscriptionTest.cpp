// "audioTranscribe" as the page calls it: the request checks in their order, recognition of real
// speech in chunks with their start times, consent, one transcription at a time, the library
// changing underneath, the time limit of a chunk, and the temporary file never left behind.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/Config.h"
#include "core/HostError.h"
#include "core/ThrownError.h"
#include "study/DeviceStudyTools.h"
#include "study/NotebookSpeechPass.h"
#include "study/SpeechFixtures.h"
#include "study/SpeechTranscriber.h"

namespace quillory {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using testing::thrownBy;

// Everything this program writes lives under one folder; the host's temporary folder (TMPDIR,
// which GLib reads once) is a folder of its own in it, so that what the host leaves there shows.
struct Folders {
    // mkdtemp fills in the X's of the pattern in place, so the string holds the created folder's
    // path afterwards; TMPDIR is set here because folders is a namespace-scope object built before
    // any test runs.
    Folders() {
        std::string pattern = "/tmp/quillory-speech-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        base = pattern;
        temporary = base / "tmp";
        fixtures = base / "fixtures";
        fs::create_directories(temporary);
        fs::create_directories(fixtures);
        ::setenv("TMPDIR", temporary.c_str(), 1);
    }
    // The error_code overload keeps removal from throwing out of the destructor at program exit.
    ~Folders() {
        std::error_code ignored;
        fs::remove_all(base, ignored);
    }
    fs::path base;
    fs::path temporary;
    fs::path fixtures;
};
const Folders folders;

// Only emptiness is compared, so the unspecified order of directory_iterator does not matter.
std::vector<std::string> leftInTemporary() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folders.temporary)) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

// The recordings, made once for the whole program.
struct Recordings {
    std::string sentenceWav;   // flite at 16 kHz
    std::string sentenceWebm;  // Opus in WebM
    std::string longWav;       // 100 s at 48 kHz: the sentence at 1 s and at 92 s, silence else
    std::string silentWav;     // 20 s of quiet noise at 44.1 kHz

    // The spoken WAV is made first because every other recording is converted from it;
    // sentence48.wav is forced to 16-bit mono so wavSamples can read its samples directly.
    Recordings() {
        const fs::path speech = folders.fixtures / "sentence.wav";
        testing::speak(testing::kSentence, speech);
        sentenceWav = testing::readFile(speech);
        testing::convert(speech, {"audio/x-raw,rate=48000", "opusenc", "webmmux"},
                         folders.fixtures / "sentence.webm");
        sentenceWebm = testing::readFile(folders.fixtures / "sentence.webm");
        testing::convert(speech, {"audio/x-raw,rate=48000,channels=1,format=S16LE", "wavenc"},
                         folders.fixtures / "sentence48.wav");
        const std::vector<std::int16_t> said =
            testing::wavSamples(folders.fixtures / "sentence48.wav");
        std::vector<std::int16_t> samples(100 * 48'000, 0);
        // Copies start at sample 48,000 (1 s) and 4,416,000 (92 s); the min clamps the second copy
        // to the 384,000 samples left in the 100 s buffer.
        for (const std::size_t at : {std::size_t{48'000}, std::size_t{92 * 48'000}}) {
            std::copy_n(said.begin(), std::min(said.size(), samples.size() - at),
                        samples.begin() + static_cast<std::ptrdiff_t>(at));
        }
        longWav = testing::wavFile(samples, 48'000, 1);
        std::vector<std::int16_t> quiet(20 * 44'100);
        std::uint32_t state = 1;
        for (auto& sample : quiet) {
            // A fixed linear congruential sequence: (state >> 16) % 7 - 3 gives values from -3 to
            // 3, so the 882,000 samples are near-silent noise, not exact zeros, and the same on
            // every run.
            state = state * 1'103'515'245u + 12'345u;
            sample = static_cast<std::int16_t>(static_cast<int>((state >> 16) % 7) - 3);
        }
        silentWav = testing::wavFile(quiet, 44'100, 1);
    }
};
// The function-local static builds the recordings on first use, after the namespace-scope folders
// exist, and reuses them in every later test.
const Recordings& recordings() {
    static const Recordings made;
    return made;
}

class TranscriptionTest : public ::testing::Test {
  protected:
    // tools_ is destroyed before the temporary folder is listed, so anything it still holds is
    // released first; the test's home folder is removed afterwards.
    void TearDown() override {
        tools_.reset();
        EXPECT_EQ(leftInTemporary(), std::vector<std::string>())
            << "every temporary recording is removed";
        std::error_code ignored;
        fs::remove_all(home_, ignored);
    }

    // Built on first use so a test can change models, timeout, scope or scopeNow beforehand;
    // models and timeout are copied into the setup, so later changes to them have no effect, while
    // the scope lambda reads this fixture on every call.
    DeviceStudyTools& tools() {
        if (!tools_) {
            DeviceCalendar::Options calendar;
            calendar.root = home_ / "calendars";
            DeviceStudyTools::Setup setup{std::move(calendar), consent(), [this] {
                                              return scopeNow ? scopeNow() : scope;
                                          }};
            setup.speechModels = models;
            setup.speechTimeout = timeout;
            tools_.emplace(std::move(setup));
        }
        return *tools_;
    }
    // A fresh store is built on each call over the same defaults.json in this test's home.
    ConsentStore consent() { return ConsentStore(UserDefaults(home_ / "defaults.json")); }
    void grant() { consent().record("speech", true); }

    json request(const std::string& data, const std::string& language = "en-US") {
        return {
            {"op", "audioTranscribe"}, {"scope", scope}, {"language", language}, {"data", data}};
    }
    json transcribe(const json& body) { return tools().perform("audioTranscribe", body, window); }
    // Returns the HostError that thrownBy catches from the call.
    HostError refusal(const json& body) {
        return thrownBy([&] { transcribe(body); });
    }

    // The static counter gives each test instance its own home folder: home-1, home-2 and so on.
    fs::path home_ = folders.base / ("home-" + std::to_string(++homes_));
    static inline int homes_ = 0;
    std::string scope = "guest";
    std::function<std::string()> scopeNow;
    StudyWindow window;
    std::map<std::string, Config::SpeechModel, std::less<>> models = Config{}.speechModels;
    std::chrono::milliseconds timeout = 90s;
    std::optional<DeviceStudyTools> tools_;
};

TEST_F(TranscriptionTest, RequestsAreCheckedInOrderBeforeAnythingIsDecoded) {
    grant();
    const std::string wav = testing::dataUrl("wav", recordings().sentenceWav);
    // 36,000 samples over nine channels is 4,000 frames, half a second at 8 kHz.
    std::vector<std::int16_t> tone(4'000 * 9, 1000);
    const std::string nineChannels = testing::dataUrl("wav", testing::wavFile(tone, 8'000, 9));
    // 40,000 mono samples at 400,000 Hz last 0.1 s; the rate, not the length, is what makes this
    // case badFormat.
    const std::string tooFast = testing::dataUrl(
        "wav", testing::wavFile(std::vector<std::int16_t>(40'000, 1000), 400'000, 1));
    // The prefix is 22 characters, so the whole string is 134,217,729 characters long, one more
    // than 2^27.
    const std::string tooLong = "data:audio/wav;base64," + std::string(134'217'728 - 21, 'A');

    // A discarded json value marks a key to remove instead of replace.
    const auto with = [&](const char* key, json value) {
        json body = request(wav);
        if (value.is_discarded()) {
            body.erase(key);
        } else {
            body[key] = std::move(value);
        }
        return body;
    };
    const json absent = json(json::value_t::discarded);
    const struct {
        json body;
        const char* refusal;
    } cases[] = {
        {with("scope", absent), speechtext::notReady},
        {with("scope", 7), speechtext::notReady},
        {with("language", absent), speechtext::notReady},
        {with("language", "vi"), speechtext::notReady},
        {with("language", "en-us"), speechtext::notReady},
        {with("data", absent), speechtext::notReady},
        {with("data", json::array()), speechtext::notReady},
        {with("data", tooLong), speechtext::notReady},
        {with("data", "data:audio/wav;base64"), speechtext::notReady},
        {with("data", "data:audio/MP4;base64,AAAA"), speechtext::badFile},
        {with("data", "data:audio/flac;base64,AAAA"), speechtext::badFile},
        {with("data", "data:audio/wav;BASE64,AAAA"), speechtext::badFile},
        {with("data", "data:audio/wav,AAAA"), speechtext::badFile},
        {with("data", "data:audio/;base64,AAAA"), speechtext::badFile},
        {with("data", "data:audio/wav;base64,AAA"), speechtext::badFile},
        {with("scope", "another-account"), speechtext::scopeChanged},
        {[&] {
             // The data here is not even valid base64, yet scopeChanged is expected, so the scope
             // is checked before the data is decoded.
             json body = with("scope", "another-account");
             body["data"] = "data:audio/mp4;base64,A?A*A.A";
             return body;
         }(),
         speechtext::scopeChanged},
        {with("language", "vi-VN"), speechtext::noOnDevice},
        {with("data", nineChannels), speechtext::badFormat},
        {with("data", tooFast), speechtext::badFormat},
    };
    // Cases run in listed order against the same tools, and each refusal must be a Quillory.Study
    // error with code 1.
    for (const auto& c : cases) {
        std::string shown = c.body.dump();
        SCOPED_TRACE(shown.substr(0, 160));
        const HostError error = refusal(c.body);
        EXPECT_EQ(error.message(), c.refusal);
        EXPECT_EQ(error.domain(), "Quillory.Study");
        EXPECT_EQ(error.code(), 1);
    }
    // With allowAppleService true, vi-VN fails as unavailable instead of noOnDevice; the string
    // "yes" is not treated as true.
    json allowed = with("language", "vi-VN");
    allowed["allowAppleService"] = true;
    EXPECT_EQ(refusal(allowed).message(), speechtext::unavailable)
        << "no recogniser for the language on this device, server or not";
    allowed["allowAppleService"] = "yes";
    EXPECT_EQ(refusal(allowed).message(), speechtext::noOnDevice);
}

TEST_F(TranscriptionTest, AModelThatCannotBeLoadedLeavesTheLanguageUnavailable) {
    grant();
    // operator[] reaches the default en-US entry and points its hmm at a path that does not exist;
    // this happens before tools() copies the models.
    models["en-US"].hmm = home_ / "missing-model";
    EXPECT_EQ(refusal(request(testing::dataUrl("wav", recordings().sentenceWav))).message(),
              speechtext::unavailable);
}

TEST_F(TranscriptionTest, SpeechComesBackAsTheTextOfItsChunk) {
    grant();
    const std::size_t said = testing::words(testing::kSentence).size();
    // x-wav carries the same WAV bytes, so both subtypes must be accepted.
    for (const auto& [subtype, bytes] :
         {std::pair<std::string, std::string>{"wav", recordings().sentenceWav},
          {"x-wav", recordings().sentenceWav},
          {"webm", recordings().sentenceWebm}}) {
        SCOPED_TRACE(subtype);
        const json reply = transcribe(request(testing::dataUrl(subtype, bytes)));
        EXPECT_EQ(reply["language"], "en-US");
        ASSERT_EQ(reply["segments"].size(), 1u) << reply.dump();
        EXPECT_EQ(reply["segments"][0]["startMs"], 0);
        const std::string text = reply["segments"][0]["text"];
        EXPECT_GE(testing::wordsHeard(testing::kSentence, text) * 3, said * 2)
            << "most words are heard: " << text;
    }
}

TEST_F(TranscriptionTest, ALongRecordingIsRecognisedInChunksAndSilentChunksLeaveGaps) {
    grant();
    const json reply = transcribe(request(testing::dataUrl("wav", recordings().longWav)));
    // Three chunks are recognised, as the sign-out test counts; the silent middle one adds no
    // segment, so only two remain.
    ASSERT_EQ(reply["segments"].size(), 2u) << reply.dump();
    EXPECT_EQ(reply["segments"][0]["startMs"], 0);
    // The speech at 92 s is stamped with the start of its chunk, 90,000 ms, not with its own
    // start.
    EXPECT_EQ(reply["segments"][1]["startMs"], 90'000);
    const std::size_t said = testing::words(testing::kSentence).size();
    for (const auto& segment : reply["segments"]) {
        EXPECT_GE(testing::wordsHeard(testing::kSentence, segment["text"]) * 3, said * 2)
            << segment.dump();
    }
}

TEST_F(TranscriptionTest, SilenceIsNoSpeech) {
    grant();
    EXPECT_EQ(refusal(request(testing::dataUrl("wav", recordings().silentWav))).message(),
              speechtext::noSpeech);
    // A WAV with a header and zero samples is also no speech, not a bad file.
    EXPECT_EQ(refusal(request(testing::dataUrl("wav", testing::wavFile({}, 16'000, 1)))).message(),
              speechtext::noSpeech)
        << "a recording without samples";
}

TEST_F(TranscriptionTest, ConsentIsAskedOnceAndARefusalStands) {
    int asked = 0;
    std::optional<bool> answer;  // the window cannot ask at first
    window.askConsent = [&](const std::string& permission) {
        EXPECT_EQ(permission, "speech");
        ++asked;
        return answer;
    };
    // No grant() here, so every request goes through askConsent.
    const json body = request(testing::dataUrl("wav", recordings().sentenceWav));
    EXPECT_EQ(refusal(body).message(), speechtext::notAuthorised);
    EXPECT_EQ(asked, 1);
    // A false answer is stored, so the next two requests are refused without asking.
    answer = false;
    EXPECT_EQ(refusal(body).message(), speechtext::notAuthorised);
    EXPECT_EQ(refusal(body).message(), speechtext::notAuthorised);
    EXPECT_EQ(asked, 2) << "asked again only while there was no answer";
    EXPECT_EQ(consent().answer("speech"), ConsentStore::Answer::denied);

    // Recording consent directly lets the same body succeed without a further question.
    consent().record("speech", true);
    EXPECT_EQ(transcribe(body)["segments"].size(), 1u);
    EXPECT_EQ(asked, 2);
}

TEST_F(TranscriptionTest, ASecondRequestWhileOneRunsIsRefusedAtOnce) {
    const json body = request(testing::dataUrl("wav", recordings().sentenceWav));
    std::optional<HostError> second;
    // The consent question comes while the first transcription runs.
    window.askConsent = [&](const std::string&) {
        const auto asked = std::chrono::steady_clock::now();
        // The nested call uses a default StudyWindow and must come back within a second, refused
        // as notReady, because the first transcription is still running.
        second = thrownBy([&] { tools().perform("audioTranscribe", body, StudyWindow{}); });
        EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
        return std::optional<bool>(true);
    };
    const json reply = transcribe(body);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->message(), speechtext::notReady);
    EXPECT_EQ(reply["segments"].size(), 1u) << "the first completes";
    // The slot is free again once the first transcription completes.
    EXPECT_EQ(transcribe(body)["segments"].size(), 1u) << "and the next one runs";
}

TEST_F(TranscriptionTest, SigningOutDuringATranscriptionStopsItAtTheNextChunk) {
    grant();
    const json body = request(testing::dataUrl("wav", recordings().longWav));
    // Asked before the first chunk, before each chunk, and at the end.
    int asked = 0;
    // Calls 1 to 3 return guest: once before the first chunk and before the first two chunks, so
    // the fourth call, before the third chunk, sees the change.
    scopeNow = [&] {
        return ++asked <= 3 ? std::string("guest") : std::string("lan-uid");
    };
    EXPECT_EQ(refusal(body).message(), speechtext::scopeChanged);
    EXPECT_EQ(asked, 4) << "two chunks were recognised, the third was not begun";

    asked = 0;
    // Now all three chunks start as guest and only the check at the end, the fifth call, sees the
    // change.
    scopeNow = [&] {
        return ++asked <= 4 ? std::string("guest") : std::string("lan-uid");
    };
    EXPECT_EQ(refusal(body).message(), speechtext::scopeChanged) << "checked after the last chunk";
    EXPECT_EQ(asked, 5);
}

TEST_F(TranscriptionTest, AChunkOverTheTimeLimitEndsTheTranscriptionAndTheNextOneRuns) {
    grant();
    // Set before tools() is first built, since the timeout is copied into the setup.
    timeout = 1ms;
    const json body = request(testing::dataUrl("wav", recordings().sentenceWav));
    // Running twice shows a timed-out pass does not keep the next request from starting; the
    // time-out carries the Quillory.Speech domain, not Quillory.Study.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const HostError error = refusal(body);
        EXPECT_EQ(error.message(), speechtext::timedOut);
        EXPECT_EQ(error.domain(), "Quillory.Speech");
        EXPECT_EQ(error.code(), 1);
    }
}

TEST_F(TranscriptionTest, BytesThatAreNotAudioFailWithTheDecodersMessage) {
    grant();
    // Text bytes under a wav subtype reach the decoder, whose own non-empty message is passed on
    // instead of any of the listed refusals.
    const HostError error = refusal(
        request(testing::dataUrl("wav", "These are the notes of Monday, not a recording.")));
    EXPECT_FALSE(error.message().empty());
    for (const char* ours : {speechtext::notReady, speechtext::badFile, speechtext::badFormat,
                             speechtext::unreadable, speechtext::noSpeech}) {
        EXPECT_NE(error.message(), ours);
    }
    // An empty base64 payload also fails with some non-empty message.
    EXPECT_EQ(refusal(request("data:audio/mp4;base64,")).message().empty(), false);
    // A normal request still succeeds after these failures.
    EXPECT_EQ(
        transcribe(request(testing::dataUrl("wav", recordings().sentenceWav)))["segments"].size(),
        1u);
}

// ---- The pass of one chunk -----------------------------------------------------------------

TEST(NotebookSpeechPassTest, DeliversTheFirstResultOnly) {
    // run returns the first result; the later finish calls, with a string and then an exception,
    // change nothing and do not throw.
    NotebookSpeechPass heard(1s);
    EXPECT_EQ(heard.run([](const std::atomic<bool>&) { return std::string("hello there"); }),
              "hello there");
    heard.finish(std::string("late"));  // ignored
    heard.finish(std::make_exception_ptr(std::runtime_error("late")));

    NotebookSpeechPass nothing(1s);
    // An empty result is returned as an empty string, not turned into a refusal.
    EXPECT_EQ(nothing.run([](const std::atomic<bool>&) { return std::string(); }), "");

    NotebookSpeechPass failing(1s);
    // A HostError thrown by the work reaches the caller with its message unchanged.
    EXPECT_EQ(thrownBy([&] {
                  failing.run([](const std::atomic<bool>&) -> std::string {
                      throw platformError("PocketSphinx", "decoder failed");
                  });
              }).message(),
              "decoder failed");

    NotebookSpeechPass throwingAnything(1s);
    // A thrown value that is not a HostError is rethrown as it is.
    EXPECT_THROW(throwingAnything.run([](const std::atomic<bool>&) -> std::string { throw 42; }),
                 int);
}

TEST(NotebookSpeechPassTest, AStalledRecognitionIsStoppedAndJoinedAtTheTimeLimit) {
    std::atomic<bool> ended{false};
    NotebookSpeechPass pass(50ms);
    const auto started = std::chrono::steady_clock::now();
    // The work polls the stop flag every millisecond, then keeps going 20 ms after it is set; run
    // must wait for it before throwing timedOut.
    const HostError error = thrownBy([&] {
        pass.run([&](const std::atomic<bool>& stop) {
            while (!stop.load()) {
                std::this_thread::sleep_for(1ms);
            }
            std::this_thread::sleep_for(20ms);  // a block still being decoded
            ended = true;
            return std::string("too late");
        });
    });
    EXPECT_EQ(error.message(), speechtext::timedOut);
    EXPECT_EQ(error.domain(), "Quillory.Speech");
    EXPECT_EQ(error.code(), 1);
    EXPECT_TRUE(ended.load()) << "the recognition has ended before run returns";
    EXPECT_GE(std::chrono::steady_clock::now() - started, 50ms);
    // A pass that has run once refuses another run with notReady.
    EXPECT_EQ(thrownBy([&] {
                  pass.run([](const std::atomic<bool>&) { return std::string(); });
              }).message(),
              speechtext::notReady)
        << "one run per pass";
}

}  // namespace
}  // namespace quillory
