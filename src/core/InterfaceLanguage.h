#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace quillory {

// Picks English or Vietnamese for the few native texts that have both. Every other message of
// the host is Vietnamese only.
class InterfaceLanguage {
public:
    InterfaceLanguage() = default;
    explicit InterfaceLanguage(bool english) : english_(english) {}

    // English exactly when `value` is the string "en"; "EN", "en-US", absent (nullptr) and
    // non-string values give Vietnamese.
    static InterfaceLanguage fromValue(const nlohmann::json* value);
    // Reads the request's "uiLanguage" key.
    static InterfaceLanguage fromRequest(const nlohmann::json& request);

    bool english() const { return english_; }

    std::string apiKey() const;
    std::string apiKeyTitle(std::string_view provider) const;
    std::string keychainMessage() const;
    std::string cancel() const;
    std::string save() const;
    std::string reviewReminder() const;

private:
    bool english_ = false;
};

}  // namespace quillory
