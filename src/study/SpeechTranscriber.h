#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/Config.h"

namespace quillory {

// One on-device recogniser (a PocketSphinx decoder over one language's model). Decodes one
// utterance at a time; thread-safe.
class SpeechRecogniser {
  public:
    // The decoder over `model`; none when the model cannot be loaded.
    static std::unique_ptr<SpeechRecogniser> load(const Config::SpeechModel& model);
    ~SpeechRecogniser();
    SpeechRecogniser(const SpeechRecogniser&) = delete;
    SpeechRecogniser& operator=(const SpeechRecogniser&) = delete;

    // The best hypothesis for 16 kHz mono PCM decoded as one utterance ("" when nothing was
    // heard). The audio goes in in quarter-second blocks; when `stop` is set between two blocks
    // the utterance ends there and "" is returned. Throws HostError when the decoder fails.
    std::string recognise(std::span<const std::int16_t> pcm, const std::atomic<bool>& stop);

    static constexpr int kRate = 16'000;

  private:
    struct Decoder;
    explicit SpeechRecogniser(Decoder* decoder);
    std::mutex mutex_;
    Decoder* decoder_;
};

// An audio file decoded by GStreamer into mono chunks at the file's own rate, pulled one chunk
// at a time so that a long file never sits in memory whole.
class AudioChunks {
  public:
    // Opens and prerolls `file`. Throws GStreamer's message when it is not audio that can be
    // decoded, and "Định dạng…" when its rate or channel count is outside what is read.
    explicit AudioChunks(const std::filesystem::path& file);
    ~AudioChunks();
    AudioChunks(const AudioChunks&) = delete;
    AudioChunks& operator=(const AudioChunks&) = delete;

    int rate() const { return rate_; }
    int channels() const { return channels_; }
    // Frames per chunk: at most 16 MiB of float samples over all channels, and 45 seconds.
    std::uint64_t chunkFrames() const { return chunkFrames_; }

    struct Chunk {
        std::uint64_t firstFrame = 0;
        std::vector<float> mono;
    };
    // The next chunk, its channels mixed down; false at the end of the file. Throws
    // GStreamer's message on a decoding error.
    bool next(Chunk& chunk);

  private:
    // Appends the next decoded buffer, mixed down, to pending_; false at the end.
    bool pull();

    struct Pipeline;
    std::unique_ptr<Pipeline> pipeline_;
    int rate_ = 0;
    int channels_ = 0;
    std::uint64_t chunkFrames_ = 0;
    std::uint64_t position_ = 0;
    std::vector<float> pending_;
    std::size_t pendingAt_ = 0;
};

// Mono float samples at `rate` resampled to the recogniser's 16 kHz signed 16-bit PCM.
std::vector<std::int16_t> recognitionPcm(std::span<const float> mono, int rate);

// The on-device speech engine of the study tools: the configured model of each language, one
// recogniser per language made on first use and kept, and the flag that lets one transcription
// run at a time.
class SpeechTranscriber {
  public:
    SpeechTranscriber(std::map<std::string, Config::SpeechModel, std::less<>> models,
                      std::chrono::milliseconds timeout);
    ~SpeechTranscriber();

    // Whether `language` has an on-device model.
    bool hasModel(std::string_view language) const;
    // The recogniser of `language`, loaded on first use; nullptr when it has no model or the
    // model cannot be loaded.
    SpeechRecogniser* recogniser(std::string_view language);

    // How long the recognition of one chunk may take.
    std::chrono::milliseconds timeout() const { return timeout_; }

    // The processing flag: whether a transcription runs; begin() sets it unless it was set
    // already (false then), end() clears it.
    bool processing() const { return processingSpeech_.load(); }
    bool begin() { return !processingSpeech_.exchange(true); }
    void end() { processingSpeech_.store(false); }

  private:
    std::map<std::string, Config::SpeechModel, std::less<>> models_;
    std::chrono::milliseconds timeout_;
    std::mutex mutex_;  // guards recognisers_
    std::map<std::string, std::unique_ptr<SpeechRecogniser>, std::less<>> recognisers_;
    std::atomic<bool> processingSpeech_{false};
};

// What transcription answers with.
namespace speechtext {
inline constexpr const char* notReady = "Bản ghi chưa sẵn sàng để chép lời.";
inline constexpr const char* badFile = "Tệp âm thanh không hợp lệ.";
inline constexpr const char* scopeChanged = "Thư viện đã thay đổi.";
inline constexpr const char* notAuthorised =
    "Hãy cho phép nhận dạng giọng nói trong Cài đặt của iPad.";
inline constexpr const char* unavailable = "Nhận dạng giọng nói chưa khả dụng cho ngôn ngữ này.";
inline constexpr const char* noOnDevice =
    "iPad chưa có nhận dạng ngoại tuyến cho ngôn ngữ này. Bạn có thể cho phép dịch vụ giọng nói "
    "của Apple trong tùy chọn chép lời.";
inline constexpr const char* badFormat = "Định dạng âm thanh không được hỗ trợ.";
inline constexpr const char* unreadable = "Không đọc được âm thanh.";
inline constexpr const char* timedOut = "Quá thời gian nhận dạng giọng nói.";
inline constexpr const char* noSpeech = "Không nhận dạng được lời nói trong bản ghi này.";
}  // namespace speechtext

}  // namespace quillory
