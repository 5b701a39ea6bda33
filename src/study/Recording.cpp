// Recordings: one at a time, each into its own file that stays until the page acknowledges it.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "core/Arguments.h"
#include "core/Base64.h"
#include "core/FileHandle.h"
#include "core/Files.h"
#include "core/HostError.h"
#include "study/AudioRecorder.h"
#include "study/DeviceStudyTools.h"

namespace quillory {

using json = nlohmann::json;

namespace {

namespace text {
constexpr const char* busyOrBadId = "Đang ghi âm hoặc mã bản ghi không hợp lệ.";
constexpr const char* noMicrophone = "Hãy cấp quyền micrô trong Cài đặt để ghi âm.";
constexpr const char* raced = "Một phiên ghi âm khác vừa bắt đầu.";
constexpr const char* exists = "Mã bản ghi đã tồn tại.";
constexpr const char* notStarted = "Không bắt đầu được bản ghi.";
constexpr const char* notOpen = "Phiên ghi âm không còn mở.";
constexpr const char* unfinished = "Bản ghi chưa hoàn tất.";
constexpr const char* stillOpen = "Không thể kết thúc bản ghi đang mở.";
constexpr const char* notReady = "Bản ghi chưa sẵn sàng để lưu.";
}  // namespace text

constexpr std::string_view kDataPrefix = "data:audio/mp4;base64,";

// A long recording's data URL is tens of megabytes written once: backed by large pages it is
// mapped in a few faults instead of thousands. Only advice; nothing changes when it is ignored.
void preferLargePages(char* buffer, std::size_t size) {
    constexpr std::uintptr_t kLarge = 2 * 1024 * 1024;
    const auto first = (reinterpret_cast<std::uintptr_t>(buffer) + kLarge - 1) & ~(kLarge - 1);
    const auto last = (reinterpret_cast<std::uintptr_t>(buffer) + size) & ~(kLarge - 1);
    if (last > first) {
        ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
    }
}

std::optional<Uuid> idArgument(const json& request) {
    const std::string* id = args::string(request, "id");
    return id != nullptr ? Uuid::parse(*id) : std::nullopt;
}

}  // namespace

std::filesystem::path DeviceStudyTools::recordingFile(const Uuid& id) const {
    return recordingsFolder_ / (id.uppercase() + ".m4a");
}

json DeviceStudyTools::audio(const std::string& op, const json& request,
                             const StudyWindow& window) {
    if (op == "audioStart") {
        return startRecording(request, window);
    }
    if (op == "audioStop") {
        return stopRecording(request);
    }
    if (op == "audioStatus") {
        const std::lock_guard lock(audioMutex_);
        return recordingId_ ? recordingId_->lowercase() : std::string();
    }
    if (op == "audioRecover" || op == "audioAcknowledge") {
        const bool recover = op == "audioRecover";
        const std::optional<Uuid> id = idArgument(request);
        {
            const std::lock_guard lock(audioMutex_);
            if (!id || id == recordingId_) {
                throw studyIssue(recover ? text::unfinished : text::stillOpen);
            }
        }
        if (recover) {
            return recoveredAudio(*id, std::nullopt);
        }
        const std::filesystem::path file = recordingFile(*id);
        if (::unlink(file.c_str()) != 0) {
            if (errno != ENOENT) {
                files::throwError("Cannot remove", file, errno);
            }
            return true;
        }
        files::syncFolder(recordingsFolder_);
        return true;
    }
    throw studyIssue(calendartext::unknownOperation);
}

json DeviceStudyTools::startRecording(const json& request, const StudyWindow& window) {
    const std::optional<Uuid> id = idArgument(request);
    {
        const std::lock_guard lock(audioMutex_);
        if (recorder_ || !id) {
            throw studyIssue(text::busyOrBadId);
        }
    }
    // The question waits for the person; the lock is not held meanwhile.
    if (consent_.answer("microphone") == ConsentStore::Answer::none && window.askConsent) {
        if (const std::optional<bool> granted = window.askConsent("microphone")) {
            consent_.record("microphone", *granted);
        }
    }
    if (consent_.answer("microphone") != ConsentStore::Answer::granted) {
        throw studyIssue(text::noMicrophone);
    }

    const std::lock_guard lock(audioMutex_);
    if (recorder_) {
        throw studyIssue(text::raced);
    }
    files::ensurePrivateDirectory(recordingsFolder_);
    const std::filesystem::path file = recordingFile(*id);
    // Creating the file exclusively is the existence check: no other start can slip between.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int failure = errno;
        if (failure == EEXIST) {
            throw studyIssue(text::exists);
        }
        files::throwError("Cannot create", file, failure);
    }
    try {
        recorder_ = std::make_unique<AudioRecorder>(audioSource_, FileHandle(fd), file,
                                                    text::notStarted);
    } catch (...) {
        // A recording that never started leaves no file to block its id.
        ::unlink(file.c_str());
        throw;
    }
    recordingId_ = *id;
    start_ = std::chrono::steady_clock::now();
    return true;
}

json DeviceStudyTools::stopRecording(const json& request) {
    Uuid id;
    double duration = 0;
    {
        std::unique_ptr<AudioRecorder> recorder;
        const std::lock_guard lock(audioMutex_);
        const std::string* given = args::string(request, "id");
        if (!recorder_ || !recordingId_ || given == nullptr ||
            *given != recordingId_->lowercase()) {
            throw studyIssue(text::notOpen);
        }
        duration = recorder_->position();
        if (!(duration > 0)) {
            duration = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_)
                           .count();
        }
        id = *recordingId_;
        // Stopped under the lock: until the index is written, the id still counts as running.
        recorder = std::move(recorder_);
        recordingId_.reset();
        try {
            recorder->stop();
        } catch (...) {
            recorder.reset();
            throw;
        }
        recorder.reset();
    }
    return recoveredAudio(id, duration);
}

void DeviceStudyTools::finishRecording() {
    const std::lock_guard lock(audioMutex_);
    if (recorder_) {
        try {
            recorder_->stop();
        } catch (const std::exception&) {
            // Quitting: the fragments already written stay readable.
        }
        recorder_.reset();
        recordingId_.reset();
    }
}

json DeviceStudyTools::recoveredAudio(const Uuid& id, std::optional<double> duration) const {
    const std::filesystem::path file = recordingFile(id);
    FileHandle input = FileHandle::open(file, O_RDONLY);
    struct stat status {};
    if (::fstat(input.get(), &status) != 0) {
        files::throwError("Cannot read", file, errno);
    }
    if (status.st_size <= 0) {
        throw studyIssue(text::notReady);
    }
    // Mapped, and the pages read in one call: a long recording is tens of megabytes. The file is
    // only ever written by the recorder, which has finished with it (a running id is refused);
    // nothing truncates it under the mapping.
    const auto size = static_cast<std::size_t>(status.st_size);
    void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, input.get(), 0);
    if (mapped == MAP_FAILED) {
        files::throwError("Cannot read", file, errno);
    }
    const std::unique_ptr<void, std::function<void(void*)>> unmap(
        mapped, [size](void* at) { ::munmap(at, size); });
    const std::string_view bytes(static_cast<const char*>(mapped), size);
    const double length = mediaDuration(file, bytes);
    if (!(length > 0)) {
        throw studyIssue(text::notReady);
    }
    std::string data;
    data.reserve(kDataPrefix.size() + base64::encodedSize(bytes.size()));
    preferLargePages(data.data(), data.capacity());
    data.append(kDataPrefix);
    base64::encodeAppend(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), data);
    json reply = json::object();
    reply["data"] = std::move(data);
    reply["duration"] = duration.value_or(length);
    return reply;
}

}  // namespace quillory
