#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillory {

// A 128-bit UUID. Text forms are the canonical 8-4-4-4-12 hexadecimal groups.
class Uuid {
public:
    // A fresh random (version 4) UUID from the secure random generator.
    static Uuid random();
    // Parses the canonical form in any letter case; nullopt for anything else.
    static std::optional<Uuid> parse(std::string_view text);

    std::string lowercase() const;
    std::string uppercase() const;
    const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }

    friend bool operator==(const Uuid&, const Uuid&) = default;

private:
    std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace quillory
