/*
 * Runs one speech recognition on its own thread and waits at most `limit` for the text. The result
 * reaches a promise through finish, which only its first caller completes. When the time runs out,
 * run completes the promise with a timeout error and sets stop_ for the recogniser. It then joins
 * the thread before returning the text or rethrowing the error.
 */
#include "study/NotebookSpeechPass.h"

#include "core/HostError.h"
#include "study/SpeechTranscriber.h"

namespace quillory {

NotebookSpeechPass::NotebookSpeechPass(std::chrono::milliseconds limit) : limit_(limit) {}

NotebookSpeechPass::~NotebookSpeechPass() {
    stop_.store(true);
    if (task_.joinable()) {
        task_.join();
    }
}

std::string NotebookSpeechPass::run(Recognition recognition) {
    std::future<std::string> result;
    {
        std::lock_guard lock(mutex_);
        // Each instance runs only once; a second call throws.
        if (ran_) {
            throw studyIssue(speechtext::notReady);
        }
        ran_ = true;
        continuation_.emplace();
        result = continuation_->get_future();
    }
    try {
        // Any result or exception from the recogniser goes through finish, so no exception escapes
        // the thread.
        task_ = std::thread([this, recognition = std::move(recognition)] {
            // The edge of the recogniser's thread: whatever happens goes to finish().
            try {
                std::string text = recognition(stop_);
                finish(Result(std::move(text)));
            } catch (...) {
                finish(Result(std::current_exception()));
            }
        });
    } catch (const std::system_error&) {
        std::lock_guard lock(mutex_);
        continuation_.reset();
        throw studyIssue(speechtext::unreadable);
    }
    // On timeout, the join below still waits until the recogniser returns after seeing stop_.
    if (result.wait_for(limit_) != std::future_status::ready) {
        finish(Result(std::make_exception_ptr(speechIssue(speechtext::timedOut))));
    }
    // Stopped or done: the recogniser is free again once its thread has ended.
    task_.join();
    return result.get();
}

void NotebookSpeechPass::finish(Result result) {
    std::optional<std::promise<std::string>> continuation;
    {
        std::lock_guard lock(mutex_);
        if (!continuation_) {
            return;
        }
        // Taking the promise under the lock means a late second finish finds nothing and returns.
        continuation.swap(continuation_);
    }
    if (auto* failure = std::get_if<std::exception_ptr>(&result)) {
        stop_.store(true);
        continuation->set_exception(*failure);
    } else {
        continuation->set_value(std::move(std::get<std::string>(result)));
    }
}

}  // namespace quillory
