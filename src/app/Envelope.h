#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace quillory {

// What the platform tells about the frame that posted a message.
struct FrameInfo {
    bool mainFrame = true;
    std::optional<std::string> url;  // the frame's request URL; absent when it has none
};

inline constexpr const char* kInvalidRequest = "Yêu cầu không hợp lệ.";

// The checks every message passes before routing, in order: sent by the main frame; the frame's
// URL is present and a file URL; the body is an object with at least one entry; it has a string
// "op". Returns the operation name, or nullopt when the message must be refused with
// kInvalidRequest.
std::optional<std::string> checkEnvelope(const FrameInfo& frame, const nlohmann::json& body);

// The scheme of `url`, lower-cased, when it has a syntactically valid one.
std::optional<std::string> urlScheme(std::string_view url);

}  // namespace quillory
