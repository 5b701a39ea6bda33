#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "account/NotebookLogin.h"
#include "core/HostError.h"
#include "platform/SecretStore.h"

namespace quillory {

// The account's items in the secret store: the signed-in login ("session"), the anonymous
// identity for reports from the guest library ("guest-report") and the users' AI provider keys
// ("ai.<provider>.<scope>"). Every item has the service "app.quillory.ipad.account" and the slot
// name as account. Stateless: each call is one request to the store, synchronous, so call it
// from a worker thread. Copies are cheap and share the store. Failures are thrown as HostError
// in the "Quillory.Account" domain with the texts the page shows.
class AccountVault {
  public:
    static constexpr std::string_view service = "app.quillory.ipad.account";
    static constexpr std::string_view sessionSlot = "session";
    static constexpr std::string_view guestReportSlot = "guest-report";

    // Uses `secrets` without owning it: the store must outlive this vault and its copies.
    explicit AccountVault(SecretStore& secrets);
    explicit AccountVault(std::shared_ptr<SecretStore> secrets);

    // The login stored in `slot`, or none when the slot is empty. A stored record that does not
    // decode throws the decoder's HostError.
    std::optional<NotebookLogin> read(std::string_view slot = sessionSlot) const;
    // Stores `entry` in `slot`; none deletes the slot (deleting an empty slot is fine).
    void store(const std::optional<NotebookLogin>& entry,
               std::string_view slot = sessionSlot) const;
    // The AI provider key in `slot`, or none when the slot is empty.
    std::optional<std::string> providerKey(std::string_view slot) const;
    // Stores `key` (UTF-8 text) in `slot`; none deletes the slot.
    void setProviderKey(const std::optional<std::string>& key, std::string_view slot) const;

    // The account error value: domain "Quillory.Account", code 1, `message` as its text. Also
    // the error maker of several other subsystems.
    static HostError issue(std::string message);

    // The slot of a user's AI provider key: "ai.", the provider, ".", the library scope.
    static std::string providerSlot(std::string_view provider, std::string_view scope);

    // The process-wide vault. install() is called once at start-up with the store the
    // configuration chose (makeSecretStore); tests install a fake, and nullptr removes it.
    // shared() returns a vault over the installed store and throws HostError when none is
    // installed. Both are safe to call from any thread; a vault obtained before a later
    // install() keeps using the store it was made with.
    static void install(std::shared_ptr<SecretStore> secrets);
    static AccountVault shared();

    // The secret store under this vault, for the other slots kept beside the account's (the
    // Google grants).
    SecretStore& secrets() const { return *secrets_; }

  private:
    std::shared_ptr<SecretStore> secrets_;
};

// The library scope of a signed-out user.
inline constexpr std::string_view guestScope = "guest";

// The current library scope: the uid of the login in the "session" slot, or "guest" when there
// is none. Failures of the read are thrown as they are.
std::string currentScope(const AccountVault& vault);
// currentScope() of AccountVault::shared().
std::string currentScope();

}  // namespace quillory
