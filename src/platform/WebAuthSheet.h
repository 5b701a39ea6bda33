#pragma once

#include <functional>
#include <optional>
#include <string>

namespace quillory {

// How a web-authentication sheet ended.
struct WebAuthOutcome {
    // The URL of the navigation to the callback scheme; none when the sheet was closed.
    std::optional<std::string> callback;
    // Why the sheet could not reach the callback (a transport failure), when it says so.
    std::optional<std::string> failure;
};

// A browser sheet in which the user signs in to a web service, ending at a navigation to the
// application's callback scheme. Main thread only.
class WebAuthSheet {
  public:
    virtual ~WebAuthSheet() = default;
    // Shows `url`. `done` runs exactly once, on the main thread and never inside this call,
    // when a navigation to `scheme` happens (the sheet then closes) or the sheet closes without
    // one. Returns false, without calling `done`, when the sheet cannot be shown.
    virtual bool open(const std::string& url, const std::string& scheme,
                      std::function<void(WebAuthOutcome)> done) = 0;
    // Closes the open sheet, if any; it completes as closed.
    virtual void cancel() = 0;
};

}  // namespace quillory
