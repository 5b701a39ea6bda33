#pragma once

#include <functional>
#include <optional>
#include <string>

namespace quillory {

// What the device calendar and audio operations may ask of their window. Called on the
// operation's task; each call waits for the main thread.
struct StudyWindow {
    // The user's answer to "may Quillory use `permission`", none when the window cannot ask.
    std::function<std::optional<bool>(const std::string& permission)> askConsent;
    // Opens the host's permission settings; whether they were shown.
    std::function<bool()> openPermissions;
};

}  // namespace quillory
