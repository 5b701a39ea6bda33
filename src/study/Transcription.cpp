/*
 * Handles a transcription request. It checks the request's fields and its data URL, takes the
 * processing flag, and makes sure there is speech consent and an on-device recogniser. It then
 * writes the decoded audio to a temporary file and recognises it chunk by chunk into timed
 * segments. Every refusal is a studyIssue carrying one of the speechtext messages. The request's
 * scope is compared with the current one before the work, before each chunk and at the end, so a
 * change in scope stops the transcription.
 */
#include <glib.h>

#include <array>
#include <filesystem>
#include <string_view>
#include <utility>

#include "core/Arguments.h"
#include "core/Base64.h"
#include "core/Files.h"
#include "core/HostError.h"
#include "core/Uuid.h"
#include "study/DeviceStudyTools.h"
#include "study/NotebookSpeechPass.h"
#include "study/SpeechTranscriber.h"

namespace quillory {

using json = nlohmann::json;

namespace {

// The request's data is refused above this many bytes of text, before it is decoded.
constexpr std::size_t kLongestData = 134'217'728;

struct AudioType {
    std::string_view subtype;
    std::string_view extension;
};
// Maps each accepted audio subtype of a data URL to the extension of the temporary file, so
// GStreamer sees a matching file name.
constexpr std::array<AudioType, 8> kAudioTypes = {{
    {"mp4", "m4a"},
    {"x-m4a", "m4a"},
    {"mpeg", "mp3"},
    {"wav", "wav"},
    {"x-wav", "wav"},
    {"aac", "aac"},
    {"ogg", "ogg"},
    {"webm", "webm"},
}};

// Wraps one of the speechtext messages in the error that transcription answers with.
[[noreturn]] void fail(const char* text) {
    throw studyIssue(text);
}

// The extension of the temporary file for a data URL's header (the text before its comma);
// none when the header is not exactly that of an accepted audio type.
std::optional<std::string_view> extensionFor(std::string_view header) {
    constexpr std::string_view prefix = "data:audio/";
    constexpr std::string_view suffix = ";base64";
    if (!header.starts_with(prefix) || !header.ends_with(suffix) ||
        header.size() < prefix.size() + suffix.size()) {
        return std::nullopt;
    }
    // For example, "data:audio/mpeg;base64" gives the subtype "mpeg" and the extension "mp3".
    const std::string_view subtype =
        header.substr(prefix.size(), header.size() - prefix.size() - suffix.size());
    for (const AudioType& type : kAudioTypes) {
        if (type.subtype == subtype) {
            return type.extension;
        }
    }
    return std::nullopt;
}

// Clears the processing flag however the transcription ends.
class Processing {
  public:
    // begin() fails when another transcription took the flag after the early processing() check,
    // so only one transcription holds it at a time.
    explicit Processing(SpeechTranscriber& speech) : speech_(speech) {
        if (!speech_.begin()) {
            fail(speechtext::notReady);
        }
    }
    ~Processing() { speech_.end(); }
    Processing(const Processing&) = delete;
    Processing& operator=(const Processing&) = delete;

  private:
    SpeechTranscriber& speech_;
};

}  // namespace

json DeviceStudyTools::transcribe(const json& request, const StudyWindow& window) {
    SpeechTranscriber& speech = *speech_;
    const std::string* scope = args::string(request, "scope");
    const std::string* language = args::string(request, "language");
    const std::string* data = args::string(request, "data");
    // Oversized data is refused before any decoding, so at most kLongestData bytes of text are
    // decoded.
    if (speech.processing() || scope == nullptr || language == nullptr || data == nullptr ||
        (*language != "vi-VN" && *language != "en-US") || data->size() > kLongestData) {
        fail(speechtext::notReady);
    }
    const std::size_t comma = data->find(',');
    if (comma == std::string::npos) {
        fail(speechtext::notReady);
    }
    const std::optional<std::string_view> extension =
        extensionFor(std::string_view(*data).substr(0, comma));
    if (!extension) {
        fail(speechtext::badFile);
    }
    // Decoding skips characters it does not recognise; it fails only when the result is not valid
    // base64.
    std::optional<std::vector<std::uint8_t>> bytes =
        base64::decodeIgnoringUnknown(std::string_view(*data).substr(comma + 1));
    if (!bytes) {
        fail(speechtext::badFile);
    }
    // Compares the request's scope with the current one each time it is called.
    const auto checkScope = [&] {
        if (*scope != scope_()) {
            fail(speechtext::scopeChanged);
        }
    };
    checkScope();

    // The flag is taken only after every cheap check has passed, and it is released by the
    // destructor on every exit below.
    const Processing processing(speech);
    // The user is asked once; an answer stands until it is changed in the settings.
    if (consent_.answer("speech") == ConsentStore::Answer::none && window.askConsent) {
        if (const std::optional<bool> granted = window.askConsent("speech")) {
            consent_.record("speech", *granted);
        }
    }
    if (consent_.answer("speech") != ConsentStore::Answer::granted) {
        fail(speechtext::notAuthorised);
    }
    // Recognition is on the device only: a language without a model has no recogniser here.
    const bool allowService = args::boolean(request, "allowAppleService") == true;
    if (!speech.hasModel(*language)) {
        // The message depends on whether the request allowed the Apple service.
        fail(allowService ? speechtext::unavailable : speechtext::noOnDevice);
    }
    SpeechRecogniser* recogniser = speech.recogniser(*language);
    if (recogniser == nullptr) {
        fail(speechtext::unavailable);
    }

    // A random name in the temporary directory keeps concurrent files from colliding.
    const std::filesystem::path file = std::filesystem::path(g_get_tmp_dir()) /
                                       (Uuid::random().uppercase() + "." + std::string(*extension));
    const RemovedWhenDone removal(file);
    {
        AtomicFile written(file);
        written.write(std::span<const std::uint8_t>(*bytes));
        written.commit();
    }
    // The decoded copy is freed before decoding starts, so the audio is not held twice.
    bytes.reset();

    AudioChunks audio(file);
    json segments = json::array();
    AudioChunks::Chunk chunk;
    for (;;) {
        // The scope is checked before each chunk, so a change stops the work within one chunk.
        checkScope();
        if (!audio.next(chunk)) {
            break;
        }
        const std::vector<std::int16_t> pcm = recognitionPcm(chunk.mono, audio.rate());
        NotebookSpeechPass pass(speech.timeout());
        // recognise receives the pass's stop flag, so recognition can end between quarter-second
        // blocks.
        const std::string text = pass.run([recogniser, &pcm](const std::atomic<bool>& stop) {
            return recogniser->recognise(pcm, stop);
        });
        if (!text.empty()) {
            // For example, a chunk starting at frame 1984500 of 44.1 kHz audio gets 1984500 × 1000
            // / 44100 = 45000 ms.
            segments.push_back(
                {{"startMs", chunk.firstFrame * 1000 / static_cast<std::uint64_t>(audio.rate())},
                 {"text", text}});
        }
    }
    checkScope();
    // A file in which no chunk produced text is answered with noSpeech rather than an empty list.
    if (segments.empty()) {
        fail(speechtext::noSpeech);
    }
    return {{"language", *language}, {"segments", std::move(segments)}};
}

}  // namespace quillory
