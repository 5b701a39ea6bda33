// The PDF document service against MuPDF and libjpeg-turbo called directly, on the 117-page
// sample (or QUILLORY_BENCH_PDF):
//   - "pdfPage" through the files queue (render, JPEG, base64, data URL) against rendering the
//     same page into a pixmap and compressing it, for every 10th page; the median of the
//     per-page ratios is printed last;
//   - "pdfWords" on a text-heavy page against MuPDF's structured-text extraction alone, both on
//     the calling thread (pdfWords_queued adds the files queue's hop and the reply's trip back);
//   - "pdfOutline": the first call after an open, and the cached call.
// Ratios are throughputs (ours ÷ baseline): 0.87 means ours takes 1.15 times as long.

#include <benchmark/benchmark.h>
#include <turbojpeg.h>

extern "C" {
#include <mupdf/fitz.h>
#include <mupdf/pdf.h>
}

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "BenchRatios.h"
#include "core/Base64.h"
#include "core/Executors.h"
#include "core/Files.h"
#include "library/PdfService.h"

namespace {

using nlohmann::json;

std::string samplePath() {
    const char* path = std::getenv("QUILLORY_BENCH_PDF");
    return path != nullptr ? path : QUILLORY_FIXTURES_DIR "/pdf/GeoTopo-komprimiert.pdf";
}

// Reads the whole sample into memory, because "pdfOpen" takes the document inline as base64 rather
// than as a path; both the constructor of Service and pdfOutline_first encode it.
std::string sampleBytes() {
    return quillory::files::readAll(samplePath());
}

// The service as the bridge runs it: its own files queue, the document opened once.
struct Service {
    quillory::SerialQueue queue{"bench-files"};
    quillory::PdfService pdf;

    Service() { run("pdfOpen", {{"data", quillory::base64::encode(sampleBytes())}}); }

    // Stamps the shared key "bench" on the request, submits the work to the queue and blocks on
    // the future, so the closure's references to `answer`, `op` and `request` stay valid until it
    // has run. An exception from perform is carried back and rethrown here by get(). The path
    // resolver returns an empty path for every scope.
    json run(const std::string& op, json request) {
        request["key"] = "bench";
        std::promise<json> answer;
        queue.submit([&] {
            try {
                answer.set_value(pdf.perform(op, request, [](std::string_view) {
                    return std::filesystem::path();
                }));
            } catch (...) {
                answer.set_exception(std::current_exception());
            }
        });
        return answer.get_future().get();
    }
};

// A function-local static, so the document is opened once, on first use inside registerAll, and
// later benchmarks reuse that open document.
Service& service() {
    static Service shared;
    return shared;
}

// The same document in MuPDF, called directly.
struct Raw {
    // Members initialise in declaration order: the context first, then the JPEG compressor; the
    // document is opened in the constructor body. The destructor drops the document before the
    // context it belongs to.
    fz_context* ctx = fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT);
    fz_document* doc = nullptr;
    tjhandle jpeg = tjInitCompress();

    // pdf_open_document yields a pdf_document, and its `super` member is the generic fz_document
    // that the fz_* calls below take.
    Raw() { doc = &pdf_open_document(ctx, samplePath().c_str())->super; }
    ~Raw() {
        tjDestroy(jpeg);
        fz_drop_document(ctx, doc);
        fz_drop_context(ctx);
    }

    // Scales the page so its longer side is `side` pixels; an A4 page of 595×842 points at side
    // 1800 gets scale 1800/842 ≈ 2.14, a pixmap of about 1272×1800. The pixmap has no alpha, so
    // its samples are 3-byte RGB as TJPF_RGB expects. It returns the JPEG size so the caller's
    // DoNotOptimize keeps the work.
    std::size_t pageJpeg(int index, float side) {
        fz_page* page = fz_load_page(ctx, doc, index);
        const fz_rect box = fz_bound_page(ctx, page);
        const float scale = side / std::max(box.x1 - box.x0, box.y1 - box.y0);
        fz_pixmap* pixmap =
            fz_new_pixmap_from_page(ctx, page, fz_scale(scale, scale), fz_device_rgb(ctx), 0);
        unsigned char* out = nullptr;
        unsigned long size = 0;
        // The pixmap's stride is passed as the row pitch rather than assuming width×3.
        tjCompress2(jpeg, fz_pixmap_samples(ctx, pixmap), fz_pixmap_width(ctx, pixmap),
                    static_cast<int>(fz_pixmap_stride(ctx, pixmap)), fz_pixmap_height(ctx, pixmap),
                    TJPF_RGB, &out, &size, TJSAMP_420, 90, 0);
        tjFree(out);
        fz_drop_pixmap(ctx, pixmap);
        fz_drop_page(ctx, page);
        return size;
    }

    // Counts characters with a nonzero code in text blocks only, skipping other block types; the
    // count both defeats dead-code removal and ranks pages for textHeavyPage.
    std::size_t pageText(int index) {
        fz_page* page = fz_load_page(ctx, doc, index);
        fz_stext_page* text = fz_new_stext_page_from_page(ctx, page, nullptr);
        std::size_t characters = 0;
        for (fz_stext_block* block = text->first_block; block; block = block->next) {
            if (block->type == FZ_STEXT_BLOCK_TEXT) {
                for (fz_stext_line* line = block->u.t.first_line; line; line = line->next) {
                    for (fz_stext_char* ch = line->first_char; ch; ch = ch->next) {
                        characters += ch->c != 0 ? 1 : 0;
                    }
                }
            }
        }
        fz_drop_stext_page(ctx, text);
        fz_drop_page(ctx, page);
        return characters;
    }
};

Raw& raw() {
    static Raw shared;
    return shared;
}

// The text-heavy page: the one with the most characters among the first twenty.
int textHeavyPage() {
    // Computed once per process; a strictly greater count is needed to replace the best, so ties
    // keep the lower index, and a run of all-empty pages yields page 0.
    static const int page = [] {
        int best = 0;
        std::size_t most = 0;
        for (int i = 0; i < 20; ++i) {
            if (const std::size_t count = raw().pageText(i); count > most) {
                most = count;
                best = i;
            }
        }
        return best;
    }();
    return page;
}

// Per-page pairs are registered only if "pdfOutline" answers with an array; the page count then
// comes from the direct MuPDF document. For 117 pages the indices are 0, 10, …, 110: twelve pairs.
void registerAll() {
    const int pages = service().run("pdfOutline", json::object()).is_array()
                          ? fz_count_pages(raw().ctx, raw().doc)
                          : 0;
    for (int index = 0; index < pages; index += 10) {
        const std::string ours = "pdfPage_" + std::to_string(index);
        const std::string base = "render_jpeg_" + std::to_string(index);
        benchmark::RegisterBenchmark(ours.c_str(), [index](benchmark::State& state) {
            for (auto _ : state) {
                benchmark::DoNotOptimize(service().run("pdfPage", {{"index", index}}));
            }
        })->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(0.5);
        benchmark::RegisterBenchmark(base.c_str(), [index](benchmark::State& state) {
            for (auto _ : state) {
                benchmark::DoNotOptimize(raw().pageJpeg(index, 1800));
            }
        })->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(0.5);
        quillory::bench::compare(ours, base);
    }
    benchmark::RegisterBenchmark("pdfWords_queued", [](benchmark::State& state) {
        const int page = textHeavyPage();
        for (auto _ : state) {
            benchmark::DoNotOptimize(service().run("pdfWords", {{"index", page}}));
        }
    })->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("pdfWords_text_page", [](benchmark::State& state) {
        const int page = textHeavyPage();
        const json request = {{"key", "bench"}, {"index", page}};
        for (auto _ : state) {
            // Calls perform on the benchmark thread with a null resolver and a prebuilt request
            // that already carries the key, so no queue hop is timed and it can be set against
            // stext_text_page.
            benchmark::DoNotOptimize(service().pdf.perform("pdfWords", request, nullptr));
        }
    })->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("stext_text_page", [](benchmark::State& state) {
        const int page = textHeavyPage();
        for (auto _ : state) {
            benchmark::DoNotOptimize(raw().pageText(page));
        }
    })->UseRealTime()->Unit(benchmark::kMillisecond);
    quillory::bench::compare("pdfWords_text_page", "stext_text_page");

    benchmark::RegisterBenchmark("pdfOutline_first", [](benchmark::State& state) {
        const json data = {{"data", quillory::base64::encode(sampleBytes())}};
        for (auto _ : state) {
            state.PauseTiming();
            // Reopening runs in paused time, so only the outline build that follows an open is
            // measured.
            service().run("pdfOpen", data);  // drops the cached outline
            state.ResumeTiming();
            benchmark::DoNotOptimize(service().run("pdfOutline", json::object()));
        }
    })->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("pdfOutline_cached", [](benchmark::State& state) {
        // An untimed call fills the cache before the loop.
        service().run("pdfOutline", json::object());
        for (auto _ : state) {
            benchmark::DoNotOptimize(service().run("pdfOutline", json::object()));
        }
    })->UseRealTime()->Unit(benchmark::kMicrosecond);
}

}  // namespace

// Registration has to happen before the run because the set of benchmarks depends on the
// document's page count. Afterwards the ratios whose names start with "pdfPage_" are sorted and
// their median printed; with an even count such as twelve it is the mean of the two middle values,
// at indices 5 and 6. The run's status is returned unchanged.
int main(int argc, char** argv) {
    registerAll();
    const int status = quillory::bench::runAndPrintRatios(argc, argv);
    std::vector<double> pages;
    for (const auto& [name, ratio] : quillory::bench::printedRatios()) {
        if (name.starts_with("pdfPage_")) {
            pages.push_back(ratio);
        }
    }
    if (!pages.empty()) {
        std::sort(pages.begin(), pages.end());
        const std::size_t mid = pages.size() / 2;
        std::printf("median ratio pdfPage / render_jpeg over %zu pages = %.2f\n", pages.size(),
                    pages.size() % 2 == 1 ? pages[mid] : (pages[mid - 1] + pages[mid]) / 2);
    }
    return status;
}
