/*
 * Implements the account vault over a SecretStore, turning each store status into a value,
 * nothing, or a thrown account HostError carrying the page's text. An exhausted status becomes a
 * platform error before any text is chosen, so the caller gets the system's detail rather than a
 * request to unlock. A process-wide store sits behind a mutex: install() replaces it, and shared()
 * copies the shared_ptr under the lock, so a vault made earlier keeps the store it was built with.
 * currentScope() reads the session slot to name the library scope.
 */
#include "account/AccountVault.h"

#include <cstdint>
#include <mutex>

namespace quillory {

namespace {

// What the page is told when the vault cannot do what was asked.
constexpr std::string_view kUnlockToOpenLibrary = "Hãy mở khóa iPad để mở thư viện tài khoản.";
constexpr std::string_view kSessionNotSaved = "Chưa lưu được phiên đăng nhập.";
constexpr std::string_view kNotSignedOut = "Chưa đăng xuất được.";
constexpr std::string_view kUnlockToReadKey = "Hãy mở khóa iPad để đọc khóa AI.";
constexpr std::string_view kKeyNotSaved = "Chưa lưu được khóa AI.";
constexpr std::string_view kKeyNotUpdated = "Chưa cập nhật được khóa AI.";
constexpr std::string_view kKeyNotDeleted = "Chưa xóa được khóa AI.";

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isUtf8(std::string_view text) {
    // Walks the text one sequence at a time; after each step `i` sits on the next lead byte.
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<std::uint8_t>(text[i]);
        std::size_t length = 0;
        std::uint32_t lowest = 0;
        std::uint32_t code = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2;
            lowest = 0x80;
            code = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            lowest = 0x800;
            code = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            lowest = 0x10000;
            code = lead & 0x07;
        } else {
            // A continuation byte (10xxxxxx) in lead position, or F8..FF, can never start a
            // sequence.
            return false;
        }
        // A sequence cut off by the end of the text is rejected rather than read past the end.
        if (i + length > text.size()) {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<std::uint8_t>(text[i + k]);
            if ((next & 0xC0) != 0x80) {
                return false;
            }
            // Six payload bits per continuation byte; E2 82 AC gives 0x02, then 0x82, then 0x20AC,
            // which is at least 0x800 and is accepted.
            code = (code << 6) | (next & 0x3F);
        }
        // F4 90 80 80 builds 0x110000 and fails the upper bound; ED A0 80 builds 0xD800 and fails
        // as a surrogate.
        if (code < lowest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            return false;
        }
        i += length;
    }
    return true;
}

// A process out of descriptors or memory is told so in the system's words: asking the user to
// unlock a store that is not locked would send them the wrong way.
void throwIfExhausted(SecretStatus status, const std::string& detail) {
    // Only `exhausted` throws here; every other status returns, so the caller can throw its own
    // page text.
    if (status == SecretStatus::exhausted) {
        throw platformError("vault", detail);
    }
}

std::mutex sharedMutex;
// Null until install() runs; shared() refuses to build a vault while it is null.
std::shared_ptr<SecretStore> sharedStore;  // guarded by sharedMutex

}  // namespace

AccountVault::AccountVault(SecretStore& secrets)
    : secrets_(std::shared_ptr<SecretStore>(), &secrets) {}

AccountVault::AccountVault(std::shared_ptr<SecretStore> secrets) : secrets_(std::move(secrets)) {}

std::optional<NotebookLogin> AccountVault::read(std::string_view slot) const {
    const SecretRead found = secrets_->read(service, slot);
    switch (found.status) {
        case SecretStatus::ok:
            // An ok status that carries no bytes falls through to the unlock text rather than
            // decoding nothing.
            if (found.bytes) {
                return NotebookLogin::decode(*found.bytes);
            }
            break;
        case SecretStatus::notFound:
            return std::nullopt;
        case SecretStatus::exhausted:
            // Always throws for this status, so the break after it is never reached.
            throwIfExhausted(found.status, found.detail);
            break;
        case SecretStatus::locked:
        case SecretStatus::failed:
            break;
    }
    // Reached for ok-without-bytes, locked and failed; all of them get the same unlock text.
    throw issue(std::string(kUnlockToOpenLibrary));
}

void AccountVault::store(const std::optional<NotebookLogin>& entry, std::string_view slot) const {
    if (!entry) {
        const SecretOutcome removed = secrets_->remove(service, slot);
        throwIfExhausted(removed.status, removed.detail);
        // A slot that is already missing counts as removed, so signing out twice does not fail.
        if (removed.status != SecretStatus::ok && removed.status != SecretStatus::notFound) {
            throw issue(std::string(kNotSignedOut));
        }
        return;
    }
    const std::string bytes = entry->encode();
    const SecretWrite written = secrets_->write(service, slot, bytes);
    throwIfExhausted(written.status, written.detail);
    if (!written.ok()) {
        throw issue(std::string(kSessionNotSaved));
    }
}

std::optional<std::string> AccountVault::providerKey(std::string_view slot) const {
    SecretRead found = secrets_->read(service, slot);
    // Absence is checked before exhaustion; a missing key is a normal answer, not an error.
    if (found.status == SecretStatus::notFound) {
        return std::nullopt;
    }
    throwIfExhausted(found.status, found.detail);
    // Bytes that are not strict UTF-8 get the unlock text too, the same as a locked or failed
    // read.
    if (found.status == SecretStatus::ok && found.bytes && isUtf8(*found.bytes)) {
        return std::move(found.bytes);
    }
    throw issue(std::string(kUnlockToReadKey));
}

void AccountVault::setProviderKey(const std::optional<std::string>& key,
                                  std::string_view slot) const {
    if (!key) {
        const SecretOutcome removed = secrets_->remove(service, slot);
        throwIfExhausted(removed.status, removed.detail);
        if (removed.status != SecretStatus::ok && removed.status != SecretStatus::notFound) {
            throw issue(std::string(kKeyNotDeleted));
        }
        return;
    }
    const SecretWrite written = secrets_->write(service, slot, *key);
    throwIfExhausted(written.status, written.detail);
    if (!written.ok()) {
        // The text follows the step that failed: an update failure reads as "not updated", any
        // other as "not saved".
        throw issue(
            std::string(written.step == SecretWriteStep::update ? kKeyNotUpdated : kKeyNotSaved));
    }
}

HostError AccountVault::issue(std::string message) {
    return accountIssue(std::move(message));
}

std::string AccountVault::providerSlot(std::string_view provider, std::string_view scope) {
    // For example, provider "openai" and scope "u1" give "ai.openai.u1"; neither part is checked
    // here.
    std::string slot = "ai.";
    slot.append(provider);
    slot.push_back('.');
    slot.append(scope);
    return slot;
}

void AccountVault::install(std::shared_ptr<SecretStore> secrets) {
    const std::lock_guard lock(sharedMutex);
    sharedStore = std::move(secrets);
}

AccountVault AccountVault::shared() {
    std::shared_ptr<SecretStore> secrets;
    {
        const std::lock_guard lock(sharedMutex);
        // Only the pointer copy is done under the lock; the null check and vault construction run
        // outside it.
        secrets = sharedStore;
    }
    if (!secrets) {
        throw platformError("vault", "No secret store is installed for the account vault");
    }
    return AccountVault(std::move(secrets));
}

std::string currentScope(const AccountVault& vault) {
    const auto login = vault.read(AccountVault::sessionSlot);
    // Any read failure propagates; only an empty slot maps to the guest scope.
    return login ? login->uid : std::string(guestScope);
}

std::string currentScope() {
    return currentScope(AccountVault::shared());
}

}  // namespace quillory
