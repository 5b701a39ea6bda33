/*
 * Checks the envelope of a posted message. urlScheme pulls out a URL's scheme and lower-cases it.
 * checkEnvelope uses it to accept only main-frame messages from file URLs whose body is a
 * non-empty object with a string "op".
 */
#include "app/Envelope.h"

#include <cctype>

namespace quillory {

std::optional<std::string> urlScheme(std::string_view url) {
    // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":"
    const auto colon = url.find(':');
    // A colon at position 0 means an empty scheme, as in ":x". With no colon there is no scheme at
    // all.
    if (colon == std::string_view::npos || colon == 0 ||
        std::isalpha(static_cast<unsigned char>(url[0])) == 0) {
        return std::nullopt;
    }
    std::string scheme;
    for (std::size_t i = 0; i < colon; ++i) {
        const auto c = static_cast<unsigned char>(url[i]);
        if (std::isalnum(c) == 0 && c != '+' && c != '-' && c != '.') {
            return std::nullopt;
        }
        // Lower-casing lets "FILE:" match "file" in checkEnvelope.
        scheme.push_back(static_cast<char>(std::tolower(c)));
    }
    return scheme;
}

std::optional<std::string> checkEnvelope(const FrameInfo& frame, const nlohmann::json& body) {
    if (!frame.mainFrame) {
        return std::nullopt;
    }
    // An absent URL and a URL with no valid scheme both compare unequal to "file", so both are
    // refused.
    if (!frame.url || urlScheme(*frame.url) != "file") {
        return std::nullopt;
    }
    if (!body.is_object() || body.empty()) {
        return std::nullopt;
    }
    const auto op = body.find("op");
    if (op == body.end() || !op->is_string()) {
        return std::nullopt;
    }
    return op->get<std::string>();
}

}  // namespace quillory
