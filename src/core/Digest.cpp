/*
 * Wraps OpenSSL's EVP digests in a move-only Digest whose context sits behind a private pointer.
 * The free helpers each build one Digest, feed it and finish it. Every OpenSSL failure is turned
 * into a platform error carrying the text of the oldest queued OpenSSL error. Hex formatting,
 * hashing a file in blocks, and random bytes drawn in pieces that fit OpenSSL's int count complete
 * the file.
 */
#include "core/Digest.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "core/HostError.h"

namespace quillory {

namespace {

[[noreturn]] void throwOpenSsl(std::string_view what) {
    char text[256] = {};
    // ERR_error_string_n truncates to the buffer and terminates it, so the message never overruns
    // the 256 bytes.
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    throw platformError("OpenSSL", std::string(what) + ": " + text);
}

}  // namespace

// Owning the raw context here means it is freed even when the constructor throws after allocating
// it.
struct Digest::Context {
    EVP_MD_CTX* ctx = nullptr;
    ~Context() { EVP_MD_CTX_free(ctx); }
};

Digest::Digest(Algorithm algorithm) : context_(std::make_unique<Context>()) {
    context_->ctx = EVP_MD_CTX_new();
    // Any algorithm other than sha256 selects MD5.
    const EVP_MD* md = algorithm == Algorithm::sha256 ? EVP_sha256() : EVP_md5();
    if (context_->ctx == nullptr || EVP_DigestInit_ex(context_->ctx, md, nullptr) != 1) {
        throwOpenSsl("digest init");
    }
}

// These are defaulted here, where Context is complete, because destroying the unique_ptr needs the
// full type.
Digest::~Digest() = default;
Digest::Digest(Digest&&) noexcept = default;
Digest& Digest::operator=(Digest&&) noexcept = default;

void Digest::update(std::span<const std::uint8_t> bytes) {
    if (EVP_DigestUpdate(context_->ctx, bytes.data(), bytes.size()) != 1) {
        throwOpenSsl("digest update");
    }
}

void Digest::update(std::string_view bytes) {
    update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// The buffer starts at EVP_MAX_MD_SIZE and is cut to the size reported: 32 bytes for SHA-256, 16
// for MD5.
std::vector<std::uint8_t> Digest::finish() {
    std::vector<std::uint8_t> out(EVP_MAX_MD_SIZE);
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(context_->ctx, out.data(), &size) != 1) {
        throwOpenSsl("digest final");
    }
    out.resize(size);
    return out;
}

std::string Digest::finishHex() { return toHex(finish()); }

// Each byte becomes two lower-case digits, high nibble first; for example 0xA5 gives "a5". An
// empty span gives an empty string.
std::string toHex(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out(bytes.size() * 2, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        out[2 * i] = kDigits[bytes[i] >> 4];
        out[2 * i + 1] = kDigits[bytes[i] & 0x0F];
    }
    return out;
}

std::string sha256Hex(std::string_view bytes) {
    Digest digest(Digest::Algorithm::sha256);
    digest.update(bytes);
    return digest.finishHex();
}

std::string sha256Hex(std::span<const std::uint8_t> bytes) {
    Digest digest(Digest::Algorithm::sha256);
    digest.update(bytes);
    return digest.finishHex();
}

std::array<std::uint8_t, 32> sha256(std::string_view bytes) {
    Digest digest(Digest::Algorithm::sha256);
    digest.update(bytes);
    const auto raw = digest.finish();
    std::array<std::uint8_t, 32> out{};
    // SHA-256 always yields 32 bytes, so the copy fills the array exactly.
    std::copy(raw.begin(), raw.end(), out.begin());
    return out;
}

std::string md5Hex(std::string_view bytes) {
    Digest digest(Digest::Algorithm::md5);
    digest.update(bytes);
    return digest.finishHex();
}

std::string sha256HexOfFile(const std::filesystem::path& file, std::size_t blockSize) {
    // fclose runs through the unique_ptr on every exit, including the read-error throw.
    std::unique_ptr<FILE, int (*)(FILE*)> input(std::fopen(file.c_str(), "rb"), &std::fclose);
    if (!input) {
        throw platformError("file", "Cannot open " + file.string());
    }
    Digest digest(Digest::Algorithm::sha256);
    std::vector<std::uint8_t> block(blockSize > 0 ? blockSize : 512 * 1024);
    for (;;) {
        // A short read ends the loop, and ferror tells a failure apart from end of file. When the
        // size is an exact multiple of the block, the last read returns 0 and adds nothing.
        const std::size_t got = std::fread(block.data(), 1, block.size(), input.get());
        digest.update(std::span(block.data(), got));
        if (got < block.size()) {
            if (std::ferror(input.get()) != 0) {
                throw platformError("file", "Cannot read " + file.string());
            }
            break;
        }
    }
    return digest.finishHex();
}

std::vector<std::uint8_t> secureRandomBytes(std::size_t count) {
    std::vector<std::uint8_t> out(count);
    // A count of 0 skips the loop and returns an empty vector. Pieces of at most 2^30 bytes keep
    // each cast within int, so 3 GiB takes three calls.
    constexpr std::size_t kMostPerCall = 1 << 30;  // RAND_bytes takes an int count
    for (std::size_t at = 0; at < count; at += kMostPerCall) {
        const auto piece = static_cast<int>(std::min(count - at, kMostPerCall));
        if (RAND_bytes(out.data() + at, piece) != 1) {
            throwOpenSsl("random bytes");
        }
    }
    return out;
}

}  // namespace quillory
