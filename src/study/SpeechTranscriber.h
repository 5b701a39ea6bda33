#pragma once

#include <chrono>
#include <map>
#include <string>

#include "core/Config.h"

namespace quillory {

// Recognises speech in audio files on the device, one transcription at a time.
class SpeechTranscriber {
  public:
    SpeechTranscriber(std::map<std::string, Config::SpeechModel, std::less<>> models,
                      std::chrono::milliseconds timeout);
    ~SpeechTranscriber();

  private:
    std::map<std::string, Config::SpeechModel, std::less<>> models_;
    std::chrono::milliseconds timeout_;
};

}  // namespace quillory
