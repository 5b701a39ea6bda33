#pragma once

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "app/window/GObjectPtr.h"
#include "platform/WebAuthSheet.h"

namespace quillory {

// The desktop's web-authentication sheet: a second window, modal over the notebook window, with
// its own web view on an ephemeral network session (no cookies shared with anything). A
// navigation or redirect the sheet's stop names is not loaded: it completes the sheet with its
// URL and the window closes. Other addresses that are not https are not loaded either. Closing
// the window completes it as closed. Main thread only.
class GoogleSheetWindow final : public WebAuthSheet {
  public:
    // `parent` is the notebook window; `extraAuthority` a CA file trusted besides the system's
    // (the configuration's tls.extraCA, for tests and emulators).
    GoogleSheetWindow(GtkWindow* parent, std::optional<std::filesystem::path> extraAuthority);
    ~GoogleSheetWindow() override;
    GoogleSheetWindow(const GoogleSheetWindow&) = delete;
    GoogleSheetWindow& operator=(const GoogleSheetWindow&) = delete;

    bool open(const std::string& url, const SheetStop& stop,
              std::function<void(WebAuthOutcome)> done) override;
    void cancel() override;

    // The sheet's window while it is open (for tests); null otherwise.
    GtkWindow* window() const { return window_.get(); }
    WebKitWebView* webView() const { return view_.get(); }

  private:
    void finish(WebAuthOutcome outcome);

    static gboolean onDecidePolicy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
    static gboolean onTlsErrors(WebKitWebView* view, const char* uri, GTlsCertificate* certificate,
                                GTlsCertificateFlags errors, gpointer self);
    static gboolean onCloseRequest(GtkWindow* window, gpointer self);

    GWeakPtr<GtkWindow> parent_;
    std::optional<std::filesystem::path> extraAuthority_;
    GObjectPtr<GtkWindow> window_;
    GObjectPtr<WebKitWebView> view_;
    GObjectPtr<WebKitNetworkSession> session_;
    SheetStop stop_;
    std::function<void(WebAuthOutcome)> done_;
};

}  // namespace quillory
