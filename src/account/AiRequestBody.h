#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace quillory {

// What goes to an AI provider for one "aiAsk" or "aiImage": the path under the provider's base
// address and the JSON body.
struct AiRequestBody {
    std::string path;
    nlohmann::json body;

    // Builds the body of `op` for `provider` ("openai" or "anthropic") from the page's request,
    // after the account checks have passed. Throws the account HostError of the first argument
    // that fails, in the order the page is told about them: for images the provider and the
    // settings, for text the context, the pictures and their consents, then the model. Pictures
    // are checked by their prefix and length only and copied once into the body.
    static AiRequestBody build(std::string_view op, std::string_view provider,
                               const nlohmann::json& request);
};

namespace ai {

inline constexpr std::string_view openai = "openai";
inline constexpr std::string_view anthropic = "anthropic";
inline constexpr std::string_view imageModel = "gpt-image-2.6-flare";

// The models the page may name for `provider` (exact, case-sensitive).
bool knownModel(std::string_view provider, std::string_view model);

// The last `count` code points of UTF-8 `text` (all of it when it has fewer), never starting
// inside a sequence.
std::string_view lastCharacters(std::string_view text, std::size_t count);

}  // namespace ai

}  // namespace quillory
