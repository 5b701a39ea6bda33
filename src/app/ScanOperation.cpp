/*
 * Serves "scanDocument": a ScanRequest carries the scope, window context, reply and a fresh
 * scanner through a chain of main-thread steps. whenScopeHolds re-reads the current scope on a
 * task before the dialog opens, after a cancel and after a successful finish. It settles with a
 * failure if the scope changed or could not be read. context.holds->scanner is set as the request
 * starts and cleared only in ScanRequest::settle, so the window refuses a second scan until the
 * first reply goes out.
 */
#include "app/ScanOperation.h"

#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "account/AccountVault.h"
#include "app/BridgeServices.h"
#include "app/WindowPort.h"
#include "core/Arguments.h"
#include "core/Config.h"
#include "core/Executors.h"
#include "core/HostError.h"
#include "study/NotebookScanner.h"

namespace quillory {

namespace {

using json = nlohmann::json;

constexpr const char* kBusy = "Bạn đang quét tài liệu.";
constexpr const char* kScopeChanged = "Thư viện đã thay đổi.";

// One "scanDocument" request from start to reply. Main thread, except the scope checks.
struct ScanRequest {
    // The request's "scope", or guestScope when the body has none.
    std::string scope;
    WindowContext context;
    BridgeReply reply;
    std::shared_ptr<NotebookScanner> scanner;

    // The last step: the window's bridge forgets the scanner as the reply goes out.
    void settle(BridgeOutcome outcome) {
        // Cleared in the same step as the reply, so the page can start the next scan as soon as it
        // hears of this one.
        context.holds->scanner = false;
        scanner.reset();
        reply.settle(std::move(outcome));
    }
};

// Checks on a task that `request->scope` is still the current scope, then runs `next` on the
// main thread; a mismatch or a failed check settles the request there instead.
void whenScopeHolds(std::shared_ptr<ScanRequest> request, std::function<void()> next) {
    // currentScope may throw: a HostError gives its message, any other std::exception its what(),
    // and anything else the scope-changed text, each used as the failure.
    serviceTasks().submit([request = std::move(request), next = std::move(next)]() mutable {
        std::optional<std::string> refusal;
        try {
            if (currentScope() != request->scope) {
                refusal = kScopeChanged;
            }
        } catch (const HostError& error) {
            refusal = error.message();
        } catch (const std::exception& error) {
            refusal = error.what();
        } catch (...) {
            refusal = kScopeChanged;
        }
        MainThread::post(
            [request = std::move(request), next = std::move(next), refusal = std::move(refusal)] {
                if (refusal) {
                    request->settle(BridgeOutcome::failure(*refusal));
                } else {
                    next();
                }
            });
    });
}

void scanDocument(const NotebookScanner::Settings& settings, const json& body,
                  const WindowContext& context, const BridgeReply& reply) {
    if (context.holds->scanner) {
        reply.reject(kBusy);
        return;
    }
    const std::string* scope = args::string(body, "scope");
    auto request = std::make_shared<ScanRequest>(
        ScanRequest{scope != nullptr ? *scope : std::string(guestScope), context, reply,
                    std::make_shared<NotebookScanner>(settings)});
    // Set before the first asynchronous step, so a second request arriving during the scope check
    // is already refused as busy.
    context.holds->scanner = true;

    whenScopeHolds(request, [request] {
        request->context.window->scanDocument(request->scanner, [request](WindowPort::ScanEnd end) {
            // A cancel still waits for a scope check, so it answers {} only if the scope has not
            // changed meanwhile.
            if (end == WindowPort::ScanEnd::cancelled) {
                request->scanner->cancel();
                whenScopeHolds(request, [request] {
                    request->settle(BridgeOutcome::success(json::object()));
                });
                return;
            }
            request->scanner->finish([request](std::optional<std::string> base64,
                                               NotebookScanner::Failure failure) {
                // A failed finish settles straight away, without a scope check, using the
                // scanner's message or the fixed fallback text.
                if (!base64) {
                    request->settle(
                        BridgeOutcome::failure(failure.value_or("Hãy quét từ 1 đến 100 trang.")));
                    return;
                }
                // Moved into a shared string so the closures passed on copy a pointer, not the
                // base64 text.
                auto pdf = std::make_shared<std::string>(std::move(*base64));
                whenScopeHolds(request, [request, pdf] {
                    json result = json::object();
                    result["pdf"] = std::move(*pdf);
                    request->settle(BridgeOutcome::success(std::move(result)));
                });
            });
        });
    });
}

}  // namespace

void addScanOperation(BridgeServices& services, const Config& config) {
    const NotebookScanner::Settings settings{config.scannerDevice, config.scannerOptions};
    services.windowOperations["scanDocument"] = [settings](const std::string&, const json& body,
                                                           const WindowContext& context,
                                                           const BridgeReply& reply) {
        scanDocument(settings, body, context, reply);
    };
}

}  // namespace quillory
