// Recordings as the page makes them: one at a time, into a private file that stays until it is
// acknowledged, with GStreamer's test source standing in for the microphone.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "core/Base64.h"
#include "core/Files.h"
#include "core/HostError.h"
#include "core/TempFolder.h"
#include "core/ThrownError.h"
#include "study/AudioProbe.h"
#include "study/DeviceStudyTools.h"

namespace quillory {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using testing::thrownBy;

// A live source, so recordings advance in real time. Tests that need a failing source overwrite
// source_ and reset tools_.
constexpr const char* kLive = "audiotestsrc is-live=true wave=sine";
constexpr const char* kFirst = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kSecond = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

std::string readFile(const std::filesystem::path& file) { return files::readAll(file); }

class RecordingTest : public ::testing::Test {
  protected:
    // Builds the tools lazily from the current source_ and recordings_. A test can change either
    // one, reset tools_, and get a new instance on the next call. The calendar and defaults live
    // under the temp folder, and the scope callback always answers "guest".
    DeviceStudyTools& tools() {
        if (!tools_) {
            DeviceCalendar::Options calendar;
            calendar.root = folder_ / "calendars";
            DeviceStudyTools::Setup setup{std::move(calendar),
                                          ConsentStore(UserDefaults(folder_ / "defaults.json")),
                                          [] { return std::string("guest"); }};
            setup.audioSource = source_;
            setup.recordingsFolder = recordings_;
            tools_.emplace(std::move(setup));
        }
        return *tools_;
    }
    // Adds "id" only when one is given. An empty id therefore sends a request with no id member at
    // all.
    json perform(const std::string& op, const std::string& id = "") {
        json request = {{"op", op}};
        if (!id.empty()) {
            request["id"] = id;
        }
        return tools().perform(op, request, window_);
    }
    // Expects the operation to throw and returns the thrown error's message text.
    std::string refusal(const std::string& op, const std::string& id = "") {
        return thrownBy([&] { perform(op, id); }).message();
    }
    // Recording files sit directly in recordings_, named by the upper-case id plus .m4a.
    std::filesystem::path fileOf(const std::string& upper) const {
        return recordings_ / (upper + ".m4a");
    }
    // The bytes a reply's data URL carries.
    static std::string bytesOf(const json& reply) {
        // at() throws when the reply has no "data", so a reply without data fails the test.
        const std::string data = reply.at("data").get<std::string>();
        const std::string prefix = "data:audio/mp4;base64,";
        EXPECT_EQ(data.rfind(prefix, 0), 0u);
        const auto bytes = base64::decode(std::string_view(data).substr(prefix.size()));
        EXPECT_TRUE(bytes.has_value());
        // Returns "" when decoding failed, so the comparison that follows fails instead of reading
        // an empty optional.
        return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
    }

    testing::TempFolder folder_;
    std::filesystem::path recordings_ = folder_ / "data" / "QuilloryRecordings";
    std::string source_ = kLive;
    // By default the consent callback answers yes to every permission. Tests replace askConsent to
    // refuse, count or synchronise.
    StudyWindow window_{[](const std::string&) { return std::optional<bool>(true); }, nullptr};
    std::optional<DeviceStudyTools> tools_;
};

TEST_F(RecordingTest, ARecordingRunsAloneAndComesBackAsAacInMp4UntilAcknowledged) {
    EXPECT_EQ(perform("audioStatus"), "");
    // The upper-case form of kFirst.
    const std::string upper = "0F8FAD5B-D9CB-469F-A165-70867728950E";
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(perform("audioStart", upper), true) << "ids are parsed in any case";
    // The start was given upper-case text, yet status reports the lower-case id.
    EXPECT_EQ(perform("audioStatus"), kFirst);

    // A second start while one is running gets the shared refusal for a busy recorder or an
    // invalid id.
    EXPECT_EQ(refusal("audioStart", kSecond), "Đang ghi âm hoặc mã bản ghi không hợp lệ.");
    EXPECT_EQ(refusal("audioStop", upper), "Phiên ghi âm không còn mở.")
        << "stop compares the lower-case text";
    EXPECT_EQ(refusal("audioStop", kSecond), "Phiên ghi âm không còn mở.");
    // Recovering the recording that is still running is refused.
    EXPECT_EQ(refusal("audioRecover", kFirst), "Bản ghi chưa hoàn tất.");
    EXPECT_EQ(refusal("audioAcknowledge", upper), "Không thể kết thúc bản ghi đang mở.");
    EXPECT_EQ(perform("audioStatus"), kFirst) << "the refusals left the recording running";
    // The refused start for kSecond created no file.
    EXPECT_FALSE(std::filesystem::exists(fileOf("7C9E6679-7425-40DE-944B-E07FC1F90AE7")));

    std::this_thread::sleep_for(2s);
    const json stopped = perform("audioStop", kFirst);
    // elapsed is measured from just before audioStart, so it bounds the reported duration from
    // above. The +0.1 allows for rounding.
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(perform("audioStatus"), "");
    // Two seconds of sleep, less the start latency, still leaves more than 1.5 s.
    EXPECT_GT(stopped["duration"].get<double>(), 1.5);
    EXPECT_LE(stopped["duration"].get<double>(), elapsed + 0.1);

    const std::filesystem::path file = fileOf(upper);
    EXPECT_EQ(bytesOf(stopped), readFile(file));
    // Only the owner may touch the recording: mode 0600 for the file and 0700 for its folder.
    struct stat status {};
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(recordings_.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);

    const testing::AudioProbe probe = testing::probeAudio(file);
    ASSERT_EQ(probe.error, "");
    EXPECT_EQ(probe.container, "video/quicktime");
    EXPECT_NE(probe.codec.find("audio/mpeg, mpegversion=(int)4"), std::string::npos)
        << probe.codec;
    EXPECT_EQ(probe.rate, 24'000);
    EXPECT_EQ(probe.channels, 1);
    // The probed length must be within 0.3 s of the duration stop reported.
    EXPECT_NEAR(probe.seconds, stopped["duration"].get<double>(), 0.3);

    // Fetched again later: the file's own length.
    const json recovered = perform("audioRecover", kFirst);
    EXPECT_EQ(recovered["data"], stopped["data"]);
    EXPECT_NEAR(recovered["duration"].get<double>(), probe.seconds, 0.1);  // priming, padding

    // While the file waits for acknowledgement, its id cannot be started again, and the check that
    // follows shows the file's bytes were untouched.
    EXPECT_EQ(refusal("audioStart", kFirst), "Mã bản ghi đã tồn tại.")
        << "an unacknowledged recording keeps its id";
    EXPECT_EQ(bytesOf(recovered), readFile(file)) << "the refused start left the file alone";
    EXPECT_EQ(perform("audioAcknowledge", kFirst), true);
    EXPECT_FALSE(std::filesystem::exists(file));
    // Acknowledging twice succeeds; the missing file is not an error.
    EXPECT_EQ(perform("audioAcknowledge", kFirst), true) << "no file is no failure";
    // After acknowledgement, recovery fails with some non-empty message.
    EXPECT_FALSE(thrownBy([&] { perform("audioRecover", kFirst); }).message().empty());
}

TEST_F(RecordingTest, BadIdsAreRefusedWithEachOperationsOwnText) {
    // Each operation has one refusal text, the same one the first test sees for its other
    // refusals. Every bad id must produce that text.
    const struct {
        const char* op;
        const char* text;
    } operations[] = {
        {"audioStart", "Đang ghi âm hoặc mã bản ghi không hợp lệ."},
        {"audioStop", "Phiên ghi âm không còn mở."},
        {"audioRecover", "Bản ghi chưa hoàn tất."},
        {"audioAcknowledge", "Không thể kết thúc bản ghi đang mở."},
    };
    // The bad ids are: null, meaning no id member; a number; an empty string; one hex digit short;
    // a path-traversal string; and the right digits without hyphens.
    const json ids[] = {nullptr, 42, "", "0f8fad5b-d9cb-469f-a165-70867728950", "../x",
                        "0f8fad5bd9cb469fa16570867728950e"};
    for (const auto& [op, text] : operations) {
        for (const json& id : ids) {
            json request = {{"op", op}};
            if (!id.is_null()) {
                request["id"] = id;
            }
            EXPECT_EQ(thrownBy([&] { tools().perform(op, request, window_); }).message(), text)
                << op << " " << id.dump();
        }
    }
    // No refusal created even the recordings folder.
    EXPECT_FALSE(std::filesystem::exists(recordings_)) << "nothing was created";
}

TEST_F(RecordingTest, TheMicrophoneIsAskedForOnceAndARefusalStands) {
    int asked = 0;
    // Counts the prompts and declines each one.
    window_.askConsent = [&](const std::string& permission) -> std::optional<bool> {
        EXPECT_EQ(permission, "microphone");
        ++asked;
        return false;
    };
    EXPECT_EQ(refusal("audioStart", kFirst), "Hãy cấp quyền micrô trong Cài đặt để ghi âm.");
    EXPECT_EQ(refusal("audioStart", kFirst), "Hãy cấp quyền micrô trong Cài đặt để ghi âm.");
    // The second start did not prompt again; the first refusal was remembered.
    EXPECT_EQ(asked, 1);
    EXPECT_FALSE(std::filesystem::exists(fileOf("0F8FAD5B-D9CB-469F-A165-70867728950E")));
}

TEST_F(RecordingTest, WithoutAWindowToAskNoRecordingStarts) {
    window_.askConsent = nullptr;
    // With no callback there is no way to ask, so the start gets the same text as a declined
    // prompt.
    EXPECT_EQ(refusal("audioStart", kFirst), "Hãy cấp quyền micrô trong Cài đặt để ghi âm.");
}

TEST_F(RecordingTest, AStartThatWinsDuringThePromptMakesTheOtherFail) {
    // Both starts wait at the question until the other one has asked too.
    std::promise<void> bothAsked;
    std::shared_future<void> ready = bothAsked.get_future().share();
    std::atomic<int> asking{0};
    // Each call increments asking. The second caller fulfils the promise, which releases both
    // waits. wait_for caps the wait at 10 s in case only one thread ever asks.
    window_.askConsent = [&](const std::string&) -> std::optional<bool> {
        if (++asking == 2) {
            bothAsked.set_value();
        }
        ready.wait_for(10s);
        return true;
    };
    // Builds the tools before the threads start, so both threads use one instance already made.
    tools();
    // The refusal's text, "" for a start that succeeded.
    const auto start = [&](const char* id) -> std::string {
        try {
            perform("audioStart", id);
            return "";
        } catch (const HostError& error) {
            return error.message();
        }
    };
    auto first = std::async(std::launch::async, start, kFirst);
    auto second = std::async(std::launch::async, start, kSecond);
    const std::string a = first.get();
    const std::string b = second.get();
    // Exactly one of the two starts succeeds.
    EXPECT_EQ((a.empty() ? 1 : 0) + (b.empty() ? 1 : 0), 1) << a << " | " << b;
    // The loser gets the text for a recording that has just begun, not the busy refusal.
    EXPECT_EQ(a.empty() ? b : a, "Một phiên ghi âm khác vừa bắt đầu.");
    const std::string running = perform("audioStatus").get<std::string>();
    EXPECT_EQ(running, a.empty() ? kFirst : kSecond);
    // Stops the winner so no recording is left running.
    perform("audioStop", running);
}

TEST_F(RecordingTest, ASourceThatFailsLeavesNoFileBehind) {
    const struct {
        const char* source;
        // An empty text means the failure must carry GStreamer's own message. It is checked to be
        // non-empty and different from the generic refusal.
        const char* text;  // empty: GStreamer's own text
    } cases[] = {
        {"nosuchsourceelement", ""},
        {"audiotestsrc is-live=true ! nosuchfilter", ""},
        {"filesrc location=/nonexistent/quillory.wav ! wavparse", "Không bắt đầu được bản ghi."},
        {"audiotestsrc is-live=true ! capsfilter caps=video/x-raw", ""},
        {"videotestsrc is-live=true", "Không bắt đầu được bản ghi."},
    };
    for (const auto& [source, text] : cases) {
        source_ = source;
        // Reset so that the next perform builds the tools with this case's source.
        tools_.reset();
        const HostError error = thrownBy([&] { perform("audioStart", kFirst); });
        if (*text != '\0') {
            EXPECT_EQ(error.message(), text) << source;
        } else {
            EXPECT_NE(error.message(), "Không bắt đầu được bản ghi.") << source;
            EXPECT_FALSE(error.message().empty()) << source;
        }
        EXPECT_FALSE(std::filesystem::exists(fileOf("0F8FAD5B-D9CB-469F-A165-70867728950E")))
            << source;
        // No failed start leaves a recording marked as running.
        EXPECT_EQ(perform("audioStatus"), "") << source;
    }
    // The id is free again for a source that works.
    source_ = kLive;
    tools_.reset();
    // kFirst can start again after all those failures, so none of them claimed the id.
    EXPECT_EQ(perform("audioStart", kFirst), true);
    perform("audioStop", kFirst);
}

TEST_F(RecordingTest, AFileThatIsEmptyOrNotAudioIsNotReturned) {
    // Plants files directly in a private folder, the way the tools would create it.
    files::ensurePrivateDirectory(recordings_);
    const std::filesystem::path file = fileOf("0F8FAD5B-D9CB-469F-A165-70867728950E");
    files::writeAtomically(file, std::string_view());
    // An empty file gets the "not ready" text. A non-audio file gets a different, non-empty text.
    EXPECT_EQ(refusal("audioRecover", kFirst), "Bản ghi chưa sẵn sàng để lưu.");
    files::writeAtomically(file, std::string_view("this is no audio at all\n"));
    const std::string text = refusal("audioRecover", kFirst);
    EXPECT_FALSE(text.empty());
    EXPECT_NE(text, "Bản ghi chưa sẵn sàng để lưu.");
}

TEST_F(RecordingTest, QuittingFinishesARunningRecordingIntoAPlayableFile) {
    EXPECT_EQ(perform("audioStart", kFirst), true);
    std::this_thread::sleep_for(1500ms);
    // Ends the running recording as quitting does. The file must then probe as playable and be
    // recoverable at the same length.
    tools().finishRecording();
    EXPECT_EQ(perform("audioStatus"), "");
    const testing::AudioProbe probe =
        testing::probeAudio(fileOf("0F8FAD5B-D9CB-469F-A165-70867728950E"));
    ASSERT_EQ(probe.error, "");
    EXPECT_GT(probe.seconds, 1.0);
    EXPECT_NEAR(perform("audioRecover", kFirst)["duration"].get<double>(), probe.seconds, 0.1);
}

}  // namespace
}  // namespace quillory
