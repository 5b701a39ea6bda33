#include "app/BridgeReply.h"

#include <atomic>

#include "core/Executors.h"
#include "core/HostError.h"

namespace quillory {

namespace {

void deliver(const BridgeReply::Sink& sink, BridgeOutcome outcome) {
    if (MainThread::isCurrent()) {
        sink(std::move(outcome));
    } else {
        MainThread::post([sink, outcome = std::move(outcome)]() mutable { sink(std::move(outcome)); });
    }
}

}  // namespace

struct BridgeReply::State {
    explicit State(Sink s) : sink(std::move(s)) {}
    ~State() {
        if (!done.exchange(true)) {
            deliver(sink, BridgeOutcome::failure(kUnanswered));
        }
    }
    Sink sink;
    std::atomic<bool> done{false};
};

BridgeReply::BridgeReply(Sink sink) : state_(std::make_shared<State>(std::move(sink))) {}

void BridgeReply::settle(BridgeOutcome outcome) const {
    if (state_->done.exchange(true)) {
        return;  // answered already: a second answer is a bug in the caller, never sent
    }
    deliver(state_->sink, std::move(outcome));
}

void BridgeReply::answer(const std::function<nlohmann::json()>& work) const {
    settle(BridgeOutcome::of(work));
}

BridgeOutcome BridgeOutcome::of(const std::function<nlohmann::json()>& work) {
    try {
        return success(work());
    } catch (const HostError& error) {
        return failure(error.message());
    } catch (const std::exception& error) {
        // Failures of the platform (file system, JSON, memory) reach the page in its own words.
        return failure(error.what());
    } catch (...) {
        return failure(BridgeReply::kUnanswered);
    }
}

bool BridgeReply::settled() const { return state_->done.load(); }

}  // namespace quillory
