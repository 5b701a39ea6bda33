#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/WebAuthSheet.h"

namespace quillory {

class NotebookScanner;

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

    // A new web-authentication sheet over the window for one sign-in flow (a Google and a
    // Microsoft flow may each have one on screen); null when the window cannot show one.
    virtual std::shared_ptr<WebAuthSheet> authSheet() { return nullptr; }

    // Shows the system folder picker; `done` runs once on the main thread with the chosen
    // folder, or nullopt when the user cancelled or dismissed it. A window that cannot pick
    // answers as a cancel.
    virtual void pickFolder(std::function<void(std::optional<std::filesystem::path>)> done) {
        done(std::nullopt);
    }

    // The texts of the alert that asks for an AI provider's API key.
    struct KeyAlert {
        std::string title;
        std::string message;
        std::string placeholder;
        std::string cancel;
        std::string save;
    };
    // Shows `alert` with one secret text field; `done` runs once on the main thread with the
    // text typed when the user chose Save, or nullopt for Cancel, Escape or a closed alert. A
    // window that cannot ask answers as a cancel.
    virtual void askKey(const KeyAlert& alert,
                        std::function<void(std::optional<std::string>)> done) {
        (void)alert;
        done(std::nullopt);
    }
    // Asks the user whether Quillory may use `permission` ("calendar", "microphone", "speech",
    // "notifications"); `done` runs once on the main thread with the answer, or none when this
    // window cannot ask (nothing is then recorded).
    virtual void askConsent(const std::string& permission,
                            std::function<void(std::optional<bool>)> done) {
        (void)permission;
        done(std::nullopt);
    }
    // Opens the host's permission settings; `done` runs once on the main thread with whether
    // they were shown.
    virtual void openPermissions(std::function<void(bool)> done) { done(false); }

    // The event dialog of "calendarOpen": what it shows and what its buttons do.
    struct EventDialog {
        // The refusal text of a save or delete, none once it is done. Main thread.
        using Done = std::function<void(std::optional<std::string> refusal)>;

        nlohmann::json event;       // the event row
        std::string calendarTitle;  // the title of its calendar
        bool editable = false;      // its calendar is writable and it has no advanced options
        bool startEditing = false;  // open in the editor rather than the viewer
        // Saves the fields of a "calendarSave" request ("title", "start", "end", "allDay",
        // "location", "notes", "reminder"); fields left out keep their value.
        std::function<void(nlohmann::json fields, Done done)> save;
        std::function<void(Done done)> remove;
    };
    // Shows `dialog` over the window; false when this window cannot show it.
    virtual bool showEvent(EventDialog dialog) {
        (void)dialog;
        return false;
    }

    // How the scan dialog of "scanDocument" closed: Done after scanning, or cancelled (Cancel,
    // Escape, closing it).
    enum class ScanEnd { done, cancelled };
    // Shows the scan dialog over the window, scanning with `scanner`; `done` runs once on the
    // main thread when it closes, after any scan it started has ended. A window that cannot
    // scan answers as a cancel.
    virtual void scanDocument(std::shared_ptr<NotebookScanner> scanner,
                              std::function<void(ScanEnd)> done) {
        (void)scanner;
        done(ScanEnd::cancelled);
    }

    // Replaces the clipboard's contents with `text`.
    virtual void copyText(const std::string& text) { (void)text; }
    // Asks the desktop to open `url` with its default handler; `done` runs once on the main
    // thread with whether it did.
    virtual void openLink(const std::string& url, std::function<void(bool)> done) {
        (void)url;
        done(false);
    }
};

// The windows of the headless bridge. What the desktop would have been asked to do (copy,
// open a link, show the key alert) is told as a {"system": …} line instead, just before the
// request's reply; never with a secret.
class HeadlessWindow : public WindowPort {
public:
    using SystemLines = std::function<void(const nlohmann::ordered_json& line)>;
    // Where the lines go; none are written before this is set.
    void setSystemLines(SystemLines lines) { lines_ = std::move(lines); }

    // {"system": "clipboard", "text": …}
    void copyText(const std::string& text) override;
    // {"system": "open", "url": …}; answers true, the line being the desktop's part.
    void openLink(const std::string& url, std::function<void(bool)> done) override;

protected:
    void writeSystem(const nlohmann::ordered_json& line) const;

private:
    SystemLines lines_;
};

// The window of a host that has none (the headless bridge without --ui): every window-bound
// operation is refused with its "no window" text.
class NoWindow final : public HeadlessWindow {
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
