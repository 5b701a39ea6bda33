// The scanner's page pipeline against the raw libraries: 20 pages of 2480 × 3508 RGB (A4 at
// 300 dpi) fed to the page assembler in 64 KiB reads, scaled to 1600 px, encoded at JPEG
// quality 76 and written into the PDF, up to the PDF's base64; the baseline runs the same
// scaler and libjpeg-turbo at quality 76 on each page directly. After the runs, the peak
// resident size is measured over 100 pages through the pipeline and compared with one raw
// page + the PDF + 16 MiB.

#include <sys/resource.h>
#include <sys/wait.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "BenchRatios.h"
#include "core/Base64.h"
#include "study/ScanImages.h"
#include "study/ScannedPdf.h"

namespace {

using namespace quillory;

constexpr int kWidth = 2480;
constexpr int kHeight = 3508;
constexpr std::size_t kRead = 64 * 1024;

// A page that looks like a printed sheet: a warm white ground, lines of dark "text" blocks
// and a grey photo-like area; `seed` moves things so pages differ.
const std::vector<std::uint8_t>& rawPage() {
    static const std::vector<std::uint8_t> page = [] {
        std::vector<std::uint8_t> pixels(static_cast<std::size_t>(kWidth) * kHeight * 3);
        for (int y = 0; y < kHeight; ++y) {
            for (int x = 0; x < kWidth; ++x) {
                std::uint8_t* p = pixels.data() + (static_cast<std::size_t>(y) * kWidth + x) * 3;
                int value = 245 - (x + y) % 7;
                const bool textLine =
                    (y / 40) % 2 == 1 && y > 300 && y < 2400 && x > 200 && x < 2280;
                if (textLine && ((x / 23) % 5 != 0) && ((x * 7 + y * 3) % 11 < 6)) {
                    value = 30;
                }
                if (y >= 2500 && y < 3300 && x >= 300 && x < 2180) {
                    value = 90 + ((x / 3) ^ (y / 5)) % 120;
                }
                p[0] = static_cast<std::uint8_t>(value);
                p[1] = static_cast<std::uint8_t>(value - 4);
                p[2] = static_cast<std::uint8_t>(value - 10);
            }
        }
        return pixels;
    }();
    return page;
}

ScanFrame rgbFrame() {
    ScanFrame frame;
    frame.kind = ScanFrame::Kind::rgb;
    frame.pixelsPerLine = kWidth;
    frame.bytesPerLine = kWidth * 3;
    frame.lines = kHeight;
    frame.depth = 8;
    return frame;
}

// The whole pipeline for `pages` pages; returns the base64 text's length.
std::size_t pipeline(int pages) {
    const auto& raw = rawPage();
    ScannedPdf pdf;
    for (int i = 0; i < pages; ++i) {
        PageAssembler assembler;
        assembler.beginFrame(rgbFrame());
        for (std::size_t at = 0; at < raw.size(); at += kRead) {
            assembler.add(raw.data() + at, std::min(kRead, raw.size() - at));
        }
        assembler.endFrame();
        RgbImage scaled = scaleToLongestSide(assembler.take(), 1600);
        const std::string jpeg = encodeScanJpeg(scaled, 76);
        pdf.addPage(jpeg, scaled.width, scaled.height);
    }
    const std::string bytes = pdf.finish();
    return base64::encode(std::string_view(bytes)).size();
}

void BM_scan_pipeline_20_pages(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(pipeline(20));
    }
}
BENCHMARK(BM_scan_pipeline_20_pages)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_scaler_and_turbojpeg_20_pages(benchmark::State& state) {
    const auto& raw = rawPage();
    tjhandle compressor = tjInitCompress();
    for (auto _ : state) {
        std::size_t total = 0;
        for (int i = 0; i < 20; ++i) {
            ScannedImage image{kWidth, kHeight, 3, raw};
            const RgbImage scaled = scaleToLongestSide(image, 1600);
            unsigned char* out = nullptr;
            unsigned long size = 0;
            tjCompress2(compressor, scaled.pixels.data(), scaled.width, scaled.width * 3,
                        scaled.height, TJPF_RGB, &out, &size, TJSAMP_420, 76, 0);
            total += size;
            tjFree(out);
        }
        benchmark::DoNotOptimize(total);
    }
    tjDestroy(compressor);
}
BENCHMARK(BM_scaler_and_turbojpeg_20_pages)->Unit(benchmark::kMillisecond)->Iterations(2);

QUILLORY_BENCH_RATIO("BM_scan_pipeline_20_pages", "BM_scaler_and_turbojpeg_20_pages");

long peakKiB() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

}  // namespace

// Peak growth over 100 pages, in a fresh process so that nothing earlier set the peak or left
// freed memory around to reuse.
int measurePeak() {
    rawPage();
    const long before = peakKiB();
    const std::size_t base64 = pipeline(100);
    const long growth = peakKiB() - before;
    const double pdfMiB = base64 * 3.0 / 4 / (1 << 20);
    const double rawMiB = static_cast<double>(kWidth) * kHeight * 3 / (1 << 20);
    std::printf(
        "peak RSS growth over 100 pages = %.1f MiB (budget: raw page %.1f + PDF %.1f + 16 "
        "= %.1f MiB)\n",
        growth / 1024.0, rawMiB, pdfMiB, rawMiB + pdfMiB + 16);
    return 0;
}

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--peak") == 0) {
        return measurePeak();
    }
    const int status = quillory::bench::runAndPrintRatios(argc, argv);
    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child == 0) {
        char self[] = "/proc/self/exe";
        char flag[] = "--peak";
        char* arguments[] = {self, flag, nullptr};
        ::execv(self, arguments);
        std::_Exit(127);
    }
    int childStatus = 0;
    ::waitpid(child, &childStatus, 0);
    return status;
}
