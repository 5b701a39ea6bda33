#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fakes/FakeServer.h"

namespace quillory::fakes {

// Both AI providers on one TLS server on loopback, in their documented wire formats:
// - OpenAI (api.openai.com): POST /v1/responses (Responses API, non-streaming),
//   POST /v1/images/generations and POST /v1/images/edits (JSON bodies, "b64_json" replies);
// - Anthropic (api.anthropic.com): POST /v1/messages.
// It checks what the real services check before answering: the key (OpenAI's "Authorization:
// Bearer …" with its 401 bodies, the wrong key echoed masked; Anthropic's "x-api-key" with
// "authentication_error"), Anthropic's "anthropic-version" header and "max_tokens", a JSON
// body, the model. Every request is recorded by the server with its headers and bytes.
//
// Good answers: OpenAI text replies carry a reasoning item first, then one message with the
// configured "output_text" parts, usage with cached tokens and a dated model name (the
// requested model + "-2026-08-07"); Anthropic replies echo the model, end with "end_turn" and
// count cache reads and writes; image replies carry a small PNG as "b64_json" and text and image
// input tokens. override() replaces an endpoint's answer ("responses", "messages",
// "generations", "edits"); handler() is the real one, so stall(handler("responses")) holds it.
class FakeAiProviders {
  public:
    static constexpr std::string_view openAIHost = "api.openai.com";
    static constexpr std::string_view anthropicHost = "api.anthropic.com";
    static constexpr std::string_view dateSuffix = "-2026-08-07";
    // The usage every good answer reports.
    static constexpr int openAIInput = 1200, openAICached = 200, openAIOutput = 300;
    static constexpr int anthropicInput = 100, anthropicRead = 50, anthropicWritten = 20,
                         anthropicOutput = 40;
    static constexpr int imageText = 10, imageInput = 40, imageOutput = 272;

    FakeAiProviders();
    ~FakeAiProviders();
    FakeAiProviders(const FakeAiProviders&) = delete;
    FakeAiProviders& operator=(const FakeAiProviders&) = delete;

    FakeServer& server() { return server_; }
    void applyTo(Config& config) const { server_.applyTo(config); }

    // Keys the providers accept.
    void addKey(std::string_view provider, const std::string& key);
    // The text parts of good OpenAI answers and the text of good Anthropic answers.
    void setOpenAITexts(std::vector<std::string> texts);
    void setAnthropicText(std::string text);

    void override(const std::string& endpoint, Behaviour behaviour);
    void clearOverride(const std::string& endpoint);
    Behaviour handler(const std::string& endpoint);

    // Holds the answer until the client goes away (keeping the connection busy with the blank
    // space JSON allows before a value), then counts a disconnect.
    Behaviour stallUntilDisconnect();
    std::size_t disconnects() const { return disconnects_.load(); }

    // The recorded requests to `path` ("/v1/responses", …).
    std::vector<FakeRequest> requestsTo(std::string_view path) const;

    // The PNG bytes every image answer carries, base64.
    static const std::string& imageBase64();

  private:
    void serve(const std::string& endpoint, Exchange& exchange);
    void responses(Exchange& exchange);
    void messages(Exchange& exchange);
    void images(Exchange& exchange, bool edit);
    // False after answering the error.
    bool openAIAuthorized(Exchange& exchange);

    FakeServer server_;
    mutable std::mutex mutex_;
    std::map<std::string, Behaviour> overrides_;  // guarded by mutex_
    std::set<std::string> openAIKeys_;            // guarded by mutex_
    std::set<std::string> anthropicKeys_;         // guarded by mutex_
    std::vector<std::string> openAITexts_;        // guarded by mutex_
    std::string anthropicText_;                   // guarded by mutex_
    std::atomic<std::size_t> disconnects_{0};
};

// Real-shaped bodies, for overrides.
// A Responses API object: a reasoning item, then a message with one output_text part per text.
nlohmann::json openAIResponse(const std::string& model, const std::vector<std::string>& texts,
                              const std::string& status = "completed",
                              nlohmann::json usage = nullptr);
// A Messages API object with one text block.
nlohmann::json anthropicMessage(const std::string& model, const std::string& text,
                                const std::string& stopReason = "end_turn",
                                nlohmann::json usage = nullptr);
// {"error": {"message", "type", "param": null, "code"}}
nlohmann::json openAIError(const std::string& message, const std::string& type,
                           const nlohmann::json& code);
// {"type": "error", "error": {"type", "message"}, "request_id"}
nlohmann::json anthropicError(const std::string& type, const std::string& message);

}  // namespace quillory::fakes
