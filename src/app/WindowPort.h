#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/WebAuthSheet.h"

namespace quillory {

// What the dispatcher needs to know of the window that hosts the page. The desktop host
// answers from its GTK window, the headless bridge from its virtual window (or from no window
// at all). Used on the main thread only.
class WindowPort {
public:
    virtual ~WindowPort() = default;

    // The web view sits in a window.
    virtual bool hasWindow() const = 0;
    // The window can present alerts, pickers and sheets.
    virtual bool hasRootController() const = 0;
    // A dialog, picker or sheet of the window is on screen now.
    virtual bool presentsSomething() const = 0;
    // The native pen input is still attached to the web view that sent the message.
    virtual bool hasPencilInput() const = 0;
    // Hands the page's "pencilRegions" body to the pen input (only called while it is attached).
    virtual void updatePencilRegions(const nlohmann::json& body) { (void)body; }

    // How a share of a file ended: whether the user completed it, and the error the system
    // reported, if any.
    struct ShareOutcome {
        bool completed = false;
        std::optional<std::string> error;
    };
    // Offers `file` to the user to keep ("save a copy as…"); `done` runs once on the main thread
    // when the dialog closes. The file must stay in place until then. A window that cannot
    // share answers as a cancel.
    virtual void shareFile(const std::filesystem::path& file,
                           std::function<void(ShareOutcome)> done) {
        (void)file;
        done(ShareOutcome{});
    }

    // The window's web-authentication sheet for sign-in flows; null when it cannot show one.
    virtual std::shared_ptr<WebAuthSheet> authSheet() { return nullptr; }

    // Shows the system folder picker; `done` runs once on the main thread with the chosen
    // folder, or nullopt when the user cancelled or dismissed it. A window that cannot pick
    // answers as a cancel.
    virtual void pickFolder(std::function<void(std::optional<std::filesystem::path>)> done) {
        done(std::nullopt);
    }
};

// The window of a host that has none (the headless bridge without --ui): every window-bound
// operation is refused with its "no window" text.
class NoWindow final : public WindowPort {
public:
    bool hasWindow() const override { return false; }
    bool hasRootController() const override { return false; }
    bool presentsSomething() const override { return false; }
    bool hasPencilInput() const override { return false; }
};

// Where the host runs its scripts in the page: window events such as "quillorycalendar".
class PagePort {
public:
    virtual ~PagePort() = default;
    // Dispatches `window.dispatchEvent(new Event(name))` in the page, or a CustomEvent with
    // `detail` when one is given. Dropped when the page is gone.
    virtual void dispatchEvent(const std::string& name, const nlohmann::json& detail) = 0;
};

}  // namespace quillory
