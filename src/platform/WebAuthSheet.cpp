/*
 * Decides when a URL ends a web-authentication sheet and runs a sheet from a worker thread.
 * runSheet posts the open to the main thread. It then waits on a future that the sheet's
 * completion, or a failure to show it, fills.
 */
#include "platform/WebAuthSheet.h"

#include <glib.h>

#include <future>
#include <utility>

#include "core/Executors.h"

namespace quillory {

namespace {

// The scheme must be followed by a colon and is compared with its letter case: scheme "myapp"
// matches "myapp:/cb" but not "myapps:x".
bool hasScheme(std::string_view url, std::string_view scheme) {
    return !scheme.empty() && url.size() > scheme.size() && url.substr(0, scheme.size()) == scheme &&
           url[scheme.size()] == ':';
}

bool sameIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && g_ascii_strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

SheetStop SheetStop::atScheme(std::string scheme, std::string title) {
    return SheetStop{std::move(scheme), {}, {}, std::move(title)};
}

SheetStop SheetStop::atPage(std::string host, std::string path, std::string title) {
    return SheetStop{"https", std::move(host), std::move(path), std::move(title)};
}

bool SheetStop::matches(std::string_view url) const {
    if (host.empty()) {
        return hasScheme(url, scheme);
    }
    // Letter case of the scheme and host does not matter in a URL; the path's does.
    const std::string text(url);
    // G_URI_FLAGS_ENCODED keeps percent escapes as written, so the path is compared in its encoded
    // form. An unparsable URL never matches.
    GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_ENCODED, nullptr);
    if (uri == nullptr) {
        return false;
    }
    const char* uriScheme = g_uri_get_scheme(uri);
    const char* uriHost = g_uri_get_host(uri);
    const char* uriPath = g_uri_get_path(uri);
    const bool matched = uriScheme != nullptr && sameIgnoringCase(uriScheme, scheme) &&
                         uriHost != nullptr && sameIgnoringCase(uriHost, host) &&
                         uriPath != nullptr && path == uriPath;
    g_uri_unref(uri);
    return matched;
}

std::optional<WebAuthOutcome> runSheet(const std::shared_ptr<WebAuthSheet>& sheet,
                                       const std::string& url, const SheetStop& stop) {
    if (!sheet) {
        return std::nullopt;
    }
    // The promise is held by shared_ptr because the posted task and the done callback each need a
    // copy, and a promise cannot be copied. It is set by done, or here when open reports that the
    // sheet could not be shown.
    auto promise = std::make_shared<std::promise<std::optional<WebAuthOutcome>>>();
    auto future = promise->get_future();
    MainThread::post([sheet, url, stop, promise] {
        const bool shown = sheet->open(url, stop, [promise](WebAuthOutcome outcome) {
            promise->set_value(std::move(outcome));
        });
        if (!shown) {
            promise->set_value(std::nullopt);
        }
    });
    return future.get();
}

}  // namespace quillory
