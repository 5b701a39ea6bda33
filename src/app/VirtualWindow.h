#pragma once

#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "app/WindowPort.h"

namespace quillory {

// The window of the headless bridge started with --ui FILE: its system UI answers from queues
// read from the file, consumed in order. An empty or missing queue answers as a cancel.
//
//   {"alerts":  [{"action": "save"|"cancel", "text": "…"}],
//    "folders": ["/path" | null], "shares": ["/path/to/save/a/copy" | null],
//    "sheets":  ["follow" | "cancel"], "scans": [{"pages": N} | null],
//    "consent": {"calendar": true, …},
//    "editors": ["close" | "delete" | {"save": {"title": …, …}}],
//    "notifications": ["click" | "ignore"]}
class VirtualWindow final : public HeadlessWindow {
public:
    struct AlertAnswer {
        bool save = false;
        std::string text;
    };
    enum class SheetAnswer { follow, cancel };
    // What the user does with a notification shown: taps it, or leaves it.
    enum class NotificationAnswer { click, ignore };

    // Throws HostError naming the first malformed entry.
    static VirtualWindow fromJson(const nlohmann::json& document);
    static VirtualWindow load(const std::filesystem::path& file);

    bool hasWindow() const override { return true; }
    bool hasRootController() const override { return true; }
    bool presentsSomething() const override { return presenting_ > 0; }
    bool hasPencilInput() const override { return false; }
    // Saves a copy of `file` at the next path of the "shares" queue as the desktop's dialog
    // does (saveCopy), or cancels when the queue is empty or holds null.
    void shareFile(const std::filesystem::path& file,
                   std::function<void(ShareOutcome)> done) override;
    // Answers from the "folders" queue on a later turn of the main loop, like a dialog the
    // user closes: meanwhile the window presents something. The window must outlive the pick.
    void pickFolder(std::function<void(std::optional<std::filesystem::path>)> done) override;
    // Tells {"system": "alert", "title", "message", "placeholder", "cancel", "save"}, then
    // answers from the "alerts" queue on a later turn of the main loop, like an alert the user
    // closes: "save" with its "text", "cancel" (or nothing queued) as a cancel.
    void askKey(const KeyAlert& alert,
                std::function<void(std::optional<std::string>)> done) override;

    // Answers on a later turn of the main loop with the preset "consent" (not given: don't
    // allow), like a dialog the user closes.
    void askConsent(const std::string& permission,
                    std::function<void(std::optional<bool>)> done) override;
    // The event dialog answers from the "editors" queue on a later turn of the main loop:
    // "close" (or nothing queued), "delete", or {"save": fields} with the fields a person would
    // have changed. A read-only or advanced event only closes. The window presents something
    // until the save or delete has finished.
    bool showEvent(EventDialog dialog) override;

    // Takes the next "scans" answer: {"pages": N} scans N pages from the configured device (the
    // window presents the dialog until the scan has ended), null or nothing queued cancels.
    void scanDocument(std::shared_ptr<NotebookScanner> scanner,
                      std::function<void(ScanEnd)> done) override;

    // Each returns the next queued answer, or the cancel answer when the queue is empty.
    AlertAnswer nextAlert();
    std::optional<std::filesystem::path> nextFolder();
    std::optional<std::filesystem::path> nextShare();
    SheetAnswer nextSheet();
    std::optional<int> nextScan();  // number of pages, or nullopt for a cancelled scan
    nlohmann::json nextEditor();    // "close", "delete" or {"save": {…}}
    NotificationAnswer nextNotification();
    // The sheets sign-in flows open; each answers from the "sheets" queue when it opens, so
    // flows take their answers in the order their sheets open. Made by `makeSheet`, set by the
    // program, which knows the configuration the sheet's requests need.
    std::shared_ptr<WebAuthSheet> authSheet() override {
        return makeSheet_ ? makeSheet_() : nullptr;
    }
    void setAuthSheets(std::function<std::shared_ptr<WebAuthSheet>()> makeSheet) {
        makeSheet_ = std::move(makeSheet);
    }
    // The preset consent for a permission ("calendar", "microphone", …); false when not given.
    bool consent(const std::string& permission) const;

    // Marks a presentation on screen while the returned guard lives.
    struct Presenting {
        explicit Presenting(VirtualWindow& w) : window(w) { ++window.presenting_; }
        ~Presenting() { --window.presenting_; }
        Presenting(const Presenting&) = delete;
        Presenting& operator=(const Presenting&) = delete;
        VirtualWindow& window;
    };

private:
    std::deque<AlertAnswer> alerts_;
    std::deque<std::optional<std::filesystem::path>> folders_;
    std::deque<std::optional<std::filesystem::path>> shares_;
    std::deque<SheetAnswer> sheets_;
    std::deque<std::optional<int>> scans_;
    std::map<std::string, bool> consent_;
    std::deque<nlohmann::json> editors_;
    std::deque<NotificationAnswer> notifications_;
    int presenting_ = 0;
    std::function<std::shared_ptr<WebAuthSheet>()> makeSheet_;
};

}  // namespace quillory
