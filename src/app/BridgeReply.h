#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace quillory {

// The outcome handed to the page for one request: a result, or one user-facing message.
struct BridgeOutcome {
    nlohmann::json result;               // meaningful only when error is empty
    std::optional<std::string> error;

    static BridgeOutcome success(nlohmann::json value) { return {std::move(value), std::nullopt}; }
    static BridgeOutcome failure(std::string message) { return {nullptr, std::move(message)}; }
    // Runs `work`: its value, or the message of the error it threw. This is the one place where
    // a thrown error becomes the text the page sees.
    static BridgeOutcome of(const std::function<nlohmann::json()>& work);
};

// The reply channel of one request. Copies share one state and the first answer wins, so
// every request settles exactly once whichever closure answers it. The sink is always called on
// the main thread: an answer given elsewhere is posted there. A request whose every copy is
// dropped unanswered is rejected rather than left pending in the page.
class BridgeReply {
public:
    using Sink = std::function<void(BridgeOutcome)>;

    explicit BridgeReply(Sink sink);

    void resolve(nlohmann::json result) const { settle(BridgeOutcome::success(std::move(result))); }
    void reject(std::string message) const { settle(BridgeOutcome::failure(std::move(message))); }
    void settle(BridgeOutcome outcome) const;

    // Runs `work` and answers with its value, or with the message of the HostError it threw.
    void answer(const std::function<nlohmann::json()>& work) const;

    bool settled() const;

    // The text sent when a request was dropped without an answer.
    static constexpr const char* kUnanswered = "Yêu cầu đã bị hủy trước khi có phản hồi.";

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace quillory
