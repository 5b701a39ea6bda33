/*
 * Dispatches a window's PDF requests by operation name, one handler each, all working on the
 * single document that pdfOpen stores along with its key. Every later request must carry that same
 * key, which named() checks; page requests also go through lookup(), which validates the page
 * index. Handlers that return text first check the document's copying permission. words and text
 * fall back to drawing the page and running the lazily made recogniser when the text layer yields
 * nothing or a region is asked for. The outline is computed once per opened document and is
 * dropped by the next pdfOpen.
 */
#include "library/PdfService.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>

#include "account/AccountVault.h"
#include "core/Arguments.h"
#include "core/Base64.h"
#include "core/HostError.h"
#include "core/Utf8.h"
#include "library/JpegImage.h"
#include "library/NotebookPDFStore.h"
#include "library/PdfReadability.h"
#include "library/internal/PdfContents.h"

namespace quillory {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The reply texts of the refusals below; each is thrown through issue(), which wraps filesIssue.
constexpr const char* kNoKey = "Thiếu mã tài liệu PDF.";
constexpr const char* kNotOpen = "Chưa mở PDF.";
constexpr const char* kNoPage = "Không tìm thấy trang PDF.";
constexpr const char* kUnreadablePage = "Không đọc được trang PDF.";
constexpr const char* kBadRange = "Phạm vi trang PDF không hợp lệ.";
constexpr const char* kNoCopying = "Tài liệu PDF không cho phép trích xuất văn bản.";
constexpr const char* kBadPageBox = "Kích thước trang không hợp lệ.";
constexpr const char* kBadPageSize = "Kích thước PDF không hợp lệ.";
constexpr const char* kNotDrawn = "Không dựng được trang PDF.";
constexpr const char* kBadRegion = "Vùng trích không hợp lệ.";
constexpr const char* kBadInk = "Không đọc được ảnh nét viết.";

// The names serves() accepts. perform() matches these by name and sends any name it does not match
// to recognizeInk, so this list and that chain must stay in step.
constexpr std::array kNames = {"pdfOpen",  "pdfOutline", "pdfEmbedded",  "pdfLinks",
                               "pdfWords", "pdfText",    "pdfPage",      "pdfThumbnail",
                               "recognizePageInk"};
// "pdfEmbedded" reads at most this many pages a request.
constexpr std::size_t kMostEmbedded = 24;
// The quality encodeJpeg is given for both full page images and thumbnails.
constexpr int kJpegQuality = 90;

HostError issue(const char* message) {
    return filesIssue(message);
}

// A rectangle in normalised page coordinates.
struct Box {
    // x and y are the top-left corner and w and h the extent; after clipped() all four lie within
    // 0–1.
    double x = 0, y = 0, w = 0, h = 0;
};

// Standardises `box` and intersects it with the unit square; none when nothing is left.
std::optional<Box> clipped(double x0, double y0, double x1, double y1) {
    // Example: corners (0.8, 1.2) and (-0.1, 0.5) give left 0, top 0.5, right 0.8 and bottom 1, so
    // the result is Box{0, 0.5, 0.8, 0.5}.
    const double left = std::max(std::min(x0, x1), 0.0);
    const double top = std::max(std::min(y0, y1), 0.0);
    const double right = std::min(std::max(x0, x1), 1.0);
    const double bottom = std::min(std::max(y0, y1), 1.0);
    // A rectangle that ends up with no width or height after clipping, such as one lying entirely
    // left of the page, yields none.
    if (!(right > left) || !(bottom > top)) {
        return std::nullopt;
    }
    return Box{left, top, right - left, bottom - top};
}

// A rectangle of the displayed page in normalised coordinates; the page bounds must have area.
std::optional<Box> normalised(const PdfRect& rect, const PdfRect& page) {
    // Shifts by the page origin and divides by the page size. For example, a 600-wide page at x0 0
    // turns rect x 150–300 into x 0.25, w 0.25. Callers check hasArea() first, because a
    // zero-sized page would divide by zero here.
    return clipped((rect.x0 - page.x0) / page.width(), (rect.y0 - page.y0) / page.height(),
                   (rect.x1 - page.x0) / page.width(), (rect.y1 - page.y0) / page.height());
}

void put(json& entry, const Box& box) {
    entry["x"] = box.x;
    entry["y"] = box.y;
    entry["w"] = box.w;
    entry["h"] = box.h;
}

bool hasArea(const PdfRect& page) {
    return page.width() > 0 && page.height() > 0;
}

// The runs of non-whitespace characters ("\S+") of `text`: [start, end) pairs.
std::vector<std::pair<std::size_t, std::size_t>> wordRuns(std::u32string_view text) {
    std::vector<std::pair<std::size_t, std::size_t>> runs;
    std::size_t i = 0;
    while (i < text.size()) {
        if (utf8::isWhitespace(text[i])) {
            ++i;
            continue;
        }
        const std::size_t start = i;
        while (i < text.size() && !utf8::isWhitespace(text[i])) {
            ++i;
        }
        runs.emplace_back(start, i);
    }
    return runs;
}

// The separator placed before a word: "\n" when the gap since the previously kept word holds any
// newline, " " for any other gap, and "" only when there is no gap, as for a first word at index
// 0.
std::string separatorFor(std::u32string_view gap) {
    if (std::any_of(gap.begin(), gap.end(), utf8::isNewline)) {
        return "\n";
    }
    return gap.empty() ? "" : " ";
}

// {"h", "sep", "text", "w", "x", "y"}, built member by member in key order: a page can hold
// thousands of words, and the general object constructors allocate several times over.
json wordEntry(std::string text, std::string sep, const Box& box) {
    // Keys must be added in ascending order for the end hint to be correct. A key added out of
    // order is still inserted, but without the benefit of the hint.
    json word(json::value_t::object);
    auto& members = *word.get_ptr<json::object_t*>();
    members.emplace_hint(members.end(), "h", box.h);
    members.emplace_hint(members.end(), "sep", std::move(sep));
    members.emplace_hint(members.end(), "text", std::move(text));
    members.emplace_hint(members.end(), "w", box.w);
    members.emplace_hint(members.end(), "x", box.x);
    members.emplace_hint(members.end(), "y", box.y);
    return word;
}

// The words of the text layer, with their boxes and separators.
json layerWords(const PdfPageText& text, const PdfRect& page) {
    json words = json::array();
    const std::u32string_view characters = text.characters;
    const auto runs = wordRuns(characters);
    // One slot per run is only an upper bound, because runs with no box or lying off the page are
    // skipped.
    words.get_ptr<json::array_t*>()->reserve(runs.size());
    std::size_t lastEnd = 0;
    for (const auto& [start, end] : runs) {
        // The union of the run's non-empty character boxes. This relies on text.boxes holding
        // exactly one entry per character of text.characters.
        std::optional<PdfRect> united;
        for (std::size_t k = start; k < end; ++k) {
            const PdfRect& box = text.boxes[k];
            if (box.empty()) {
                continue;
            }
            united = united ? PdfRect{std::min(united->x0, box.x0), std::min(united->y0, box.y0),
                                      std::max(united->x1, box.x1), std::max(united->y1, box.y1)}
                            : box;
        }
        // A run with no boxed character is dropped without advancing lastEnd, so its characters
        // become part of the next word's gap.
        if (!united) {
            continue;
        }
        // The gap runs from the end of the last emitted word to this word's start; at the first
        // word it is the leading whitespace.
        const std::string sep = separatorFor(characters.substr(lastEnd, start - lastEnd));
        // A word that clips to nothing is not emitted but still advances lastEnd, because the
        // assignment below runs either way.
        if (const auto box = normalised(*united, page)) {
            words.push_back(wordEntry(utf8::encode(characters.substr(start, end - start)), sep, *box));
        }
        lastEnd = end;
    }
    return words;
}

// The words of recognised lines: each line's words with their own boxes when the recogniser
// gave a box for every one, otherwise the whole line as one word.
json recognisedWords(const std::vector<RecognizedLine>& lines) {
    json words = json::array();
    for (const RecognizedLine& line : lines) {
        const std::u32string text = utf8::decode(line.text);
        const auto runs = wordRuns(text);
        // Run i is paired with recogniser word i only when the counts match. For example, the line
        // "ab cd" with two recognised words uses their boxes, while the same line with three words
        // falls back to the whole-line box.
        if (!runs.empty() && runs.size() == line.words.size()) {
            for (std::size_t i = 0; i < runs.size(); ++i) {
                const TextBox& b = line.words[i].box;
                // Clamps the origin to at least 0 and trims width and height toward the unit
                // square; clipped() then drops anything left empty.
                const double x = std::max(b.x, 0.0);
                const double y = std::max(b.y, 0.0);
                const double w = std::min(b.w, 1 - b.x);
                const double h = std::min(b.h, 1 - y);
                if (const auto box = clipped(x, y, x + w, y + h)) {
                    const auto [start, end] = runs[i];
                    words.push_back(wordEntry(utf8::encode(std::u32string_view(text).substr(
                                                  start, end - start)),
                                              i == 0 ? "\n" : " ", *box));
                }
            }
            continue;
        }
        const TextBox& b = line.box;
        // The fallback emits the line's own text, untrimmed of inner spacing, as a single word
        // with the line's box.
        if (const auto box = clipped(b.x, b.y, b.x + b.w, b.y + b.h)) {
            words.push_back(wordEntry(line.text, "\n", *box));
        }
    }
    return words;
}

// Joins the line texts with "\n" and no trailing newline; no lines give "".
std::string joinedLines(const std::vector<RecognizedLine>& lines) {
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        text += (i == 0 ? "" : "\n") + lines[i].text;
    }
    return text;
}

// True for empty text as well, since all_of over nothing holds.
bool blank(std::u32string_view text) {
    return std::all_of(text.begin(), text.end(), utf8::isWhitespace);
}

// The page drawn so that its longer displayed side is `side` pixels.
std::optional<Bitmap> drawn(const PdfPage& page, float side) {
    // The longer side is floored at 1 so a zero-sized page cannot divide by zero. For example, a
    // 600×800 page at side 2000 renders at scale 2.5, giving 1500×2000 pixels.
    const PdfRect bounds = page.bounds();
    const float longer = std::max({bounds.width(), bounds.height(), 1.0f});
    return page.render(side / longer);
}

}  // namespace

// Only the factory is stored; recognizer() calls it on first use.
PdfService::PdfService(RecognizerFactory recognizer) : makeRecognizer_(std::move(recognizer)) {}

PdfService::~PdfService() = default;

bool PdfService::serves(std::string_view op) {
    return std::find(kNames.begin(), kNames.end(), op) != kNames.end();
}

void PdfService::close() {
    // Drops the document and its key, so later requests carrying the old key fail named(). The
    // recogniser is kept.
    document_.reset();
    key_.clear();
}

json PdfService::perform(const std::string& op, const json& request,
                         const std::function<fs::path(std::string_view)>& libraryOf) {
    if (op == "pdfOpen") {
        return open(request, libraryOf);
    }
    if (op == "pdfOutline") {
        return outline(request);
    }
    if (op == "pdfEmbedded") {
        return embedded(request);
    }
    if (op == "pdfLinks") {
        return links(request);
    }
    if (op == "pdfWords") {
        return words(request);
    }
    if (op == "pdfText") {
        return text(request);
    }
    if (op == "pdfPage" || op == "pdfThumbnail") {
        // Full pages and thumbnails share image() and differ only in the pixel length of the
        // longer side.
        return image(request, op == "pdfPage" ? pageSide : thumbnailSide);
    }
    // Every op not matched above ends up here, so callers should pass only names that serves()
    // accepts.
    return recognizeInk(request);
}

json PdfService::open(const json& request,
                      const std::function<fs::path(std::string_view)>& libraryOf) {
    const auto* key = args::string(request, "key");
    if (key == nullptr) {
        throw issue(kNoKey);
    }
    std::optional<PdfDocument> opened;
    // "ref" takes precedence over "data", and scope defaults to "" when passed to libraryOf. When
    // neither is given, or the base64 does not decode, opened stays empty and readable() throws
    // its parse refusal.
    if (const auto* reference = args::string(request, "ref")) {
        const fs::path library = libraryOf(args::stringOr(request, "scope", ""));
        opened = PdfDocument::open(NotebookPDFStore::file(*reference, library));
    } else if (const auto* data = args::string(request, "data")) {
        if (const auto bytes = base64::decode(*data)) {
            opened = PdfDocument::open(*bytes);
        }
    }
    // readable() throws before any member changes, so a failed open leaves the previously open
    // document and its key in place.
    PdfDocument document = readable(std::move(opened));
    // After readable() the count is known to be positive, so the 0 default is not reached.
    const int count = document.pageCount().value_or(0);
    document_ = std::move(document);
    key_ = *key;
    // Any cached outline belongs to the document just replaced.
    cachedOutline_.reset();
    return count;
}

const PdfDocument* PdfService::named(const json& request) const {
    const auto* key = args::string(request, "key");
    // Yields null when the key is absent, nothing is open, or the key differs from the one given
    // to pdfOpen.
    if (key == nullptr || !document_ || *key != key_) {
        return nullptr;
    }
    return &*document_;
}

PdfPage PdfService::lookup(const json& request, const char* missing) const {
    const PdfDocument* document = named(request);
    const auto index = args::integer(request, "index");
    // The index must be an integer in [0, pageCount). Any failure here, including a key mismatch,
    // gives kNoPage; `missing` is used only when page() returns nothing for a valid index.
    if (document == nullptr || !index || *index < 0 ||
        *index >= document->pageCount().value_or(0)) {
        throw issue(kNoPage);
    }
    auto page = document->page(static_cast<int>(*index));
    if (!page) {
        throw issue(missing);
    }
    return std::move(*page);
}

void PdfService::requireCopying() const {
    // Requires an open document; every caller reaches this only after named() or lookup() has
    // succeeded.
    if (!document_->allowsCopying()) {
        throw issue(kNoCopying);
    }
}

TextRecognizer& PdfService::recognizer() {
    // Created on first recognition and then reused, so Tesseract starts only when text recognition
    // is actually needed.
    if (!recognizer_) {
        recognizer_ = makeRecognizer_();
    }
    return *recognizer_;
}

json PdfService::outline(const json& request) {
    const PdfDocument* document = named(request);
    if (document == nullptr) {
        throw issue(kNotOpen);
    }
    // Computed by pdfcontents::of on the first request for each document and served from the cache
    // afterwards.
    if (!cachedOutline_) {
        cachedOutline_ = pdfcontents::of(*document, document->pageCount().value_or(0));
    }
    return *cachedOutline_;
}

json PdfService::embedded(const json& request) {
    const PdfDocument* document = named(request);
    const auto* indexes = args::find(request, "indexes");
    // indexes must be a non-empty array of at most kMostEmbedded entries; otherwise, or with no
    // matching document, the request gets kBadRange.
    if (document == nullptr || indexes == nullptr || !indexes->is_array() || indexes->empty() ||
        indexes->size() > kMostEmbedded) {
        throw issue(kBadRange);
    }
    const int count = document->pageCount().value_or(0);
    std::vector<int> pages;
    // All indexes are validated before any page is read, so one bad index fails the whole request.
    // Duplicates are allowed and read again.
    for (const json& value : *indexes) {
        const auto index = args::integerValue(value);
        if (!index || *index < 0 || *index >= count) {
            throw issue(kBadRange);
        }
        pages.push_back(static_cast<int>(*index));
    }
    // Permission is checked after argument validation, so a malformed request gets kBadRange even
    // on a document that forbids copying.
    requireCopying();
    json texts = json::array();
    for (const int index : pages) {
        const auto page = document->page(index);
        if (!page) {
            throw issue(kUnreadablePage);
        }
        // One string per requested index, in request order. Text comes only from the text layer,
        // with no recognition.
        texts.push_back(utf8::encode(page->text().characters));
    }
    return texts;
}

json PdfService::links(const json& request) {
    const PdfPage page = lookup(request, kNoPage);
    const PdfRect bounds = page.bounds();
    json links = json::array();
    // A zero-area page gives an empty list rather than a refusal, unlike words() and image().
    if (!hasArea(bounds)) {
        return links;
    }
    const int count = document_->pageCount().value_or(0);
    for (const PdfLink& link : page.links()) {
        const auto box = normalised(link.area, bounds);
        if (!box) {
            continue;
        }
        json entry = json::object();
        put(entry, *box);
        if (link.page) {
            // Internal links are kept only when their target page exists in this document.
            if (*link.page < 0 || *link.page >= count) {
                continue;
            }
            entry["index"] = *link.page;
        } else {
            // Example: "HTTPS:…" yields "https" and is kept; "mailto:…" is dropped. A URI with no
            // colon yields an empty scheme and is dropped.
            const auto colon = link.uri.find(':');
            std::string scheme = link.uri.substr(0, colon == std::string::npos ? 0 : colon);
            std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            if (scheme != "http" && scheme != "https") {
                continue;
            }
            entry["url"] = link.uri;
        }
        links.push_back(std::move(entry));
    }
    return links;
}

json PdfService::words(const json& request) {
    const PdfPage page = lookup(request, kNoPage);
    requireCopying();
    const PdfRect bounds = page.bounds();
    if (!hasArea(bounds)) {
        throw issue(kBadPageBox);
    }
    json words = layerWords(page.text(), bounds);
    // Text-layer words take priority; recognition runs only when the layer produced no words at
    // all.
    if (!words.empty()) {
        return words;
    }
    // A scanned page: its words as text recognition reads them.
    const auto picture = drawn(page, recognitionSide);
    // A page that cannot be drawn gives an empty list rather than a refusal.
    if (!picture) {
        return json::array();
    }
    return recognisedWords(recognizer().recognize(*picture, std::nullopt));
}

json PdfService::text(const json& request) {
    const PdfPage page = lookup(request, kUnreadablePage);
    requireCopying();
    const auto* region = args::find(request, "region");
    // A region counts only as an array of numbers. Anything else, such as a missing region or a
    // string, means the whole page. An empty array passes this test and is then refused below as
    // the wrong size.
    const bool regional = region != nullptr && region->is_array() &&
                          std::all_of(region->begin(), region->end(),
                                      [](const json& value) { return value.is_number(); });
    std::optional<TextBox> interest;
    if (!regional) {
        const PdfPageText layer = page.text();
        // A whole-page text layer holding only whitespace falls through to recognition of the
        // whole page, with no region.
        if (!blank(layer.characters)) {
            return utf8::encode(layer.characters);
        }
    } else {
        const auto inside = [](double v) { return std::isfinite(v) && v >= 0 && v <= 1; };
        std::array<double, 4> r{};
        bool valid = region->size() == 4;
        for (std::size_t i = 0; valid && i < 4; ++i) {
            r[i] = (*region)[i].get<double>();
            valid = inside(r[i]);
        }
        const auto [x, y, w, h] = r;
        // The 1e-6 slack absorbs rounding on the client side. For example, x 0.6 with w 0.4000005
        // passes here, and w is then trimmed to 0.4 on the next line.
        if (!valid || !(w > 0) || !(h > 0) || x + w > 1.000001 || y + h > 1.000001) {
            throw issue(kBadRegion);
        }
        interest = TextBox{x, y, std::min(w, 1 - x), std::min(h, 1 - y)};
    }
    const auto picture = drawn(page, recognitionSide);
    if (!picture) {
        // A page that cannot be drawn gives empty text rather than a refusal.
        return "";
    }
    return joinedLines(recognizer().recognize(*picture, interest));
}

json PdfService::image(const json& request, float side) {
    const PdfPage page = lookup(request, kNoPage);
    const PdfRect bounds = page.bounds();
    if (!hasArea(bounds)) {
        throw issue(kBadPageSize);
    }
    const auto picture = drawn(page, side);
    // JPEG encoding is attempted only for a drawn page; a failure at either step gives kNotDrawn.
    const auto jpeg = picture ? encodeJpeg(*picture, kJpegQuality) : std::nullopt;
    if (!jpeg) {
        throw issue(kNotDrawn);
    }
    std::string url = "data:image/jpeg;base64,";
    // Reserving the exact base64 length avoids growing the string repeatedly for large pages.
    url.reserve(url.size() + base64::encodedSize(jpeg->size()));
    base64::encodeAppend(
        std::span(reinterpret_cast<const std::uint8_t*>(jpeg->data()), jpeg->size()), url);
    // The ratio comes from the drawn bitmap. For example, a 600×800 page at pageSide 1800 gives
    // 1350×1800 pixels and a ratio of about 1.333.
    return {{"url", std::move(url)},
            {"ratio", static_cast<double>(picture->height) / picture->width}};
}

json PdfService::recognizeInk(const json& request) {
    // The request's scope must equal the current one; a mismatch, like a missing image, gets
    // kBadInk.
    const std::string scope = currentScope();
    const auto* requested = args::string(request, "scope");
    const auto* encoded = args::string(request, "image");
    if (requested == nullptr || *requested != scope || encoded == nullptr) {
        throw issue(kBadInk);
    }
    const auto bytes = base64::decode(*encoded);
    const auto picture = bytes ? decodeImage(*bytes) : std::nullopt;
    if (!picture) {
        throw issue(kBadInk);
    }
    const auto lines = recognizer().recognize(*picture, std::nullopt);
    // With withBounds, each line keeps only its vertical position and height as fractions of the
    // image; without it the reply is the lines joined by newlines.
    if (args::boolean(request, "withBounds").value_or(false)) {
        json bounded = json::array();
        for (const RecognizedLine& line : lines) {
            bounded.push_back({{"text", line.text}, {"y", line.box.y}, {"h", line.box.h}});
        }
        return bounded;
    }
    return joinedLines(lines);
}

}  // namespace quillory
