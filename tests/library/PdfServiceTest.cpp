// The PDF document service through NotebookFiles, with a recogniser of the test's own so that
// what recognition returns is known; the real recogniser has tests of its own.

#include <gmock/gmock.h>

#include <cmath>
#include <cstring>

extern "C" {
#include <mupdf/fitz.h>
#include <mupdf/pdf.h>
}

#include "core/Base64.h"
#include "library/LibraryTestSupport.h"
#include "library/PdfMaker.h"
#include "library/PdfService.h"
#include "library/internal/PdfContents.h"

namespace quillory::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Expected whenever an op names a page the open document lacks: an index past the end or below
// zero, a key that was never opened, or an index sent as a string rather than a number.
constexpr const char* kNoPage = "Không tìm thấy trang PDF.";
// Expected from the text-reading ops (pdfWords, pdfText, pdfEmbedded) on a document whose
// permissions forbid extraction; links and page images are still served.
constexpr const char* kNoCopying = "Tài liệu PDF không cho phép trích xuất văn bản.";
// Expected from pdfEmbedded when its indexes are empty, more than 24, name a missing page, hold a
// fraction, or are not an array.
constexpr const char* kBadRange = "Phạm vi trang PDF không hợp lệ.";

// Answers every recognition with the lines it was given, and keeps what it was asked.
struct FakeRecognizer final : TextRecognizer {
    // Returned unchanged by every call, so a test sets it before the op whose result it checks.
    std::vector<RecognizedLine> lines;
    // One entry per call, in call order; nullopt means the whole image was asked for, so tests can
    // tell whether recognition ran and on which region.
    std::vector<std::optional<TextBox>> regions;
    // Width and height of each image handed over, in the same order as regions.
    std::vector<std::pair<int, int>> sizes;

    // Ignores the pixels entirely, recording the call before returning the prepared lines.
    std::vector<RecognizedLine> recognize(const Bitmap& image,
                                          const std::optional<TextBox>& region) override {
        regions.push_back(region);
        sizes.emplace_back(image.width, image.height);
        return lines;
    }
};

// Requests carry PDF bytes in their data field as base64, so tests build that field through this.
std::string base64Of(const std::string& bytes) {
    return base64::encode(bytes);
}

// A page of Helvetica text lines: each (x, y, text) in page points.
std::string textContent(const std::vector<std::tuple<int, int, std::string>>& lines,
                        int size = 12) {
    // Each line becomes its own BT…ET block, so its Td position is absolute from the page's
    // bottom-left corner rather than relative to the line before. Example: (72, 700, "Hello") at
    // size 12 gives "BT /F1 12 Tf 72 700 Td (Hello) Tj ET". The text goes between the parentheses
    // as given, so it must be a valid PDF literal string.
    std::string content;
    for (const auto& [x, y, text] : lines) {
        content += "BT /F1 " + std::to_string(size) + " Tf " + std::to_string(x) + " " +
                   std::to_string(y) + " Td (" + text + ") Tj ET\n";
    }
    return content;
}

// Each test gets a fresh NotebookFiles whose PdfService uses the fake recogniser.
class PdfServiceTest : public LibraryTest {
  protected:
    void SetUp() override {
        LibraryTest::SetUp();
        // The raw pointer is taken before ownership moves away; the object then lives inside the
        // service for as long as files does.
        auto fake = std::make_unique<FakeRecognizer>();
        recognizer = fake.get();
        // Wrapping the move-only unique_ptr in a shared_ptr makes the lambda copyable; the factory
        // moves the recogniser out, so a second call would hand back an empty pointer.
        auto made = std::make_shared<std::unique_ptr<TextRecognizer>>(std::move(fake));
        files = std::make_unique<NotebookFiles>(
            locations(), std::make_unique<PdfService>([made] { return std::move(*made); }));
    }

    // Opens `bytes` under key "k"; returns the page count.
    json openBytes(const std::string& bytes, const std::string& key = "k") {
        // Scope is always guest; opening under an existing key replaces what was open there only
        // when the new file opens.
        return call("pdfOpen", {{"scope", "guest"}, {"key", key}, {"data", base64Of(bytes)}});
    }
    // scope, key "k" and index are written over whatever extra holds, so callers cannot change
    // them through extra.
    json onPage(const std::string& op, int index, json extra = json::object()) {
        extra["scope"] = "guest";
        extra["key"] = "k";
        extra["index"] = index;
        return call(op, extra);
    }
    // Gives the message of the HostError the op raises.
    std::string errorOn(const std::string& op, int index, json extra = json::object()) {
        return thrownBy([&] { onPage(op, index, extra); }).message();
    }

    // Points into the fake owned by the service; set in SetUp.
    FakeRecognizer* recognizer = nullptr;
};

// The same four-page file opens under "k" from inline data and under "r" from a stored reference.
TEST_F(PdfServiceTest, OpeningChecksTheDocumentAndKeepsThePreviousOneOnFailure) {
    // Read once and reused both for the successful opens and for the error cases' data.
    const std::string pdf = readFile(fixturePdf("pdflatex-4-pages.pdf"));
    EXPECT_EQ(openBytes(pdf), 4);
    EXPECT_EQ(call("pdfOpen", {{"scope", "guest"}, {"key", "r"},
                               {"ref", storePdf(guestLibrary(), pdf)}}),
              4);
    // A catalog whose page tree is empty, written with bytes() directly, so no font or page
    // objects exist at all.
    const std::string noPages = [] {
        PdfMaker maker;
        const int tree = maker.add("<< /Type /Pages /Kids [] /Count 0 >>");
        return maker.bytes(maker.add("<< /Type /Catalog /Pages " + ref(tree) + " >>"));
    }();
    // Each case's request lacks scope, which the loop adds; every case except the last two names
    // key "x".
    const struct {
        const char* label;
        json request;
        std::string error;
    } cases[] = {
        {"no key", {{"data", base64Of(pdf)}}, "Thiếu mã tài liệu PDF."},
        {"key of another type", {{"key", 5}, {"data", base64Of(pdf)}}, "Thiếu mã tài liệu PDF."},
        {"neither ref nor data", {{"key", "x"}}, "Không đọc được định dạng PDF của tệp."},
        {"data not base64", {{"key", "x"}, {"data", "JVBER i0x"}},
         "Không đọc được định dạng PDF của tệp."},
        {"garbage", {{"key", "x"}, {"data", base64Of("not a pdf at all")}},
         "Không đọc được định dạng PDF của tệp."},
        {"password", {{"key", "x"}, {"data", base64Of(readFile(fixturePdf("libreoffice-writer-password.pdf")))}},
         "Tệp PDF này yêu cầu mật khẩu mở tài liệu."},
        {"no pages", {{"key", "x"}, {"data", base64Of(noPages)}}, "Tệp PDF không có trang đọc được."},
        {"reference of another form", {{"key", "x"}, {"ref", "quillory-pdf:ABC"}},
         "Mã tệp PDF không hợp lệ."},
    };
    // The label printed on failure identifies which case produced a different message.
    for (const auto& c : cases) {
        json request = c.request;
        request["scope"] = "guest";
        EXPECT_EQ(errorOf("pdfOpen", request), c.error) << c.label;
    }
    // Still the document opened last with success.
    EXPECT_EQ(call("pdfEmbedded", {{"scope", "guest"}, {"key", "r"}, {"indexes", {0}}}).size(), 1u);
    // Key "x" was used only by failed opens, so it holds no document: a failure registers nothing
    // under its key.
    EXPECT_EQ(errorOf("pdfOutline", {{"scope", "guest"}, {"key", "x"}}), "Chưa mở PDF.");
}

// Any outcome is accepted except a crash or an exception other than HostError carrying a message.
TEST_F(PdfServiceTest, TruncatedAndDamagedFilesAreAnsweredNeverCrashed) {
    const std::string whole = readFile(fixturePdf("GeoTopo-komprimiert.pdf"));
    // Four prefixes of the file, from 2% to 99% of its size, each also damaged in its middle.
    for (const double fraction : {0.02, 0.3, 0.7, 0.99}) {
        std::string cut = whole.substr(0, static_cast<std::size_t>(whole.size() * fraction));
        // XOR with 0x5A flips bits of the prefix's middle byte, so damage lies inside the kept
        // bytes and not only at the cut.
        cut[cut.size() / 2] ^= 0x5A;
        // Opening may fail; if it succeeds, the per-page ops and the outline are driven over the
        // damaged file.
        try {
            const int pages = openBytes(cut).get<int>();
            // At most the first three pages are exercised, whatever count the open reported.
            for (int index = 0; index < std::min(pages, 3); ++index) {
                for (const char* op : {"pdfLinks", "pdfWords", "pdfThumbnail"}) {
                    // Per-page failures are swallowed here; only a crash or a foreign exception
                    // type would end the test.
                    try {
                        onPage(op, index);
                    } catch (const HostError&) {
                    }
                }
            }
            // The outline may throw too; the outer catch then checks its message.
            call("pdfOutline", {{"scope", "guest"}, {"key", "k"}});
        } catch (const HostError& error) {
            // An empty message would leave the user with no reason, so every failure must carry
            // text.
            EXPECT_FALSE(error.message().empty()) << fraction;
        }
    }
}

// Items without a target are left out while their children stay, and a sibling chain that loops is
// read once.
TEST_F(PdfServiceTest, TheOutlineKeepsChildrenOfItemsWithoutTargetsAndStopsAtCycles) {
    PdfMaker maker;
    // Reserves the font, the page tree and three pages before any outline object, so dest() can
    // name pages by their reserved numbers.
    const auto pages = maker.pageNumbers(3);
    // An explicit destination to the page at index page, fitted to the window.
    const auto dest = [&](int page) { return "/Dest [" + ref(pages[page]) + " /Fit]"; };
    // Root → A (no target) → B → C → D → E (depth 5); F at the top points back to itself.
    const int outlines = maker.reserve();
    // Reserved up front because the items refer to one another before their bodies exist.
    const int a = maker.reserve(), b = maker.reserve(), c = maker.reserve(), d = maker.reserve(),
              e = maker.reserve(), f = maker.reserve();
    maker.set(outlines, "<< /Type /Outlines /First " + ref(a) + " /Last " + ref(f) + " >>");
    // A has no /Dest or /A, so it is dropped; its child B keeps level 2 rather than moving up to
    // 1.
    maker.set(a, "<< /Title (Part A) /Parent " + ref(outlines) + " /Next " + ref(f) + " /First " +
                     ref(b) + " /Last " + ref(b) + " >>");
    maker.set(b, "<< /Title (B) /Parent " + ref(a) + " " + dest(1) + " /First " + ref(c) +
                     " /Last " + ref(c) + " >>");
    maker.set(c, "<< /Title (C) /Parent " + ref(b) + " " + dest(2) + " /First " + ref(d) +
                     " /Last " + ref(d) + " >>");
    // D has no target either; E under it still appears.
    maker.set(d, "<< /Title (D) /Parent " + ref(c) + " /First " + ref(e) + " /Last " + ref(e) +
                     " >>");
    // Levels are capped at 3: E sits at depth 5 yet is expected with level 3, as is C at depth 3.
    maker.set(e, "<< /Title (E) /Parent " + ref(d) + " " + dest(0) + " >>");
    // F's /Next is F itself; reading stops after one visit, so F appears once instead of looping.
    maker.set(f, "<< /Title (F) /Parent " + ref(outlines) + " " + dest(2) + " /Next " + ref(f) +
                     " /Prev " + ref(a) + " >>");
    // Three pages with empty content and default boxes; the outline root goes into the catalog.
    const std::string pdf = maker.build({{}, {}, {}}, "/Outlines " + ref(outlines));
    ASSERT_EQ(openBytes(pdf), 3);
    const json outline = call("pdfOutline", {{"scope", "guest"}, {"key", "k"}});
    EXPECT_EQ(outline, json::parse(R"([
        {"title": "B", "index": 1, "level": 2},
        {"title": "C", "index": 2, "level": 3},
        {"title": "E", "index": 0, "level": 3},
        {"title": "F", "index": 2, "level": 1}])"));
    // Served again from the same result.
    EXPECT_EQ(call("pdfOutline", {{"scope", "guest"}, {"key", "k"}}), outline);
}

// 150 items, each the only child of the one before, all pointing to the single page.
TEST_F(PdfServiceTest, DeepOutlinesAreReadTo99Levels) {
    PdfMaker maker;
    // One page; its reserved number is the target of every item.
    const auto pages = maker.pageNumbers(1);
    const int outlines = maker.reserve();
    std::vector<int> items;
    // Reserved first, set afterwards, because each item names the next as its child.
    for (int i = 0; i < 150; ++i) {
        items.push_back(maker.reserve());
    }
    maker.set(outlines, "<< /Type /Outlines /First " + ref(items[0]) + " /Last " + ref(items[0]) + " >>");
    for (std::size_t i = 0; i < items.size(); ++i) {
        // Titles run L1 to L150; item 0's parent is the outline root, every later item's parent is
        // the previous item.
        std::string item = "<< /Title (L" + std::to_string(i + 1) + ") /Dest [" + ref(pages[0]) +
                           " /Fit] /Parent " + ref(i == 0 ? outlines : items[i - 1]);
        // The last item has no children, ending the chain.
        if (i + 1 < items.size()) {
            item += " /First " + ref(items[i + 1]) + " /Last " + ref(items[i + 1]);
        }
        maker.set(items[i], item + " >>");
    }
    ASSERT_EQ(openBytes(maker.build({{}}, "/Outlines " + ref(outlines))), 1);
    const json outline = call("pdfOutline", {{"scope", "guest"}, {"key", "k"}});
    // At most 99 entries come back however deep the chain goes.
    EXPECT_LE(outline.size(), 99u);
    EXPECT_GE(outline.size(), 20u) << "MuPDF itself reads outlines some levels deep";
    // The deepest entry returned still reports level 3, the cap seen in the cycle test.
    EXPECT_EQ(outline.back()["level"], 3);
}

// A document whose page 2 lists its chapters with links: `heading` on top, then ten links to
// eight different pages (two chapters are listed twice), one to a page beyond the document and
// one "Next" link.
std::string contentsDocument(const std::string& heading) {
    // Page indexes run 0 to 11; index 1 holds the list and indexes 2 to 11 carry a "Page n" line.
    PdfMaker maker;
    const auto pages = maker.pageNumbers(12);
    std::vector<std::tuple<int, int, std::string>> lines = {{72, 740, heading}};
    std::vector<int> annotations;
    // Target page indexes per row; rows 8 and 9 repeat indexes 3 and 4, leaving eight distinct
    // targets, 3 to 10.
    const int chapters[] = {3, 4, 5, 6, 7, 8, 9, 10, 3, 4};
    for (int i = 0; i < 10; ++i) {
        // Rows are 30 points apart: row 0 at y 700, row 9 at y 430.
        const int y = 700 - i * 30;
        // The first eight rows end with a dotted leader and the 1-based page: row 0, targeting
        // index 3, reads "Chapter 1 ....... 4". Rows 8 and 9 read "Chapter 1" and "Chapter 2",
        // equal in title and target to rows 0 and 1 once the leader is stripped.
        const std::string title =
            i < 8 ? "Chapter " + std::to_string(i + 1) + " ....... " + std::to_string(chapters[i] + 1)
                  : "Chapter " + std::to_string(i - 7);
        lines.emplace_back(72, y, title);
        // Each link box runs from 3 points below the baseline to 12 above and from x 70 to 400,
        // covering its row.
        annotations.push_back(maker.add("<< /Type /Annot /Subtype /Link /Rect [70 " +
                                        std::to_string(y - 3) + " 400 " + std::to_string(y + 12) +
                                        "] /Dest [" + ref(pages[chapters[i]]) + " /Fit] >>"));
    }
    // Placed last, 70 points below row 9, linking to index 2, which is no chapter target.
    lines.emplace_back(72, 360, "Next");
    annotations.push_back(maker.add("<< /Type /Annot /Subtype /Link /Rect [70 357 120 372] /Dest [" +
                                    ref(pages[2]) + " /Fit] >>"));
    std::string list;
    for (const int annotation : annotations) {
        list += ref(annotation) + " ";
    }
    // Index 0 stays blank; index 1 gets the link list and the lines they sit on.
    std::vector<PdfMaker::Page> content(12);
    content[1] = {"/Annots [" + list + "]", textContent(lines)};
    for (int i = 2; i < 12; ++i) {
        content[static_cast<std::size_t>(i)].content = textContent({{72, 740, "Page " + std::to_string(i + 1)}});
    }
    return maker.build(content, "");
}

// The headings include one with leading spaces and no diacritics; each must still be recognised.
TEST_F(PdfServiceTest, WithoutAnOutlineAContentsPageOfLinksIsTheOutline) {
    for (const char* heading : {"Table of Contents", "  MUC LUC", "Contents"}) {
        SCOPED_TRACE(heading);
        ASSERT_EQ(openBytes(contentsDocument(heading)), 12);
        const json outline = call("pdfOutline", {{"scope", "guest"}, {"key", "k"}});
        std::vector<std::string> titles;
        for (const json& entry : outline) {
            titles.push_back(entry["title"]);
            EXPECT_EQ(entry["level"], 1);
        }
        // Top to bottom; a chapter listed twice (same page, same title) once; the dotted leader
        // and page number gone; "Next" is navigation, not a chapter.
        EXPECT_THAT(titles, ElementsAre("Chapter 1", "Chapter 2", "Chapter 3", "Chapter 4",
                                        "Chapter 5", "Chapter 6", "Chapter 7", "Chapter 8"));
        // Entries keep their link targets as page indexes: the first row links to 3, the eighth to
        // 10.
        EXPECT_EQ(outline[0]["index"], 3);
        EXPECT_EQ(outline[7]["index"], 10);
    }
    // Headed otherwise, eight distinct targets in more than seven rows still qualify.
    ASSERT_EQ(openBytes(contentsDocument("Chapters")), 12);
    EXPECT_EQ(call("pdfOutline", {{"scope", "guest"}, {"key", "k"}}).size(), 8u);
}

// Folding lowercases and strips diacritics, including turning the barred D into a plain d.
TEST_F(PdfServiceTest, HeadingsFoldCaseAndDiacritics) {
    const std::pair<const char*, const char*> cases[] = {
        {"Mục lục", "muc luc"}, {"MỤC LỤC", "muc luc"}, {"Sommaire", "sommaire"},
        {"Table of Contents", "table of contents"}, {"Đề mục", "de muc"}, {"Índice", "indice"},
    };
    for (const auto& [text, folded] : cases) {
        EXPECT_EQ(pdfcontents::foldHeading(text), folded) << text;
    }
}

// Of five link annotations on page 0, only the page link and the first web link come back.
TEST_F(PdfServiceTest, LinksLeadToPagesOrWebAddressesOnly) {
    PdfMaker maker;
    const auto pages = maker.pageNumbers(2);
    // Adds a Link annotation with the given rect and target; returns its object number for
    // /Annots.
    const auto annot = [&](const std::string& rect, const std::string& target) {
        return maker.add("<< /Type /Annot /Subtype /Link /Rect " + rect + " " + target + " >>");
    };
    const int internal = annot("[100 692 200 712]", "/Dest [" + ref(pages[1]) + " /Fit]");
    // The rect is the bottom-left quarter of the 612 × 792 page, so its top, measured from the
    // page top, is (792 − 396) / 792 = 0.5.
    const int web = annot("[0 0 306 396]", "/A << /S /URI /URI (HTTPS://example.com/a?b=1) >>");
    // A mailto target is not a web address and is left out.
    const int mail = annot("[10 10 20 20]", "/A << /S /URI /URI (mailto:lan@example.com) >>");
    // Zero width (x from 50 to 50): left out.
    const int flat = annot("[50 50 50 80]", "/A << /S /URI /URI (http://example.com/) >>");
    // Lies wholly outside the media box: left out.
    const int outside = annot("[-100 -100 -50 -50]", "/A << /S /URI /URI (http://example.com/) >>");
    const std::string pdf = maker.build(
        {{"/Annots [" + ref(internal) + " " + ref(web) + " " + ref(mail) + " " + ref(flat) + " " +
              ref(outside) + "]",
          ""},
         {}},
        "");
    ASSERT_EQ(openBytes(pdf), 2);
    const json links = onPage("pdfLinks", 0);
    ASSERT_EQ(links.size(), 2u) << links;
    EXPECT_EQ(links[0]["index"], 1);
    // Coordinates are fractions of the page measured from its top-left: y = (792 − 712) / 792 ≈
    // 0.101 for the rect's top edge, h = 20 / 792.
    EXPECT_NEAR(links[0]["x"].get<double>(), 100.0 / 612, 1e-4);
    EXPECT_NEAR(links[0]["y"].get<double>(), (792.0 - 712) / 792, 1e-4);
    EXPECT_NEAR(links[0]["w"].get<double>(), 100.0 / 612, 1e-4);
    EXPECT_NEAR(links[0]["h"].get<double>(), 20.0 / 792, 1e-4);
    // The address is kept verbatim, uppercase scheme and query included.
    EXPECT_EQ(links[1]["url"], "HTTPS://example.com/a?b=1");
    EXPECT_NEAR(links[1]["y"].get<double>(), 0.5, 1e-4);
    // A page without annotations yields an empty array, not an error.
    EXPECT_EQ(onPage("pdfLinks", 1), json::array());

    // The web link of a real document.
    ASSERT_EQ(openBytes(readFile(fixturePdf("libre-office-link.pdf"))), 1);
    // The fixture's single web link must survive real-world annotation encoding.
    const json real = onPage("pdfLinks", 0);
    ASSERT_EQ(real.size(), 1u);
    EXPECT_EQ(real[0]["url"], "https://martin-thoma.com/");
}

// 3000 web links on one page are all returned and do not count as a contents page.
TEST_F(PdfServiceTest, ThousandsOfLinksOnAPageAreServed) {
    PdfMaker maker;
    maker.pageNumbers(1);
    std::string annots;
    for (int i = 0; i < 3000; ++i) {
        // 60 links per row, 10 points apart; rows 15 points apart, so link 2999 sits at (590, 735)
        // with its top at 747, inside the page.
        const int x = (i % 60) * 10;
        const int y = (i / 60) * 15;
        annots += ref(maker.add("<< /Type /Annot /Subtype /Link /Rect [" + std::to_string(x) + " " +
                                std::to_string(y) + " " + std::to_string(x + 8) + " " +
                                std::to_string(y + 12) + "] /A << /S /URI /URI (https://e.com/" +
                                std::to_string(i) + ") >> >>")) +
                  " ";
    }
    ASSERT_EQ(openBytes(maker.build({{"/Annots [" + annots + "]", ""}}, "")), 1);
    EXPECT_EQ(onPage("pdfLinks", 0).size(), 3000u);
    // None of these links leads to a page, so no outline is derived from them and the answer is an
    // empty array.
    EXPECT_EQ(call("pdfOutline", {{"scope", "guest"}, {"key", "k"}}), json::array());
}

TEST_F(PdfServiceTest, WordsCarryTheSeparatorThatGoesBeforeThem) {
    // One page with "Hello world" at y 700 and "again" 20 points lower.
    const std::string pdf = PdfMaker::document(
        {{"", textContent({{72, 700, "Hello world"}, {72, 680, "again"}})}});
    ASSERT_EQ(openBytes(pdf), 1);
    const json words = onPage("pdfWords", 0);
    // Words split on spaces as well as line breaks.
    ASSERT_EQ(words.size(), 3u) << words;
    EXPECT_EQ(words[0]["text"], "Hello");
    // The first word has no separator; a word later on the same line gets a space, the first word
    // of a new line gets a newline.
    EXPECT_EQ(words[0]["sep"], "");
    EXPECT_EQ(words[1]["text"], "world");
    EXPECT_EQ(words[1]["sep"], " ");
    EXPECT_EQ(words[2]["text"], "again");
    EXPECT_EQ(words[2]["sep"], "\n");
    // Boxes in the page's top-left frame: "Hello" starts at x = 72 points, its baseline at 92
    // points from the top.
    EXPECT_NEAR(words[0]["x"].get<double>(), 72.0 / 612, 0.002);
    // The baseline is 792 − 700 = 92 points from the top, so the box's top lies above it and its
    // bottom reaches below 90 points.
    const double top = words[0]["y"].get<double>();
    const double bottom = top + words[0]["h"].get<double>();
    EXPECT_LT(top, 92.0 / 792);
    EXPECT_GT(bottom, 90.0 / 792);
    // The lower line's word has the larger y, confirming y grows downward.
    EXPECT_LT(words[0]["y"].get<double>(), words[2]["y"].get<double>());
    // A page with text is read from its text layer, so the fake was never called.
    EXPECT_EQ(recognizer->regions.size(), 0u) << "a text layer needs no recognition";

    // The page text holds the same characters the words were read from.
    EXPECT_EQ(onPage("pdfText", 0), "Hello world\nagain");
    // One text per requested index, in order, repeats included.
    EXPECT_EQ(call("pdfEmbedded", {{"scope", "guest"}, {"key", "k"}, {"indexes", {0, 0}}}),
              json({"Hello world\nagain", "Hello world\nagain"}));
}

TEST_F(PdfServiceTest, RotatedPagesAreMeasuredAsDisplayed) {
    // A 200 × 100 page turned a quarter clockwise: displayed 100 wide and 200 high.
    const std::string pdf = PdfMaker::document(
        {{"/Rotate 90", textContent({{20, 80, "Hi"}}, 10), "[0 0 200 100]"},
         {"/Rotate -90", textContent({{20, 80, "Hi"}}, 10), "[0 0 200 100]"}});
    ASSERT_EQ(openBytes(pdf), 2);
    // The ratio is displayed height over width: 200 / 100 = 2.
    EXPECT_DOUBLE_EQ(onPage("pdfPage", 0)["ratio"].get<double>(), 2.0);
    const json turned = onPage("pdfWords", 0);
    ASSERT_EQ(turned.size(), 1u);
    // (px, py) = (20, 80) of the 200 × 100 box is (v, u) = (0.8, 0.1) once turned by 90°.
    EXPECT_NEAR(turned[0]["x"].get<double>() + turned[0]["w"].get<double>(), 0.8 + 0.07, 0.08);
    EXPECT_NEAR(turned[0]["y"].get<double>(), 0.1, 0.01);
    // −90 is 270: (1 − v, 1 − u) = (0.2, 0.9).
    const json back = onPage("pdfWords", 1);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_NEAR(back[0]["x"].get<double>(), 0.2 - 0.07, 0.08);
    EXPECT_NEAR(back[0]["y"].get<double>() + back[0]["h"].get<double>(), 0.9, 0.01);

    // The sample's rotated pages: ratio of the unrotated box's width to its height.
    ASSERT_GE(openBytes(readFile(fixturePdf("habibi-rotated.pdf"))), 1);
    // Rotated pages of a real file must still yield a thumbnail with a ratio.
    const json image = onPage("pdfThumbnail", 0);
    EXPECT_LT(image["ratio"].get<double>(), 1.0);
    // However the page is turned, every word box stays within the page's 0 to 1 frame.
    for (const json& word : onPage("pdfWords", 0)) {
        for (const char* key : {"x", "y", "w", "h"}) {
            EXPECT_GE(word[key].get<double>(), 0.0);
            EXPECT_LE(word[key].get<double>(), 1.0);
        }
    }
}

TEST_F(PdfServiceTest, PageImagesAreJpegDataUrlsOfTheirSize) {
    ASSERT_EQ(openBytes(readFile(fixturePdf("minimal-document.pdf"))), 1);
    // pdfPage draws 1800 pixels on the longer side, pdfThumbnail 440.
    for (const auto& [op, side] : {std::pair("pdfPage", 1800), std::pair("pdfThumbnail", 440)}) {
        const json image = onPage(op, 0);
        const std::string url = image["url"];
        ASSERT_EQ(url.rfind("data:image/jpeg;base64,", 0), 0u);
        // 23 is the length of the "data:image/jpeg;base64," prefix checked just above.
        const auto jpeg = base64::decode(std::string_view(url).substr(23));
        ASSERT_TRUE(jpeg && jpeg->size() > 3);
        // 0xFF 0xD8 is the JPEG start-of-image marker.
        EXPECT_EQ((*jpeg)[0], 0xFF);
        EXPECT_EQ((*jpeg)[1], 0xD8);
        const auto decoded = decodeImage(*jpeg);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(std::max(decoded->width, decoded->height), side) << op;
        // The reported ratio equals the image's height over width exactly.
        EXPECT_DOUBLE_EQ(image["ratio"].get<double>(),
                         static_cast<double>(decoded->height) / decoded->width);
    }
}

TEST_F(PdfServiceTest, PagesWithoutAreaAndPagesThatAreNotThere) {
    const std::string pdf = PdfMaker::document(
        {{"", textContent({{1, 1, "x"}}), "[0 0 0 0]"}, {"", textContent({{72, 700, "ok"}})}});
    ASSERT_EQ(openBytes(pdf), 2);
    // Rendering ops refuse a page without area with one message, pdfWords with another, while
    // links just come back empty.
    EXPECT_EQ(errorOn("pdfPage", 0), "Kích thước PDF không hợp lệ.");
    EXPECT_EQ(errorOn("pdfThumbnail", 0), "Kích thước PDF không hợp lệ.");
    EXPECT_EQ(errorOn("pdfWords", 0), "Kích thước trang không hợp lệ.");
    EXPECT_EQ(onPage("pdfLinks", 0), json::array());

    // Each op is tried with index 2 (past two pages), −1, an unopened key and a string index.
    for (const std::string op : {"pdfLinks", "pdfWords", "pdfText", "pdfPage", "pdfThumbnail"}) {
        EXPECT_EQ(errorOn(op, 2), kNoPage) << op;
        EXPECT_EQ(errorOn(op, -1), kNoPage) << op;
        EXPECT_EQ(errorOf(op, {{"scope", "guest"}, {"key", "other"}, {"index", 1}}), kNoPage) << op;
        EXPECT_EQ(errorOf(op, {{"scope", "guest"}, {"key", "k"}, {"index", "1"}}), kNoPage) << op;
    }
    const struct {
        json indexes;
    } ranges[] = {{json::array()}, {json(std::vector<int>(25, 0))}, {{0, 2}}, {{0.5}}, {"0"}};
    for (const auto& range : ranges) {
        EXPECT_EQ(errorOf("pdfEmbedded", {{"scope", "guest"}, {"key", "k"}, {"indexes", range.indexes}}),
                  kBadRange)
            << range.indexes;
    }
    // 24 entries are accepted and answered one by one, so the limit lies between 24 and 25.
    EXPECT_EQ(call("pdfEmbedded", {{"scope", "guest"}, {"key", "k"}, {"indexes", json(std::vector<int>(24, 1))}})
                  .size(),
              24u);
}

// The sample with its password removed and its copying forbidden by its owner password.
std::string copyProtected(const fs::path& source) {
    // A separate MuPDF context; any error raised inside fz_try leaves bytes empty, which the test
    // checks.
    fz_context* ctx = fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT);
    std::string bytes;
    fz_try(ctx) {
        pdf_document* doc = pdf_open_document(ctx, source.c_str());
        // AES-128 encryption with only printing allowed forbids copying; only the owner password
        // is set here.
        pdf_write_options options = pdf_default_write_options;
        options.do_encrypt = PDF_ENCRYPT_AES_128;
        options.permissions = PDF_PERM_PRINT;
        std::strcpy(options.opwd_utf8, "owner");
        fz_buffer* buffer = fz_new_buffer(ctx, 1024);
        fz_output* out = fz_new_output_with_buffer(ctx, buffer);
        // The output is closed before its buffer is read so that every written byte has reached
        // the buffer.
        pdf_write_document(ctx, doc, out, &options);
        fz_close_output(ctx, out);
        fz_drop_output(ctx, out);
        unsigned char* data = nullptr;
        // The data points into the buffer's own storage, so it is copied before the buffer is
        // dropped.
        const size_t size = fz_buffer_storage(ctx, buffer, &data);
        bytes.assign(reinterpret_cast<const char*>(data), size);
        fz_drop_buffer(ctx, buffer);
        pdf_drop_document(ctx, doc);
    }
    fz_catch(ctx) {
        bytes.clear();
    }
    // Dropped after the try and catch blocks, on success and failure alike.
    fz_drop_context(ctx);
    return bytes;
}

TEST_F(PdfServiceTest, ADocumentThatForbidsCopyingKeepsItsTextButShowsItsLinks) {
    const std::string pdf = copyProtected(fixturePdf("libre-office-link.pdf"));
    ASSERT_FALSE(pdf.empty());
    ASSERT_EQ(openBytes(pdf), 1);
    // Each text-reading path reports the same refusal, embedded text included.
    EXPECT_EQ(errorOn("pdfWords", 0), kNoCopying);
    EXPECT_EQ(errorOn("pdfText", 0), kNoCopying);
    EXPECT_EQ(errorOf("pdfEmbedded", {{"scope", "guest"}, {"key", "k"}, {"indexes", {0}}}), kNoCopying);
    // Links and images still work on a copy-protected document.
    EXPECT_EQ(onPage("pdfLinks", 0).size(), 1u);
    EXPECT_TRUE(onPage("pdfThumbnail", 0).contains("url"));
}

TEST_F(PdfServiceTest, TextRegionsAreCheckedAndHandedToTheRecognizer) {
    // Lines with boxes but no word lists; pdfText with a region returns only line texts.
    recognizer->lines = {{"Xin chào", {0.1, 0.2, 0.3, 0.05}, {}}, {"bạn", {0.1, 0.3, 0.1, 0.05}, {}}};
    ASSERT_EQ(openBytes(PdfMaker::document({{"", textContent({{72, 700, "Layer text"}})}})), 1);
    // Read as x, y, w, h: right edge 1.1, zero width, three numbers, negative x, width 1.2; all
    // refused.
    const json bad[] = {{0.5, 0.5, 0.6, 0.2}, {0, 0, 0, 0.5}, {0, 0, 1}, {-0.1, 0, 0.5, 0.5},
                        {0, 0, 1.2, 0.5}};
    for (const json& region : bad) {
        EXPECT_EQ(errorOn("pdfText", 0, {{"region", region}}), "Vùng trích không hợp lệ.") << region;
    }
    // Not an array of numbers: read as no region.
    EXPECT_EQ(onPage("pdfText", 0, {{"region", {"0", 0, 1, 1}}}), "Layer text");
    EXPECT_TRUE(recognizer->regions.empty());

    // y + h passes 1 by 5e-7; this is accepted and handed over with h cut to 0.5. With a region,
    // recognition runs even though the page has a text layer.
    EXPECT_EQ(onPage("pdfText", 0, {{"region", {0.25, 0.5, 0.75, 0.5000005}}}), "Xin chào\nbạn");
    ASSERT_EQ(recognizer->regions.size(), 1u);
    const TextBox region = *recognizer->regions[0];
    EXPECT_DOUBLE_EQ(region.x, 0.25);
    EXPECT_DOUBLE_EQ(region.y, 0.5);
    EXPECT_DOUBLE_EQ(region.w, 0.75);
    EXPECT_DOUBLE_EQ(region.h, 0.5);
    // Drawn 2000 pixels on the longer side for recognition.
    EXPECT_EQ(std::max(recognizer->sizes[0].first, recognizer->sizes[0].second), 2000);
}

TEST_F(PdfServiceTest, AScannedPageIsReadByRecognition) {
    recognizer->lines = {
        {"Xin chào bạn", {0.1, 0.2, 0.5, 0.04},
         {{"Xin", {0.1, 0.2, 0.1, 0.04}}, {"chào", {0.25, 0.2, 0.15, 0.04}}, {"bạn", {0.45, 0.2, 0.15, 0.04}}}},
        // A line whose words the recogniser could not all place: one word for the line.
        {"Hai dòng", {0.1, 0.3, 0.3, 0.04}, {{"Hai", {0.1, 0.3, 0.1, 0.04}}}},
        {"Lề", {0.95, -0.01, 0.2, 0.04}, {{"Lề", {0.95, -0.01, 0.2, 0.04}}}},
    };
    // A page with nothing but a drawing: no text layer.
    ASSERT_EQ(openBytes(PdfMaker::document({{"", "0 0 1 rg 100 100 200 200 re f"}})), 1);
    // A page holding only a filled rectangle has no text layer, so its words come from the fake.
    const json words = onPage("pdfWords", 0);
    // Three words from the first line, one from the second, one from the third.
    ASSERT_EQ(words.size(), 5u) << words;
    EXPECT_EQ(words[0]["text"], "Xin");
    // Recognised words begin with a newline even at the very first word, unlike the text-layer
    // case.
    EXPECT_EQ(words[0]["sep"], "\n");
    EXPECT_EQ(words[1]["text"], "chào");
    EXPECT_EQ(words[1]["sep"], " ");
    // Word boxes are passed through as the recogniser gave them.
    EXPECT_DOUBLE_EQ(words[1]["x"].get<double>(), 0.25);
    // When a line's words do not cover its text, the whole line becomes one word with the line's
    // box.
    EXPECT_EQ(words[3]["text"], "Hai dòng");
    EXPECT_EQ(words[3]["sep"], "\n");
    // Boxes at the edge are cut to the page.
    EXPECT_DOUBLE_EQ(words[4]["y"].get<double>(), 0.0);
    EXPECT_NEAR(words[4]["x"].get<double>() + words[4]["w"].get<double>(), 1.0, 1e-9);
    // Without a text layer, "pdfText" reads the whole page too.
    EXPECT_EQ(onPage("pdfText", 0), "Xin chào bạn\nHai dòng\nLề");
    // The page was read whole, so the last call carried no region.
    EXPECT_FALSE(recognizer->regions.back().has_value());
}

TEST_F(PdfServiceTest, HandwritingIsReadFromAnImage) {
    // Two lines with boxes; the op returns their texts and, when asked, their y and h.
    recognizer->lines = {{"ghi chú", {0.1, 0.25, 0.5, 0.1}, {}}, {"ôn tập", {0.1, 0.5, 0.4, 0.1}, {}}};
    ASSERT_EQ(openBytes(readFile(fixturePdf("minimal-document.pdf"))), 1);
    const json page = onPage("pdfThumbnail", 0);
    // Drops the data-URL prefix, leaving the base64 JPEG the op expects.
    const std::string jpeg = std::string(page["url"]).substr(23);
    // Line texts join with a newline; withBounds gives each line's text with only its vertical
    // position and height.
    EXPECT_EQ(call("recognizePageInk", {{"scope", "guest"}, {"image", jpeg}}), "ghi chú\nôn tập");
    EXPECT_EQ(call("recognizePageInk", {{"scope", "guest"}, {"image", jpeg}, {"withBounds", true}}),
              json::parse(R"([{"text": "ghi chú", "y": 0.25, "h": 0.1},
                              {"text": "ôn tập", "y": 0.5, "h": 0.1}])"));
    const char* bad = "Không đọc được ảnh nét viết.";
    // Each of these gets the same message: another scope, no scope, text that is not base64, and
    // data that does not decode as an image.
    EXPECT_EQ(errorOf("recognizePageInk", {{"scope", "u1"}, {"image", jpeg}}), bad);
    EXPECT_EQ(errorOf("recognizePageInk", {{"image", jpeg}}), bad);
    EXPECT_EQ(errorOf("recognizePageInk", {{"scope", "guest"}, {"image", "not base64"}}), bad);
    EXPECT_EQ(errorOf("recognizePageInk", {{"scope", "guest"}, {"image", base64Of("GIF89a....")}}),
              bad);
}

}  // namespace
}  // namespace quillory::testing
