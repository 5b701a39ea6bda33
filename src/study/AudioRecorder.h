#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "core/FileHandle.h"
#include "study/Gstreamer.h"

namespace quillory {

// One running recording: `source` (a GStreamer source description) converted to AAC, 24 kHz,
// mono, 48 kbit/s, in fragmented MP4 written to an already open file. Fragments of one second
// keep a recording readable up to its last second when the process dies before `stop`.
// Not thread-safe: its owner serialises the calls.
class AudioRecorder {
  public:
    // Builds the pipeline and waits until it plays. Throws HostError: the parse error of
    // `source` with GStreamer's text, or `notStarted` when the pipeline does not reach PLAYING or
    // reports an error meanwhile. The file is written from its current offset.
    AudioRecorder(const std::string& source, FileHandle file, std::filesystem::path path,
                  const char* notStarted);
    // Finishes the recording as `stop` does when it is still running.
    ~AudioRecorder();
    AudioRecorder(const AudioRecorder&) = delete;
    AudioRecorder& operator=(const AudioRecorder&) = delete;

    // Seconds of audio recorded so far; 0 when the pipeline does not know yet.
    double position() const;

    // Ends the stream and waits until the muxer has written its last fragment and index (at
    // most `limit`), stops the pipeline, and makes the file durable. Idempotent.
    void stop(std::chrono::milliseconds limit = std::chrono::seconds(5));

  private:
    gst::Element pipeline_;
    FileHandle file_;
    std::filesystem::path path_;
};

// Seconds of audio in a media file: for a fragmented MP4 the audio its complete fragments hold
// (also when it was cut off before its index was written), otherwise what a player reports.
// Throws HostError with GStreamer's text when the file cannot be read as media; 0 when it holds
// no audio.
double mediaDuration(const std::filesystem::path& file, std::string_view bytes);

}  // namespace quillory
