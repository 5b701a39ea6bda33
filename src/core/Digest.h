#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillory {

// Streaming message digest over OpenSSL's EVP interface. Hex output is lower case.
class Digest {
public:
    enum class Algorithm { sha256, md5 };

    explicit Digest(Algorithm algorithm);
    ~Digest();
    Digest(Digest&&) noexcept;
    Digest& operator=(Digest&&) noexcept;
    Digest(const Digest&) = delete;
    Digest& operator=(const Digest&) = delete;

    void update(std::span<const std::uint8_t> bytes);
    void update(std::string_view bytes);
    // Ends the digest; the object may not be updated afterwards.
    std::vector<std::uint8_t> finish();
    std::string finishHex();

private:
    struct Context;
    std::unique_ptr<Context> context_;
};

std::string sha256Hex(std::string_view bytes);
std::string sha256Hex(std::span<const std::uint8_t> bytes);
std::array<std::uint8_t, 32> sha256(std::string_view bytes);
std::string md5Hex(std::string_view bytes);
// Digest of a whole file read in blocks of `blockSize` bytes; throws HostError on read errors.
std::string sha256HexOfFile(const std::filesystem::path& file, std::size_t blockSize = 512 * 1024);

std::string toHex(std::span<const std::uint8_t> bytes);

// Bytes from the system's secure random generator; throws HostError when it fails.
std::vector<std::uint8_t> secureRandomBytes(std::size_t count);

}  // namespace quillory
