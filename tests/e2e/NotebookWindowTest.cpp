// The desktop window end to end: a real GTK window and WebKit web view (under the Xvfb the test
// run starts), the page posting to "notebook", the navigation rule, the fallback page and the
// window events. Every wait drives the GLib main loop until a condition holds.

#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "account/MicrosoftAccount.h"
#include "app/Envelope.h"
#include "app/HostSetup.h"
#include "app/NotebookBridge.h"
#include "study/CalendarChanges.h"
#include "app/window/GoogleSheetWindow.h"
#include "app/window/NotebookWindow.h"
#include "core/Config.h"
#include "core/Executors.h"
#include "core/Files.h"
#include "core/UserDefaults.h"
#include "e2e/PageCalls.h"
#include "fakes/FakeGoogle.h"
#include "fakes/FakeMicrosoftAuthorization.h"
#include "google/GoogleOAuth.h"
#include "pencil/PencilGesture.h"
#include "pencil/PencilTap.h"

namespace quillory {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

using pagetest::callInPage;
using pagetest::PageCall;
using pagetest::runUntil;

// Posts `body` (JSON text, or a JavaScript expression when `expression` is set) to "notebook"
// from the page; the call's value is {"result": v} or {"error": message}, the headless bridge's
// shape.
PageCall postLater(WebKitWebView* view, const std::string& body, bool expression = false) {
    const std::string value = expression ? body : "JSON.parse(body)";
    return PageCall(view,
                    "try {\n"
                    "  const result = await window.webkit.messageHandlers.notebook"
                    ".postMessage(" +
                        value +
                        ");\n"
                        "  return {result: result === undefined ? null : result};\n"
                        "} catch (e) {\n"
                        "  return {error: e instanceof Error ? e.message : String(e)};\n"
                        "}",
                    {{"body", body}});
}

json postFromPage(WebKitWebView* view, const std::string& body, bool expression = false) {
    return postLater(view, body, expression).wait();
}

// Posts {op: 'noSuchOperation'} from the sub-frame "inner" through `handlers`, a script path to
// a messageHandlers object as that frame sees it; the outcome in postFromPage's shape.
json postFromInnerFrame(WebKitWebView* view, const std::string& handlers) {
    return callInPage(view,
                      "const inner = document.getElementById('inner').contentWindow;\n"
                      "try {\n"
                      "  return {result: await inner.eval(handlers + "
                      "\".notebook.postMessage({op: 'noSuchOperation'})\")};\n"
                      "} catch (e) { return {error: e.message}; }",
                      {{"handlers", handlers}});
}

// The headless bridge's replies to `requests`, in request order.
std::vector<json> askHeadlessBridge(const std::vector<std::string>& requests) {
    std::string input;
    for (std::size_t i = 0; i < requests.size(); ++i) {
        input += R"({"seq": )" + std::to_string(i) + R"(, "request": )" + requests[i] + "}\n";
    }
    GError* error = nullptr;
    GSubprocess* process =
        g_subprocess_new(static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDIN_PIPE |
                                                       G_SUBPROCESS_FLAGS_STDOUT_PIPE),
                         &error, QUILLORY_BRIDGE_PROGRAM, nullptr);
    EXPECT_NE(process, nullptr) << (error ? error->message : "");
    char* output = nullptr;
    const gboolean ran =
        g_subprocess_communicate_utf8(process, input.c_str(), nullptr, &output, nullptr, &error);
    EXPECT_TRUE(ran) << (error ? error->message : "");
    std::vector<json> replies(requests.size());
    std::istringstream lines(output ? output : "");
    for (std::string line; std::getline(lines, line);) {
        json reply = json::parse(line);
        const std::size_t seq = reply.at("seq").get<std::size_t>();
        reply.erase("seq");
        replies.at(seq) = reply;
    }
    g_free(output);
    g_object_unref(process);
    return replies;
}

fs::path makeTempFolder(const std::string& stem) {
    std::string pattern = (fs::temp_directory_path() / (stem + "-XXXXXX")).string();
    return fs::path(g_mkdtemp(pattern.data()));
}

void writeFile(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// A page that reports its window events to the "probe" handler the test registers.
constexpr const char* kProbePage = R"(<!doctype html>
<meta charset="utf-8"><title>probe</title>
<a id="outside" href="https://example.com/elsewhere">outside</a>
<a id="sibling" href="other.html">sibling</a>
<iframe id="inner"></iframe>
<script>
  window.loadMark = Math.random();
  // Pen packets as the host delivers them; each batch is also reported to the test.
  window.received = [];
  globalThis.NotePencil = {
    receive(packets) {
      window.received.push(...packets);
      window.webkit.messageHandlers.probe.postMessage({name: 'pencil', detail: packets.length});
    },
  };
  for (const name of ['quillorycalendar', 'quillorypenciltap', 'quilloryreview']) {
    addEventListener(name, (event) => {
      window.webkit.messageHandlers.probe.postMessage({name, detail: event.detail ?? null});
    });
  }
</script>
)";

class WindowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        webFolder_ = makeTempFolder("quillory-web");
        writeFile(webFolder_ / "index.html", kProbePage);
        writeFile(webFolder_ / "other.html", "<!doctype html><p>another page</p>");
        useWebFolder(webFolder_);
    }
    void TearDown() override {
        window_.reset();
        std::error_code ignored;
        fs::remove_all(webFolder_, ignored);
    }

    static void useWebFolder(const fs::path& folder) {
        g_setenv("QUILLORY_WEB_DIR", folder.c_str(), TRUE);
    }

    // Opens the window and waits until its page finished loading.
    void open() {
        window_ = std::make_unique<NotebookWindow>(bridgeServices());
        window_->onNavigationDecided([this](const std::optional<std::string>& url, bool allowed) {
            decisions_.emplace_back(url.value_or(""), allowed);
        });
        WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view());
        webkit_user_content_manager_register_script_message_handler(content, "probe", nullptr);
        g_signal_connect(content, "script-message-received::probe",
                         G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, gpointer self) {
                             char* text = jsc_value_to_json(value, 0);
                             static_cast<WindowTest*>(self)->events_.push_back(json::parse(text));
                             g_free(text);
                         }),
                         this);
        g_signal_connect(view(), "load-changed",
                         G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                             if (event == WEBKIT_LOAD_FINISHED) {
                                 ++static_cast<WindowTest*>(self)->loadsFinished_;
                             }
                         }),
                         this);
        waitForLoads(1);
    }

    void waitForLoads(int count) {
        ASSERT_TRUE(runUntil([&] { return loadsFinished_ >= count; })) << "page did not load";
    }

    WebKitWebView* view() const { return window_->webView(); }

    int eventsNamed(const std::string& name) const {
        int count = 0;
        for (const auto& event : events_) {
            count += event.at("name") == name ? 1 : 0;
        }
        return count;
    }

    bool decided(const std::string& url) const {
        for (const auto& decision : decisions_) {
            if (decision.first == url) {
                return true;
            }
        }
        return false;
    }
    std::optional<bool> decisionFor(const std::string& url) const {
        for (const auto& [seen, allowed] : decisions_) {
            if (seen == url) {
                return allowed;
            }
        }
        return std::nullopt;
    }

    fs::path webFolder_;
    std::unique_ptr<NotebookWindow> window_;
    std::vector<std::pair<std::string, bool>> decisions_;
    std::vector<json> events_;
    int loadsFinished_ = 0;
};

TEST_F(WindowTest, PageGetsTheHeadlessBridgesReplies) {
    open();
    const std::vector<std::string> requests = {
        R"({"op": "noSuchOperation"})",
        R"({"op": "load", "scope": "guest"})",
        R"({"op": "pdfOpen", "scope": "guest", "id": "x"})",
        R"({"op": "driveList"})",
        R"({"op": "sharedList"})",
        R"({"op": "calendarStatus"})",
        R"({"op": "calendarGoogleStatus"})",
        R"({"op": "aiAsk", "prompt": "Xin chào"})",
        R"({"op": "accountStatus"})",
        R"({"op": "compoundRequest"})",
        R"({"op": "reviewTarget"})",
        R"({"op": "storeImportPDF", "scope": "guest"})",
        R"({"op": "loadx", "text": "Tiếng Việt ✓ \u0000 end"})",
        // Malformed envelopes.
        R"({})",
        R"([])",
        R"([{"op": "load"}])",
        R"("load")",
        R"(42)",
        R"(null)",
        R"(true)",
        R"({"op": 5})",
        R"({"op": null})",
        R"({"scope": "guest"})",
    };
    const auto expected = askHeadlessBridge(requests);
    for (std::size_t i = 0; i < requests.size(); ++i) {
        EXPECT_EQ(postFromPage(view(), requests[i]), expected[i]) << requests[i];
    }
}

TEST_F(WindowTest, BodiesJsonCannotCarryAreInvalidRequests) {
    open();
    // Values WebKit delivers but JSON cannot express. (A function or a symbol is never delivered
    // by WebKit at all, so the host cannot answer those.)
    for (const char* expression : {"undefined", "NaN", "10n",
                                   "(() => { const a = {op: 'load'}; a.self = a; return a; })()"}) {
        EXPECT_EQ(postFromPage(view(), expression, /*expression=*/true),
                  json({{"error", kInvalidRequest}}))
            << expression;
    }
}

TEST_F(WindowTest, FeatureFlagsAreSetInTheMainFrameOnly) {
    open();
    const json flags = callInPage(view(),
                                  "const inner = document.getElementById('inner').contentWindow;\n"
                                  "return [window.quilloryNativePencil, "
                                  "window.quilloryNativePencilHover, window.quilloryPDFFileStore,"
                                  " inner.quilloryNativePencil === undefined];");
    EXPECT_EQ(flags, json::parse("[true, true, true, true]"));
}

// Counts the messages that reach any "notebook" handler of the host, whoever answers them.
class NotebookMessageCount {
  public:
    NotebookMessageCount() {
        const guint signal =
            g_signal_lookup("script-message-with-reply-received", WEBKIT_TYPE_USER_CONTENT_MANAGER);
        signal_ = signal;
        hook_ = g_signal_add_emission_hook(
            signal, g_quark_from_static_string("notebook"),
            [](GSignalInvocationHint*, guint, const GValue*, gpointer data) -> gboolean {
                ++*static_cast<int*>(data);
                return TRUE;
            },
            &count_, nullptr);
    }
    ~NotebookMessageCount() { g_signal_remove_emission_hook(signal_, hook_); }
    NotebookMessageCount(const NotebookMessageCount&) = delete;
    NotebookMessageCount& operator=(const NotebookMessageCount&) = delete;
    int count() const { return count_; }

  private:
    guint signal_ = 0;
    gulong hook_ = 0;
    int count_ = 0;
};

// Page script run in a same-origin sub-frame: an empty <iframe> of the start page, one nested in
// it, and a script written into a fresh <iframe>'s own document. Each try posts through the
// frame's own `webkit.messageHandlers.notebook` and reports the error's name ("TypeError" when the
// frame has no handlers; a post that reaches the bridge is refused as an unknown operation).
constexpr const char* kSubFramePosts = R"js(
const inner = document.getElementById('inner').contentWindow;
const post = "webkit.messageHandlers.notebook.postMessage({op: 'noSuchOperation'})";
const attempt = async (frame, script) => {
  try { await frame.eval(script); return 'posted'; } catch (e) { return e.name; }
};
const outcome = {};
outcome.own = await attempt(inner, post);
const nested = inner.document.createElement('iframe');
inner.document.body.append(nested);
outcome.nested = await attempt(nested.contentWindow, post);
const written = document.createElement('iframe');
document.body.append(written);
written.contentDocument.open();
written.contentDocument.write('<script>window.tried = (async () => { try { await ' + post +
    '; return "posted"; } catch (e) { return e.name; } })();<\/script>');
written.contentDocument.close();
outcome.written = await written.contentWindow.tried;
// Ways page script in the frame could try to get its own handlers back, then post with them.
const getter = (namespace) =>
  `Object.getOwnPropertyDescriptor(Object.getPrototypeOf(${namespace}), 'messageHandlers').get`;
const message = ".notebook.postMessage({op: 'noSuchOperation'})";
const restores = {
  remove: 'delete webkit.messageHandlers; ' + post,
  redefine: "Object.defineProperty(webkit, 'messageHandlers', {writable: true}); " + post,
  ownGetter: getter('webkit') + '.call(webkit)' + message,
  parentGetter: getter('parent.webkit') + '.call(webkit)' + message,
  nestedGetter: getter('frames[0].webkit') + '.call(webkit)' + message,
};
for (const [name, script] of Object.entries(restores)) {
  outcome[name] = await attempt(inner, script);
}
return outcome;
)js";

TEST_F(WindowTest, SubFramesCannotPostThroughTheirOwnHandler) {
    open();
    NotebookMessageCount messages;
    const json outcome = callInPage(view(), kSubFramePosts);
    EXPECT_EQ(outcome, json::parse(R"({
        "own": "TypeError", "nested": "TypeError", "written": "TypeError",
        "remove": "TypeError", "redefine": "TypeError", "ownGetter": "TypeError",
        "parentGetter": "TypeError", "nestedGetter": "TypeError"})"));
    EXPECT_EQ(messages.count(), 0);

    // The main frame is served as before, and so is a sub-frame calling the main frame's own
    // handler: WebKit takes that message for the main frame's.
    const auto expected = askHeadlessBridge({R"({"op": "noSuchOperation"})"});
    EXPECT_EQ(postFromPage(view(), R"({"op": "noSuchOperation"})"), expected.at(0));
    EXPECT_EQ(postFromInnerFrame(view(), "parent.webkit.messageHandlers"), expected.at(0));
    EXPECT_EQ(messages.count(), 2);
    // The main frame cannot lose its handler either.
    EXPECT_EQ(callInPage(view(),
                         "delete window.webkit.messageHandlers;\n"
                         "return typeof window.webkit.messageHandlers.notebook;"),
              "object");
}

TEST_F(WindowTest, TheMainFrameKeepsItsHandlersThroughGarbageCollection) {
    open();
    // The page drops every reference to window.webkit and makes garbage until the collector
    // has run several times; then the handlers must still be there and still answer.
    const json outcome = callInPage(view(), R"(
        for (let round = 0; round < 12; round++) {
          let garbage = [];
          for (let i = 0; i < 100000; i++) garbage.push({i, text: "x" + i});
          garbage = null;
          await new Promise((done) => setTimeout(done, 25));
        }
        return typeof window.webkit.messageHandlers?.notebook;)");
    EXPECT_EQ(outcome, "object");
    const auto expected = askHeadlessBridge({R"({"op": "noSuchOperation"})"});
    EXPECT_EQ(postFromPage(view(), R"({"op": "noSuchOperation"})"), expected.at(0));
}

TEST_F(WindowTest, WithoutTheWebExtensionSubFramesKeepTheirHandlers) {
    // A folder without the extension: the window works as a plain web view, and a sub-frame's
    // own handler reaches the bridge, taken for the main frame.
    const fs::path empty = makeTempFolder("quillory-noext");
    g_setenv("QUILLORY_WEB_EXTENSIONS_DIR", empty.c_str(), TRUE);
    open();
    NotebookMessageCount messages;
    const auto expected = askHeadlessBridge({R"({"op": "noSuchOperation"})"});
    EXPECT_EQ(postFromPage(view(), R"({"op": "noSuchOperation"})"), expected.at(0));
    EXPECT_EQ(postFromInnerFrame(view(), "webkit.messageHandlers"), expected.at(0));
    EXPECT_EQ(messages.count(), 2);
    g_setenv("QUILLORY_WEB_EXTENSIONS_DIR", QUILLORY_BUILD_WEB_EXTENSIONS_DIR, TRUE);
    fs::remove_all(empty);
}

TEST_F(WindowTest, NavigationsAwayAreCancelledAndThePageStays) {
    open();
    const json before = callInPage(view(), "return [location.href, window.loadMark];");
    const std::string outside = "https://example.com/elsewhere";
    const std::string sibling = "file://" + (webFolder_ / "other.html").string();
    for (const auto& [link, url] : {std::pair{"outside", outside}, std::pair{"sibling", sibling}}) {
        callInPage(view(), std::string("document.getElementById('") + link + "').click();");
        ASSERT_TRUE(runUntil([&] { return decided(url); })) << url;
        EXPECT_EQ(decisionFor(url), false) << url;
    }
    // Scripted navigations and form posts are judged the same way.
    callInPage(view(), "location.assign('other.html');");
    callInPage(view(),
               "const form = document.createElement('form'); form.method = 'post';"
               " form.action = 'https://example.com/post'; document.body.append(form);"
               " form.submit();");
    ASSERT_TRUE(runUntil([&] { return decided("https://example.com/post"); }));
    EXPECT_EQ(decisionFor("https://example.com/post"), false);

    EXPECT_EQ(callInPage(view(), "return [location.href, window.loadMark];"), before);
    EXPECT_EQ(loadsFinished_, 1);
    EXPECT_STREQ(webkit_web_view_get_uri(view()), window_->startPage()->c_str());
}

TEST_F(WindowTest, ReloadingTheStartPageIsAllowed) {
    open();
    const json before = callInPage(view(), "return window.loadMark;");
    callInPage(view(), "location.reload();");
    waitForLoads(2);
    EXPECT_EQ(decisionFor(*window_->startPage()), true);
    const json after = callInPage(view(), "return [location.href, window.loadMark];");
    EXPECT_EQ(after.at(0), *window_->startPage());
    EXPECT_NE(after.at(1), before);  // a fresh document
    // The reloaded page is served as before.
    EXPECT_EQ(postFromPage(view(), R"({"op": 1})"), json({{"error", kInvalidRequest}}));
}

TEST_F(WindowTest, MissingStartPageShowsTheFallbackText) {
    const fs::path empty = makeTempFolder("quillory-noweb");
    useWebFolder(empty);
    open();
    EXPECT_EQ(window_->startPage(), std::nullopt);
    EXPECT_EQ(callInPage(view(), "return document.body.innerHTML;"),
              NotebookWindow::kMissingPageHtml);
    EXPECT_EQ(decisionFor("about:blank"), true);
    // The fallback is no file page: whatever it posts is refused.
    EXPECT_EQ(postFromPage(view(), R"({"op": "load"})"), json({{"error", kInvalidRequest}}));
    fs::remove_all(empty);
}

TEST_F(WindowTest, ActivationAndCalendarChangesReachThePage) {
    open();
    window_->present();
    ASSERT_TRUE(runUntil([&] { return eventsNamed("quillorycalendar") >= 1; }))
        << "activating the window sent no quillorycalendar";
    const int afterActivation = eventsNamed("quillorycalendar");

    std::thread([] { CalendarChanges::post(); }).join();
    ASSERT_TRUE(runUntil([&] { return eventsNamed("quillorycalendar") == afterActivation + 1; }));

    // The process-wide page reaches the same web view, with a detail when there is one.
    currentNotebookPage().dispatchEvent("quilloryreview", json{{"id", "n1"}});
    ASSERT_TRUE(runUntil([&] { return eventsNamed("quilloryreview") == 1; }));
    EXPECT_EQ(events_.back(), json::parse(R"({"name": "quilloryreview", "detail": {"id": "n1"}})"));
    EXPECT_EQ(currentNotebookWebView().get(), view());
}

TEST_F(WindowTest, ClosedWindowNoLongerServesTheBridge) {
    open();
    ASSERT_EQ(postFromPage(view(), R"({"op": []})"), json({{"error", kInvalidRequest}}));
    window_->close();
    EXPECT_FALSE(window_->isOpen());
    const json gone = callInPage(view(), "return typeof window.webkit.messageHandlers.notebook;");
    EXPECT_EQ(gone, "undefined");
    // Window events are dropped once the window is dismantled.
    const auto seen = events_.size();
    window_->page().dispatchEvent("quilloryreview", nullptr);
    callInPage(view(), "return 0;");  // a round trip through the page after the dropped event
    EXPECT_EQ(events_.size(), seen);
}

// The visible window over `parent` that holds a widget named `name`, or null.
GtkWindow* dialogWith(GtkWindow* parent, const char* name) {
    const std::function<bool(GtkWidget*)> holds = [&](GtkWidget* widget) {
        if (std::string(gtk_widget_get_name(widget)) == name) {
            return true;
        }
        for (GtkWidget* child = gtk_widget_get_first_child(widget); child != nullptr;
             child = gtk_widget_get_next_sibling(child)) {
            if (holds(child)) {
                return true;
            }
        }
        return false;
    };
    GtkWindow* found = nullptr;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item != nullptr; item = item->next) {
        auto* window = GTK_WINDOW(item->data);
        if (gtk_window_get_transient_for(window) == parent &&
            gtk_widget_get_visible(GTK_WIDGET(window)) && holds(GTK_WIDGET(window))) {
            found = window;
        }
    }
    g_list_free(toplevels);
    return found;
}

// Clicks the button named `name` in `dialog`.
void clickNamed(GtkWindow* dialog, const char* name) {
    const std::function<GtkWidget*(GtkWidget*)> find = [&](GtkWidget* widget) -> GtkWidget* {
        if (std::string(gtk_widget_get_name(widget)) == name) {
            return widget;
        }
        for (GtkWidget* child = gtk_widget_get_first_child(widget); child != nullptr;
             child = gtk_widget_get_next_sibling(child)) {
            if (GtkWidget* found = find(child)) {
                return found;
            }
        }
        return nullptr;
    };
    GtkWidget* button = find(GTK_WIDGET(dialog));
    ASSERT_TRUE(GTK_IS_BUTTON(button)) << name;
    g_signal_emit_by_name(button, "clicked");
}

// The page asks for the calendar and the user answers in the window's own question; the
// settings open over the window too.
TEST_F(WindowTest, TheCalendarIsAskedForAndItsSettingsShownInTheWindow) {
    open();
    window_->present();
    EXPECT_EQ(postFromPage(view(), R"({"op": "calendarStatus"})"), json({{"result", "none"}}));
    PageCall request = postLater(view(), R"({"op": "calendarRequest"})");
    ASSERT_TRUE(runUntil([&] { return dialogWith(window_->window(), "consent-allow") != nullptr; }))
        << "no question appeared";
    EXPECT_TRUE(window_->bridge().window().presentsSomething());
    clickNamed(dialogWith(window_->window(), "consent-allow"), "consent-allow");
    EXPECT_EQ(request.wait(), json({{"result", "full"}}));
    EXPECT_EQ(postFromPage(view(), R"({"op": "calendarStatus"})"), json({{"result", "full"}}));

    EXPECT_EQ(postFromPage(view(), R"({"op": "calendarSettings"})"), json({{"result", true}}));
    GtkWindow* settings = dialogWith(window_->window(), "permission-calendar");
    ASSERT_NE(settings, nullptr);
    EXPECT_TRUE(window_->bridge().window().presentsSomething());
    clickNamed(settings, "permissions-close");
    EXPECT_FALSE(window_->bridge().window().presentsSomething());
}

// The event dialog counts as presenting something, so another "calendarOpen" waits its turn;
// the window's dialogs go with the window, and a question still open is left unanswered.
TEST_F(WindowTest, TheWindowsDialogsArePresentedOverItAndCloseWithIt) {
    open();
    window_->present();
    WindowPort& port = window_->bridge().window();
    EXPECT_FALSE(port.presentsSomething());
    WindowPort::EventDialog event;
    event.event = {{"id", "local/quillory/E1"},
                   {"calendar", "local/quillory"},
                   {"title", "Ôn tập"},
                   {"start", 1765764000000.0},
                   {"end", 1765769400000.0},
                   {"allDay", false},
                   {"location", ""},
                   {"notes", ""},
                   {"reminder", ""}};
    event.calendarTitle = "Quillory";
    ASSERT_TRUE(port.showEvent(event));
    EXPECT_TRUE(port.presentsSomething());
    EXPECT_EQ(postFromPage(view(), R"({"op": "calendarOpen"})"),
              json({{"error", "Đóng cửa sổ khác trước khi mở lịch."}}));
    clickNamed(dialogWith(window_->window(), "event-close"), "event-close");
    EXPECT_FALSE(port.presentsSomething());

    int asked = 0;
    std::optional<bool> unknown = true;
    port.askConsent("camera", [&](std::optional<bool> granted) {
        ++asked;
        unknown = granted;
    });
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(unknown, std::nullopt) << "a permission without a question is not asked";

    int answers = 0;
    std::optional<bool> answer = true;
    port.askConsent("microphone", [&](std::optional<bool> granted) {
        ++answers;
        answer = granted;
    });
    ASSERT_TRUE(port.showEvent(event));
    EXPECT_TRUE(port.presentsSomething());
    window_->close();
    EXPECT_EQ(answers, 1);
    EXPECT_EQ(answer, std::nullopt);
    EXPECT_EQ(dialogWith(window_->window(), "event-close"), nullptr);

    // A closed window shows nothing more.
    EXPECT_FALSE(port.showEvent(event));
    bool shown = true;
    port.openPermissions([&](bool opened) { shown = opened; });
    EXPECT_FALSE(shown);
}

TEST_F(WindowTest, ReferencePageLoadsAndLooksRight) {
    useWebFolder(QUILLORY_BUILD_WEB_DIR);
    open();
    const json facts = callInPage(view(),
                                  "return [typeof globalThis.NotePencil?.receive,"
                                  " document.title,"
                                  " document.querySelectorAll('#op option').length > 100];");
    EXPECT_EQ(facts.at(0), "function");
    EXPECT_EQ(facts.at(2), true);
    // The console sends what is typed in it and shows the reply.
    const json console = callInPage(view(),
                                    "document.getElementById('request').value = "
                                    "'{\"op\": \"noSuchOperation\"}';\n"
                                    "await window.quilloryConsole.send();\n"
                                    "return document.getElementById('reply').textContent;");
    EXPECT_THAT(console.get<std::string>(), ::testing::HasSubstr("Thao tác chưa được hỗ trợ."));
    callInPage(view(), "globalThis.NotePencil.receive([{x: 1, y: 2}]); return 0;");
    window_->present();
    runUntil([&] { return gtk_window_is_active(window_->window()); }, 10s);

    // A picture for a person to look at, taken from the X server: WebKit's own snapshot needs
    // GPU buffers that a virtual X server does not have.
    // A few frames of the window after the page painted make sure the picture is on screen.
    callInPage(view(),
               "await new Promise((done) => requestAnimationFrame(() => "
               "requestAnimationFrame(done)));");
    ASSERT_TRUE(pagetest::screenshot(GTK_WIDGET(view()),
                                     std::string(QUILLORY_SCREENSHOT_DIR) + "/reference-page.png"));
}

// Pen input through the window's glue: synthetic samples enter where the stylus gesture's
// signals hand theirs over, and the page's NotePencil.receive must see every packet in order.
class PencilTest : public WindowTest {
  protected:
    // The page's viewport in CSS pixels.
    json viewport() { return callInPage(view(), "return [innerWidth, innerHeight];"); }

    // Opens the window on screen and waits until the page has its size: pen input is measured
    // against the laid-out view.
    void openOnScreen() {
        open();
        window_->present();
        ASSERT_TRUE(runUntil([&] { return gtk_window_is_active(window_->window()); }, 10s));
        const auto end = std::chrono::steady_clock::now() + 30s;
        while (viewport().at(0).get<double>() <= 0 && std::chrono::steady_clock::now() < end) {
            runUntil([] { return false; }, 1s);
        }
        ASSERT_GT(viewport().at(0).get<double>(), 0);
    }

    // Packets the page has received so far, counted from its reports.
    int packetsReceived() const {
        int count = 0;
        for (const auto& event : events_) {
            if (event.at("name") == "pencil") {
                count += event.at("detail").get<int>();
            }
        }
        return count;
    }
    int batchesReceived() const { return eventsNamed("pencil"); }

    json sendRegions(const json& extra = json::object()) {
        const json size = viewport();
        json body = {{"op", "pencilRegions"},
                     {"width", size[0]},
                     {"height", size[1]},
                     // The left half of the page is a drawing surface.
                     {"regions", {{0, 0, size[0].get<double>() / 2, size[1]}}}};
        body.update(extra);
        return postFromPage(view(), body.dump());
    }

    // A red-dominant pixel count of the whole screen, from the X server: what a person sees.
    int redPixelsOnScreen(const std::string& name) {
        callInPage(view(),
                   "await new Promise((done) => requestAnimationFrame(() => "
                   "requestAnimationFrame(done)));");
        const std::string path = std::string(QUILLORY_SCREENSHOT_DIR) + "/" + name + ".png";
        pagetest::screenshot(GTK_WIDGET(window_->window()), path, 10);
        GError* error = nullptr;
        GdkTexture* texture = gdk_texture_new_from_filename(path.c_str(), &error);
        if (texture == nullptr) {
            ADD_FAILURE() << (error ? error->message : "no screenshot");
            return -1;
        }
        const int width = gdk_texture_get_width(texture);
        const int height = gdk_texture_get_height(texture);
        std::vector<guchar> pixels(static_cast<std::size_t>(width) * height * 4);
        gdk_texture_download(texture, pixels.data(), static_cast<gsize>(width) * 4);
        g_object_unref(texture);
        int red = 0;
        // Cairo's ARGB32 in memory order on little-endian machines: blue, green, red, alpha.
        for (std::size_t i = 0; i + 3 < pixels.size(); i += 4) {
            if (pixels[i + 2] > 180 && pixels[i + 1] < 80 && pixels[i] < 80) {
                ++red;
            }
        }
        return red;
    }
};

TEST_F(PencilTest, EverySampleReachesThePageInOrder) {
    openOnScreen();
    ASSERT_NE(window_->pencil(), nullptr);
    EXPECT_EQ(sendRegions(), json({{"result", true}}));
    PencilGesture& pencil = *window_->pencil();
    const double width = gtk_widget_get_width(GTK_WIDGET(view()));
    const double height = gtk_widget_get_height(GTK_WIDGET(view()));

    // A stroke on the drawing surface owns the contact; its moves carry two samples each, and
    // the pen reports no pressure on every third one.
    json expected = json::array();
    const auto packet = [&](const char* phase, int id, json samples) {
        expected.push_back({{"phase", phase},
                            {"id", id},
                            {"width", width},
                            {"height", height},
                            {"samples", std::move(samples)}});
    };
    EXPECT_TRUE(pencil.down({20, 30, 0.25, 5000}));
    packet("down", 1, {{20, 30, 0.25, 5000}});
    constexpr int kMoves = 120;
    for (int i = 1; i <= kMoves; ++i) {
        const double x = 20 + i;
        const std::optional<double> pressure =
            i % 3 == 0 ? std::nullopt : std::optional<double>(i / 200.0);
        const PencilSample samples[] = {{x - 0.5, 30.25, pressure, 5000 + i * 4.0 - 2},
                                        {x, 30.5, pressure, 5000 + i * 4.0}};
        pencil.motion(samples);
        const double sent = pressure.value_or(0.5);
        packet("move", 1,
               {{x - 0.5, 30.25, sent, 5000 + i * 4.0 - 2}, {x, 30.5, sent, 5000 + i * 4.0}});
    }
    pencil.up({20 + kMoves, 30.5, 0.5, 6000});
    packet("up", 1, {{20 + kMoves, 30.5, 0.5, 6000}});
    // A stroke on the other half is still streamed, but leaves the page to scroll.
    EXPECT_FALSE(pencil.down({width * 0.9, 30, 1.5, 7000}));
    packet("down", 2, {{width * 0.9, 30, 1.0, 7000}});
    pencil.cancel();
    packet("cancel", 2, {{width * 0.9, 30, 1.0, 7000}});

    const int total = static_cast<int>(expected.size());
    ASSERT_TRUE(runUntil([&] { return packetsReceived() >= total; }))
        << packetsReceived() << " of " << total;
    EXPECT_EQ(callInPage(view(), "return window.received;"), expected);
    // Moves made while a batch was in flight went out together.
    EXPECT_LT(batchesReceived(), total);
}

TEST_F(PencilTest, BarrelButtonTapsCarryThePreferredAction) {
    open();
    UserDefaults defaults = UserDefaults::standard();
    const std::vector<std::pair<json, std::optional<std::string>>> cases = {
        {nullptr, "eraser"},
        {"palette", "palette"},
        {"ignore", std::nullopt},
        {"context", "context"}};
    for (const auto& [preference, action] : cases) {
        defaults.set(kPencilTapActionKey, preference);
        const int before = eventsNamed("quillorypenciltap");
        window_->pencil()->barrelPress();
        callInPage(view(), "return 0;");  // a round trip through the page after the tap
        if (action) {
            ASSERT_TRUE(runUntil([&] { return eventsNamed("quillorypenciltap") == before + 1; }));
            EXPECT_EQ(events_.back(),
                      json({{"name", "quillorypenciltap"}, {"detail", {{"action", *action}}}}));
        } else {
            EXPECT_EQ(eventsNamed("quillorypenciltap"), before) << preference;
        }
    }
    defaults.set(kPencilTapActionKey, nullptr);
}

TEST_F(PencilTest, TheHoverRingIsDrawnWhereThePenHoversAndHidesOnContact) {
    openOnScreen();
    const json size = viewport();
    ASSERT_EQ(
        sendRegions({{"hoverRegions", {{0, 0, size[0], size[1], 40}}}, {"hoverColor", "#ff0000"}}),
        json({{"result", true}}));
    PencilGesture& pencil = *window_->pencil();
    EXPECT_EQ(redPixelsOnScreen("pen-no-ring"), 0);

    pencil.proximity(PencilPoint{200, 200});
    ASSERT_TRUE(pencil.input().hoverPreview().ring());
    EXPECT_EQ(pencil.input().hoverPreview().ring()->center, (PencilPoint{200, 200}));
    EXPECT_GT(redPixelsOnScreen("pen-ring"), 40);

    pencil.down({200, 200, 0.5, 1});
    EXPECT_FALSE(pencil.input().hoverPreview().ring());
    EXPECT_EQ(redPixelsOnScreen("pen-touching"), 0);
    pencil.up({200, 200, 0.5, 2});
    pencil.proximity(PencilPoint{220, 220});
    EXPECT_TRUE(pencil.input().hoverPreview().ring());
    pencil.proximity(std::nullopt);
    EXPECT_FALSE(pencil.input().hoverPreview().ring());
}

TEST_F(PencilTest, TheReferencePageDrawsWhatThePenStreams) {
    useWebFolder(QUILLORY_BUILD_WEB_DIR);
    openOnScreen();
    // The canvas on screen, and the page's regions for it acknowledged by the host.
    const json canvas = callInPage(view(),
                                   "const canvas = document.getElementById('pen-canvas');\n"
                                   "canvas.scrollIntoView({block: 'center'});\n"
                                   "const regions = await NotePencil.regionsSettled();\n"
                                   "const box = canvas.getBoundingClientRect();\n"
                                   "return {reply: regions.reply, left: box.left, top: box.top,"
                                   " width: box.width, height: box.height,"
                                   " scale: innerWidth / document.documentElement.clientWidth};");
    ASSERT_EQ(canvas.at("reply"), true) << canvas;
    PencilGesture& pencil = *window_->pencil();
    ASSERT_FALSE(pencil.input().regions().empty());
    // Points equal CSS pixels at the default zoom.
    const double left = canvas.at("left").get<double>() + 20;
    const double top = canvas.at("top").get<double>() + 40;
    ASSERT_TRUE(pencil.down({left, top, 0.2, 100}));
    constexpr int kMoves = 40;
    for (int i = 1; i <= kMoves; ++i) {
        const PencilSample sample{left + i * 8, top + 40 * std::sin(i / 6.0), 0.2 + i / 60.0,
                                  100 + i * 4.0};
        pencil.motion(std::span(&sample, 1));
    }
    pencil.up({left + kMoves * 8, top, 0.5, 300});
    const int total = kMoves + 2;
    ASSERT_TRUE(runUntil([&] {
        return callInPage(view(), "return NotePencil.received.length;").get<int>() >= total;
    }));
    EXPECT_EQ(
        callInPage(view(), "return NotePencil.strokes.map((s) => [s.id, s.phase, s.points]);"),
        json::parse("[[1, \"up\", 42]]"));
    redPixelsOnScreen("reference-pen");
}

TEST_F(PencilTest, TheRegionsRouteAnswersOnlyWhileThePenIsAttached) {
    open();
    EXPECT_EQ(postFromPage(view(), R"({"op": "pencilRegions", "width": "bad"})"),
              json({{"result", true}}));
    window_->close();
    EXPECT_EQ(window_->pencil(), nullptr);
}

// The Google sign-in sheet in a real web view over the notebook window, against the fake Google
// reached as localhost (a web view cannot be pointed at it by name); its certificate is trusted
// through the configured extra authority only.
class GoogleSheetTest : public WindowTest {
  protected:
    void SetUp() override {
        WindowTest::SetUp();
        open();
        window_->present();
        ASSERT_TRUE(runUntil([&] { return gtk_window_is_active(window_->window()); }, 10s));
        google.addAccount({"110248495921238986420", "student@example.com"});
        google.applyTo(config);
        const std::string accounts = "https://localhost:" + std::to_string(google.server().port());
        config.services["googleAccounts"] = accounts;
        google.patchClaims({{"iss", accounts}});
        sheet = std::make_shared<GoogleSheetWindow>(window_->window(), config.extraCA);
    }

    // authorize() on a worker while this thread runs the main loop; the grant's email or the
    // refusal's text.
    std::string authorizeInSheet(const std::function<void()>& whileOpen = {}) {
        NativeGoogleBrowser browser(sheet, config);
        auto result = std::async(std::launch::async, [&] {
            try {
                return browser.authorize({.drive = true}).grant.email;
            } catch (const HostError& error) {
                return error.message();
            }
        });
        if (whileOpen) {
            EXPECT_TRUE(runUntil([&] { return sheet->window() != nullptr; }));
            whileOpen();
        }
        EXPECT_TRUE(runUntil([&] { return result.wait_for(0s) == std::future_status::ready; }));
        return result.get();
    }

    fakes::FakeGoogle google;
    Config config = Config::defaults();
    std::shared_ptr<GoogleSheetWindow> sheet;
};

TEST_F(GoogleSheetTest, TheSheetSignsInAndClosesAtTheCallback) {
    EXPECT_EQ(authorizeInSheet(), "student@example.com");
    EXPECT_EQ(sheet->window(), nullptr) << "the sheet closes once the callback arrived";
    EXPECT_EQ(google.calls(fakes::FakeGoogle::consent), 1u);
    EXPECT_EQ(google.calls(fakes::FakeGoogle::token), 1u);
}

TEST_F(GoogleSheetTest, ClosingTheSheetCancelsTheSignIn) {
    // The account chooser stays on screen until the user closes the window.
    google.override(fakes::FakeGoogle::authorize,
                    fakes::answer(200, "<!doctype html><p>Choose an account</p>", "text/html"));
    EXPECT_EQ(authorizeInSheet([&] {
                  EXPECT_TRUE(runUntil([&] {
                      return google.calls(fakes::FakeGoogle::authorize) >= 1 &&
                             sheet->webView() != nullptr &&
                             !webkit_web_view_is_loading(sheet->webView());
                  }));
                  gtk_window_close(sheet->window());
              }),
              "Đã hủy đăng nhập Google.");
    EXPECT_EQ(google.calls(fakes::FakeGoogle::token), 0u);
}

TEST_F(GoogleSheetTest, AnUntrustedCertificateIsNeverAccepted) {
    // Without the extra authority the fake's certificate fails, and the user can only close.
    sheet = std::make_shared<GoogleSheetWindow>(window_->window(), std::nullopt);
    EXPECT_EQ(authorizeInSheet([&] {
                  EXPECT_TRUE(runUntil([&] {
                      return sheet->webView() != nullptr &&
                             !webkit_web_view_is_loading(sheet->webView());
                  }));
                  gtk_window_close(sheet->window());
              }),
              "Đã hủy đăng nhập Google.");
    EXPECT_EQ(google.calls(fakes::FakeGoogle::authorize), 0u);
}

// The Microsoft sign-in sheet: Microsoft's page, reached as localhost, returns to the account web
// site's handler page, which the sheet never loads: that navigation is the callback, whatever the
// letter case of its host.
TEST_F(GoogleSheetTest, TheMicrosoftSheetStopsAtTheAccountSitesHandlerPage) {
    fakes::FakeMicrosoftAuthorization microsoft;
    microsoft.addAccount({"00000000-0000-0000-6a1b-3c2d4e5f6a7b", "lan@outlook.com", "Lan"});
    microsoft.setBase("https://localhost:" + std::to_string(microsoft.server().port()));
    const std::string handler = "https://scribbit-42ec8.web.app/__/auth/handler";
    microsoft.registerRedirect(handler);
    for (const bool capitals : {false, true}) {
        microsoft.capitaliseHost(capitals);
        auto outcome = std::async(std::launch::async, [&] {
            return runSheet(sheet, microsoft.authorizeUrl(handler, "state-1", "select_account"),
                            MicrosoftAccount::callbackStop("https://scribbit-42ec8.web.app"));
        });
        ASSERT_TRUE(runUntil([&] { return outcome.wait_for(0s) == std::future_status::ready; }));
        const auto ended = outcome.get();
        ASSERT_TRUE(ended && ended->callback) << "capitals: " << capitals;
        // WebKit writes hosts in lower case; the page's redirect may not have.
        std::string callback = *ended->callback;
        std::transform(callback.begin(), callback.begin() + 30, callback.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        EXPECT_TRUE(callback.starts_with("https://scribbit-42ec8.web.app/__/auth/handler?code="))
            << *ended->callback;
        EXPECT_TRUE(ended->callback->ends_with("&state=state-1"));
        EXPECT_EQ(sheet->window(), nullptr);
    }
    EXPECT_EQ(microsoft.calls(), 2u);
}

// The window's share dialog ("save a copy as…"), driven as a person would: the test finds the
// file chooser the window presents, waits while it is busy, browses to a private folder and
// clicks its buttons.
class ShareDialogTest : public WindowTest {
  protected:
    void SetUp() override {
        WindowTest::SetUp();
        saveFolder_ = makeTempFolder("quillory-save");
        open();
        window_->present();  // the share routes need a window on screen
    }
    void TearDown() override {
        WindowTest::TearDown();
        std::error_code ignored;
        fs::remove_all(saveFolder_, ignored);
    }

    // What the host's temp folder holds beyond `before`: the share folders made since.
    static std::set<fs::path> tempEntriesBeyond(const std::set<fs::path>& before) {
        std::set<fs::path> added;
        for (const auto& entry : fs::directory_iterator(hostLocations().tempFolder)) {
            if (!before.contains(entry.path())) {
                added.insert(entry.path());
            }
        }
        return added;
    }
    static std::set<fs::path> tempEntries() { return tempEntriesBeyond({}); }

    // The visible window of type `kind` (a class or an interface) transient for `parent`, or
    // null.
    static GtkWindow* windowFor(GtkWindow* parent, GType kind) {
        GtkWindow* found = nullptr;
        GList* toplevels = gtk_window_list_toplevels();
        for (GList* item = toplevels; item != nullptr; item = item->next) {
            auto* window = GTK_WINDOW(item->data);
            if (G_TYPE_CHECK_INSTANCE_TYPE(window, kind) &&
                gtk_window_get_transient_for(window) == parent &&
                gtk_widget_get_visible(GTK_WIDGET(window))) {
                found = window;
            }
        }
        g_list_free(toplevels);
        return found;
    }
    GtkWindow* chooser() const { return windowFor(window_->window(), GTK_TYPE_FILE_CHOOSER); }
    // GTK's question before it saves over a file.
    static GtkWindow* questionFor(GtkWindow* chooser) {
        return windowFor(chooser, GTK_TYPE_MESSAGE_DIALOG);
    }
    // Visible windows other than the notebook window, by title or message.
    std::vector<std::string> otherWindows() const {
        std::vector<std::string> seen;
        GList* toplevels = gtk_window_list_toplevels();
        for (GList* item = toplevels; item != nullptr; item = item->next) {
            auto* window = GTK_WINDOW(item->data);
            if (window == window_->window() || !gtk_widget_get_visible(GTK_WIDGET(window))) {
                continue;
            }
            std::string description = G_OBJECT_TYPE_NAME(window);
            if (const char* title = gtk_window_get_title(window); title && *title) {
                description += std::string(" ") + title;
            }
            if (GTK_IS_MESSAGE_DIALOG(window)) {
                char* text = nullptr;
                g_object_get(window, "text", &text, nullptr);
                description += std::string(": ") + (text ? text : "");
                g_free(text);
            }
            seen.push_back(description);
        }
        g_list_free(toplevels);
        return seen;
    }

    // Exports `library` from the page; returns the pending call once its dialog is on screen.
    PageCall startExport(const json& library) {
        const json request = {{"op", "export"}, {"scope", "guest"}, {"text", library.dump()}};
        PageCall call = postLater(view(), request.dump());
        EXPECT_TRUE(runUntil([&] { return chooser() != nullptr || call.done(); }))
            << "no dialog appeared";
        EXPECT_FALSE(call.done()) << call.wait();
        return call;
    }

    // The dialog shows a busy pointer while it lists a folder or checks a name. Browsing or
    // closing meanwhile cancels that work, and GTK reports the cancelled listing as an error in
    // a window of its own ("The folder contents could not be displayed"); a person would see
    // the pointer and wait, and so does the test.
    static bool idle(GtkWindow* dialog) {
        return gtk_widget_get_cursor(GTK_WIDGET(dialog)) == nullptr;
    }

    // Browses the dialog to `folder` and waits until it would save there under its suggested
    // name. It opens in a folder of its own choosing.
    static void browseTo(GtkWindow* dialog, const fs::path& folder) {
        ASSERT_TRUE(runUntil([&] { return idle(dialog); })) << "the dialog stayed busy";
        const fs::path target = folder / currentName(dialog);
        GFile* location = g_file_new_for_path(folder.c_str());
        GError* error = nullptr;
        const gboolean browsed =
            gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), location, &error);
        g_object_unref(location);
        ASSERT_TRUE(browsed) << (error ? error->message : "");
        EXPECT_TRUE(runUntil([&] { return chosenPath(dialog) == target && idle(dialog); }))
            << "the dialog would save to " << chosenPath(dialog);
    }

    static std::string currentName(GtkWindow* dialog) {
        char* name = gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(dialog));
        std::string text = name ? name : "";
        g_free(name);
        return text;
    }

    static fs::path chosenPath(GtkWindow* dialog) {
        GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog));
        char* path = file ? g_file_get_path(file) : nullptr;
        fs::path chosen = path ? fs::path(path) : fs::path();
        g_free(path);
        if (file) {
            g_object_unref(file);
        }
        return chosen;
    }

    static GtkWidget* button(GtkWindow* dialog, int response) {
        return gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response);
    }

    static std::string buttonLabel(GtkWindow* dialog, int response) {
        GtkWidget* widget = button(dialog, response);
        const char* label = GTK_IS_BUTTON(widget) ? gtk_button_get_label(GTK_BUTTON(widget)) : "";
        return label ? label : "";
    }

    // Clicks the dialog's button for `response`.
    static void click(GtkWindow* dialog, int response) {
        GtkWidget* widget = button(dialog, response);
        ASSERT_NE(widget, nullptr) << response;
        ASSERT_TRUE(gtk_widget_activate(widget)) << response;
    }

    // Clicks Save over an existing file and answers GTK's replace question with `response`;
    // false when no question came.
    static bool saveAndAnswerReplace(GtkWindow* dialog, int response) {
        click(dialog, GTK_RESPONSE_ACCEPT);
        if (!runUntil([&] { return questionFor(dialog) != nullptr; })) {
            return false;
        }
        click(questionFor(dialog), response);
        return true;
    }

    fs::path saveFolder_;
};

const json kLibrary = json::parse(R"({"books": [{"id": "b1", "title": "Đại số ✓"}]})");

TEST_F(ShareDialogTest, ExportIsSavedWhereTheUserChose) {
    const auto before = tempEntries();
    PageCall call = startExport(kLibrary);
    GtkWindow* dialog = chooser();
    ASSERT_NE(dialog, nullptr);
    EXPECT_STREQ(gtk_window_get_title(dialog), "Lưu bản sao");
    EXPECT_TRUE(gtk_window_get_modal(dialog));
    EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(dialog)), GTK_FILE_CHOOSER_ACTION_SAVE);
    EXPECT_EQ(currentName(dialog), "Quillory.json");
    EXPECT_EQ(buttonLabel(dialog, GTK_RESPONSE_ACCEPT), "Lưu");
    EXPECT_EQ(buttonLabel(dialog, GTK_RESPONSE_CANCEL), "Hủy");

    // The archive waits in a share folder of its own while the dialog is open.
    const auto shares = tempEntriesBeyond(before);
    ASSERT_EQ(shares.size(), 1u);
    const std::string exported = files::readAll(*shares.begin() / "Quillory.json");
    EXPECT_EQ(json::parse(exported), kLibrary);

    // Another request that would present something is refused while the dialog is up.
    EXPECT_EQ(postFromPage(view(), R"({"op": "calendarOpen"})"),
              json({{"error", "Đóng cửa sổ khác trước khi mở lịch."}}));

    browseTo(dialog, saveFolder_);
    click(dialog, GTK_RESPONSE_ACCEPT);
    EXPECT_EQ(call.wait(), json({{"result", true}}));
    EXPECT_EQ(files::readAll(saveFolder_ / "Quillory.json"), exported);
    EXPECT_EQ(tempEntriesBeyond(before), std::set<fs::path>());
    EXPECT_EQ(otherWindows(), std::vector<std::string>());
}

TEST_F(ShareDialogTest, DismissedDialogSavesNothing) {
    const std::vector<std::pair<std::string, std::function<void(GtkWindow*)>>> dismissals = {
        {"cancel button",
         [](GtkWindow* dialog) {
             click(dialog, GTK_RESPONSE_CANCEL);
         }},
        {"window closed",
         [](GtkWindow* dialog) {
             gtk_window_close(dialog);
         }},
    };
    for (const auto& [how, dismiss] : dismissals) {
        SCOPED_TRACE(how);
        const auto before = tempEntries();
        PageCall call = startExport(kLibrary);
        GtkWindow* dialog = chooser();
        ASSERT_NE(dialog, nullptr);
        ASSERT_EQ(tempEntriesBeyond(before).size(), 1u);
        browseTo(dialog, saveFolder_);  // where accepting would have saved
        dismiss(dialog);
        EXPECT_EQ(call.wait(), json({{"result", false}}));
        EXPECT_TRUE(fs::is_empty(saveFolder_));
        EXPECT_EQ(tempEntriesBeyond(before), std::set<fs::path>());
        EXPECT_EQ(otherWindows(), std::vector<std::string>());
    }
}

TEST_F(ShareDialogTest, SavingOverAFileReplacesItOnlyOnceConfirmed) {
    const fs::path target = saveFolder_ / "Quillory.json";
    writeFile(target, "an older copy");
    const auto before = tempEntries();
    PageCall call = startExport(kLibrary);
    GtkWindow* dialog = chooser();
    ASSERT_NE(dialog, nullptr);
    browseTo(dialog, saveFolder_);

    // Declining GTK's question leaves the file and the dialog as they were.
    ASSERT_TRUE(saveAndAnswerReplace(dialog, GTK_RESPONSE_CANCEL)) << "no question";
    ASSERT_TRUE(runUntil([&] { return questionFor(dialog) == nullptr && idle(dialog); }));
    EXPECT_FALSE(call.done());
    EXPECT_EQ(chooser(), dialog);
    EXPECT_EQ(files::readAll(target), "an older copy");

    // Confirming replaces it with the export.
    ASSERT_TRUE(saveAndAnswerReplace(dialog, GTK_RESPONSE_ACCEPT)) << "no question";
    EXPECT_EQ(call.wait(), json({{"result", true}}));
    EXPECT_EQ(json::parse(files::readAll(target)), kLibrary);
    EXPECT_EQ(tempEntriesBeyond(before), std::set<fs::path>());
    EXPECT_EQ(otherWindows(), std::vector<std::string>());
}

TEST_F(ShareDialogTest, FailedCopyIsReportedToThePage) {
    // The chosen name leads nowhere: a link into a folder that does not exist. GTK asks before
    // replacing the link; the copy then fails.
    const fs::path target = saveFolder_ / "Quillory.json";
    fs::create_symlink(saveFolder_ / "missing" / "Quillory.json", target);
    const auto before = tempEntries();
    PageCall call = startExport(kLibrary);
    GtkWindow* dialog = chooser();
    ASSERT_NE(dialog, nullptr);
    browseTo(dialog, saveFolder_);
    ASSERT_TRUE(saveAndAnswerReplace(dialog, GTK_RESPONSE_ACCEPT)) << "no question";
    const json outcome = call.wait();
    ASSERT_TRUE(outcome.contains("error")) << outcome;
    EXPECT_NE(outcome.at("error"), "");
    EXPECT_FALSE(fs::exists(saveFolder_ / "missing"));
    EXPECT_EQ(tempEntriesBeyond(before), std::set<fs::path>());
    EXPECT_EQ(otherWindows(), std::vector<std::string>());
}

// The daily backup's folder picker shares the dialog helpers of the share tests.
using FolderPickerTest = ShareDialogTest;

TEST_F(FolderPickerTest, TheChosenFolderBecomesTheBackupFolder) {
    PageCall call = postLater(view(), R"({"op": "dailyFolder", "scope": "guest"})");
    ASSERT_TRUE(runUntil([&] { return chooser() != nullptr || call.done(); }));
    GtkWindow* dialog = chooser();
    ASSERT_NE(dialog, nullptr) << call.wait();
    EXPECT_STREQ(gtk_window_get_title(dialog), "Chọn thư mục sao lưu");
    EXPECT_TRUE(gtk_window_get_modal(dialog));
    EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(dialog)),
              GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
    EXPECT_EQ(buttonLabel(dialog, GTK_RESPONSE_ACCEPT), "Chọn");
    EXPECT_EQ(buttonLabel(dialog, GTK_RESPONSE_CANCEL), "Hủy");
    // One picker at a time.
    EXPECT_EQ(postFromPage(view(), R"({"op": "dailyFolder", "scope": "guest"})"),
              json({{"error", "Một cửa sổ khác đang mở."}}));

    ASSERT_TRUE(runUntil([&] { return idle(dialog); }));
    GFile* location = g_file_new_for_path(saveFolder_.c_str());
    ASSERT_TRUE(gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), location, nullptr));
    g_object_unref(location);
    ASSERT_TRUE(runUntil([&] { return idle(dialog); }));
    click(dialog, GTK_RESPONSE_ACCEPT);
    EXPECT_EQ(call.wait(), json({{"result", true}}));
    EXPECT_EQ(postFromPage(view(), R"({"op": "dailyStatus", "scope": "guest"})"),
              json({{"result", {{"folder", saveFolder_.filename().string()}, {"last", 0}}}}));
    EXPECT_EQ(otherWindows(), std::vector<std::string>());

    // Cancelled: false, and the folder stays as it was.
    PageCall again = postLater(view(), R"({"op": "dailyFolder", "scope": "guest"})");
    ASSERT_TRUE(runUntil([&] { return chooser() != nullptr; }));
    ASSERT_TRUE(runUntil([&] { return idle(chooser()); }));
    click(chooser(), GTK_RESPONSE_CANCEL);
    EXPECT_EQ(again.wait(), json({{"result", false}}));
    EXPECT_EQ(postFromPage(view(), R"({"op": "dailyStop", "scope": "guest"})"),
              json({{"result", true}}));
}

}  // namespace
}  // namespace quillory

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Listing the cases needs no display; running them does.
    if (::testing::GTEST_FLAG(list_tests)) {
        return RUN_ALL_TESTS();
    }
    // Keep the host's per-user files out of the real home, for this process and the headless
    // bridge it starts.
    const auto home = quillory::makeTempFolder("quillory-e2e-home");
    g_setenv("HOME", home.c_str(), TRUE);
    g_setenv("XDG_DATA_HOME", (home / "data").c_str(), TRUE);
    g_setenv("XDG_CONFIG_HOME", (home / "config").c_str(), TRUE);
    g_setenv("XDG_CACHE_HOME", (home / "cache").c_str(), TRUE);
    // The host's temporary files too, so a test can tell which ones the host made.
    std::filesystem::create_directory(home / "tmp");
    g_setenv("TMPDIR", (home / "tmp").c_str(), TRUE);
    // The web extension of the build tree; the program looks beside itself, this test is not.
    g_setenv("QUILLORY_WEB_EXTENSIONS_DIR", QUILLORY_BUILD_WEB_EXTENSIONS_DIR, TRUE);
    if (!gtk_init_check()) {
        std::fputs("no display: run under xvfb-run\n", stderr);
        return 1;
    }
    // The same start-up as the quillory program, with the default configuration.
    const auto locations = quillory::Locations::fromEnvironment();
    quillory::installHostServices(quillory::Config::load(locations.configFile), locations);
    quillory::MainThread::claim();
    const int status = RUN_ALL_TESTS();
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
    return status;
}
