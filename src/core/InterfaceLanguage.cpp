/*
 * Picks the user-facing strings of the host in English or Vietnamese from a request's "uiLanguage"
 * value. fromRequest looks up the field and passes it to fromValue, which sets the flag only for
 * the exact string "en"; each text method then returns one of its two fixed strings.
 */
#include "core/InterfaceLanguage.h"

#include <nlohmann/json.hpp>

namespace quillory {

InterfaceLanguage InterfaceLanguage::fromValue(const nlohmann::json* value) {
    // Only exactly "en" selects English: a missing field, a non-string or "en-US" all give
    // Vietnamese.
    return InterfaceLanguage(value != nullptr && value->is_string() &&
                             value->get_ref<const std::string&>() == "en");
}

InterfaceLanguage InterfaceLanguage::fromRequest(const nlohmann::json& request) {
    if (!request.is_object()) {
        // A request that is not a JSON object yields the default-constructed value.
        return InterfaceLanguage();
    }
    const auto found = request.find("uiLanguage");
    return fromValue(found == request.end() ? nullptr : &*found);
}

std::string InterfaceLanguage::apiKey() const { return english_ ? "API key" : "Khóa API"; }

std::string InterfaceLanguage::apiKeyTitle(std::string_view provider) const {
    // Any provider other than "openai" is named Anthropic.
    const std::string name = provider == "openai" ? "OpenAI" : "Anthropic";
    return english_ ? name + " API key" : "Khóa API " + name;
}

std::string InterfaceLanguage::keychainMessage() const {
    // Shown only by the desktop's own alert, so it names where this desktop keeps secrets.
    return english_ ? "The key is stored in your login keyring for this library."
                    : "Khóa được lưu trong chùm khóa đăng nhập của máy cho thư viện này.";
}

std::string InterfaceLanguage::cancel() const { return english_ ? "Cancel" : "Hủy"; }

std::string InterfaceLanguage::save() const { return english_ ? "Save" : "Lưu"; }

std::string InterfaceLanguage::reviewReminder() const {
    return english_ ? "Time to review the flashcards in your notebook."
                    : "Đã đến giờ ôn thẻ trong sổ của bạn.";
}

}  // namespace quillory
