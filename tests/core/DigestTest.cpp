/*
 * Checks the hashing helpers: the one-shot sha256Hex and md5Hex, the incremental Digest that is
 * fed by update() and closed by finish() or finishHex(), toHex, a file digest read in fixed-size
 * blocks, and secureRandomBytes. The incremental and file results are compared with the one-shot
 * results on the same bytes, so an error at a block boundary shows up as a mismatch.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "TempFolder.h"
#include "core/Digest.h"
#include "core/HostError.h"

namespace quillory {
namespace {

// Seeded so that every run produces the same bytes; each mt19937 output is masked to its low 8
// bits, giving one byte per char.
std::string randomText(std::size_t size, std::uint32_t seed) {
    std::mt19937 generator(seed);
    std::string out(size, '\0');
    for (auto& c : out) {
        c = static_cast<char>(generator() & 0xFF);
    }
    return out;
}

// The 56-byte input forces SHA-256 padding into a second block, because 56 + 1 marker byte + 8
// length bytes is more than 64.
TEST(Digest, MatchesKnownVectors) {
    const char* const kLong = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    EXPECT_EQ(sha256Hex(std::string_view("")),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256Hex(std::string_view("abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256Hex(std::string_view(kLong)),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    EXPECT_EQ(md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");

    const std::vector<std::uint8_t> abc = {'a', 'b', 'c'};
    // The byte-span overload and the raw digest passed through toHex must both match the
    // string_view result.
    EXPECT_EQ(sha256Hex(std::span<const std::uint8_t>(abc)), sha256Hex(std::string_view("abc")));
    const auto raw = sha256("abc");
    EXPECT_EQ(toHex(raw), sha256Hex(std::string_view("abc")));
}

TEST(Digest, StreamingInPiecesEqualsOneShot) {
    const std::string data = randomText(10'000, 1);
    // Piece sizes around the 64-byte block boundary, with empty updates in between.
    const std::size_t pieceSizes[] = {1, 63, 64, 65, 127, 1000, 4096};
    for (const auto algorithm : {Digest::Algorithm::sha256, Digest::Algorithm::md5}) {
        for (const std::size_t piece : pieceSizes) {
            Digest digest(algorithm);
            // substr clamps at the end, so the last piece may be short: for piece 64, 10000 = 156
            // * 64 + 16, so the final update gets 16 bytes.
            for (std::size_t at = 0; at < data.size(); at += piece) {
                digest.update(std::string_view(data).substr(at, piece));
                // An empty update must leave the state unchanged.
                digest.update(std::string_view());
            }
            const std::string expected = algorithm == Digest::Algorithm::sha256
                                             ? sha256Hex(std::string_view(data))
                                             : md5Hex(data);
            EXPECT_EQ(digest.finishHex(), expected) << "piece " << piece;
        }
    }
}

// finish() returns raw bytes: 32 for SHA-256 and 16 for MD5.
TEST(Digest, FinishGivesRawBytesOfTheAlgorithmsSize) {
    Digest sha(Digest::Algorithm::sha256);
    sha.update("abc");
    EXPECT_EQ(sha.finish().size(), 32u);
    Digest md5(Digest::Algorithm::md5);
    md5.update("abc");
    const auto raw = md5.finish();
    EXPECT_EQ(raw.size(), 16u);
    EXPECT_EQ(toHex(raw), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(Digest, ToHexIsLowerCaseTwoDigitsPerByte) {
    // Single-digit bytes keep their leading zero, so 0x0F becomes "0f"; all letters are lower
    // case.
    const std::vector<std::uint8_t> bytes = {0x00, 0x0F, 0xA0, 0xFF, 0x5c};
    EXPECT_EQ(toHex(bytes), "000fa0ff5c");
    EXPECT_EQ(toHex(std::span<const std::uint8_t>()), "");
}

TEST(Digest, FileDigestReadsEveryBlock) {
    testing::TempFolder folder;
    constexpr std::size_t kBlock = 64;
    // Larger than a block with a partial tail, an exact multiple of the block, and empty.
    for (const std::size_t size : {kBlock * 3 + 17, kBlock * 2, kBlock - 1, std::size_t{0}}) {
        const std::string data = randomText(size, static_cast<std::uint32_t>(size));
        const auto file = folder / ("data-" + std::to_string(size));
        std::ofstream(file, std::ios::binary) << data;
        EXPECT_EQ(sha256HexOfFile(file, kBlock), sha256Hex(std::string_view(data))) << size;
        // The overload with the default block size must give the same digest.
        EXPECT_EQ(sha256HexOfFile(file), sha256Hex(std::string_view(data))) << size;
    }
}

TEST(Digest, FileDigestOfMissingFileThrows) {
    testing::TempFolder folder;
    // A missing file throws instead of giving the digest of empty input.
    EXPECT_THROW(sha256HexOfFile(folder / "missing"), HostError);
    // A folder opens but cannot be read.
    EXPECT_THROW(sha256HexOfFile(folder.path()), HostError);
}

// Two 32-byte draws are equal with probability 2^-256, so a match means the source is not random.
TEST(Digest, SecureRandomBytesHaveTheSizeAskedAndDiffer) {
    EXPECT_TRUE(secureRandomBytes(0).empty());
    const auto a = secureRandomBytes(32);
    const auto b = secureRandomBytes(32);
    EXPECT_EQ(a.size(), 32u);
    EXPECT_NE(a, b);
}

}  // namespace
}  // namespace quillory
