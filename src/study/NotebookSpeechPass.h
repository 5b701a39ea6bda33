#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

namespace quillory {

// One recognition of one chunk of audio, with a time limit. The recognition runs on its own
// thread; run() waits for the first of its result and the time limit and returns that, once.
// On the time limit the recognition is told to stop and its thread is joined before run()
// returns, so two recognitions never overlap. Results that come after the first are ignored.
class NotebookSpeechPass {
  public:
    // The recognition: the text heard ("" for none), or a thrown error. It should look at
    // `stop` now and then and return early once it is set.
    using Recognition = std::function<std::string(const std::atomic<bool>& stop)>;
    using Result = std::variant<std::string, std::exception_ptr>;

    explicit NotebookSpeechPass(std::chrono::milliseconds limit);
    ~NotebookSpeechPass();
    NotebookSpeechPass(const NotebookSpeechPass&) = delete;
    NotebookSpeechPass& operator=(const NotebookSpeechPass&) = delete;

    // Runs `recognition` and returns its text, or throws its error, or "Quá thời gian…"
    // (Quillory.Speech, 1) when it takes longer than the limit. Once per object.
    std::string run(Recognition recognition);

    // Delivers `result` to the waiting run() unless a result was delivered already.
    void finish(Result result);

  private:
    std::chrono::milliseconds limit_;
    std::mutex mutex_;  // guards continuation_
    std::optional<std::promise<std::string>> continuation_;
    bool ran_ = false;
    std::atomic<bool> stop_{false};  // the running recognition is cancelled
    std::thread task_;
};

}  // namespace quillory
