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
    std::string text;
    ~Wiped() {
        if (!text.empty()) {
            OPENSSL_cleanse(text.data(), text.size());
        }
    }
};

void openAndReply(WindowPort& window, const std::string& url, const BridgeReply& reply) {
    window.openLink(url, [reply](bool opened) { reply.resolve(opened); });
}

}  // namespace

std::string trimmedWhitespace(std::string_view text) {
    // Code point by code point from each end; only whole characters are removed.
    const auto codeAt = [&](std::size_t at, std::size_t& length) {
        const auto lead = static_cast<unsigned char>(text[at]);
        length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        if (at + length > text.size()) {
            length = 1;
            return char32_t(0xFFFD);
        }
        const std::u32string decoded = utf8::decode(text.substr(at, length));
        return decoded.size() == 1 ? decoded[0] : char32_t(0xFFFD);
    };
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t length = 0;
        if (!utf8::isWhitespace(codeAt(begin, length))) {
            break;
        }
        begin += length;
    }
    std::size_t end = begin;
    for (std::size_t at = begin; at < text.size();) {
        std::size_t length = 0;
        const bool blank = utf8::isWhitespace(codeAt(at, length));
        at += length;
        if (!blank) {
            end = at;
        }
    }
    return std::string(text.substr(begin, end - begin));
}

void addDesktopOperations(BridgeServices& services, DesktopSetup setup) {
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
                if (!typed) {
                    reply.resolve(false);
                    return;
                }
                auto key = std::make_shared<Wiped>(Wiped{trimmedWhitespace(*typed)});
                OPENSSL_cleanse(typed->data(), typed->size());
                // The vault may wait for the keyring; the window must not.
                serviceTasks().submit([shared, scope, provider, key, reply] {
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
        if (url == nullptr || !links::isWebPage(*url)) {
            reply.reject(kInvalidWebLink);
            return;
        }
        openAndReply(*context.window, *url, reply);
    };

    services.windowOperations["deleteAccountWebsite"] = [shared](const std::string&, const json&,
                                                                 const WindowContext& context,
                                                                 const BridgeReply& reply) {
        openAndReply(*context.window, shared->accountSite + "/", reply);
    };

    services.windowOperations["calendarGoogleOpen"] =
        [shared](const std::string&, const json& request, const WindowContext& context,
                 const BridgeReply& reply) {
            const std::string* url = args::string(request, "url");
            if (url == nullptr || !links::isGoogleEvent(*url, shared->calendarHosts)) {
                reply.reject(kInvalidGoogleEvent);
                return;
            }
            openAndReply(*context.window, *url, reply);
        };
}

}  // namespace quillory
