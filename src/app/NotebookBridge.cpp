/*
 * Dispatches the page messages of one window: receive checks the envelope, finds the operation's
 * route row and tests its precondition, then run chooses where the row's target executes.
 * Window-local operations are called at once with a WindowContext, file operations go to the
 * NotebookFiles queue, and the remaining services run on serviceTasks. The sign-in, account-cancel
 * and study-tool flows reach back to the main thread through SheetState. Their tasks hold it by
 * shared_ptr, and they change it only on the main thread.
 */
#include "app/NotebookBridge.h"

#include <exception>
#include <filesystem>
#include <future>
#include <optional>

#include "app/RouteTable.h"
#include "app/WindowPort.h"
#include "core/Executors.h"
#include "core/Files.h"
#include "library/NotebookFiles.h"
#include "platform/WebAuthSheet.h"

namespace quillory {

namespace {

constexpr const char* kGoogleSheetOpen = "Một cửa sổ Google đang mở.";

}  // namespace

// Main-thread state that tasks come back to. `alive` turns false when the window's bridge goes.
struct NotebookBridge::SheetState {
    // Tested in the main-thread steps of the Microsoft, study-tool and account-cancel flows, so
    // none of them opens a sheet, asks or cancels for a bridge that is gone.
    bool alive = true;
    // Set while a flow holds the Google sheet. While it is set, runGoogleSheet refuses and
    // holdGoogleSheet yields nullopt, so at most one Google sheet flow runs per window.
    bool googleSheetHeld = false;
    // The window's sheet of the flow that holds it; "accountCancel" closes it.
    std::shared_ptr<WebAuthSheet> googleSheet;
};

NotebookBridge::NotebookBridge(std::shared_ptr<WindowPort> window, BridgeServices services)
    : window_(std::move(window)),
      services_(std::move(services)),
      files_(std::make_shared<NotebookFiles>()),
      holds_(std::make_shared<WindowHolds>()),
      sheet_(std::make_shared<SheetState>()) {}

NotebookBridge::~NotebookBridge() { sheet_->alive = false; }

// Every path ends either in one refusal or in run, which takes over body and reply, so nothing
// starts for a request that fails the envelope check or its row's precondition.
void NotebookBridge::receive(const FrameInfo& frame, nlohmann::json body, BridgeReply reply) {
    const auto op = checkEnvelope(frame, body);
    if (!op) {
        reply.reject(kInvalidRequest);
        return;
    }
    const Route& route = findRoute(*op);
    if (route.precondition != nullptr && !route.precondition({*op, body, *window_})) {
        reply.reject(route.refusal);
        return;
    }
    run(route, *op, std::move(body), std::move(reply));
}

// Serves the targets that run as a plain task; any target not listed, account included, gets the
// account service. The task in run captures the returned call by copy.
const ServiceCall& NotebookBridge::serviceFor(const Route& route) const {
    switch (route.target) {
        case Target::shared: return services_.shared;
        case Target::drive: return services_.drive;
        case Target::droppedImage: return services_.droppedImage;
        case Target::googleCalendar: return services_.googleCalendar;
        case Target::compounds: return services_.compounds;
        default: return services_.account;
    }
}

void NotebookBridge::run(const Route& route, const std::string& op, nlohmann::json body,
                         BridgeReply reply) {
    // Chooses by the row's target alone; windowLocal handlers are called right here, inside the
    // callback.
    switch (route.target) {
        case Target::windowLocal:
            if (const auto found = services_.windowOperations.find(op);
                found != services_.windowOperations.end()) {
                found->second(op, body, WindowContext{window_, files_, holds_}, reply);
            } else {
                reply.reject(unservedText::files);
            }
            return;
        case Target::files:
            NotebookFiles::work().submit(
                [files = files_, op, body = std::move(body), reply = std::move(reply)] {
                    reply.answer([&] { return files->perform(op, body); });
                });
            return;
        case Target::googleSheet:
            runGoogleSheet(op, std::move(body), std::move(reply));
            return;
        case Target::microsoftSheet:
            runMicrosoftSheet(op, std::move(body), std::move(reply));
            return;
        case Target::templateImport:
            runTemplateImport(std::move(body), std::move(reply));
            return;
        case Target::accountCancel:
            runAccountCancel(op, std::move(body), std::move(reply));
            return;
        case Target::studyTools:
            runStudyTools(services_.studyTools, op, std::move(body), std::move(reply));
            return;
        case Target::reviews:
            runStudyTools(services_.reviews, op, std::move(body), std::move(reply));
            return;
        // Left to this branch are account, shared, drive, droppedImage, googleCalendar and
        // compounds, each run on serviceTasks with a copy of its ServiceCall.
        default:
            serviceTasks().submit(
                [call = serviceFor(route), op, body = std::move(body), reply = std::move(reply)] {
                    reply.answer([&] { return call(op, body); });
                });
            return;
    }
}

// Two hops: the download runs on serviceTasks, then the import runs on the files queue with copies
// of the file, body and reply. importTemplate gets the body's sha256 and byte count alongside the
// digest the download reported.
void NotebookBridge::runTemplateImport(nlohmann::json body, BridgeReply reply) {
    // Downloaded on a task, imported on the library's queue, removed whatever happens.
    serviceTasks().submit([download = services_.templateDownload, files = files_,
                           body = std::move(body), reply = std::move(reply)] {
        SavedFile file;
        try {
            file = download(body);
        } catch (...) {
            // Kept and rethrown inside answer so that a failed download reaches the page through
            // the same reply path as a failed import.
            const std::exception_ptr failure = std::current_exception();
            reply.answer([&]() -> nlohmann::json { std::rethrow_exception(failure); });
            return;
        }
        NotebookFiles::work().submit([files, file, body, reply] {
            reply.answer([&] {
                // Made before the body lookups, so the file is let go even when at() throws on a
                // missing or mistyped key.
                const RemovedWhenDone removed(file.path);
                return files->importTemplate(file.path, body.at("scope").get<std::string>(),
                                             body.at("sha256").get<std::string>(),
                                             body.at("bytes").get<std::int64_t>(), file.sha256);
            });
        });
    });
}

// The flag and the sheet are taken here on the main thread before the task is queued, so a second
// Google request from this window is refused even before the first task starts.
void NotebookBridge::runGoogleSheet(const std::string& op, nlohmann::json body, BridgeReply reply) {
    if (sheet_->googleSheetHeld) {
        reply.reject(kGoogleSheetOpen);
        return;
    }
    sheet_->googleSheetHeld = true;
    sheet_->googleSheet = window_->authSheet();
    serviceTasks().submit([sheet = sheet_, call = services_.googleSheet, op, body = std::move(body),
                           authSheet = sheet_->googleSheet, reply = std::move(reply)] {
        BridgeOutcome outcome = BridgeOutcome::of([&] { return call(op, body, authSheet); });
        // The sheet is released in the same main-thread step that sends the reply, so the next
        // sheet request is accepted as soon as the page hears about this one.
        MainThread::post([sheet, reply, outcome = std::move(outcome)]() mutable {
            sheet->googleSheetHeld = false;
            sheet->googleSheet.reset();
            reply.settle(std::move(outcome));
        });
    });
}

namespace {

// Runs `step` on the main thread and waits for its result on this (task) thread.
template <typename Step>
auto onMainThread(Step step) -> decltype(step()) {
    using Result = decltype(step());
    auto promise = std::make_shared<std::promise<Result>>();
    auto future = promise->get_future();
    MainThread::post([promise, step = std::move(step)]() mutable {
        try {
            promise->set_value(step());
        } catch (...) {
            promise->set_exception(std::current_exception());
        }
    });
    // Blocks this task until the posted step has run, then returns its value or rethrows what it
    // threw.
    return future.get();
}

}  // namespace

// Gives the Microsoft service three callbacks for its task: sheet and holdGoogleSheet wait for a
// main-thread step, while releaseGoogleSheet only posts one. The hold uses the same flag as
// runGoogleSheet, so the two kinds of flow exclude each other.
void NotebookBridge::runMicrosoftSheet(const std::string& op, nlohmann::json body,
                                       BridgeReply reply) {
    MicrosoftSheets sheets;
    sheets.sheet = [window = window_, state = sheet_] {
        return onMainThread([window, state]() -> std::shared_ptr<WebAuthSheet> {
            return state->alive ? window->authSheet() : nullptr;
        });
    };
    sheets.holdGoogleSheet = [window = window_, state = sheet_] {
        return onMainThread(
            [window, state]() -> std::optional<std::shared_ptr<WebAuthSheet>> {
                // nullopt means another flow holds the sheet. Otherwise the flag is set even when
                // the bridge is gone and the stored sheet is null, so every successful hold needs
                // a release.
                if (state->googleSheetHeld) {
                    return std::nullopt;
                }
                state->googleSheetHeld = true;
                state->googleSheet = state->alive ? window->authSheet() : nullptr;
                return state->googleSheet;
            });
    };
    sheets.releaseGoogleSheet = [state = sheet_] {
        MainThread::post([state] {
            state->googleSheetHeld = false;
            state->googleSheet.reset();
        });
    };
    serviceTasks().submit([call = services_.microsoftSheet, op, body = std::move(body),
                           sheets = std::move(sheets), reply = std::move(reply)] {
        reply.answer([&] { return call(op, body, sheets); });
    });
}

void NotebookBridge::runStudyTools(const StudyCall& call, const std::string& op,
                                   nlohmann::json body, BridgeReply reply) {
    StudyWindow window;
    // Blocks the task until the window's consent callback answers; gives nullopt if the bridge is
    // gone when the step runs.
    window.askConsent = [window = window_, state = sheet_](const std::string& permission) {
        auto promise = std::make_shared<std::promise<std::optional<bool>>>();
        auto answer = promise->get_future();
        MainThread::post([window, state, permission, promise] {
            if (!state->alive) {
                promise->set_value(std::nullopt);
                return;
            }
            window->askConsent(permission, [promise](std::optional<bool> granted) {
                promise->set_value(granted);
            });
        });
        return answer.get();
    };
    window.openPermissions = [window = window_, state = sheet_] {
        auto promise = std::make_shared<std::promise<bool>>();
        auto opened = promise->get_future();
        MainThread::post([window, state, promise] {
            if (!state->alive) {
                promise->set_value(false);
                return;
            }
            window->openPermissions([promise](bool shown) { promise->set_value(shown); });
        });
        return opened.get();
    };
    serviceTasks().submit([call, op, body = std::move(body), window = std::move(window),
                           reply = std::move(reply)] {
        reply.answer([&] { return call(op, body, window); });
    });
}

// The account call runs first; only in its main-thread step is an open Google sheet cancelled,
// just before the reply. The held flag stays set until that Google flow's own release step runs.
void NotebookBridge::runAccountCancel(const std::string& op, nlohmann::json body,
                                      BridgeReply reply) {
    serviceTasks().submit([sheet = sheet_, call = services_.account, op, body = std::move(body),
                           reply = std::move(reply)] {
        BridgeOutcome outcome = BridgeOutcome::of([&] { return call(op, body); });
        MainThread::post([sheet, reply, outcome = std::move(outcome)]() mutable {
            // The sheet itself is tested as well, since a hold may store a null one.
            if (sheet->alive && sheet->googleSheetHeld && sheet->googleSheet) {
                sheet->googleSheet->cancel();
            }
            reply.settle(std::move(outcome));
        });
    });
}

}  // namespace quillory
