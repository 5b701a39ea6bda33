#include "app/window/ScanDialog.h"
#include "app/window/NotebookWindow.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "app/BridgeReply.h"
#include "app/Envelope.h"
#include "app/NotebookBridge.h"
#include "app/ShareOperations.h"
#include "app/WebFolder.h"
#include "app/HostSetup.h"
#include "app/window/CalendarDialogs.h"
#include "app/window/DesktopPrompts.h"
#include "app/window/EventDialog.h"
#include "app/window/GoogleSheetWindow.h"
#include "app/window/JscJson.h"
#include "app/window/NavigationRule.h"
#include "app/window/WebExtension.h"
#include "core/Executors.h"
#include "core/UserDefaults.h"
#include "pencil/PencilGesture.h"
#include "pencil/PencilTap.h"

namespace quillory {

namespace {

constexpr const char* kHandlerName = "notebook";
constexpr const char* kFeatureFlags =
    "window.quilloryNativePencil = true; window.quilloryNativePencilHover = true; "
    "window.quilloryPDFFileStore = true";

struct GFreeDeleter {
    void operator()(void* data) const { g_free(data); }
};
using GCharPtr = std::unique_ptr<char, GFreeDeleter>;

// Owns one reference to a script message reply until the answer is sent or dropped.
class ReplyRef {
  public:
    explicit ReplyRef(WebKitScriptMessageReply* reply)
        : reply_(webkit_script_message_reply_ref(reply)) {}
    ReplyRef(const ReplyRef&) = delete;
    ReplyRef& operator=(const ReplyRef&) = delete;
    ~ReplyRef() { webkit_script_message_reply_unref(reply_); }
    WebKitScriptMessageReply* get() const { return reply_; }

  private:
    WebKitScriptMessageReply* reply_;
};

std::string jsonText(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void runScript(WebKitWebView* view, const std::string& script) {
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
}

GWeakPtr<WebKitWebView>& currentView() {
    static auto* view = new GWeakPtr<WebKitWebView>();
    return *view;
}

class CurrentPage final : public PagePort {
  public:
    void dispatchEvent(const std::string& name, const nlohmann::json& detail) override {
        if (const auto view = currentView().lock()) {
            runScript(view.get(), windowEventScript(name, detail));
        }
    }
};

}  // namespace

std::string windowEventScript(const std::string& name, const nlohmann::json& detail) {
    const bool plain = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return g_ascii_isalnum(c) != 0 || c == '_';
    });
    const std::string quoted = plain ? "'" + name + "'" : jsonText(name);
    if (detail.is_null()) {
        return "window.dispatchEvent(new Event(" + quoted + ")); void 0";
    }
    return "window.dispatchEvent(new CustomEvent(" + quoted + ", {detail: " + jsonText(detail) +
           "})); void 0";
}

PagePort& currentNotebookPage() {
    static auto* page = new CurrentPage();
    return *page;
}

GObjectPtr<WebKitWebView> currentNotebookWebView() {
    return currentView().lock();
}

// What replies and ports in flight may still reach after the window is gone.
struct NotebookWindow::Liveness {
    bool open = true;
    GWeakPtr<GtkWindow> window;
    GWeakPtr<WebKitWebView> view;
    std::unique_ptr<PencilGesture> pencil;
    // The sign-in sheets made over this window; closed with it.
    std::vector<std::weak_ptr<GoogleSheetWindow>> authSheets;

    GObjectPtr<WebKitWebView> liveView() const {
        return open ? view.lock() : GObjectPtr<WebKitWebView>();
    }
};

class NotebookWindow::Port final : public WindowPort {
  public:
    explicit Port(std::shared_ptr<Liveness> live) : live_(std::move(live)) {}

    bool hasWindow() const override {
        const auto view = live_->liveView();
        return view && GTK_IS_WINDOW(gtk_widget_get_root(GTK_WIDGET(view.get())));
    }
    bool hasRootController() const override {
        const auto window = live_->window.lock();
        return hasWindow() && window && gtk_widget_get_visible(GTK_WIDGET(window.get()));
    }
    bool presentsSomething() const override {
        const auto window = live_->window.lock();
        if (!live_->open || !window) {
            return false;
        }
        GList* toplevels = gtk_window_list_toplevels();
        bool presents = false;
        for (GList* item = toplevels; item != nullptr; item = item->next) {
            auto* other = GTK_WINDOW(item->data);
            if (other != window.get() && gtk_window_get_transient_for(other) == window.get() &&
                gtk_widget_get_visible(GTK_WIDGET(other))) {
                presents = true;
            }
        }
        g_list_free(toplevels);
        return presents;
    }
    bool hasPencilInput() const override {
        return live_->liveView() && live_->pencil && live_->pencil->attached();
    }
    void updatePencilRegions(const nlohmann::json& body) override {
        if (hasPencilInput()) {
            live_->pencil->input().updateRegions(body);
        }
    }

    std::shared_ptr<WebAuthSheet> authSheet() override {
        const auto window = live_->window.lock();
        if (!live_->open || !window) {
            return nullptr;
        }
        auto& sheets = live_->authSheets;
        sheets.erase(std::remove_if(sheets.begin(), sheets.end(),
                                    [](const auto& sheet) { return sheet.expired(); }),
                     sheets.end());
        auto sheet = std::make_shared<GoogleSheetWindow>(window.get(), hostConfig().extraCA);
        sheets.push_back(sheet);
        return sheet;
    }

    // The share sheet of the desktop: a "save a copy as…" dialog; completed means saved.
    void shareFile(const std::filesystem::path& file,
                   std::function<void(ShareOutcome)> done) override {
        const auto window = live_->window.lock();
        if (!live_->open || !window) {
            done(ShareOutcome{});
            return;
        }
        GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
            "Lưu bản sao", GTK_WINDOW(window.get()), GTK_FILE_CHOOSER_ACTION_SAVE, "Lưu", "Hủy");
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
        gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), file.filename().c_str());
        auto* pending = new PendingShare{file, std::move(done)};
        g_signal_connect(chooser, "response", G_CALLBACK(onShareResponse), pending);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    }

    // The backup folder picker: the system folder chooser, modal over the window.
    void pickFolder(std::function<void(std::optional<std::filesystem::path>)> done) override {
        const auto window = live_->window.lock();
        if (!live_->open || !window) {
            done(std::nullopt);
            return;
        }
        GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
            "Chọn thư mục sao lưu", GTK_WINDOW(window.get()), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
            "Chọn", "Hủy");
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
        auto* pending = new PendingPick{std::move(done)};
        g_signal_connect(chooser, "response", G_CALLBACK(onPickResponse), pending);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    }

    void askKey(const KeyAlert& alert,
                std::function<void(std::optional<std::string>)> done) override {
        const auto window = live_->window.lock();
        if (!live_->open || !window) {
            done(std::nullopt);
            return;
        }
        showKeyAlert(window.get(), alert, std::move(done));
    }
    // The window's own question; a permission it has no question for is not asked.
    void askConsent(const std::string& permission,
                    std::function<void(std::optional<bool>)> done) override {
        const auto window = live_->window.lock();
        const auto question = consentQuestion(permission);
        if (!live_->open || !window || !question) {
            done(std::nullopt);
            return;
        }
        showConsentDialog(window.get(), *question, std::move(done));
    }
    void openPermissions(std::function<void(bool)> done) override {
        const auto window = live_->window.lock();
        if (!live_->open || !window) {
            done(false);
            return;
        }
        showPermissionsDialog(window.get(), ConsentStore::standard());
        done(true);
    }
    bool showEvent(EventDialog dialog) override {
        const auto window = live_->window.lock();
        if (!live_->open || !window) {
            return false;
        }
        showEventDialog(window.get(), std::move(dialog));
        return true;
    }
    void scanDocument(std::shared_ptr<NotebookScanner> scanner,
                      std::function<void(ScanEnd)> done) override {
        const auto window = live_->window.lock();
        if (!live_->open || !window) {
            done(ScanEnd::cancelled);
            return;
        }
        showScanDialog(window.get(), std::move(scanner), std::move(done));
    }
    void copyText(const std::string& text) override {
        if (const auto window = live_->window.lock()) {
            copyToClipboard(GTK_WIDGET(window.get()), text);
        }
    }
    void openLink(const std::string& url, std::function<void(bool)> done) override {
        const auto window = live_->window.lock();
        if (!window) {
            done(false);
            return;
        }
        openWithDesktop(GTK_WIDGET(window.get()), url, std::move(done));
    }

  private:
    struct PendingPick {
        std::function<void(std::optional<std::filesystem::path>)> done;
    };

    // A folder the host can write to: a local one. A remote location the chooser offers
    // (a gvfs mount without a local path) counts as no choice.
    static void onPickResponse(GtkNativeDialog* dialog, int response, gpointer data) {
        std::unique_ptr<PendingPick> pending(static_cast<PendingPick*>(data));
        std::optional<std::filesystem::path> folder;
        if (response == GTK_RESPONSE_ACCEPT) {
            GFile* chosen = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog));
            if (char* path = chosen != nullptr ? g_file_get_path(chosen) : nullptr) {
                folder = std::filesystem::path(path);
                g_free(path);
            }
            if (chosen != nullptr) {
                g_object_unref(chosen);
            }
        }
        g_object_unref(dialog);
        pending->done(std::move(folder));
    }

    struct PendingShare {
        std::filesystem::path file;
        std::function<void(ShareOutcome)> done;
    };

    static void onShareResponse(GtkNativeDialog* dialog, int response, gpointer data) {
        std::unique_ptr<PendingShare> pending(static_cast<PendingShare*>(data));
        std::optional<std::filesystem::path> target;
        std::optional<std::string> refusal;
        if (response == GTK_RESPONSE_ACCEPT) {
            GFile* chosen = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog));
            char* path = chosen != nullptr ? g_file_get_path(chosen) : nullptr;
            if (path == nullptr) {
                refusal = "Chỉ lưu được vào một thư mục trên máy.";
            } else {
                target = std::filesystem::path(path);
            }
            g_free(path);
            if (chosen != nullptr) {
                g_object_unref(chosen);
            }
        }
        // The dialog was created for this one share; its last reference goes with it.
        g_object_unref(dialog);
        if (target) {
            saveCopy(pending->file, *target, std::move(pending->done));
        } else {
            pending->done(ShareOutcome{false, std::move(refusal)});
        }
    }

    std::shared_ptr<Liveness> live_;
};

class NotebookWindow::Page final : public PagePort {
  public:
    explicit Page(std::shared_ptr<Liveness> live) : live_(std::move(live)) {}
    void dispatchEvent(const std::string& name, const nlohmann::json& detail) override {
        if (const auto view = live_->liveView()) {
            runScript(view.get(), windowEventScript(name, detail));
        }
    }

  private:
    std::shared_ptr<Liveness> live_;
};

NotebookWindow::NotebookWindow(BridgeServices services)
    : live_(std::make_shared<Liveness>()),
      port_(std::make_shared<Port>(live_)),
      page_(std::make_shared<Page>(live_)),
      bridge_(std::make_unique<NotebookBridge>(port_, std::move(services))) {
    build();
}

NotebookWindow::~NotebookWindow() {
    closed_ = nullptr;  // the owner is tearing us down; nobody is left to tell
    dismantle();
    if (window_) {
        gtk_window_destroy(window_.get());
    }
}

void NotebookWindow::build() {
    // The web view's configuration: default network session and settings, one user script and
    // the one message channel.
    content_ = GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
    WebKitUserScript* flags =
        webkit_user_script_new(kFeatureFlags, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_.get(), flags);
    webkit_user_script_unref(flags);
    // A null world is the page's own content world.
    webkit_user_content_manager_register_script_message_handler_with_reply(content_.get(),
                                                                           kHandlerName, nullptr);
    g_signal_connect(content_.get(), "script-message-with-reply-received::notebook",
                     G_CALLBACK(onMessage), this);

    // Before the first web view: its web process is the first that must load the extension.
    loadWebExtension();
    view_ = GObjectPtr<WebKitWebView>::retain(WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content_.get(), nullptr)));
    live_->view.reset(view_.get());
    currentView().reset(view_.get());

    // Calendar changes and the window becoming active both reach the page as "quillorycalendar".
    calendar_ = CalendarChanges::observe(
        [page = page_] { page->dispatchEvent("quillorycalendar", nullptr); });
    g_signal_connect(view_.get(), "decide-policy", G_CALLBACK(onDecidePolicy), this);

    // No opaque page background: the window's own background shows through.
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view_.get(), &clear);

    // The view sits under an overlay that carries the pen's hover ring.
    GtkWidget* overlay = gtk_overlay_new();
    gtk_overlay_set_child(GTK_OVERLAY(overlay), GTK_WIDGET(view_.get()));
    live_->pencil = std::make_unique<PencilGesture>(view_.get(), GTK_OVERLAY(overlay), [page = page_] {
        forwardPencilTap(*page, UserDefaults::standard().value(kPencilTapActionKey));
    });

    window_ = GObjectPtr<GtkWindow>::retain(GTK_WINDOW(gtk_window_new()));
    live_->window.reset(window_.get());
    gtk_window_set_title(window_.get(), "Quillory");
    gtk_window_set_default_size(window_.get(), 1280, 800);
    gtk_window_set_child(window_.get(), overlay);
    g_signal_connect(window_.get(), "notify::is-active", G_CALLBACK(onActiveChanged), this);
    g_signal_connect(window_.get(), "close-request", G_CALLBACK(onCloseRequest), this);

    if (const auto folder = findWebFolder()) {
        // WebKitGTK lets a file page read the files it references; there is no narrower grant.
        GCharPtr uri(g_filename_to_uri((*folder / "index.html").c_str(), nullptr, nullptr));
        startPage_ = std::string(uri.get());
        webkit_web_view_load_uri(view_.get(), startPage_->c_str());
    } else {
        // Loaded without a base URL, the text arrives as a navigation to about:blank, which the
        // navigation rule reads as "no URL" and admits because the start page has none either.
        webkit_web_view_load_html(view_.get(), kMissingPageHtml, nullptr);
    }
}

void NotebookWindow::present() {
    if (window_ && live_->open) {
        gtk_window_present(window_.get());
    }
}

PagePort& NotebookWindow::page() {
    return *page_;
}

bool NotebookWindow::isOpen() const {
    return live_->open;
}

void NotebookWindow::close() {
    if (!live_->open) {
        return;
    }
    dismantle();
    gtk_widget_set_visible(GTK_WIDGET(window_.get()), FALSE);
}

void NotebookWindow::dismantle() {
    if (!live_->open) {
        return;
    }
    live_->open = false;
    live_->pencil.reset();
    // A sheet still open closes with its window; the flow waiting on it hears a cancel.
    for (const auto& held : live_->authSheets) {
        if (const auto sheet = held.lock()) {
            sheet->cancel();
        }
    }
    calendar_ = {};
    // Its own dialogs go too: a question still open is left unanswered, not waited on for ever.
    closeDialogsOver(window_.get());
    webkit_user_content_manager_unregister_script_message_handler(content_.get(), kHandlerName,
                                                                  nullptr);
    g_signal_handlers_disconnect_by_data(content_.get(), this);
    g_signal_handlers_disconnect_by_data(view_.get(), this);
    g_signal_handlers_disconnect_by_data(window_.get(), this);
    if (closed_) {
        // Run after the current signal so the owner may destroy this window from the callback.
        MainThread::post([callback = closed_] { callback(); });
    }
}

gboolean NotebookWindow::onMessage(WebKitUserContentManager* /*manager*/, JSCValue* value,
                                   WebKitScriptMessageReply* reply, gpointer self) {
    auto* window = static_cast<NotebookWindow*>(self);
    // The signal does not say which frame posted. With the web extension loaded, sub-frames
    // have no handlers of their own, so whatever arrives came through the main frame's handler;
    // without it, a sub-frame's message is taken for the main frame's too. Only the main
    // frame's document is known here: the view's current URI is what the page may claim as its
    // own.
    FrameInfo frame;
    frame.mainFrame = true;
    if (const char* uri = webkit_web_view_get_uri(window->view_.get());
        uri != nullptr && uri[0] != '\0') {
        frame.url = uri;
    }
    auto held = std::make_shared<ReplyRef>(reply);
    auto context = GObjectPtr<JSCContext>::retain(jsc_value_get_context(value));
    BridgeReply answer([held, context, live = window->live_](BridgeOutcome outcome) {
        if (!live->liveView()) {
            return;  // the window is gone: the reply is dropped with the last reference
        }
        if (outcome.error) {
            webkit_script_message_reply_return_error_message(held->get(), outcome.error->c_str());
            return;
        }
        const auto result = jscFromJson(context.get(), outcome.result);
        webkit_script_message_reply_return_value(held->get(), result.get());
    });
    // A body JSON cannot express becomes null, which the envelope check refuses.
    window->bridge_->receive(frame, jsonFromJsc(value), std::move(answer));
    return TRUE;
}

gboolean NotebookWindow::onDecidePolicy(WebKitWebView* /*view*/, WebKitPolicyDecision* decision,
                                        WebKitPolicyDecisionType type, gpointer self) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        return FALSE;  // responses of navigations already allowed: WebKit's own handling
    }
    auto* window = static_cast<NotebookWindow*>(self);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    std::optional<std::string> url;
    if (const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr) {
        url = uri;
    }
    // A new-window request is judged like any other navigation; the view makes no new windows,
    // so nothing opens outside either way.
    const bool allowed = navigationAllowed(window->startPage_, url);
    if (allowed) {
        webkit_policy_decision_use(decision);
    } else {
        webkit_policy_decision_ignore(decision);
    }
    if (window->navigated_) {
        window->navigated_(url, allowed);
    }
    return TRUE;
}

void NotebookWindow::onActiveChanged(GObject* object, GParamSpec* /*spec*/, gpointer self) {
    auto* window = static_cast<NotebookWindow*>(self);
    if (gtk_window_is_active(GTK_WINDOW(object))) {
        window->page_->dispatchEvent("quillorycalendar", nullptr);
    } else if (window->live_->pencil) {
        window->live_->pencil->input().hoverEnded();
    }
}

PencilGesture* NotebookWindow::pencil() const {
    return live_->pencil.get();
}

gboolean NotebookWindow::onCloseRequest(GtkWindow* /*window*/, gpointer self) {
    // Hidden and dismantled now; the GTK window itself goes with this object, so it is
    // destroyed in exactly one place.
    static_cast<NotebookWindow*>(self)->close();
    return TRUE;
}

}  // namespace quillory
