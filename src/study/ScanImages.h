#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quillory {

// How the scanner lays out one frame of a page (SANE's frame parameters).
struct ScanFrame {
    enum class Kind { gray, rgb, red, green, blue };
    Kind kind = Kind::gray;
    bool lastFrame = true;
    int bytesPerLine = 0;
    int pixelsPerLine = 0;
    int lines = -1;  // -1 when the scanner does not know the height beforehand
    int depth = 8;   // 1, 8 or 16 bits a sample
};

// A page as the scanner delivered it, 8 bits a sample: one channel (gray) or three (RGB),
// rows top to bottom without padding.
struct ScannedImage {
    int width = 0;
    int height = 0;
    int channels = 0;
    std::vector<std::uint8_t> pixels;
};

// Puts the frames of one page together: a gray or RGB frame, or the red, green and blue frames
// of a three-pass scanner, each possibly of unknown height, 1, 8 or 16 bits a sample (16-bit
// samples in the machine's byte order; a 1-bit gray sample is black when set). Bytes may
// arrive in chunks of any size.
class PageAssembler {
  public:
    // Throws HostError for a layout it cannot take (another frame kind, a depth other than
    // 1/8/16, a line length that does not hold its pixels, a colour frame of another width).
    void beginFrame(const ScanFrame& frame);
    void add(const std::uint8_t* bytes, std::size_t size);
    // Ends the frame; a partial last line is dropped, an unknown height becomes the lines read.
    void endFrame();
    // True once the frame that ended was the page's last.
    bool complete() const { return complete_; }
    // The page so far; resets the assembler for the next page.
    ScannedImage take();

  private:
    void addLine(const std::uint8_t* line);

    ScanFrame frame_;
    ScannedImage image_;
    std::vector<std::uint8_t> partial_;  // bytes of a line not complete yet
    int row_ = 0;                        // next row of the current frame
    int channel_ = 0;                    // channel a single-colour frame fills
    bool firstFrame_ = false;            // the frame began the page (and sets its height)
    bool complete_ = false;
};

// The page scaled so that its longest side is exactly `longest` pixels (the other side
// rounded, at least 1), as RGB: area averaging when shrinking, bilinear when enlarging.
struct RgbImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;  // width × height × 3
};
RgbImage scaleToLongestSide(const ScannedImage& image, int longest);

// JPEG bytes of `image` at `quality` (libjpeg-turbo, 4:2:0). Throws HostError when it fails.
std::string encodeScanJpeg(const RgbImage& image, int quality);

}  // namespace quillory
