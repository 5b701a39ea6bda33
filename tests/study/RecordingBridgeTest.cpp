// Recordings through the quillory-bridge program with a live test source: a recording made and
// returned, and one whose host was killed or terminated while it ran.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "app/BridgeProcess.h"
#include "core/Base64.h"
#include "core/Files.h"
#include "core/TempFolder.h"
#include "study/AudioProbe.h"

namespace quillory {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// The id the page sends, in lower case. The bridge stores that recording under the upper-case form
// plus .m4a, which is what kFileName holds.
constexpr const char* kId = "3b241101-e2bb-4255-8caf-4136c566a962";
constexpr const char* kFileName = "3B241101-E2BB-4255-8CAF-4136C566A962.m4a";

class RecordingBridgeTest : public ::testing::Test {
  protected:
    // Each test gets its own folder tree. The config.json in the private config folder swaps the
    // microphone for a live GStreamer test source that ticks. The --ui file grants microphone
    // consent. Only then is a bridge started over that home.
    RecordingBridgeTest() {
        std::filesystem::create_directories(folder_ / "tmp");
        files::ensurePrivateDirectory(folder_ / "home" / "config" / "quillory");
        files::writeAtomically(folder_ / "home" / "config" / "quillory" / "config.json",
                               json({{"audioSource", "audiotestsrc is-live=true wave=ticks"}}).dump());
        files::writeAtomically(folder_ / "ui.json",
                               json({{"consent", {{"microphone", true}}}}).dump());
        start();
    }
    // emplace replaces any bridge already held. Calling start again, as recoverInNewBridge does,
    // therefore runs a fresh host over the same home and tmp folders.
    void start() {
        bridge_.emplace(QUILLORY_BRIDGE_PROGRAM, folder_ / "home", folder_ / "tmp",
                        std::vector<std::string>{"--ui", (folder_ / "ui.json").string()});
    }
    // Sends one request and unwraps its "result". A reply with "error" fails the test with the
    // request and reply printed, but the method still returns, giving null when there was no
    // result.
    json call(const json& request) {
        const json reply = bridge_->send(request);
        EXPECT_FALSE(reply.contains("error")) << request.dump() << " → " << reply.dump();
        return reply.value("result", json());
    }
    std::filesystem::path file() const {
        return folder_ / "home" / "data" / "quillory" / "QuilloryRecordings" / kFileName;
    }
    // Recovers the recording from a new bridge; checks the reply against the file on disk.
    double recoverInNewBridge() {
        start();
        // A status of "" shows the new host has no running recording, so the recording left behind
        // exists only on disk.
        EXPECT_EQ(call({{"op", "audioStatus"}}), "");
        const json audio = call({{"op", "audioRecover"}, {"id", kId}});
        const std::string data = audio.value("data", "");
        // Skips the data-URL header up to and including the first comma. With no comma, find gives
        // npos, npos + 1 wraps to 0, and the whole string is decoded.
        const auto bytes = base64::decode(std::string_view(data).substr(data.find(',') + 1));
        EXPECT_TRUE(bytes && std::string(bytes->begin(), bytes->end()) == files::readAll(file()));
        return audio.value("duration", 0.0);
    }

    testing::TempFolder folder_;
    std::optional<testing::BridgeProcess> bridge_;
};

TEST_F(RecordingBridgeTest, AThreeSecondRecordingComesBackAsAacInMp4) {
    EXPECT_EQ(call({{"op", "audioStart"}, {"id", kId}}), true);
    EXPECT_EQ(call({{"op", "audioStatus"}}), kId);
    // Records about three seconds of live ticks. The 0.5 s tolerance below covers the delay in
    // starting and stopping.
    std::this_thread::sleep_for(3s);
    const json audio = call({{"op", "audioStop"}, {"id", kId}});
    EXPECT_NEAR(audio.value("duration", 0.0), 3.0, 0.5);
    // rfind at position 0 is a prefix test: it returns 0 only when the data starts with the mp4
    // data-URL header.
    EXPECT_EQ(audio.value("data", "").rfind("data:audio/mp4;base64,", 0), 0u);

    // The file on disk is probed on its own, apart from the reply: AAC (MPEG-4 audio), 24000 Hz,
    // one channel.
    const testing::AudioProbe probe = testing::probeAudio(file());
    ASSERT_EQ(probe.error, "");
    EXPECT_NE(probe.codec.find("audio/mpeg, mpegversion=(int)4"), std::string::npos);
    EXPECT_EQ(probe.rate, 24'000);
    EXPECT_EQ(probe.channels, 1);
    EXPECT_NEAR(probe.seconds, 3.0, 0.5);

    EXPECT_EQ(call({{"op", "audioAcknowledge"}, {"id", kId}}), true);
    // Acknowledging deletes the file from the recordings folder.
    EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(RecordingBridgeTest, AHostKilledMidRecordingLeavesTheSecondsBeforeIt) {
    EXPECT_EQ(call({{"op", "audioStart"}, {"id", kId}}), true);
    std::this_thread::sleep_for(3500ms);
    // SIGKILL gives the host no chance to finish the file, so the recovery only sees what was
    // already written.
    bridge_->stop(SIGKILL);
    // Whole one-second fragments survive; the one being written when the host died does not.
    const double seconds = recoverInNewBridge();
    // 3.5 s were recorded. The 2 to 4 s range allows for start latency and for the lost partial
    // fragment.
    EXPECT_GE(seconds, 2.0);
    EXPECT_LE(seconds, 4.0);
}

TEST_F(RecordingBridgeTest, AHostTerminatedMidRecordingFinishesTheFile) {
    EXPECT_EQ(call({{"op", "audioStart"}, {"id", kId}}), true);
    std::this_thread::sleep_for(2s);
    // SIGTERM lets the host finish the file before it exits, and stop is expected to report 0.
    EXPECT_EQ(bridge_->stop(SIGTERM), 0);
    const testing::AudioProbe probe = testing::probeAudio(file());
    ASSERT_EQ(probe.error, "");
    EXPECT_NEAR(probe.seconds, 2.0, 0.5) << "the index names the whole recording";
    // The recovered duration must agree with the probed file length to within 0.1 s.
    EXPECT_NEAR(recoverInNewBridge(), probe.seconds, 0.1);
}

}  // namespace
}  // namespace quillory
