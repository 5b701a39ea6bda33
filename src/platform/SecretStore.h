#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quillory {

struct Config;
struct Locations;

// How a secret-store call ended. An absent item is an ordinary outcome, not a failure;
// `locked` means the store could not be opened for this call (the collection is locked and the
// user did not unlock it); `exhausted` means the process ran out of file descriptors or memory,
// which says nothing about the store; `failed` is any other failure of the platform.
enum class SecretStatus { ok, notFound, locked, exhausted, failed };

struct SecretOutcome {
    SecretStatus status = SecretStatus::ok;
    // The platform's own description when `status` is locked or failed; empty otherwise.
    std::string detail;

    bool ok() const { return status == SecretStatus::ok; }
};

struct SecretRead {
    SecretStatus status = SecretStatus::ok;
    std::string detail;
    // The stored bytes; set exactly when `status` is ok.
    std::optional<std::string> bytes;
};

// Which half of SecretStore::write ended the call.
enum class SecretWriteStep { update, add };

struct SecretWrite {
    SecretStatus status = SecretStatus::ok;
    std::string detail;
    SecretWriteStep step = SecretWriteStep::update;

    bool ok() const { return status == SecretStatus::ok; }
};

// Generic secret items, one per (service, account) pair, holding arbitrary bytes. Calls are
// synchronous and may block (on D-Bus, on an unlock prompt, on the disk): call them from worker
// threads, never from the main loop. Implementations are safe to use from several threads at
// once. No call throws for a platform failure; the outcome carries it instead, so that each
// caller can word it for its own user.
class SecretStore {
  public:
    virtual ~SecretStore() = default;

    // ok with the bytes, notFound when there is no such item, locked or failed.
    virtual SecretRead read(std::string_view service, std::string_view account) = 0;
    // Replaces the bytes of an existing item; notFound (and nothing written) when there is none.
    virtual SecretOutcome update(std::string_view service, std::string_view account,
                                 std::string_view bytes) = 0;
    // Creates the item with `bytes` (an item that appeared meanwhile is replaced).
    virtual SecretOutcome add(std::string_view service, std::string_view account,
                              std::string_view bytes) = 0;
    // Deletes the item; notFound when there was none, which callers treat as done.
    virtual SecretOutcome remove(std::string_view service, std::string_view account) = 0;

    // Update, then add when the update found no item. On failure `step` names the half that
    // failed; on success it names the half that stored the bytes.
    SecretWrite write(std::string_view service, std::string_view account, std::string_view bytes);
};

// The store the configuration asks for: "secret-service" always uses the Secret Service,
// "file" always uses the private file vault under `locations.dataFolder`, "auto" uses the
// Secret Service when its bus name is owned or activatable on the session bus (probed once,
// here) and the file vault otherwise.
std::shared_ptr<SecretStore> makeSecretStore(const Config& config, const Locations& locations);

}  // namespace quillory
