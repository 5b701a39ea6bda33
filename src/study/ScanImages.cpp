/*
 * Builds one page from a scanner's frames, then shrinks or enlarges it to RGB and encodes it as
 * JPEG. For each frame the caller runs beginFrame, any number of add calls and endFrame, then take
 * once complete() is true. beginFrame checks the layout and either starts a page or, for a green
 * or blue pass, keeps filling the RGB page already begun. add cuts the byte stream into whole
 * lines, and addLine turns 1-, 8- or 16-bit samples into 8-bit ones at the frame's channel.
 * scaleToLongestSide builds fixed-point weights for each axis with weightsFor, scales input rows
 * across, then combines them down, and encodeScanJpeg hands the result to turbojpeg.
 */
#include "study/ScanImages.h"

#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <memory>

#include "core/HostError.h"

namespace quillory {

namespace {

// Every layout the assembler rejects ends here, as a HostError from the "sane" source.
[[noreturn]] void unreadable(const std::string& what) {
    throw platformError("sane", "Unsupported scan frame: " + what);
}

// These are the passes of a three-pass scanner; each fills one channel of an RGB page, so its
// samples are written three bytes apart.
bool singleColour(ScanFrame::Kind kind) {
    return kind == ScanFrame::Kind::red || kind == ScanFrame::Kind::green ||
           kind == ScanFrame::Kind::blue;
}

// Samples in a line of the frame: pixels × the channels the frame carries.
int samplesPerLine(const ScanFrame& frame) {
    return frame.pixelsPerLine * (frame.kind == ScanFrame::Kind::rgb ? 3 : 1);
}

// Fixed-point resampling weights along one axis: for each output position, the first input
// position and the weights of the inputs from there (summing to 1 << kShift).
constexpr int kShift = 14;
struct AxisWeights {
    std::vector<int> first;
    std::vector<int> count;
    // How many inputs each output position reads, never more than stride; the weight slots beyond
    // that stay 0.
    std::vector<std::int32_t> weights;  // `stride` a position
    int stride = 0;
};

// Needs input > 0, since it divides by it. Example when enlarging 2 to 4: output 1 has centre
// 0.25, so weights 0.75 and 0.25 on inputs 0 and 1, while output 3 reaches the last input alone
// and normalises to a single 16384.
AxisWeights weightsFor(int input, int output) {
    AxisWeights axis;
    axis.first.resize(output);
    axis.count.resize(output);
    const double scale = static_cast<double>(output) / input;
    std::vector<std::vector<double>> all(output);
    for (int i = 0; i < output; ++i) {
        std::vector<double>& w = all[i];
        if (scale < 1.0) {
            // Area average: the input pixels the output pixel covers, by how much.
            const double from = i / scale;
            // Rounding can push the last output's right edge a little past the input, so it is
            // held at the input's end.
            const double to = std::min<double>((i + 1) / scale, input);
            // Keeps `first` a valid input index even when `from` lands on the end.
            const int start = std::min(static_cast<int>(std::floor(from)), input - 1);
            // Each output reads at least one input, however narrow its interval.
            const int end = std::max(start + 1, static_cast<int>(std::ceil(to)));
            axis.first[i] = start;
            for (int j = start; j < end && j < input; ++j) {
                // Overlap of input pixel [j, j+1) with [from, to). Shrinking 4 to 2 gives 1 and 1
                // for each output.
                w.push_back(std::max(0.0, std::min<double>(j + 1, to) - std::max<double>(j, from)));
            }
        } else {
            // Bilinear between the two nearest input centres.
            const double centre = (i + 0.5) / scale - 0.5;
            // Outputs before the first input centre or after the last one repeat the edge pixel.
            const int left = std::clamp(static_cast<int>(std::floor(centre)), 0, input - 1);
            const int right = std::min(left + 1, input - 1);
            const double fraction = std::clamp(centre - left, 0.0, 1.0);
            axis.first[i] = left;
            w.push_back(1.0 - fraction);
            // At the last input there is no right neighbour, so only one weight is kept.
            if (right != left) {
                w.push_back(fraction);
            }
        }
        axis.count[i] = static_cast<int>(w.size());
        // The widest row sets the spacing of the flat weights array.
        axis.stride = std::max(axis.stride, axis.count[i]);
    }
    axis.weights.assign(static_cast<std::size_t>(output) * axis.stride, 0);
    for (int i = 0; i < output; ++i) {
        double total = 0;
        for (double value : all[i]) {
            total += value;
        }
        std::int32_t sum = 0;
        int largest = 0;
        for (int k = 0; k < axis.count[i]; ++k) {
            const auto value = static_cast<std::int32_t>(
                std::lround(total > 0 ? all[i][k] / total * (1 << kShift) : 0));
            axis.weights[static_cast<std::size_t>(i) * axis.stride + k] = value;
            sum += value;
            // A tie keeps the earlier slot. Three equal thirds round to 5461 each (sum 16383), so
            // the first becomes 5462.
            if (value > axis.weights[static_cast<std::size_t>(i) * axis.stride + largest]) {
                largest = k;
            }
        }
        // The rounding error goes to the largest weight so every row of weights sums exactly.
        axis.weights[static_cast<std::size_t>(i) * axis.stride + largest] += (1 << kShift) - sum;
    }
    return axis;
}

std::uint8_t clampSample(std::int64_t value) {
    // Adds half of 1 << kShift (8192) before shifting, to round to nearest. A white pixel, 255 ×
    // 16384 + 8192, shifts back to 255.
    value = (value + (1 << (kShift - 1))) >> kShift;
    return static_cast<std::uint8_t>(std::clamp<std::int64_t>(value, 0, 255));
}

}  // namespace

void PageAssembler::beginFrame(const ScanFrame& frame) {
    if (frame.depth != 1 && frame.depth != 8 && frame.depth != 16) {
        unreadable("depth " + std::to_string(frame.depth));
    }
    // The samples times their bits must fit in the line's bytes. A 100-pixel RGB line at 16 bits
    // needs 4800 bits, so at least 600 bytes. The long long products keep large widths from
    // overflowing.
    if (frame.pixelsPerLine <= 0 || frame.bytesPerLine <= 0 ||
        static_cast<long long>(samplesPerLine(frame)) * frame.depth >
            static_cast<long long>(frame.bytesPerLine) * 8) {
        unreadable("a line of " + std::to_string(frame.bytesPerLine) + " bytes for " +
                   std::to_string(frame.pixelsPerLine) + " pixels");
    }
    const int channels = frame.kind == ScanFrame::Kind::gray ? 1 : 3;
    // A red frame on an empty assembler starts a new page; only a single-colour frame after an RGB
    // page has begun continues it.
    const bool continuing = singleColour(frame.kind) && image_.channels == 3 && image_.width > 0;
    if (continuing) {
        if (frame.pixelsPerLine != image_.width) {
            unreadable("colour frames of different widths");
        }
    } else {
        // A page whose frames began but that take() has not collected blocks a new one.
        if (image_.width > 0) {
            unreadable("a new page before the last one ended");
        }
        image_.width = frame.pixelsPerLine;
        image_.channels = channels;
        // An unknown height (-1) starts at 0 rows; addLine grows the page as lines arrive.
        image_.height = std::max(frame.lines, 0);
        image_.pixels.assign(static_cast<std::size_t>(image_.width) * image_.height * channels, 0);
    }
    firstFrame_ = !continuing;
    // Red, gray and RGB frames all start at channel 0.
    channel_ = frame.kind == ScanFrame::Kind::green  ? 1
               : frame.kind == ScanFrame::Kind::blue ? 2
                                                     : 0;
    frame_ = frame;
    row_ = 0;
    partial_.clear();
    complete_ = false;
}

// A line left unfinished by the previous chunk is completed first, whole lines are then read in
// place, and the tail is kept. With 10-byte lines, chunks of 7 and 8 keep 7 bytes, complete the
// line with 3 and keep 5.
void PageAssembler::add(const std::uint8_t* bytes, std::size_t size) {
    const auto lineBytes = static_cast<std::size_t>(frame_.bytesPerLine);
    if (!partial_.empty()) {
        const std::size_t needed = std::min(lineBytes - partial_.size(), size);
        partial_.insert(partial_.end(), bytes, bytes + needed);
        bytes += needed;
        size -= needed;
        // This chunk did not finish the line and has been used up.
        if (partial_.size() < lineBytes) {
            return;
        }
        addLine(partial_.data());
        partial_.clear();
    }
    while (size >= lineBytes) {
        addLine(bytes);
        bytes += lineBytes;
        size -= lineBytes;
    }
    partial_.assign(bytes, bytes + size);
}

void PageAssembler::addLine(const std::uint8_t* line) {
    const int channels = image_.channels;
    const std::size_t rowBytes = static_cast<std::size_t>(image_.width) * channels;
    if (row_ >= image_.height) {
        // Only a frame that sets the page's height may add rows: a hand scanner's, or a
        // scanner that delivers more lines than it announced.
        if (!firstFrame_) {
            // Extra lines of a later pass are dropped but still counted.
            ++row_;
            return;
        }
        // The new row is zero-filled, so a later pass that is shorter leaves its channel at 0
        // there.
        image_.pixels.resize(image_.pixels.size() + rowBytes, 0);
        ++image_.height;
    }
    std::uint8_t* out = image_.pixels.data() + static_cast<std::size_t>(row_) * rowBytes;
    const int samples = samplesPerLine(frame_);
    const bool gray = frame_.kind == ScanFrame::Kind::gray;
    // Where sample s of the line goes in the row, and how far apart.
    const int step = singleColour(frame_.kind) ? 3 : 1;
    out += singleColour(frame_.kind) ? channel_ : 0;
    switch (frame_.depth) {
        case 8:
            if (step == 1) {
                // Gray and RGB at 8 bits: the samples are exactly the row's bytes.
                std::memcpy(out, line, static_cast<std::size_t>(samples));
            } else {
                for (int s = 0; s < samples; ++s) {
                    out[s * step] = line[s];
                }
            }
            break;
        case 16:
            for (int s = 0; s < samples; ++s) {
                std::uint16_t value;
                // Copied with memcpy because the line need not be 2-byte aligned; the sample is in
                // machine byte order, and only its high byte is kept.
                std::memcpy(&value, line + 2 * s, 2);
                out[s * step] = static_cast<std::uint8_t>(value >> 8);
            }
            break;
        default:
            for (int s = 0; s < samples; ++s) {
                // Bits are read most significant first. Sample 9 is bit 6 of byte 1.
                const bool set = (line[s >> 3] >> (7 - (s & 7))) & 1;
                // Line art: a set bit is black; in colour a set bit is the channel at full.
                out[s * step] = gray ? (set ? 0 : 255) : (set ? 255 : 0);
            }
            break;
    }
    ++row_;
}

void PageAssembler::endFrame() {
    // A line still incomplete at the end of the frame is discarded, not padded.
    partial_.clear();
    // A single-colour frame of a page whose height was unknown ends where the first one did.
    complete_ = frame_.lastFrame;
}

// Width 0 after this reset is what lets the next beginFrame start a new page.
ScannedImage PageAssembler::take() {
    ScannedImage page = std::move(image_);
    image_ = ScannedImage{};
    partial_.clear();
    row_ = 0;
    complete_ = false;
    return page;
}

RgbImage scaleToLongestSide(const ScannedImage& image, int longest) {
    if (image.width <= 0 || image.height <= 0 || (image.channels != 1 && image.channels != 3)) {
        unreadable("an empty page");
    }
    // Example: 2000 × 1000 with longest 500 gives scale 0.25 and a 500 × 250 result.
    const double scale = static_cast<double>(longest) / std::max(image.width, image.height);
    RgbImage out;
    // Keeps a very thin page at least one pixel wide and high.
    out.width = std::max(1, static_cast<int>(std::lround(image.width * scale)));
    out.height = std::max(1, static_cast<int>(std::lround(image.height * scale)));
    out.pixels.resize(static_cast<std::size_t>(out.width) * out.height * 3);

    const AxisWeights across = weightsFor(image.width, out.width);
    const AxisWeights down = weightsFor(image.height, out.height);
    const int channels = image.channels;
    const std::size_t inRow = static_cast<std::size_t>(image.width) * channels;
    const std::size_t outRow = static_cast<std::size_t>(out.width) * 3;

    // Input rows scaled across, kept while output rows still need them (a small window,
    // since both axes move forward).
    std::deque<std::vector<std::uint8_t>> cache;
    int cacheFirst = 0;
    // Scales input row y across into an RGB row and appends it to the cache. A gray row repeats
    // its value in all three channels.
    const auto appendRow = [&](int y) {
        std::vector<std::uint8_t> row(outRow);
        const std::uint8_t* in = image.pixels.data() + static_cast<std::size_t>(y) * inRow;
        for (int x = 0; x < out.width; ++x) {
            const std::int32_t* w =
                across.weights.data() + static_cast<std::size_t>(x) * across.stride;
            const std::uint8_t* from = in + static_cast<std::size_t>(across.first[x]) * channels;
            if (channels == 1) {
                std::int64_t sum = 0;
                for (int k = 0; k < across.count[x]; ++k) {
                    sum += static_cast<std::int64_t>(w[k]) * from[k];
                }
                const std::uint8_t value = clampSample(sum);
                row[x * 3] = row[x * 3 + 1] = row[x * 3 + 2] = value;
            } else {
                std::int64_t r = 0, g = 0, b = 0;
                for (int k = 0; k < across.count[x]; ++k) {
                    r += static_cast<std::int64_t>(w[k]) * from[k * 3];
                    g += static_cast<std::int64_t>(w[k]) * from[k * 3 + 1];
                    b += static_cast<std::int64_t>(w[k]) * from[k * 3 + 2];
                }
                row[x * 3] = clampSample(r);
                row[x * 3 + 1] = clampSample(g);
                row[x * 3 + 2] = clampSample(b);
            }
        }
        cache.push_back(std::move(row));
    };

    std::vector<std::int64_t> sums(outRow);
    for (int y = 0; y < out.height; ++y) {
        const int first = down.first[y];
        // Drop the rows no later output row reads.
        while (!cache.empty() && cacheFirst < first) {
            cache.pop_front();
            ++cacheFirst;
        }
        // With nothing cached, filling restarts at `first`, and the rows skipped over are never
        // scaled.
        if (cache.empty()) {
            cacheFirst = first;
        }
        std::fill(sums.begin(), sums.end(), 0);
        const std::int32_t* w = down.weights.data() + static_cast<std::size_t>(y) * down.stride;
        for (int k = 0; k < down.count[y]; ++k) {
            // Scales input rows across until row first + k is in the cache.
            while (cacheFirst + static_cast<int>(cache.size()) <= first + k) {
                appendRow(cacheFirst + static_cast<int>(cache.size()));
            }
            const std::vector<std::uint8_t>& row =
                cache[static_cast<std::size_t>(first + k - cacheFirst)];
            const std::int64_t weight = w[k];
            for (std::size_t i = 0; i < outRow; ++i) {
                sums[i] += weight * row[i];
            }
        }
        std::uint8_t* target = out.pixels.data() + static_cast<std::size_t>(y) * outRow;
        for (std::size_t i = 0; i < outRow; ++i) {
            // Each pass rounds to 8 bits: the across pass when a row is cached, and this pass
            // again.
            target[i] = clampSample(sums[i]);
        }
    }
    return out;
}

std::string encodeScanJpeg(const RgbImage& image, int quality) {
    struct CompressorFree {
        void operator()(void* handle) const { tjDestroy(handle); }
    };
    struct JpegFree {
        void operator()(unsigned char* bytes) const { tjFree(bytes); }
    };
    // The deleter destroys the compressor on every path, including the throws below.
    const std::unique_ptr<void, CompressorFree> compressor(tjInitCompress());
    if (!compressor) {
        throw platformError("turbojpeg", tjGetErrorStr2(nullptr));
    }
    unsigned char* output = nullptr;
    unsigned long size = 0;
    // The row pitch is width × 3 because RgbImage rows have no padding; 4:2:0 subsampling with no
    // flags.
    const int failed =
        tjCompress2(compressor.get(), image.pixels.data(), image.width, image.width * 3,
                    image.height, TJPF_RGB, &output, &size, TJSAMP_420, quality, 0);
    // Ownership is taken before the check, so turbojpeg's output is freed on failure as well.
    const std::unique_ptr<unsigned char, JpegFree> owned(output);
    if (failed != 0 || output == nullptr) {
        throw platformError("turbojpeg", tjGetErrorStr2(compressor.get()));
    }
    // The bytes are copied out before `owned` frees turbojpeg's buffer.
    return std::string(reinterpret_cast<const char*>(output), size);
}

}  // namespace quillory
