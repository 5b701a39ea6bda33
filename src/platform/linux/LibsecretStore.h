#pragma once

#include "platform/SecretStore.h"

namespace quillory {

// Secret items in the user's Secret Service (GNOME Keyring, KWallet …) through libsecret.
// Items use the schema "app.quillory.ipad.Secret" with the attributes "service" and "account",
// live in the default collection and are labelled "Quillory: <service> / <account>".
// When an item or the default collection is locked, one unlock is requested (the service shows
// its own prompt); a dismissed or failed unlock gives SecretStatus::locked.
class LibsecretStore final : public SecretStore {
  public:
    static constexpr std::string_view schemaName = "app.quillory.ipad.Secret";

    SecretRead read(std::string_view service, std::string_view account) override;
    SecretOutcome update(std::string_view service, std::string_view account,
                         std::string_view bytes) override;
    SecretOutcome add(std::string_view service, std::string_view account,
                      std::string_view bytes) override;
    SecretOutcome remove(std::string_view service, std::string_view account) override;

    // Whether a Secret Service is running or can be started on the session bus. Quick: asks
    // only the bus itself, with a short timeout; false when there is no session bus.
    static bool reachable();
};

}  // namespace quillory
