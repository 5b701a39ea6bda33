/*
 * Builds a PDF's table of contents as a JSON array of entries, each with a title, a target page
 * index and a level. `of` first walks the document's outline through `collect`, keeping items that
 * have a title and lead to a page in range. Only when that yields nothing does `linkedContents`
 * scan the first pages for one whose links point at other pages. There `contentsOf` reads each
 * link's title from the text under it with `titleUnder` and orders the entries by their place on
 * the page. Page headings are matched after `foldHeading` removes accents and case.
 */
#include <glib.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <tuple>
#include <vector>

#include "core/Utf8.h"
#include "library/internal/PdfContents.h"

namespace quillory::pdfcontents {

namespace {

using nlohmann::json;

// Outline items nested deeper than this are not read.
constexpr int kDeepestOutline = 99;
// The link-based contents look at no more pages than this.
constexpr int kPagesScanned = 36;
// A contents page is headed by one of these, folded.
const std::set<std::string> kContentsHeadings = {"index",           "interactive index",
                                                 "contents",        "table of contents",
                                                 "muc luc",         "sommaire"};
// Link titles are lowercased and compared with these; a link whose title matches one of them is
// dropped.
const std::set<std::string> kNavigationTitles = {"prev", "next", "previous", "home"};
constexpr std::size_t kLongestTitle = 90;

// Depth-first, parents before children; an item without a title or an in-range page is left out,
// but its children are still visited. The level is the depth capped at 3, so an item at depth 5
// gets level 3.
void collect(const std::vector<PdfDocument::OutlineItem>& items, int depth, int pageCount,
             json& entries) {
    for (const auto& item : items) {
        if (!item.title.empty() && item.page && *item.page >= 0 && *item.page < pageCount) {
            entries.push_back(
                {{"title", item.title}, {"index", *item.page}, {"level", std::min(depth, 3)}});
        }
        collect(item.children, depth + 1, pageCount, entries);
    }
}

std::string trim(std::string_view text, std::string_view characters) {
    const auto start = text.find_first_not_of(characters);
    if (start == std::string_view::npos) {
        return {};
    }
    const auto end = text.find_last_not_of(characters);
    return std::string(text.substr(start, end - start + 1));
}

std::vector<std::string> lines(std::string_view text) {
    std::vector<std::string> result;
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto end = text.find('\n', start);
        result.emplace_back(text.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) {
            break;
        }
        start = end + 1;
    }
    return result;
}

bool hasLetter(std::string_view text) {
    for (const char32_t code : utf8::decode(text)) {
        if (g_unichar_isalpha(static_cast<gunichar>(code))) {
            return true;
        }
    }
    return false;
}

// A link's title: the first line under it that holds a letter, up to a dotted leader, at most
// 90 characters; empty when there is none.
std::string titleUnder(std::string_view text) {
    for (const std::string& raw : lines(text)) {
        const std::string line = trim(raw, " \n\r\t");
        if (line.empty() || !hasLetter(line)) {
            continue;
        }
        // Cut at the first "...": "Chapter 2 ........ 14" gives "Chapter 2 ", which is then
        // trimmed. A line that starts with a leader gives an empty title, and later lines are not
        // tried.
        std::string title = line.substr(0, line.find("..."));
        std::u32string codes = utf8::decode(title);
        codes.resize(std::min(codes.size(), kLongestTitle));
        return trim(utf8::encode(codes), " ");
    }
    return {};
}

std::string lowered(std::string_view text) {
    gchar* down = g_utf8_strdown(text.data(), static_cast<gssize>(text.size()));
    std::string result = down != nullptr ? down : "";
    g_free(down);
    return result;
}

struct Candidate {
    int target;
    PdfRect area;
    std::string title;
    // Row of the link's middle, counted from the bottom of the page; a larger row sits higher.
    long row;
};

// The contents entries of one page when it qualifies, else nothing.
std::optional<json> contentsOf(const PdfPage& page, int index, int pageCount, bool contentsPage) {
    const PdfRect bounds = page.bounds();
    std::vector<Candidate> candidates;
    for (const PdfLink& link : page.links()) {
        if (!link.page || *link.page < 0 || *link.page >= pageCount || *link.page == index) {
            continue;
        }
        const std::string title = titleUnder(page.textIn(link.area));
        if (title.empty() || kNavigationTitles.contains(lowered(title))) {
            continue;
        }
        // The row counts upwards from the bottom of the page, four points to a row.
        const double middle = bounds.height() - (link.area.y0 + link.area.y1) / 2 + bounds.y0;
        // On a page 792 points high starting at 0, a link from y 100 to 112 has its middle 686
        // points above the bottom, giving row lround(171.5) = 172.
        candidates.push_back({*link.page, link.area, title, std::lround(middle * 0.25)});
    }
    std::set<int> targets;
    std::set<long> rows;
    for (const Candidate& candidate : candidates) {
        targets.insert(candidate.target);
        rows.insert(candidate.row);
    }
    // A page headed as contents needs links to two distinct pages; any other page needs six
    // distinct targets spread over at least eight distinct rows.
    const bool qualifies =
        contentsPage ? targets.size() >= 2 : targets.size() >= 6 && rows.size() > 7;
    if (!qualifies) {
        return std::nullopt;
    }
    // Higher rows come first (b.row < a.row puts a before b), then smaller x0 within a row; the
    // sort is stable, so ties keep annotation order.
    std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        return std::tie(b.row, a.area.x0) < std::tie(a.row, b.area.x0);
    });
    json entries = json::array();
    std::set<std::pair<int, std::string>> emitted;
    for (const Candidate& candidate : candidates) {
        // One entry per pair of target and title: the same title for another page, or another
        // title for the same page, is still kept.
        if (emitted.emplace(candidate.target, candidate.title).second) {
            entries.push_back({{"title", candidate.title}, {"index", candidate.target}, {"level", 1}});
        }
    }
    return entries;
}

json linkedContents(const PdfDocument& document, int pageCount) {
    json result = json::array();
    for (int index = 0; index < std::min(pageCount, kPagesScanned); ++index) {
        const auto page = document.page(index);
        if (!page || page->linkAnnotationCount() < 3) {
            continue;
        }
        std::string heading;
        for (const std::string& line : lines(utf8::encode(page->text().characters))) {
            heading = trim(line, " ");
            if (!heading.empty()) {
                break;
            }
        }
        const bool contentsPage = kContentsHeadings.contains(foldHeading(heading));
        // After some page has given entries, only a contents page can replace them, and a contents
        // page that qualifies ends the scan.
        if (!contentsPage && !result.empty()) {
            continue;
        }
        if (auto entries = contentsOf(*page, index, pageCount, contentsPage)) {
            result = std::move(*entries);
            if (contentsPage) {
                break;
            }
        }
    }
    return result;
}

}  // namespace

// NFKD decomposition, combining marks dropped, then lowercasing: "Mục lục" becomes "muc luc". Text
// that cannot be normalised is only lowercased.
std::string foldHeading(std::string_view text) {
    gchar* decomposed =
        g_utf8_normalize(text.data(), static_cast<gssize>(text.size()), G_NORMALIZE_NFKD);
    if (decomposed == nullptr) {
        return lowered(text);
    }
    std::string stripped;
    for (const char32_t code : utf8::decode(decomposed)) {
        if (g_unichar_ismark(static_cast<gunichar>(code))) {
            continue;
        }
        // Đ and đ carry their stroke in the letter itself; folding takes it off too.
        utf8::append(stripped, code == U'Đ' || code == U'đ' ? U'd' : code);
    }
    g_free(decomposed);
    return lowered(stripped);
}

json of(const PdfDocument& document, int pageCount) {
    json entries = json::array();
    collect(document.outline(kDeepestOutline), 1, pageCount, entries);
    if (entries.empty()) {
        entries = linkedContents(document, pageCount);
    }
    return entries;
}

}  // namespace quillory::pdfcontents
