#include "study/SpeechTranscriber.h"

namespace quillory {

SpeechTranscriber::SpeechTranscriber(std::map<std::string, Config::SpeechModel, std::less<>> models,
                                     std::chrono::milliseconds timeout)
    : models_(std::move(models)), timeout_(timeout) {}

SpeechTranscriber::~SpeechTranscriber() = default;

}  // namespace quillory
