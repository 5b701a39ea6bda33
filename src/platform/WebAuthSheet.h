#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quillory {

// How a web-authentication sheet ended.
struct WebAuthOutcome {
    // The URL of the navigation that ended the sheet; none when the sheet was closed.
    std::optional<std::string> callback;
    // Why the sheet could not reach the callback (a transport failure), when it says so.
    std::optional<std::string> failure;
};

// Which navigation ends a sheet. Either any address of the app's callback `scheme` (an
// installed-app OAuth client), or an https page: `host` compared without letter case and `path`
// exactly (a web flow that returns to a page of the service's own site). The navigation is never
// loaded: its URL is the callback.
struct SheetStop {
    std::string scheme;
    std::string host;   // https stops only
    std::string path;   // https stops only
    std::string title;  // the sheet window's title

    static SheetStop atScheme(std::string scheme, std::string title);
    static SheetStop atPage(std::string host, std::string path, std::string title);

    bool matches(std::string_view url) const;
};

// A browser sheet in which the user signs in to a web service, ending at a navigation the stop
// names. Main thread only.
class WebAuthSheet {
  public:
    virtual ~WebAuthSheet() = default;
    // Shows `url`. `done` runs exactly once, on the main thread and never inside this call,
    // when a navigation `stop` matches happens (the sheet then closes) or the sheet closes
    // without one. Returns false, without calling `done`, when the sheet cannot be shown.
    virtual bool open(const std::string& url, const SheetStop& stop,
                      std::function<void(WebAuthOutcome)> done) = 0;
    // Closes the open sheet, if any; it completes as closed.
    virtual void cancel() = 0;
};

// Opens `sheet` at `url` on the main thread and blocks the calling (worker) thread until it
// ends. None when there is no sheet or it could not be shown.
std::optional<WebAuthOutcome> runSheet(const std::shared_ptr<WebAuthSheet>& sheet,
                                       const std::string& url, const SheetStop& stop);

}  // namespace quillory
