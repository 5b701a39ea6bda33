// The reference page's study panel in a real web view, mounted over a fake host that answers
// "compoundRequest" the way the host does (the services' status and text, or the host's
// refusal) and records every request. The test uses the compound card as a person would and
// reads back what it sent and what it shows; a screenshot is saved to look at. The reminders card
// sends its lists to the same fake, which answers "reviewNotifications" and "reviewTarget" as the
// host does.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <nlohmann/json.hpp>
#include <string>

#include "core/Base64.h"
#include "e2e/PageCalls.h"
#include "study/ScanImages.h"
#include "study/ScannedPdf.h"

namespace quillory {
namespace {

using json = nlohmann::json;
using pagetest::callInPage;
using pagetest::runUntil;

// Loaded with a base URL inside the built web folder, so the relative style.css and
// panels/study.js resolve there. The empty article with id "slot" is where the harness mounts the
// study panel.
constexpr const char* kPage = R"(<!doctype html>
<html lang="vi"><head><meta charset="utf-8"><link rel="stylesheet" href="style.css"></head>
<body><main class="grid">
  <section class="panels" id="panels">
    <article class="card panel" data-panel="study" id="slot"></article>
  </section>
</main><script src="panels/study.js"></script></body></html>)";

// Runs once the page has loaded. The fake `send` first records a deep copy of each body (a JSON
// round trip). It then answers "scanDocument" from a queue, throwing when the queued answer is a
// string. It answers "reviewNotifications" with true unless a refusal is set, and gives out
// `fake.target` once for "reviewTarget" before clearing it. Any other request is looked up by
// endpoint, and a missing reply throws the host's refusal text. The lookUp and scan helpers poll
// every 10 ms, at most 500 times, until the button is enabled again and a new request has been
// recorded. The returned count lets SetUp check that exactly one compound card exists.
constexpr const char* kHarness = R"js(
  const fake = {sent: [], replies: {}, scans: []};
  const send = async (body) => {
    fake.sent.push(JSON.parse(JSON.stringify(body)));
    if (body.op === "scanDocument") {
      const answer = fake.scans.shift();
      if (typeof answer === "string") {
        throw new Error(answer);
      }
      return answer;
    }
    if (body.op === "reviewNotifications") {
      if (fake.refuseReminders) {
        throw new Error(fake.refuseReminders);
      }
      return true;
    }
    if (body.op === "reviewTarget") {
      const book = fake.target || "";
      fake.target = "";
      return book;
    }
    const answer = fake.replies[body.endpoint];
    if (!answer) {
      throw new Error("Yêu cầu tra tên không hợp lệ.");
    }
    return answer;
  };
  fake.replies["C%3DC/iupac_name?resolver=smiles"] = {status: 200, text: "ethene"};
  fake.replies["C%23C%5BN%2B%5D/iupac_name?resolver=smiles"] = {status: 404,
    text: "<html><body><h1>Not Found</h1></body></html>\n"};
  fake.replies["compound/cid/2244/property/IUPACName,Title,MolecularFormula/JSON"] = {status: 200,
    text: JSON.stringify({PropertyTable: {Properties: [{CID: 2244, IUPACName: "2-acetyloxybenzoic acid",
      Title: "Aspirin", MolecularFormula: "C9H8O4"}]}}, null, 2)};
  fake.replies["compound/cid/99/property/IUPACName,Title,MolecularFormula/JSON"] = {status: 404,
    text: JSON.stringify({Fault: {Code: "PUGREST.NotFound",
                                  Message: "No records found for the given CID(s)"}}, null, 2)};
  const slot = document.getElementById("slot");
  const panel = QuilloryPanels.study(slot, send);
  const $ = (id) => slot.querySelector(id);
  const lookUp = async (kind, input) => {
    $("#compound-kind").value = kind;
    $("#compound-kind").dispatchEvent(new Event("change"));
    $("#compound-input").value = input;
    const before = fake.sent.length;
    $("#compound-lookup").click();
    for (let i = 0; i < 500 && ($("#compound-lookup").disabled || fake.sent.length === before); ++i) {
      await new Promise((done) => setTimeout(done, 10));
    }
    return {sent: fake.sent.slice(before), status: $("#compound-status").textContent,
            kind: $("#compound-status").className, name: $("#compound-name").textContent,
            text: $("#compound-text").textContent};
  };
  // Presses the scan button and waits until the card is done and its images have loaded.
  const scan = async () => {
    const before = fake.sent.length;
    $("#scan-document").click();
    for (let i = 0; i < 500 && ($("#scan-document").disabled || fake.sent.length === before); ++i) {
      await new Promise((done) => setTimeout(done, 10));
    }
    const images = [...slot.querySelectorAll("#scan-pages img")];
    await Promise.all(images.map((image) => image.decode().catch(() => null)));
    return {sent: fake.sent.slice(before), status: $("#scan-status").textContent,
            kind: $("#scan-status").className,
            images: images.map((image) => [image.naturalWidth, image.naturalHeight])};
  };
  const settle = () => new Promise((done) => setTimeout(done, 50));
  const remind = async (steps) => {
    const before = fake.sent.length;
    for (const [book, time, due] of steps.add || []) {
      $("#reminder-book").value = book;
      $("#reminder-time").value = time;
      $("#reminder-due").value = due;
      $("#reminder-add").click();
    }
    if (steps.refuse) {
      fake.refuseReminders = steps.refuse;
    }
    if (steps.click) {
      $(steps.click).click();
    }
    if (steps.tap) {
      fake.target = steps.tap;
      window.dispatchEvent(new Event("quilloryreview"));
    }
    await settle();
    fake.refuseReminders = "";
    return {sent: fake.sent.slice(before), status: $("#reminder-status").textContent,
            kept: JSON.parse($("#reminder-sent").textContent || "[]"),
            events: [...$("#reminder-events").children].map((li) => li.textContent)};
  };
  window.t = {fake, panel, lookUp, scan, remind};
  return slot.querySelectorAll("#study-compound").length;
)js";

// Each test gets a fresh 900×600 window holding a web view. The harness is installed in that view
// as `window.t`, and every test drives the page through it.
class StudyPanelTest : public ::testing::Test {
  protected:
    void SetUp() override {
        window_ = GTK_WINDOW(gtk_window_new());
        gtk_window_set_default_size(window_, 900, 600);
        view_ = WEBKIT_WEB_VIEW(webkit_web_view_new());
        gtk_window_set_child(window_, GTK_WIDGET(view_));
        // Only WEBKIT_LOAD_FINISHED sets the flag, so earlier load events do not start the harness
        // too soon. The unary plus turns the captureless lambda into a plain function pointer that
        // G_CALLBACK can cast, and `loaded_` is passed as its user data.
        g_signal_connect(view_, "load-changed",
                         G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer loaded) {
                             if (event == WEBKIT_LOAD_FINISHED) {
                                 *static_cast<bool*>(loaded) = true;
                             }
                         }),
                         &loaded_);
        // The trailing slash makes the macro's folder the directory that relative links resolve
        // against, rather than its parent.
        const std::string base = "file://" QUILLORY_BUILD_WEB_DIR "/";
        webkit_web_view_load_html(view_, kPage, base.c_str());
        gtk_window_present(window_);
        // If the page never loads, this ASSERT returns from SetUp and googletest skips the test
        // body.
        ASSERT_TRUE(runUntil([&] { return loaded_; })) << "the page did not load";
        EXPECT_EQ(callInPage(view_, kHarness), 1) << "one compound card";
    }
    // Destroying the window also destroys the web view it holds as its child.
    void TearDown() override { gtk_window_destroy(window_); }

    // `json(...).dump()` yields a quoted, escaped JavaScript string literal, so inputs such as
    // "C#C[N+]" reach the page unchanged.
    json lookUp(const std::string& kind, const std::string& input) {
        return callInPage(
            view_, "return await t.lookUp(" + json(kind).dump() + ", " + json(input).dump() + ");");
    }

    GtkWindow* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    bool loaded_ = false;
};

TEST_F(StudyPanelTest, TheCompoundCardSendsWhatTheHostAcceptsAndShowsTheAnswer) {
    // SMILES characters outside the resolver's raw set arrive percent-encoded.
    json shown = lookUp("smiles", "C=C");
    EXPECT_EQ(shown["sent"], json::parse(R"([{"op": "compoundRequest", "service": "nci",
                                 "endpoint": "C%3DC/iupac_name?resolver=smiles"}])"));
    EXPECT_EQ(shown["name"], "ethene");
    EXPECT_EQ(shown["kind"], "status ok");
    EXPECT_EQ(shown["text"], "ethene");

    // "#", "[", "+" and "]" become %23, %5B, %2B and %5D. The fake answers this endpoint with a
    // 404 HTML body, and no name is shown.
    shown = lookUp("smiles", "C#C[N+]");
    EXPECT_EQ(shown["sent"][0]["endpoint"], "C%23C%5BN%2B%5D/iupac_name?resolver=smiles");
    EXPECT_EQ(shown["status"], "HTTP 404: không tìm thấy");
    EXPECT_EQ(shown["kind"], "status bad");
    EXPECT_EQ(shown["name"], "");

    shown = lookUp("cid", "2244");
    EXPECT_EQ(shown["sent"], json::parse(R"([{"op": "compoundRequest", "service": "pubchem",
                                 "endpoint": "compound/cid/2244/property/IUPACName,Title,MolecularFormula/JSON"}])"));
    // The shown name is composed as Title — IUPACName (MolecularFormula), all taken from the JSON
    // property table.
    EXPECT_EQ(shown["name"], "Aspirin — 2-acetyloxybenzoic acid (C9H8O4)");
    EXPECT_EQ(shown["kind"], "status ok");

    shown = lookUp("cid", "99");
    // The Fault.Message from the 404 JSON body is appended in parentheses after the status.
    EXPECT_EQ(shown["status"], "HTTP 404: không tìm thấy (No records found for the given CID(s))");

    // The host's refusal is shown as it wrote it, and the card stays usable.
    shown = lookUp("cid", "0");
    // CID "0" has no reply in the fake, so `send` throws and the thrown message becomes the status
    // as written.
    EXPECT_EQ(shown["status"], "Yêu cầu tra tên không hợp lệ.");
    EXPECT_EQ(shown["kind"], "status bad");
    EXPECT_EQ(shown["text"], "");
    // A lookup that succeeds right after the refusal shows the card was not left disabled.
    shown = lookUp("cid", "2244");
    EXPECT_EQ(shown["kind"], "status ok");

    EXPECT_TRUE(
        pagetest::screenshot(GTK_WIDGET(view_), QUILLORY_SCREENSHOT_DIR "/study-panel.png"));
}

// A scanned PDF of pages of the given pixel sizes, each one flat colour.
std::string scannedPdf(const std::vector<std::pair<int, int>>& sizes) {
    // Each page's RGB buffer holds width × height × 3 bytes, all set to 0x90. The size_t cast is
    // applied before multiplying, so 1600 × 1200 × 3 is computed in size_t rather than int.
    ScannedPdf pdf;
    for (const auto& [width, height] : sizes) {
        RgbImage image;
        image.width = width;
        image.height = height;
        image.pixels.assign(static_cast<std::size_t>(width) * height * 3, 0x90);
        pdf.addPage(encodeScanJpeg(image, 76), width, height);
    }
    return base64::encode(std::string_view(pdf.finish()));
}

TEST_F(StudyPanelTest, TheScanCardShowsThePagesCutFromThePdf) {
    // The three queued answers are consumed in order, one per `t.scan()`: the PDF object, an empty
    // object, then a string that the fake throws.
    const json pdf = {{"pdf", scannedPdf({{1600, 1200}, {1200, 1600}})}};
    callInPage(view_,
               "t.fake.scans.push(" + pdf.dump() + ", {}, \"Bạn đang quét tài liệu.\"); return 0;");
    json shown = callInPage(view_, "return await t.scan();");
    EXPECT_EQ(shown["sent"], json::parse(R"([{"op": "scanDocument", "scope": "guest"}])"));
    // Each image's natural size matches the pixel size its page was built with, in page order:
    // landscape first, then portrait.
    EXPECT_EQ(shown["images"], json::parse("[[1600, 1200], [1200, 1600]]"));
    EXPECT_EQ(shown["kind"], "status ok");
    // The scan card is scrolled into view so it appears in the screenshot.
    callInPage(view_, "document.getElementById('study-scan').scrollIntoView(); return 0;");
    EXPECT_TRUE(
        pagetest::screenshot(GTK_WIDGET(view_), QUILLORY_SCREENSHOT_DIR "/study-scan.png", 120));

    // A cancelled scan keeps the pages shown; a refusal is shown as the host wrote it.
    shown = callInPage(view_, "return await t.scan();");
    // The empty answer gives this status, and the two images from the previous scan remain on the
    // card.
    EXPECT_EQ(shown["status"], "Đã hủy.");
    EXPECT_EQ(shown["images"].size(), 2u);
    shown = callInPage(view_, "return await t.scan();");
    // The queued string is thrown by the fake, and its text is shown as the status with the "bad"
    // class.
    EXPECT_EQ(shown["status"], "Bạn đang quét tài liệu.");
    EXPECT_EQ(shown["kind"], "status bad");
}

TEST_F(StudyPanelTest, TheRemindersCardSendsWholeListsAndAsksForTheTappedNotebook) {
    // The steps object is embedded in the script as a JSON literal, which is also valid
    // JavaScript.
    const auto remind = [&](const json& steps) {
        return callInPage(view_, "return await t.remind(" + steps.dump() + ");");
    };
    // Both rows are added first, and a single click then sends one request carrying the whole
    // list.
    json shown = remind({{"add", {{"math", "07:05", "2026-03-02"}, {"bio", "18:30", "2026-03-03"}}},
                         {"click", "#reminder-send"}});
    ASSERT_EQ(shown["sent"].size(), 1u);
    const json sent = shown["sent"][0];
    EXPECT_EQ(sent["op"], "reviewNotifications");
    EXPECT_EQ(sent["scope"], "guest");
    EXPECT_EQ(sent["ask"], true);
    ASSERT_EQ(sent["entries"].size(), 2u);
    EXPECT_EQ(sent["entries"][0]["id"], "math");
    EXPECT_EQ(sent["entries"][0]["time"], "07:05");
    EXPECT_EQ(sent["entries"][1]["time"], "18:30");
    // The due date is typed as a date string but goes out as a number.
    EXPECT_TRUE(sent["entries"][0]["due"].is_number());
    // "kept" is parsed from #reminder-sent and equals the entries the host accepted.
    EXPECT_EQ(shown["kept"], sent["entries"]);
    EXPECT_EQ(shown["status"], "Đã hẹn 2 sổ");

    // A refusal keeps the list last accepted.
    shown = remind({{"add", {{"chem", "24:00", "2026-03-02"}}},
                    {"refuse", "Giờ nhắc ôn không hợp lệ."},
                    {"click", "#reminder-send"}});
    EXPECT_EQ(shown["status"], "Giờ nhắc ôn không hợp lệ.");
    EXPECT_EQ(shown["sent"][0]["entries"][0]["time"], "24:00");
    EXPECT_EQ(shown["kept"], sent["entries"]);

    // Tapping sets `fake.target` and dispatches "quilloryreview". The panel asks for
    // "reviewTarget", receives "math" once, and logs an event that mentions it in quotes.
    shown = remind({{"tap", "math"}});
    ASSERT_EQ(shown["sent"].size(), 1u);
    EXPECT_EQ(shown["sent"][0], json({{"op", "reviewTarget"}, {"scope", "guest"}}));
    ASSERT_FALSE(shown["events"].empty());
    EXPECT_NE(shown["events"][0].get<std::string>().find("\"math\""), std::string::npos);

    // Cancelling sends an empty entries list, and the kept list becomes empty as well.
    shown = remind({{"click", "#reminder-cancel"}});
    ASSERT_EQ(shown["sent"].size(), 1u);
    EXPECT_EQ(shown["sent"][0]["entries"], json::array());
    EXPECT_EQ(shown["kept"], json::array());
    EXPECT_EQ(shown["status"], "Đã hủy mọi nhắc ôn");

    EXPECT_TRUE(
        pagetest::screenshot(GTK_WIDGET(view_), QUILLORY_SCREENSHOT_DIR "/study-reminders.png"));
}

}  // namespace
}  // namespace quillory

// InitGoogleTest runs first and removes googletest's own flags from argv.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // gtk_init_check fails when no display is available. main then returns 1 before any test runs.
    if (!gtk_init_check()) {
        return 1;
    }
    return RUN_ALL_TESTS();
}
