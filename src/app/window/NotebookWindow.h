#pragma once

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/BridgeServices.h"
#include "app/WindowPort.h"
#include "study/CalendarChanges.h"
#include "app/window/GObjectPtr.h"

namespace quillory {

class NotebookBridge;
class PencilGesture;

// The desktop window: one GTK window holding one WebKit web view that shows the start page of the
// Web folder and talks to its NotebookBridge through the "notebook" message handler with reply.
// Lives on the main thread; the process has called gtk_init() and MainThread::claim().
//
// What the page can rely on: the feature flags set at document start in the main frame; every
// message answered exactly once; "quillorycalendar" each time the window becomes active and each
// time CalendarChanges::post() is called; only the start page is ever shown; when the web
// extension is found (WebExtension.h), sub-frames have no message handlers of their own.
class NotebookWindow {
  public:
    explicit NotebookWindow(BridgeServices services);
    // Dismantles (see close()) and destroys the GTK window.
    ~NotebookWindow();
    NotebookWindow(const NotebookWindow&) = delete;
    NotebookWindow& operator=(const NotebookWindow&) = delete;

    void present();
    // Dismantles the window: the "notebook" handler is removed, so later messages no longer reach
    // the bridge, and replies still owed are dropped. Also runs when the user closes the window.
    void close();
    bool isOpen() const;
    // Called once the window was closed by the user or by close().
    void onClosed(std::function<void()> callback) { closed_ = std::move(callback); }

    GtkWindow* window() const { return window_.get(); }
    WebKitWebView* webView() const { return view_.get(); }
    NotebookBridge& bridge() { return *bridge_; }
    // Runs scripts in this window's page; dropped once the window is closed.
    PagePort& page();
    // The pen input on the web view; null once the window is closed.
    PencilGesture* pencil() const;

    // The start page's URL, absent when the Web folder or its index.html is missing (the
    // fallback text is shown then).
    const std::optional<std::string>& startPage() const { return startPage_; }

    // Called after each navigation decision with the request's URL (absent when it has none) and
    // whether it was allowed. For diagnostics and tests.
    using NavigationObserver =
        std::function<void(const std::optional<std::string>& url, bool allowed)>;
    void onNavigationDecided(NavigationObserver observer) { navigated_ = std::move(observer); }

    // The text shown when the start page is missing.
    static constexpr const char* kMissingPageHtml =
        "<p>Thiếu tài nguyên Quillory. Hãy giải nén lại toàn bộ dự án.</p>";

  private:
    struct Liveness;
    class Port;
    class Page;

    void build();
    void dismantle();

    static gboolean onMessage(WebKitUserContentManager* manager, JSCValue* value,
                              WebKitScriptMessageReply* reply, gpointer self);
    static gboolean onDecidePolicy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
    static void onActiveChanged(GObject* window, GParamSpec* spec, gpointer self);
    static gboolean onCloseRequest(GtkWindow* window, gpointer self);

    std::shared_ptr<Liveness> live_;
    GObjectPtr<GtkWindow> window_;
    GObjectPtr<WebKitUserContentManager> content_;
    GObjectPtr<WebKitWebView> view_;
    std::shared_ptr<Port> port_;
    std::shared_ptr<Page> page_;
    std::unique_ptr<NotebookBridge> bridge_;
    std::optional<std::string> startPage_;
    CalendarChanges::Observation calendar_;
    std::function<void()> closed_;
    NavigationObserver navigated_;
};

// The page of the most recently built window, weakly held for the whole process: whoever must
// reach the page without owning a window (the reminders) dispatches its events here. Events are
// dropped while no window is open.
PagePort& currentNotebookPage();
// The web view behind currentNotebookPage(), empty when it is gone.
GObjectPtr<WebKitWebView> currentNotebookWebView();

// The script that dispatches window event `name` in the page: a plain Event when `detail` is
// null, a CustomEvent carrying `detail` otherwise. `name` must be a plain identifier.
std::string windowEventScript(const std::string& name, const nlohmann::json& detail);

}  // namespace quillory
