/*
 * Registers the window operations the desktop serves itself; all the closures share one immutable
 * copy of the setup. "aiSetKey" shows a key alert in the request's interface language, wipes the
 * typed text and stores the trimmed key on a service task. "copyText" puts the text on the
 * clipboard and answers true. The three link operations check the address, open it through the
 * window and answer whether it opened.
 */
#include "app/DesktopOperations.h"

#include <openssl/crypto.h>

#include <memory>
#include <optional>
#include <utility>

#include "app/LinkRules.h"
#include "app/WindowPort.h"
#include "core/Arguments.h"
#include "core/Executors.h"
#include "core/InterfaceLanguage.h"
#include "core/Utf8.h"

namespace quillory {

namespace {

using nlohmann::json;

constexpr const char* kTextMissing = "Thiếu văn bản.";
constexpr const char* kInvalidWebLink = "Liên kết web không hợp lệ.";
constexpr const char* kInvalidGoogleEvent = "Địa chỉ sự kiện Google không hợp lệ.";

// Text that held a key: overwritten before its memory goes back.
struct Wiped {
    // The destructor overwrites the bytes of the current buffer before std::string releases it.
    std::string text;
    ~Wiped() {
        if (!text.empty()) {
            OPENSSL_cleanse(text.data(), text.size());
        }
    }
};

// The reply is copied into the callback; copies share one state, so this callback's answer settles
// the page's request.
void openAndReply(WindowPort& window, const std::string& url, const BridgeReply& reply) {
    window.openLink(url, [reply](bool opened) { reply.resolve(opened); });
}

}  // namespace

void addDesktopOperations(BridgeServices& services, DesktopSetup setup) {
    // A pointer to const lets every registered closure share one setup that no closure can change;
    // it lives as long as any of them.
    auto shared = std::make_shared<const DesktopSetup>(std::move(setup));

    // The route has checked the window, "scope" and "provider".
    services.windowOperations["aiSetKey"] = [shared](const std::string&, const json& request,
                                                     const WindowContext& context,
                                                     const BridgeReply& reply) {
        const std::string scope = args::stringOr(request, "scope", "");
        const std::string provider = args::stringOr(request, "provider", "");
        const InterfaceLanguage language = InterfaceLanguage::fromRequest(request);
        const WindowPort::KeyAlert alert{
            .title = language.apiKeyTitle(provider),
            .message = language.keychainMessage(),
            .placeholder = language.apiKey(),
            .cancel = language.cancel(),
            .save = language.save(),
        };
        context.window->askKey(
            alert, [shared, scope, provider, reply](std::optional<std::string> typed) {
                // A cancelled alert answers false rather than an error.
                if (!typed) {
                    reply.resolve(false);
                    return;
                }
                // The trimmed copy goes into a shared Wiped, so this callback and the task hold
                // the same buffer, which is overwritten when the last holder releases it. The
                // typed original is overwritten at once.
                auto key = std::make_shared<Wiped>(Wiped{utf8::trimmed(*typed)});
                OPENSSL_cleanse(typed->data(), typed->size());
                // The vault may wait for the keyring; the window must not.
                serviceTasks().submit([shared, scope, provider, key, reply] {
                    // The answer turns anything thrown by `storeProviderKey` into the text of the
                    // rejection.
                    reply.answer([&] {
                        shared->storeProviderKey(scope, provider, key->text);
                        return true;
                    });
                });
            });
    };

    services.windowOperations["copyText"] = [](const std::string&, const json& request,
                                               const WindowContext& context,
                                               const BridgeReply& reply) {
        // A null pointer means the request has no string "text", and the request is rejected
        // without touching the clipboard.
        const std::string* text = args::string(request, "text");
        if (text == nullptr) {
            reply.reject(kTextMissing);
            return;
        }
        context.window->copyText(*text);
        reply.resolve(true);
    };

    services.windowOperations["openPDFWebsite"] = [](const std::string&, const json& request,
                                                     const WindowContext& context,
                                                     const BridgeReply& reply) {
        const std::string* url = args::string(request, "url");
        // Only addresses that `links::isWebPage` accepts are handed to the window to open.
        if (url == nullptr || !links::isWebPage(*url)) {
            reply.reject(kInvalidWebLink);
            return;
        }
        openAndReply(*context.window, *url, reply);
    };

    services.windowOperations["deleteAccountWebsite"] = [shared](const std::string&, const json&,
                                                                 const WindowContext& context,
                                                                 const BridgeReply& reply) {
        // The slash is appended because `accountSite` is kept without one.
        openAndReply(*context.window, shared->accountSite + "/", reply);
    };

    services.windowOperations["calendarGoogleOpen"] =
        [shared](const std::string&, const json& request, const WindowContext& context,
                 const BridgeReply& reply) {
            const std::string* url = args::string(request, "url");
            // The address must be a Google event on one of the configured calendar hosts.
            if (url == nullptr || !links::isGoogleEvent(*url, shared->calendarHosts)) {
                reply.reject(kInvalidGoogleEvent);
                return;
            }
            openAndReply(*context.window, *url, reply);
        };
}

}  // namespace quillory
