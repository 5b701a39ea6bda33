/*
 * Builds the headless bridge's scripted window from a --ui JSON document and answers each system
 * dialog from the queues it read. fromJson checks every top-level key and every queue entry before
 * anything runs, throwing a "ui" platform error on the first bad one; load parses a file without
 * exceptions and hands the result to fromJson. Each dialog method pops its queue with take, which
 * gives the cancel answer once a queue runs dry. Dialogs that close later post their answer to the
 * main loop and count themselves in presenting_ meanwhile, either by hand or through a Presenting
 * guard, so presentsSomething stays true until the answer is delivered.
 */
#include "app/VirtualWindow.h"

#include <algorithm>

#include "app/ShareOperations.h"
#include "core/Executors.h"
#include "core/Files.h"
#include "core/HostError.h"
#include "study/NotebookScanner.h"

namespace quillory {

namespace {

// Never returns: every validation failure ends here, so callers need nothing after the call.
[[noreturn]] void invalid(const std::string& what) {
    throw platformError("ui", "Invalid --ui file: " + what);
}

// A missing queue gives null so the caller skips it; a present key holding anything but an array
// is rejected rather than ignored.
const nlohmann::json* queue(const nlohmann::json& document, const char* name) {
    const auto found = document.find(name);
    if (found == document.end()) {
        return nullptr;
    }
    if (!found->is_array()) {
        invalid(std::string("\"") + name + "\" must be an array");
    }
    return &*found;
}

// A null entry is a cancel; an empty string is rejected along with non-strings, so a queued path
// is never empty.
std::optional<std::filesystem::path> pathOrNull(const nlohmann::json& value, const char* name) {
    if (value.is_null()) {
        return std::nullopt;
    }
    if (!value.is_string() || value.get_ref<const std::string&>().empty()) {
        invalid(std::string("\"") + name + "\" entries must be paths or null");
    }
    return std::filesystem::path(value.get<std::string>());
}

// Pops the front answer, or returns `otherwise` when the queue is empty; this is how each
// exhausted queue answers as a cancel.
template <typename T>
T take(std::deque<T>& from, T otherwise) {
    if (from.empty()) {
        return otherwise;
    }
    T value = std::move(from.front());
    from.pop_front();
    return value;
}

}  // namespace

VirtualWindow VirtualWindow::fromJson(const nlohmann::json& document) {
    if (!document.is_object()) {
        invalid("the document must be a JSON object");
    }
    // Any top-level key outside this list fails the load, so a misspelt queue name is reported
    // instead of silently answering its dialogs as cancels.
    static const char* const known[] = {"alerts", "folders", "shares",  "sheets",
                                        "scans",  "consent", "editors", "notifications"};
    for (const auto& [key, value] : document.items()) {
        if (std::find(std::begin(known), std::end(known), key) == std::end(known)) {
            invalid("unknown key \"" + key + "\"");
        }
    }
    VirtualWindow window;
    if (const auto* alerts = queue(document, "alerts")) {
        for (const auto& entry : *alerts) {
            const auto action = entry.is_object() ? entry.find("action") : entry.end();
            // An entry passes only as an object whose "action" is the string "save" or "cancel"; a
            // bare string or any other shape is rejected.
            if (!entry.is_object() || action == entry.end() || !action->is_string() ||
                (*action != "save" && *action != "cancel")) {
                invalid("\"alerts\" entries need \"action\": \"save\" or \"cancel\"");
            }
            const auto text = entry.find("text");
            if (text != entry.end() && !text->is_string()) {
                invalid("\"alerts\" \"text\" must be a string");
            }
            // A missing "text" is kept as the empty string; a cancel keeps its text too, but
            // askKey drops it.
            window.alerts_.push_back(
                {*action == "save", text != entry.end() ? text->get<std::string>() : ""});
        }
    }
    if (const auto* folders = queue(document, "folders")) {
        for (const auto& entry : *folders) {
            window.folders_.push_back(pathOrNull(entry, "folders"));
        }
    }
    if (const auto* shares = queue(document, "shares")) {
        for (const auto& entry : *shares) {
            window.shares_.push_back(pathOrNull(entry, "shares"));
        }
    }
    if (const auto* sheets = queue(document, "sheets")) {
        for (const auto& entry : *sheets) {
            // Comparing with string literals also rejects non-string entries, since a number or
            // object never equals them.
            if (entry != "follow" && entry != "cancel") {
                invalid("\"sheets\" entries are \"follow\" or \"cancel\"");
            }
            window.sheets_.push_back(entry == "follow" ? SheetAnswer::follow : SheetAnswer::cancel);
        }
    }
    if (const auto* scans = queue(document, "scans")) {
        for (const auto& entry : *scans) {
            // Null queues a cancelled scan, which scanDocument answers without touching the
            // scanner.
            if (entry.is_null()) {
                window.scans_.emplace_back(std::nullopt);
                continue;
            }
            const auto pages = entry.is_object() ? entry.find("pages") : entry.end();
            // Pages must be an integer from 1 to 1000; a float such as 2.0 fails
            // is_number_integer.
            if (!entry.is_object() || pages == entry.end() || !pages->is_number_integer() ||
                *pages < 1 || *pages > 1000) {
                invalid("\"scans\" entries are {\"pages\": 1…1000} or null");
            }
            window.scans_.emplace_back(pages->get<int>());
        }
    }
    if (const auto* editors = queue(document, "editors")) {
        for (const auto& entry : *editors) {
            // A save entry is an object with exactly the one key "save" holding an object;
            // contains is checked first, so the lookup never meets a missing key.
            const bool save = entry.is_object() && entry.size() == 1 && entry.contains("save") &&
                              entry["save"].is_object();
            if (entry != "close" && entry != "delete" && !save) {
                invalid("\"editors\" entries are \"close\", \"delete\" or {\"save\": {…}}");
            }
            // Kept as JSON; showEvent takes "save" apart when the dialog answers.
            window.editors_.push_back(entry);
        }
    }
    if (const auto* notifications = queue(document, "notifications")) {
        for (const auto& entry : *notifications) {
            if (entry != "click" && entry != "ignore") {
                invalid("\"notifications\" entries are \"click\" or \"ignore\"");
            }
            window.notifications_.push_back(entry == "click" ? NotificationAnswer::click
                                                             : NotificationAnswer::ignore);
        }
    }
    // Consent keys are not checked against a list, so any permission name may be preset, but each
    // value must be a boolean.
    if (const auto consent = document.find("consent"); consent != document.end()) {
        if (!consent->is_object()) {
            invalid("\"consent\" must be an object");
        }
        for (const auto& [key, value] : consent->items()) {
            if (!value.is_boolean()) {
                invalid("\"consent." + key + "\" must be true or false");
            }
            window.consent_[key] = value.get<bool>();
        }
    }
    return window;
}

VirtualWindow VirtualWindow::load(const std::filesystem::path& file) {
    // With exceptions off, malformed text becomes a discarded value, reported below as a ui error
    // naming the file.
    const auto document = nlohmann::json::parse(files::readAll(file), nullptr, false);
    if (document.is_discarded()) {
        invalid(file.string() + " is not JSON");
    }
    return fromJson(document);
}

VirtualWindow::AlertAnswer VirtualWindow::nextAlert() {
    return take(alerts_, AlertAnswer{});
}

std::optional<std::filesystem::path> VirtualWindow::nextFolder() {
    return take(folders_, std::optional<std::filesystem::path>());
}

void VirtualWindow::shareFile(const std::filesystem::path& file,
                              std::function<void(ShareOutcome)> done) {
    // The target is taken at call time, so shares consume "shares" entries in the order they are
    // requested.
    const auto target = nextShare();
    if (!target) {
        // With an empty queue or a null entry, done runs at once, before shareFile returns, with
        // completed false and no error.
        done(ShareOutcome{});
        return;
    }
    saveCopy(file, *target, std::move(done));
}

void VirtualWindow::pickFolder(std::function<void(std::optional<std::filesystem::path>)> done) {
    // The folder is taken from the queue only when the posted task runs, not at call time.
    ++presenting_;
    MainThread::post([this, done = std::move(done)] {
        --presenting_;
        done(nextFolder());
    });
}

void VirtualWindow::askKey(const KeyAlert& alert,
                           std::function<void(std::optional<std::string>)> done) {
    // Only the alert's own texts go out; the typed answer never appears in a system line.
    writeSystem({{"system", "alert"},
                 {"title", alert.title},
                 {"message", alert.message},
                 {"placeholder", alert.placeholder},
                 {"cancel", alert.cancel},
                 {"save", alert.save}});
    ++presenting_;
    MainThread::post([this, done = std::move(done)] {
        --presenting_;
        AlertAnswer answer = nextAlert();
        // A save answer passes its text even when empty; a cancel or an exhausted queue gives
        // nullopt.
        done(answer.save ? std::optional<std::string>(std::move(answer.text)) : std::nullopt);
    });
}

std::optional<std::filesystem::path> VirtualWindow::nextShare() {
    return take(shares_, std::optional<std::filesystem::path>());
}

VirtualWindow::SheetAnswer VirtualWindow::nextSheet() {
    return take(sheets_, SheetAnswer::cancel);
}

std::optional<int> VirtualWindow::nextScan() {
    return take(scans_, std::optional<int>());
}

void VirtualWindow::scanDocument(std::shared_ptr<NotebookScanner> scanner,
                                 std::function<void(ScanEnd)> done) {
    // Shared so both the cancel task and the scan chain can hold it; presentsSomething stays true
    // until the last holder lets go.
    auto shown = std::make_shared<Presenting>(*this);
    const std::optional<int> pages = nextScan();
    if (!pages) {
        // The cancel is posted rather than called, so on this path done never runs before
        // scanDocument returns.
        MainThread::post([shown, done = std::move(done)] { done(ScanEnd::cancelled); });
        return;
    }
    // Like a person pressing "scan a page" N times, then Done: one run a page, so a device
    // that gives one page a start (a file reader, a flatbed) gives them all. A failed run ends
    // with Done too: the scanner keeps what ended it for its result.
    struct Runs {
        std::shared_ptr<NotebookScanner> scanner;
        int left = 0;
        std::function<void(ScanEnd)> done;
        std::shared_ptr<Presenting> shown;
    };
    auto runs = std::make_shared<Runs>(Runs{std::move(scanner), *pages, std::move(done), shown});
    auto next = std::make_shared<std::function<void()>>();
    *next = [runs, weakNext = std::weak_ptr<std::function<void()>>(next)] {
        // Post-decrement: with pages 3 the calls see left 3, 2 and 1 and start a scan each, and
        // the fourth sees 0 and finishes, so exactly N scans run.
        if (runs->left-- <= 0) {
            // The guard is dropped before done, so done already sees nothing presented.
            runs->shown.reset();
            runs->done(ScanEnd::done);
            return;
        }
        runs->scanner->scan("", NotebookScanner::Feed::pages, 1, {},
                            [runs, next = weakNext.lock()](NotebookScanner::Failure failure) {
                                if (failure) {
                                    // The next call then sees zero and ends the dialog instead of
                                    // starting another page.
                                    runs->left = 0;
                                }
                                (*next)();
                            });
    };
    (*next)();
}

nlohmann::json VirtualWindow::nextEditor() {
    // An exhausted queue answers "close", which showEvent treats as a plain close.
    return take(editors_, nlohmann::json("close"));
}

VirtualWindow::NotificationAnswer VirtualWindow::nextNotification() {
    return take(notifications_, NotificationAnswer::ignore);
}

void VirtualWindow::askConsent(const std::string& permission,
                               std::function<void(std::optional<bool>)> done) {
    ++presenting_;
    // permission is copied into the task, since the caller's string may be gone when it runs.
    MainThread::post([this, permission, done = std::move(done)] {
        --presenting_;
        // Always an answer, never nullopt: a permission not preset answers false.
        done(consent(permission));
    });
}

bool VirtualWindow::showEvent(EventDialog dialog) {
    // On screen until the answer's save or delete has finished.
    auto shown = std::make_shared<Presenting>(*this);
    // nextEditor runs when the lambda is built, so the answer is consumed at call time while
    // acting on it waits for the later turn; mutable lets the save fields be moved out.
    MainThread::post([answer = nextEditor(), dialog = std::move(dialog), shown]() mutable {
        // A non-editable dialog still consumes its queued answer but only closes.
        if (!dialog.editable || answer == "close") {
            return;
        }
        // Each copy of this callback holds `shown`, so the presentation ends when save or remove
        // drops the callback, not when this task returns.
        const auto finished = [shown](std::optional<std::string>) {
        };
        if (answer == "delete") {
            dialog.remove(finished);
            return;
        }
        nlohmann::json fields = std::move(answer["save"]);
        dialog.save(std::move(fields), finished);
    });
    // Always true: this window shows every event dialog.
    return true;
}

bool VirtualWindow::consent(const std::string& permission) const {
    const auto found = consent_.find(permission);
    // A permission not preset answers false, like a refusal.
    return found != consent_.end() && found->second;
}

}  // namespace quillory
