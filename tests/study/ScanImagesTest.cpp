// Page assembly from scanner frames and the scaling to 1600 px, without a scanner: frames are
// written here byte by byte as SANE lays them out.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "study/ScanImages.h"

namespace quillory {
namespace {

using Kind = ScanFrame::Kind;

ScanFrame frame(Kind kind, int width, int lines, int depth, bool last = true) {
    ScanFrame f;
    f.kind = kind;
    f.pixelsPerLine = width;
    const int samples = width * (kind == Kind::rgb ? 3 : 1);
    f.bytesPerLine = depth == 1 ? (samples + 7) / 8 : samples * depth / 8;
    f.lines = lines;
    f.depth = depth;
    f.lastFrame = last;
    return f;
}

// Feeds `bytes` in pieces of `chunk` bytes, so lines straddle the reads.
void feed(PageAssembler& assembler, const std::vector<std::uint8_t>& bytes, std::size_t chunk) {
    for (std::size_t at = 0; at < bytes.size(); at += chunk) {
        assembler.add(bytes.data() + at, std::min(chunk, bytes.size() - at));
    }
}

TEST(ScanImages, SixteenBitSamplesInMachineOrderAndOneBitLineArt) {
    PageAssembler assembler;
    // 16-bit gray, 2 × 2, in the machine's byte order, read three bytes at a time.
    const std::uint16_t samples[] = {0x0000, 0xFFFF, 0x8040, 0x7FFF};
    std::vector<std::uint8_t> bytes(sizeof samples);
    std::memcpy(bytes.data(), samples, sizeof samples);
    assembler.beginFrame(frame(Kind::gray, 2, 2, 16));
    feed(assembler, bytes, 3);
    assembler.endFrame();
    ASSERT_TRUE(assembler.complete());
    EXPECT_EQ(assembler.take().pixels, (std::vector<std::uint8_t>{0x00, 0xFF, 0x80, 0x7F}));

    // 1-bit gray: a set bit is black; 10 pixels a line use two bytes, the rest padding.
    assembler.beginFrame(frame(Kind::gray, 10, 1, 1));
    feed(assembler, {0b10100000, 0b01000000}, 1);
    assembler.endFrame();
    EXPECT_EQ(assembler.take().pixels,
              (std::vector<std::uint8_t>{0, 255, 0, 255, 255, 255, 255, 255, 255, 0}));
}

TEST(ScanImages, ThreePassFramesOfUnknownHeightMakeOneColourPage) {
    PageAssembler assembler;
    const Kind order[] = {Kind::green, Kind::blue, Kind::red};  // any order the device likes
    const std::uint8_t values[] = {20, 30, 10};
    for (int i = 0; i < 3; ++i) {
        assembler.beginFrame(frame(order[i], 3, -1, 8, i == 2));
        feed(assembler, std::vector<std::uint8_t>(3 * 4, values[i]), 5);
        assembler.endFrame();
        EXPECT_EQ(assembler.complete(), i == 2);
    }
    const ScannedImage page = assembler.take();
    EXPECT_EQ(page.width, 3);
    EXPECT_EQ(page.height, 4);
    ASSERT_EQ(page.channels, 3);
    for (std::size_t i = 0; i < page.pixels.size(); i += 3) {
        EXPECT_EQ(page.pixels[i], 10);
        EXPECT_EQ(page.pixels[i + 1], 20);
        EXPECT_EQ(page.pixels[i + 2], 30);
    }
}

TEST(ScanImages, UnreadableFramesAreRefused) {
    PageAssembler assembler;
    EXPECT_ANY_THROW(assembler.beginFrame(frame(Kind::gray, 4, 4, 4)));
    ScanFrame tooShort = frame(Kind::rgb, 4, 4, 8);
    tooShort.bytesPerLine = 11;
    EXPECT_ANY_THROW(assembler.beginFrame(tooShort));
    assembler.beginFrame(frame(Kind::red, 4, 2, 8, false));
    assembler.add(std::vector<std::uint8_t>(8, 1).data(), 8);
    assembler.endFrame();
    EXPECT_ANY_THROW(assembler.beginFrame(frame(Kind::green, 5, 2, 8, false)));
}

TEST(ScanImages, TheLongestSideBecomesExactly1600Pixels) {
    struct Case {
        int width, height, channels;
        int expectedWidth, expectedHeight;
    };
    const Case cases[] = {
        {800, 600, 3, 1600, 1200},    // enlarged
        {2480, 3508, 3, 1131, 1600},  // A4 at 300 dpi: 2480 × 1600 / 3508 = 1131.2
        {1600, 1600, 1, 1600, 1600},  // unchanged
        {3, 2, 1, 1600, 1067},        // 1066.67 rounds up
        {1, 5000, 1, 1, 1600},        // never below one pixel
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "×" + std::to_string(c.height));
        ScannedImage image{c.width, c.height, c.channels,
                           std::vector<std::uint8_t>(
                               static_cast<std::size_t>(c.width) * c.height * c.channels, 77)};
        const RgbImage scaled = scaleToLongestSide(image, 1600);
        EXPECT_EQ(scaled.width, c.expectedWidth);
        EXPECT_EQ(scaled.height, c.expectedHeight);
        ASSERT_EQ(scaled.pixels.size(), static_cast<std::size_t>(scaled.width) * scaled.height * 3);
        // A flat page stays flat: weights add up to one whichever way it is scaled.
        for (std::uint8_t value : scaled.pixels) {
            ASSERT_EQ(value, 77);
        }
    }
}

TEST(ScanImages, ShrinkingAveragesWhatEachPixelCovers) {
    // Black and white columns, two pixels each, halved: every output pixel is one colour.
    ScannedImage image{3200, 2, 1, {}};
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 3200; ++x) {
            image.pixels.push_back((x / 2) % 2 == 0 ? 0 : 255);
        }
    }
    const RgbImage scaled = scaleToLongestSide(image, 1600);
    ASSERT_EQ(scaled.width, 1600);
    ASSERT_EQ(scaled.height, 1);
    for (int x = 0; x < 8; ++x) {
        EXPECT_EQ(scaled.pixels[x * 3], x % 2 == 0 ? 0 : 255) << x;
    }
    // Single pixels alternating, halved: grey.
    for (int x = 0; x < 3200; ++x) {
        image.pixels[x] = image.pixels[3200 + x] = x % 2 == 0 ? 0 : 255;
    }
    EXPECT_NEAR(scaleToLongestSide(image, 1600).pixels[3 * 10], 128, 1);
}

}  // namespace
}  // namespace quillory
