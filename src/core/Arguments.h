#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

// Typed, defensive reading of request arguments: a missing or mistyped argument reads as absent,
// so the operation answers it with its own refusal.
namespace quillory::args {

// The value at `key` of an object, or nullptr (also when `request` is not an object).
inline const nlohmann::json* find(const nlohmann::json& request, std::string_view key) {
    if (!request.is_object()) {
        return nullptr;
    }
    const auto found = request.find(key);
    return found == request.end() ? nullptr : &*found;
}

inline const std::string* string(const nlohmann::json& request, std::string_view key) {
    const auto* value = find(request, key);
    return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>()
                                                  : nullptr;
}

// The string at `key`, or `fallback` when absent or not a string.
inline std::string stringOr(const nlohmann::json& request, std::string_view key,
                            std::string_view fallback) {
    const auto* value = string(request, key);
    return value != nullptr ? *value : std::string(fallback);
}

// A JSON number with an integral value that fits in 64 bits (3 and 3.0 both read as 3; 3.5,
// booleans and strings read as absent).
inline std::optional<std::int64_t> integerValue(const nlohmann::json& number) {
    const auto* value = &number;
    if (value->is_number_integer()) {
        if (value->is_number_unsigned() &&
            value->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
            return std::nullopt;
        }
        return value->get<std::int64_t>();
    }
    if (value->is_number_float()) {
        const double d = value->get<double>();
        if (d >= -9.2e18 && d <= 9.2e18 && d == static_cast<double>(static_cast<std::int64_t>(d))) {
            return static_cast<std::int64_t>(d);
        }
    }
    return std::nullopt;
}

// The integer at `key` (see integerValue).
inline std::optional<std::int64_t> integer(const nlohmann::json& request, std::string_view key) {
    const auto* value = find(request, key);
    return value != nullptr ? integerValue(*value) : std::nullopt;
}

inline std::optional<bool> boolean(const nlohmann::json& request, std::string_view key) {
    const auto* value = find(request, key);
    return value != nullptr && value->is_boolean() ? std::optional(value->get<bool>())
                                                   : std::nullopt;
}

inline std::optional<double> number(const nlohmann::json& request, std::string_view key) {
    const auto* value = find(request, key);
    return value != nullptr && value->is_number() ? std::optional(value->get<double>())
                                                  : std::nullopt;
}

// Number of Unicode code points in UTF-8 text (continuation bytes are not counted).
inline std::size_t characterCount(std::string_view text) {
    std::size_t count = 0;
    for (const char c : text) {
        count += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    }
    return count;
}

}  // namespace quillory::args
