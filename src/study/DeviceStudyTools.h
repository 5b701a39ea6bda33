#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "core/Config.h"
#include "core/Uuid.h"
#include "study/ConsentStore.h"
#include "study/DeviceCalendar.h"
#include "study/StudyWindow.h"

namespace quillory {

class AudioRecorder;
class CalendarFolderWatch;
class SpeechTranscriber;

// The device calendar operations of the bridge ("calendarStatus" … "calendarDelete") over the
// vdir calendars, with the user's calendar consent standing for the system's access rights;
// recordings ("audioStart" … "audioStatus") and on-device transcription ("audioTranscribe").
// One process-wide instance; thread-safe (the calendar store serialises its own work).
class DeviceStudyTools {
  public:
    struct Setup {
        DeviceCalendar::Options calendar;
        ConsentStore consent;
        // The current library scope: the signed-in uid, or "guest".
        std::function<std::string()> scope;
        // Recordings: the GStreamer source description and the folder of the .m4a files.
        std::string audioSource = "autoaudiosrc";
        std::filesystem::path recordingsFolder{};
        // Transcription: the on-device models by language, and how long one chunk may take.
        std::map<std::string, Config::SpeechModel, std::less<>> speechModels{};
        std::chrono::milliseconds speechTimeout{90'000};
    };

    explicit DeviceStudyTools(Setup setup);
    ~DeviceStudyTools();

    // The instance of this process, made on the first call from the host's configuration. Its
    // folder watch starts on the main thread.
    static DeviceStudyTools& shared(const Config& config);

    // The bridge entry for every "calendar…" and "audio…" name that reaches it.
    nlohmann::json perform(const std::string& op, const nlohmann::json& request,
                           const StudyWindow& window);

    // The event a "calendarOpen" request names, found as a save or delete finds it.
    struct Found {
        DeviceCalendar::Event event;
        DeviceCalendar::Calendar calendar;
    };
    Found findEvent(const nlohmann::json& request);

    // Whether the user gave full access to the calendar.
    bool hasFullAccess() const;

    DeviceCalendar& calendar() { return calendar_; }

    // Watches the calendar folders from now on (main thread): each outside change, coalesced,
    // reaches the windows as "quillorycalendar" while access is full.
    void watchFolders();

    // Ends a recording still running, keeping what it recorded (the host is quitting).
    void finishRecording();
    // The same for this process's instance, when it was made.
    static void finishSharedRecording();

  private:
    // "audioTranscribe": the recognised text of each chunk of the audio, with its start time.
    nlohmann::json transcribe(const nlohmann::json& request, const StudyWindow& window);

    nlohmann::json audio(const std::string& op, const nlohmann::json& request,
                         const StudyWindow& window);
    nlohmann::json startRecording(const nlohmann::json& request, const StudyWindow& window);
    nlohmann::json stopRecording(const nlohmann::json& request);
    // The recording's file as a data URL, with `duration` or else the file's own length.
    nlohmann::json recoveredAudio(const Uuid& id, std::optional<double> duration) const;
    std::filesystem::path recordingFile(const Uuid& id) const;

    void requireCalendar() const;
    nlohmann::json events(const nlohmann::json& request);
    nlohmann::json saveOrDelete(const std::string& op, const nlohmann::json& request);
    // Called once access has become full: makes the default calendar when there is none.
    void accessGranted();

    DeviceCalendar calendar_;
    ConsentStore consent_;
    std::function<std::string()> scope_;
    std::unique_ptr<CalendarFolderWatch> watch_;  // main thread only
    std::unique_ptr<SpeechTranscriber> speech_;

    std::string audioSource_;
    std::filesystem::path recordingsFolder_;
    // The running recording; one at a time.
    mutable std::mutex audioMutex_;
    std::unique_ptr<AudioRecorder> recorder_;           // guarded by audioMutex_
    std::optional<Uuid> recordingId_;                    // guarded by audioMutex_
    std::chrono::steady_clock::time_point start_;        // guarded by audioMutex_
};

// What the calendar operations answer with.
namespace calendartext {
inline constexpr const char* noAccess = "Hãy cho phép đọc và cập nhật lịch trong Cài đặt iPad.";
inline constexpr const char* badTime = "Thời gian không hợp lệ.";
inline constexpr const char* badRange = "Khoảng thời gian không hợp lệ.";
inline constexpr const char* noSourceCalendar = "Không tìm thấy lịch nguồn.";
inline constexpr const char* eventMoved = "Sự kiện đã thay đổi trong lịch nguồn. Hãy làm mới.";
inline constexpr const char* scopeChanged = "Thư viện đã đổi tài khoản.";
inline constexpr const char* readOnly = "Lịch này chỉ cho phép xem.";
inline constexpr const char* staleOrAdvanced =
    "Sự kiện đã đổi hoặc có tùy chọn nâng cao. Hãy mở lại trong lịch hệ thống.";
inline constexpr const char* noEvent = "Không tìm thấy sự kiện.";
inline constexpr const char* noTitle = "Nhập tên sự kiện.";
inline constexpr const char* endBeforeStart = "Giờ kết thúc phải sau giờ bắt đầu.";
inline constexpr const char* badRepeat = "Kiểu lặp không hợp lệ.";
inline constexpr const char* badReminder = "Thời gian nhắc không hợp lệ.";
inline constexpr const char* unknownOperation = "Thao tác không hợp lệ.";
}  // namespace calendartext

}  // namespace quillory
