/*
 * Runs one web sign-in at a time in a modal window with a private web view, and reports how it
 * ended through the callback given to open(). open() builds the session, view and window and
 * starts the load. onDecidePolicy screens each navigation and ends the sheet on a stop match, and
 * onTlsErrors may admit a certificate the extra authority vouches for. Every ending goes through
 * finish(), which tears the window down and posts the callback, so the callback runs at most once
 * per open().
 */
#include "app/window/GoogleSheetWindow.h"

#include <utility>

#include "core/Executors.h"

namespace quillory {

GoogleSheetWindow::GoogleSheetWindow(GtkWindow* parent,
                                     std::optional<std::filesystem::path> extraAuthority)
    : extraAuthority_(std::move(extraAuthority)) {
    // Held weakly, so the sheet never keeps the notebook window alive and open() can tell when it
    // is gone.
    parent_.reset(parent);
}

GoogleSheetWindow::~GoogleSheetWindow() {
    // Nobody is left to hear the outcome; the window goes quietly.
    done_ = nullptr;
    if (window_) {
        // Disconnecting first keeps destruction from invoking the handlers on an object that is
        // being torn down.
        g_signal_handlers_disconnect_by_data(window_.get(), this);
        g_signal_handlers_disconnect_by_data(view_.get(), this);
        gtk_window_destroy(window_.get());
    }
}

bool GoogleSheetWindow::open(const std::string& url, const SheetStop& stop,
                             std::function<void(WebAuthOutcome)> done) {
    const auto parent = parent_.lock();
    // Refused while a sheet is already open or the parent is gone or hidden; nothing is stored
    // then, not even the callback.
    if (window_ || !parent || !gtk_widget_get_visible(GTK_WIDGET(parent.get()))) {
        return false;
    }
    stop_ = stop;
    done_ = std::move(done);
    // No cookies or storage shared with the notebook's page or kept after the sheet.
    session_ = GObjectPtr<WebKitNetworkSession>::adopt(webkit_network_session_new_ephemeral());
    // The view holds its own reference beside the one the window takes as its child, so finish can
    // still stop its load.
    view_ = GObjectPtr<WebKitWebView>::retain(WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "network-session", session_.get(), nullptr)));
    // Connected before the load starts, so the first navigation already passes through the policy
    // check.
    g_signal_connect(view_.get(), "decide-policy", G_CALLBACK(onDecidePolicy), this);
    g_signal_connect(view_.get(), "load-failed-with-tls-errors", G_CALLBACK(onTlsErrors), this);

    window_ = GObjectPtr<GtkWindow>::retain(GTK_WINDOW(gtk_window_new()));
    gtk_window_set_title(window_.get(), stop.title.c_str());
    gtk_window_set_transient_for(window_.get(), parent.get());
    gtk_window_set_modal(window_.get(), TRUE);
    gtk_window_set_destroy_with_parent(window_.get(), TRUE);
    gtk_window_set_default_size(window_.get(), 480, 640);
    gtk_window_set_child(window_.get(), GTK_WIDGET(view_.get()));
    g_signal_connect(window_.get(), "close-request", G_CALLBACK(onCloseRequest), this);
    gtk_window_present(window_.get());
    webkit_web_view_load_uri(view_.get(), url.c_str());
    return true;
}

void GoogleSheetWindow::cancel() {
    if (window_) {
        finish({});
    }
}

void GoogleSheetWindow::finish(WebAuthOutcome outcome) {
    // Taking the callback first means a second finish, from teardown signals or from cancel(),
    // finds nothing to report.
    auto done = std::exchange(done_, nullptr);
    if (window_) {
        g_signal_handlers_disconnect_by_data(window_.get(), this);
        g_signal_handlers_disconnect_by_data(view_.get(), this);
        webkit_web_view_stop_loading(view_.get());
        gtk_window_destroy(window_.get());
        // Emptying the pointers readies the object for another open() and turns cancel() into a
        // no-op.
        window_ = {};
        view_ = {};
        session_ = {};
    }
    if (done) {
        // Never from inside a WebKit or GTK signal of the sheet.
        MainThread::post([done = std::move(done), outcome = std::move(outcome)]() mutable {
            done(std::move(outcome));
        });
    }
}

gboolean GoogleSheetWindow::onDecidePolicy(WebKitWebView* /*view*/, WebKitPolicyDecision* decision,
                                           WebKitPolicyDecisionType type, gpointer self) {
    // Responses are left to WebKit's default handling; only navigation and new-window decisions
    // are screened.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        return FALSE;
    }
    auto* sheet = static_cast<GoogleSheetWindow*>(self);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
    // The stop is checked before the scheme, so a stop address need not be https; the matching
    // load is dropped and its URL completes the sheet.
    if (uri != nullptr && sheet->stop_.matches(uri)) {
        webkit_policy_decision_ignore(decision);
        sheet->finish({std::string(uri), std::nullopt});
        return TRUE;
    }
    const std::string_view text = uri != nullptr ? uri : "";
    // A missing URI reads as empty and is dropped like any non-https address.
    if (!text.starts_with("https://") && text != "about:blank") {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    // A page that wants a new window is shown in the sheet instead.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        webkit_web_view_load_uri(sheet->view_.get(), uri);
        return TRUE;
    }
    webkit_policy_decision_use(decision);
    return TRUE;
}

gboolean GoogleSheetWindow::onTlsErrors(WebKitWebView* view, const char* uri,
                                        GTlsCertificate* certificate,
                                        GTlsCertificateFlags /*errors*/, gpointer self) {
    auto* sheet = static_cast<GoogleSheetWindow*>(self);
    if (!sheet->extraAuthority_ || uri == nullptr) {
        return FALSE;  // WebKit's own failure page: the user can only close the sheet
    }
    GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
    if (parsed == nullptr || g_uri_get_host(parsed) == nullptr) {
        if (parsed != nullptr) {
            g_uri_unref(parsed);
        }
        return FALSE;
    }
    const std::string host = g_uri_get_host(parsed);
    // g_uri_get_port gives -1 when the URI names no port, and 443 is the https default.
    const int port = g_uri_get_port(parsed) > 0 ? g_uri_get_port(parsed) : 443;
    g_uri_unref(parsed);
    // Accepted only when the configured authority vouches for this certificate and host.
    GTlsCertificate* authority =
        g_tls_certificate_new_from_file(sheet->extraAuthority_->c_str(), nullptr);
    if (authority == nullptr) {
        return FALSE;
    }
    GSocketConnectable* identity = g_network_address_new(host.c_str(), static_cast<guint16>(port));
    // A zero verdict means the certificate chains to the authority and is valid for this host.
    const GTlsCertificateFlags verdict = g_tls_certificate_verify(certificate, identity, authority);
    g_object_unref(identity);
    g_object_unref(authority);
    if (verdict != 0) {
        return FALSE;
    }
    // The exception is recorded on this sheet's ephemeral session only, and reloading the address
    // retries with it.
    webkit_network_session_allow_tls_certificate_for_host(sheet->session_.get(), certificate,
                                                          host.c_str());
    webkit_web_view_load_uri(view, uri);
    return TRUE;
}

gboolean GoogleSheetWindow::onCloseRequest(GtkWindow* /*window*/, gpointer self) {
    static_cast<GoogleSheetWindow*>(self)->finish({});
    // TRUE stops GTK from closing the window on its own, since finish destroys it.
    return TRUE;
}

}  // namespace quillory
