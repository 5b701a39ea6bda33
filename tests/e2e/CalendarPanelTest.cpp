// The reference page's calendar panel in a real web view, mounted over a fake host that answers
// the calendar operations with the bridge's row shapes and records every request. The test
// clicks the panel as a person would and reads back what it sent and what it shows; a
// screenshot of the week is saved to look at. Times are local to a fixed zone (UTC+7).

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <nlohmann/json.hpp>
#include <string>

#include "e2e/PageCalls.h"

namespace quillory {
namespace {

using json = nlohmann::json;
using pagetest::callInPage;
using pagetest::runUntil;

// Drives the calendar panel script end to end in a WebKit view. SetUp loads a small page whose
// hidden #scope input carries the scope that writes must echo, then injects kHarness. The harness
// builds a week of rows anchored at the current local Monday, a host stub whose send logs a JSON
// deep copy of each request before answering, and helpers published as window.t. Each test runs
// snippets through run and compares the logged requests and rendered text with expected JSON.
// Expected timestamps also come from the page, so both sides use the page's clock and zone, and
// every test gets a fresh window and page.
constexpr const char* kPage = R"(<!doctype html>
<html lang="vi"><head><meta charset="utf-8"><link rel="stylesheet" href="style.css"></head>
<body><main class="grid">
  <input id="scope" value="lop-10a" hidden>
  <section class="panels" id="panels">
    <article class="card panel" data-panel="calendar" id="slot"></article>
  </section>
</main><script src="panels/calendar.js"></script></body></html>)";

// The fake host and the helpers the steps use, installed once the page has loaded.
constexpr const char* kHarness = R"(
  const day = 86400000;
  const monday = (() => {
    const now = new Date();
    const midnight = new Date(now.getFullYear(), now.getMonth(), now.getDate());
    return new Date(midnight.getFullYear(), midnight.getMonth(),
                    midnight.getDate() - (midnight.getDay() + 6) % 7);
  })();
  const at = (days, hours, minutes = 0) => new Date(monday.getFullYear(), monday.getMonth(),
    monday.getDate() + days, hours, minutes).getTime();
  const pad = (n) => String(n).padStart(2, "0");
  const key = (days) => {
    const d = new Date(at(days, 0));
    return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
  };
  const row = (fields) => ({icalUID: "", writable: true, advanced: false, version: 1000,
    location: "", notes: "", reminder: "", startDay: "", endDay: "", allDay: false, ...fields});
  const events = [
    row({id: "local/quillory/A", calendar: "local/quillory", title: "Ôn tập Giải tích",
         start: at(0, 9), end: at(0, 10, 30), location: "Phòng 204", reminder: "15", version: 111}),
    row({id: "local/quillory/B", calendar: "local/quillory", title: "Thi giữa kỳ", allDay: true,
         start: at(1, 0), end: at(3, 0) - 1000, startDay: key(1), endDay: key(2), version: 222}),
    row({id: "local/quillory/C", calendar: "local/quillory", title: "Học nhóm",
         start: at(1, 8), end: at(1, 9)}),
    row({id: "local/holidays/D", calendar: "local/holidays", title: "Nghỉ lễ", allDay: true,
         writable: false, start: at(6, 0), end: at(7, 0) - 1000, startDay: key(6), endDay: key(6)}),
  ];
  const fake = {
    status: "full",
    google: {connected: false},
    googleItems: [
      {id: "g1", etag: "\"1\"", summary: "Họp lớp", htmlLink: "https://www.google.com/calendar/event?eid=g1",
       start: {dateTime: new Date(at(3, 14)).toISOString()}, end: {dateTime: new Date(at(3, 15)).toISOString()}},
      {id: "g2", etag: "\"2\"", summary: "Dã ngoại", start: {date: key(3)}, end: {date: key(5)}},
    ],
    refuse: {},
    googleError: null,
    sent: [],
  };
  const answers = {
    calendarStatus: () => fake.status,
    calendarRequest: () => (fake.status = "full"),
    calendarSettings: () => true,
    calendarSources: () => [
      {id: "local/quillory", title: "Quillory", source: "Trên máy", provider: "device",
       color: "#3B5BDB", writable: true, default: true, holiday: false},
      {id: "local/holidays", title: "Ngày lễ", source: "Trên máy", provider: "subscription",
       color: "#E03131", writable: false, default: false, holiday: true},
    ],
    calendarEvents: (body) => events.filter((event) => body.ids.includes(event.calendar)),
    calendarSave: (body) => {
      if (body.end <= body.start) {
        throw new Error("Giờ kết thúc phải sau giờ bắt đầu.");
      }
      return body.id ?? "local/quillory/NEW";
    },
    calendarDelete: () => true,
    calendarOpen: () => true,
    calendarGoogleStatus: () => fake.google,
    calendarGoogleConnect: () => (fake.google = {connected: true, account: "0123456789abcdef0123456789abcdef",
                                                 email: "ban@example.com"}),
    calendarGoogleDisconnect: () => (fake.google = {connected: false}),
    calendarGoogleOpen: () => true,
    calendarGoogleRequest: (body) => {
      if (fake.googleError) {
        return fake.googleError;
      }
      if (body.action === "sources") {
        return {status: 200, data: {items: [
          {id: "lop@group.calendar.google.com", summary: "Lớp 10A", backgroundColor: "#9fe1e7"},
          {id: "ban@example.com", summary: "ban@example.com", primary: true, backgroundColor: "#7bd148"}]}};
      }
      if (body.action === "events") {
        return {status: 200, data: {items: fake.googleItems}};
      }
      if (body.action === "remove") {
        return {status: 204, data: {}};
      }
      return {status: 200, data: {id: "g3"}};
    },
  };
  const send = async (body) => {
    fake.sent.push(JSON.parse(JSON.stringify(body)));
    if (fake.refuse[body.op]) {
      throw new Error(fake.refuse[body.op]);
    }
    const answer = answers[body.op];
    if (!answer) {
      throw new Error(`Thao tác chưa được hỗ trợ.`);
    }
    return answer(body);
  };
  const until = async (holds) => {
    for (let i = 0; i < 500 && !holds(); ++i) {
      await new Promise((done) => setTimeout(done, 10));
    }
    return holds();
  };
  const slot = document.getElementById("slot");
  const panel = QuilloryPanels.calendar(slot, send);
  const days = () => [...slot.querySelectorAll("#calendar-week > .calendar-day")];
  const titlesOn = (list, index) => [...list()[index].querySelectorAll(".calendar-what strong")]
    .map((node) => node.textContent);
  const rowOf = (list, index, title) => [...list()[index].querySelectorAll(".calendar-event")]
    .find((node) => node.querySelector("strong").textContent === title);
  const press = (root, text) => {
    const button = [...root.querySelectorAll("button")].find((node) => node.textContent === text);
    if (!button) {
      throw new Error(`no button ${text}`);
    }
    if (button.disabled) {
      throw new Error(`button ${text} is disabled`);
    }
    button.click();
  };
  const since = (count) => fake.sent.slice(count);
  const googleDays = () => [...slot.querySelectorAll("#calendar-google-week > .calendar-day")];
  const message = (id) => slot.querySelector(id).textContent;
  window.t = {monday, at, key, fake, panel, slot, days, titlesOn, rowOf, press, since, until,
              googleDays, message};
  await panel.loaded;
  return fake.sent.length;
)";

// Fixture owning one window and web view per test, so later steps in a test see state left by
// earlier ones while tests stay independent.
class CalendarPanelTest : public ::testing::Test {
  protected:
    // Order matters here: the load handler must be connected before loading, and the harness can
    // only run once the page and panels/calendar.js have loaded.
    void SetUp() override {
        // 1280×800 fixes the layout that the saved screenshot shows.
        window_ = GTK_WINDOW(gtk_window_new());
        gtk_window_set_default_size(window_, 1280, 800);
        view_ = WEBKIT_WEB_VIEW(webkit_web_view_new());
        gtk_window_set_child(window_, GTK_WIDGET(view_));
        // The unary plus turns the captureless lambda into a plain function pointer, which
        // G_CALLBACK needs; loaded_ is passed as user data and lives in the fixture, so it
        // outlives the view.
        g_signal_connect(view_, "load-changed",
                         G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer loaded) {
                             // Only the finished event sets the flag; earlier load stages such as
                             // started or committed are ignored.
                             if (event == WEBKIT_LOAD_FINISHED) {
                                 *static_cast<bool*>(loaded) = true;
                             }
                         }),
                         &loaded_);
        // The base URL makes the page's relative style.css and panels/calendar.js resolve against
        // the built web directory, which the build must define.
        const std::string base = "file://" QUILLORY_BUILD_WEB_DIR "/";
        webkit_web_view_load_html(view_, kPage, base.c_str());
        gtk_window_present(window_);
        // ASSERT aborts the rest of SetUp, so the harness is never injected into a page that
        // failed to load.
        ASSERT_TRUE(runUntil([&] { return loaded_; })) << "the page did not load";
        // The harness awaits panel.loaded and returns fake.sent.length, so 3 means mounting sent
        // exactly one status, one sources and one events request before any step runs.
        EXPECT_EQ(callInPage(view_, kHarness), 3) << "status, calendars and the week";
    }
    // Destroying the window also destroys its child view, so the fixture keeps no separate
    // reference to release.
    void TearDown() override { gtk_window_destroy(window_); }

    // Bodies are written as async function bodies using await and return. t.until polls up to 500
    // times at 10 ms, about five seconds, and returns the predicate's last value instead of
    // throwing, so a timeout shows up as a mismatched expectation.
    json run(const std::string& body) { return callInPage(view_, body); }

    // Both raw pointers are set in SetUp and are invalid after TearDown.
    GtkWindow* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    // Reset per test because the fixture is rebuilt for each test.
    bool loaded_ = false;
};

// Steps share state in order. Hiding the holiday chip leaves it off for the next-week step, and
// the expected values in those checks come from nested run calls that only read, so their
// unspecified evaluation order against the acting call is harmless.
TEST_F(CalendarPanelTest, TheWeekListsTheShownCalendarsEventsPerDay) {
    // What the panel asked on mounting.
    EXPECT_EQ(run("return t.fake.sent.map((b) => b.op);"),
              json({"calendarStatus", "calendarSources", "calendarEvents"}));
    // from must be Monday's local midnight. monday goes back (getDay()+6)%7 days, so a Sunday (0)
    // goes back 6 and a Wednesday (3) back 2. to is at(7,0), the next Monday's midnight, built
    // with the Date constructor rather than by adding 86400000 ms.
    EXPECT_EQ(run("const b = t.fake.sent[2];"
                  "return [b.from === t.monday.getTime(), b.to === t.at(7, 0), b.ids];"),
              json({true, true, {"local/quillory", "local/holidays"}}));
    // The status answer "full" is shown as this label.
    EXPECT_EQ(run("return t.slot.querySelector('#calendar-access').textContent;"), "Được phép");
    // Reading style.backgroundColor returns the sources' hex colours in rgb() form, and
    // aria-pressed "true" marks both calendars as shown at first.
    EXPECT_EQ(
        run("return [...t.slot.querySelectorAll('.calendar-chip')].map((c) => "
            "[c.textContent, c.getAttribute('aria-pressed'), "
            "c.querySelector('.calendar-dot').style.backgroundColor]);"),
        json({{"Quillory", "true", "rgb(59, 91, 219)"}, {"Ngày lễ", "true", "rgb(224, 49, 49)"}}));

    // Seven days from Monday; all-day events first, an event on every day it covers.
    EXPECT_EQ(run("return t.days().map((d) => d.querySelector('h4').textContent.split(' ')[0] + "
                  "' ' + d.querySelector('h4').textContent.split(' ')[1]);"),
              json({"Thứ Hai", "Thứ Ba", "Thứ Tư", "Thứ Năm", "Thứ Sáu", "Thứ Bảy", "Chủ Nhật"}));
    // Thursday (index 3) is empty because Google items are never asked for while disconnected. Row
    // B spans at(1,0) to one second before at(3,0), so it appears on Tuesday and Wednesday and
    // comes before the timed Học nhóm on Tuesday.
    EXPECT_EQ(run("return [0, 1, 2, 3, 6].map((i) => t.titlesOn(t.days, i));"),
              json({{"Ôn tập Giải tích"},
                    {"Thi giữa kỳ", "Học nhóm"},
                    {"Thi giữa kỳ"},
                    json::array(),
                    {"Nghỉ lễ"}}));
    // The time range uses an en dash, and the hint begins with a separator, then the location,
    // then the calendar's title.
    EXPECT_EQ(run("const r = t.rowOf(t.days, 0, 'Ôn tập Giải tích');"
                  "return [r.querySelector('.calendar-when').textContent, "
                  "r.querySelector('.hint').textContent];"),
              json({"09:00–10:30", " · Phòng 204 · Quillory"}));
    // A read-only calendar's event can only be opened.
    EXPECT_EQ(run("return [...t.rowOf(t.days, 6, 'Nghỉ lễ').querySelectorAll('button')]"
                  ".map((b) => b.textContent);"),
              json({"Mở"}));

    // A picture of the week as it stands, once the page has painted it.
    run("await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));");
    // The two nested animation frames before this give the web view a chance to paint, so the
    // picture is not of a blank or half-laid-out page.
    EXPECT_TRUE(pagetest::screenshot(GTK_WIDGET(view_),
                                     std::string(QUILLORY_SCREENSHOT_DIR) + "/calendar-panel.png"));

    // Hiding a calendar asks for the others only.
    EXPECT_EQ(run("const n = t.fake.sent.length; t.press(t.slot, 'Ngày lễ');"
                  "await t.until(() => t.fake.sent.length > n);"
                  "await t.until(() => t.titlesOn(t.days, 6).length === 0);"
                  "return [t.since(n), t.titlesOn(t.days, 6)];"),
              json({{{{"op", "calendarEvents"},
                      {"from", run("return t.monday.getTime();")},
                      {"to", run("return t.at(7, 0);")},
                      {"ids", {"local/quillory"}}}},
                    json::array()}));

    // The next week.
    EXPECT_EQ(run("const n = t.fake.sent.length; t.press(t.slot, 'Tuần sau ›');"
                  "await t.until(() => t.fake.sent.length > n);"
                  "const next = new Date(t.at(7, 0)), last = new Date(t.at(13, 0));"
                  "const dd = (d) => String(d.getDate()).padStart(2, '0') + '/' + "
                  "String(d.getMonth() + 1).padStart(2, '0');"
                  "return [t.since(n)[0].from === t.at(7, 0) && t.since(n)[0].to === t.at(14, 0),"
                  " t.slot.querySelector('.calendar-week-label').textContent === "
                  " `${dd(next)} – ${dd(last)}/${last.getFullYear()}`];"),
              json({true, true}));
}

// Delete is two-step: the first Xóa sends nothing and only relabels the button. The second sends
// the row's originalStart and version, then the panel reloads both calendars because this fixture
// never hid a chip.
TEST_F(CalendarPanelTest, EventsAreOpenedAddedEditedAndDeleted) {
    // The host's own dialog: the event request, with "edit" for the editor.
    EXPECT_EQ(run("const n = t.fake.sent.length;"
                  "t.press(t.rowOf(t.days, 0, 'Ôn tập Giải tích'), 'Mở');"
                  "await t.until(() => t.fake.sent.length > n);"
                  "t.press(t.rowOf(t.days, 0, 'Ôn tập Giải tích'), 'Sửa trong cửa sổ');"
                  "await t.until(() => t.fake.sent.length > n + 1);"
                  "return t.since(n);"),
              json::parse(R"([{"op": "calendarOpen", "calendar": "local/quillory",
                               "id": "local/quillory/A", "originalStart": )" +
                          run("return t.at(0, 9);").dump() +
                          R"(}, {"op": "calendarOpen", "calendar": "local/quillory",
                               "id": "local/quillory/A", "originalStart": )" +
                          run("return t.at(0, 9);").dump() + R"(, "edit": true}])"));

    // Edit in the form: a refusal is shown and the form stays; then it goes through.
    const json refused = run(R"(
      const n = t.fake.sent.length;
      t.press(t.rowOf(t.days, 0, 'Ôn tập Giải tích'), 'Sửa');
      const form = t.slot.querySelector('#calendar-form');
      const values = ['#calendar-title', '#calendar-start-day', '#calendar-start-time',
                      '#calendar-end-time', '#calendar-location', '#calendar-reminder']
        .map((id) => form.querySelector(id).value);
      form.querySelector('#calendar-title').value = 'Ôn tập Giải tích 2';
      form.querySelector('#calendar-start-time').value = '14:15';
      t.press(form, 'Lưu');
      await t.until(() => t.message('#calendar-message') !== '' &&
                          !t.message('#calendar-message').endsWith('…'));
      return [values, t.since(n), t.message('#calendar-message'), form.hidden];
    )");
    // The form is prefilled from row A: start day is key(0), and the times are the local hour and
    // minute of start and end.
    EXPECT_EQ(refused[0], json({"Ôn tập Giải tích", run("return t.key(0);"), "09:00", "10:30",
                                "Phòng 204", "15"}));
    // Exactly one request: a refused save is not followed by a reload.
    ASSERT_EQ(refused[1].size(), 1u);
    // Edits carry id, originalStart and version from the row. The end stays at 10:30 while the
    // start moves to 14:15, which trips the stub's end <= start check and makes send throw.
    EXPECT_EQ(refused[1][0], json({{"op", "calendarSave"},
                                   {"scope", "lop-10a"},
                                   {"calendar", "local/quillory"},
                                   {"title", "Ôn tập Giải tích 2"},
                                   {"start", run("return t.at(0, 14, 15);")},
                                   {"end", run("return t.at(0, 10, 30);")},
                                   {"allDay", false},
                                   {"location", "Phòng 204"},
                                   {"notes", ""},
                                   {"repeat", ""},
                                   {"reminder", "15"},
                                   {"id", "local/quillory/A"},
                                   {"originalStart", run("return t.at(0, 9);")},
                                   {"version", 111}}));
    // The thrown error's message is shown verbatim once the interim text ending in an ellipsis is
    // replaced.
    EXPECT_EQ(refused[2], "Giờ kết thúc phải sau giờ bắt đầu.");
    // hidden false means the form is left open with the typed values, so the retry below only has
    // to change the end time.
    EXPECT_EQ(refused[3], false) << "the form stays with what was typed";
    // With end 16:00 after start 14:15 the save passes. It is followed by a calendarEvents reload,
    // whose missing end maps to null.
    EXPECT_EQ(run(R"(
      const n = t.fake.sent.length;
      const form = t.slot.querySelector('#calendar-form');
      form.querySelector('#calendar-end-time').value = '16:00';
      t.press(form, 'Lưu');
      await t.until(() => form.hidden && t.fake.sent.length > n + 1);
      return t.since(n).map((b) => [b.op, b.end ?? null]);
    )"),
              json::array({json::array({"calendarSave", run("return t.at(0, 16);")}),
                           json::array({"calendarEvents", nullptr})}));

    // Add an all-day event that repeats: in the default writable calendar, whole days.
    const json added = run(R"(
      const n = t.fake.sent.length;
      t.press(t.slot, 'Thêm sự kiện');
      const form = t.slot.querySelector('#calendar-form');
      form.querySelector('#calendar-title').value = 'Ôn thi';
      form.querySelector('#calendar-all-day').checked = true;
      form.querySelector('#calendar-all-day').dispatchEvent(new Event('change'));
      form.querySelector('#calendar-start-day').value = t.key(2);
      form.querySelector('#calendar-end-day').value = t.key(3);
      form.querySelector('#calendar-notes').value = 'Chương 1–3';
      form.querySelector('#calendar-repeat').value = 'weekly';
      form.querySelector('#calendar-reminder').value = ' 30 ';
      const timeHidden = form.querySelector('#calendar-start-time').hidden;
      t.press(form, 'Lưu');
      await t.until(() => form.hidden && t.fake.sent.length > n + 1);
      return [timeHidden, t.since(n)[0]];
    )");
    // Checking all-day and dispatching change hides the time inputs; setting checked alone would
    // not run the form's change handling.
    EXPECT_EQ(added[0], true);
    // All-day saves span whole local days: start is key(2) at 00:00 and end is one second before
    // the day after key(3). The reminder ' 30 ' is trimmed, and a new event has no id,
    // originalStart or version, so the stub answers with its NEW id.
    EXPECT_EQ(added[1], json({{"op", "calendarSave"},
                              {"scope", "lop-10a"},
                              {"calendar", "local/quillory"},
                              {"title", "Ôn thi"},
                              {"start", run("return t.at(2, 0);")},
                              {"end", run("return t.at(4, 0) - 1000;")},
                              {"allDay", true},
                              {"location", ""},
                              {"notes", "Chương 1–3"},
                              {"repeat", "weekly"},
                              {"reminder", "30"}}));

    // Delete asks with a second click.
    EXPECT_EQ(run(R"(
      const n = t.fake.sent.length;
      t.press(t.rowOf(t.days, 1, 'Thi giữa kỳ'), 'Xóa');
      const asked = t.fake.sent.length === n;
      t.press(t.rowOf(t.days, 1, 'Thi giữa kỳ'), 'Xóa thật?');
      await t.until(() => t.fake.sent.length > n + 1);
      return [asked, t.since(n)];
    )"),
              json({true,
                    {{{"op", "calendarDelete"},
                      {"scope", "lop-10a"},
                      {"calendar", "local/quillory"},
                      {"id", "local/quillory/B"},
                      {"originalStart", run("return t.at(1, 0);")},
                      {"version", 222}},
                     {{"op", "calendarEvents"},
                      {"from", run("return t.monday.getTime();")},
                      {"to", run("return t.at(7, 0);")},
                      {"ids", {"local/quillory", "local/holidays"}}}}}));
}

// Denied access shows no chips. Requesting access re-reads status and sources, and the settings
// button reports success or the host's refusal in the message line.
TEST_F(CalendarPanelTest, AccessIsAskedForAndTheWindowEventReloads) {
    // reload is awaited directly, so the view already reflects status none when read.
    const json denied = run(R"(
      t.fake.status = 'none';
      await t.panel.reload();
      return [t.slot.querySelector('#calendar-access').textContent,
              t.slot.querySelectorAll('.calendar-chip').length,
              t.slot.querySelector('.calendar-note')?.textContent ?? ''];
    )");
    // The status "none" is shown as Chưa hỏi, and the note replaces the calendar list.
    EXPECT_EQ(denied, json({"Chưa hỏi", 0, "Quillory chưa được phép đọc lịch trên máy này."}));
    // calendarRequest sets the stub's status to full, so the panel then reloads its status and
    // sources, and the wait ends at the events request that follows.
    EXPECT_EQ(run(R"(
      const n = t.fake.sent.length;
      t.press(t.slot, 'Xin quyền');
      await t.until(() => t.fake.sent.some((b, i) => i > n && b.op === 'calendarEvents'));
      return [t.since(n).map((b) => b.op).slice(0, 3),
              t.slot.querySelector('#calendar-access').textContent];
    )"),
              json({{"calendarRequest", "calendarStatus", "calendarSources"}, "Được phép"}));
    // The refusal is set only after the first success message appears, so the two requests get
    // different answers.
    EXPECT_EQ(run(R"(
      const n = t.fake.sent.length;
      t.press(t.slot, 'Cài đặt quyền');
      await t.until(() => t.message('#calendar-message') === 'Cài đặt quyền: xong');
      t.fake.refuse.calendarSettings = 'Chưa thấy cửa sổ Quillory.';
      t.press(t.slot, 'Cài đặt quyền');
      await t.until(() => t.message('#calendar-message') === 'Chưa thấy cửa sổ Quillory.');
      return [t.since(n).map((b) => b.op), t.message('#calendar-message')];
    )"),
              json({{"calendarSettings", "calendarSettings"}, "Chưa thấy cửa sổ Quillory."}));

    // The window's event: read everything again, once even for a burst.
    EXPECT_EQ(run(R"(
      await t.until(() => !t.slot.querySelector('button:disabled'));
      const n = t.fake.sent.length;
      window.dispatchEvent(new Event('quillorycalendar'));
      window.dispatchEvent(new Event('quillorycalendar'));
      window.dispatchEvent(new Event('quillorycalendar'));
      await t.until(() => t.since(n).filter((b) => b.op === 'calendarEvents').length >= 2);
      await new Promise((done) => setTimeout(done, 50));
      return t.since(n).map((b) => b.op);
    )"),
              json({"calendarStatus", "calendarSources", "calendarEvents", "calendarStatus",
                    "calendarSources", "calendarEvents"}));
}

// Connecting lists the account's calendars and preselects the primary one. The week is fetched for
// that calendar, and insert, rename and delete each send one request followed by an events reload.
TEST_F(CalendarPanelTest, GoogleCalendarIsConnectedListedAndEdited) {
    // The wait ends once any Google day has an event row, which comes after sources and events
    // have both been answered.
    const json connected = run(R"(
      const n = t.fake.sent.length;
      const google = t.slot.querySelector('.calendar-google');
      t.press(google, 'Kết nối Google');
      await t.until(() => t.googleDays().some((d) => d.querySelector('.calendar-event')));
      return [t.since(n), t.slot.querySelector('#calendar-google-email').textContent,
              t.slot.querySelector('#calendar-google-calendars').value,
              [3, 4, 5].map((i) => t.titlesOn(t.googleDays, i))];
    )");
    // Matches the account the stub's connect answer returns; every later Google request must echo
    // it.
    const std::string account = "0123456789abcdef0123456789abcdef";
    // The connect request carries only the scope. Sources and events requests add the account, and
    // events also add the chosen remote and the same Monday-to-Monday range as the local week.
    EXPECT_EQ(connected[0], json({{{"op", "calendarGoogleConnect"}, {"scope", "lop-10a"}},
                                  {{"op", "calendarGoogleRequest"},
                                   {"scope", "lop-10a"},
                                   {"account", account},
                                   {"action", "sources"}},
                                  {{"op", "calendarGoogleRequest"},
                                   {"scope", "lop-10a"},
                                   {"account", account},
                                   {"action", "events"},
                                   {"remote", "ban@example.com"},
                                   {"from", run("return t.monday.getTime();")},
                                   {"to", run("return t.at(7, 0);")}}}));
    // The email label comes from the connect answer.
    EXPECT_EQ(connected[1], "ban@example.com");
    // The item flagged primary is chosen although it is listed second.
    EXPECT_EQ(connected[2], "ban@example.com") << "the primary calendar is chosen";
    // Google's all-day end date is exclusive: the outing covers Thursday and Friday.
    EXPECT_EQ(connected[3], json({{"Dã ngoại", "Họp lớp"}, {"Dã ngoại"}, json::array()}));

    // The waits at n+2, n+4 and n+6 each expect a write plus its events reload, and the filter
    // drops those reloads. Insert sends ISO strings in UTC, so 07:30 local at UTC+7 is 00:30Z.
    // Rename and delete send the item's etag.
    const json edits = run(R"(
      const n = t.fake.sent.length;
      const google = t.slot.querySelector('.calendar-google');
      google.querySelector('#calendar-google-title').value = 'Sinh hoạt lớp';
      google.querySelector('#calendar-google-day').value = t.key(4);
      google.querySelector('#calendar-google-from').value = '07:30';
      google.querySelector('#calendar-google-to').value = '08:15';
      t.press(google, 'Thêm vào Google');
      await t.until(() => t.fake.sent.length >= n + 2 && !google.querySelector('button:disabled'));
      const meeting = t.rowOf(t.googleDays, 3, 'Họp lớp');
      t.press(meeting, 'Đổi tên');
      meeting.querySelector('.calendar-rename').value = 'Họp phụ huynh';
      t.press(meeting, 'Lưu tên');
      await t.until(() => t.fake.sent.length >= n + 4 && !google.querySelector('button:disabled'));
      const outing = t.rowOf(t.googleDays, 3, 'Dã ngoại');
      t.press(outing, 'Xóa');
      t.press(outing, 'Xóa thật?');
      await t.until(() => t.fake.sent.length >= n + 6 && !google.querySelector('button:disabled'));
      return t.since(n).filter((b) => b.action !== 'events');
    )");
    // Only the changed field goes into the patch body, and remove carries no body.
    EXPECT_EQ(
        edits,
        json({{{"op", "calendarGoogleRequest"},
               {"scope", "lop-10a"},
               {"account", account},
               {"action", "insert"},
               {"remote", "ban@example.com"},
               {"body",
                {{"summary", "Sinh hoạt lớp"},
                 {"start", {{"dateTime", run("return new Date(t.at(4, 7, 30)).toISOString();")}}},
                 {"end", {{"dateTime", run("return new Date(t.at(4, 8, 15)).toISOString();")}}}}}},
              {{"op", "calendarGoogleRequest"},
               {"scope", "lop-10a"},
               {"account", account},
               {"action", "patch"},
               {"remote", "ban@example.com"},
               {"event", "g1"},
               {"etag", "\"1\""},
               {"body", {{"summary", "Họp phụ huynh"}}}},
              {{"op", "calendarGoogleRequest"},
               {"scope", "lop-10a"},
               {"account", account},
               {"action", "remove"},
               {"remote", "ban@example.com"},
               {"event", "g2"},
               {"etag", "\"2\""}}}));

    // Google's refusals and the host's are shown as text; disconnect names the account.
    EXPECT_EQ(run(R"(
      const google = t.slot.querySelector('.calendar-google');
      t.fake.googleError = {status: 403, data: {error: {code: 403, message: "Forbidden"}}};
      t.press(google, 'Tải danh sách lịch');
      await t.until(() => !google.querySelector('button:disabled'));
      t.fake.googleError = null;
      return t.message('#calendar-google-message');
    )"),
              "Google Calendar trả lời 403: Forbidden");
    // A thrown host error is shown unchanged, unlike a Google status answer. refuse is cleared
    // before disconnecting, and the disconnect names the account, after which the label returns to
    // Chưa kết nối.
    EXPECT_EQ(
        run(R"(
      const n = t.fake.sent.length;
      const google = t.slot.querySelector('.calendar-google');
      t.fake.refuse.calendarGoogleRequest = 'Kết nối Google Calendar đã thay đổi. Hãy mở lại Nguồn lịch.';
      t.press(google, 'Tải danh sách lịch');
      await t.until(() => !google.querySelector('button:disabled'));
      const hostRefusal = t.message('#calendar-google-message');
      t.fake.refuse = {};
      t.press(google, 'Ngắt kết nối');
      await t.until(() => !google.querySelector('button:disabled'));
      return [hostRefusal, t.since(n).pop(), t.slot.querySelector('#calendar-google-email').textContent];
    )"),
        json({"Kết nối Google Calendar đã thay đổi. Hãy mở lại Nguồn lịch.",
              {{"op", "calendarGoogleDisconnect"}, {"scope", "lop-10a"}, {"account", account}},
              "Chưa kết nối"}));
}

}  // namespace
}  // namespace quillory

// TZ is set before GTK and WebKit start, so the web process the view spawns reads local times in
// UTC+7 for every test.
int main(int argc, char** argv) {
    // The page reads its times in this zone (the web process inherits it).
    g_setenv("TZ", "Asia/Ho_Chi_Minh", TRUE);
    ::testing::InitGoogleTest(&argc, argv);
    // gtk_init_check fails without a display, and returning 1 then runs no test at all.
    if (!gtk_init_check()) {
        return 1;
    }
    // The exit status reflects whether every test passed.
    return RUN_ALL_TESTS();
}
