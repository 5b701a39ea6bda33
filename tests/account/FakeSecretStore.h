/*
 * Keeps secrets in a std::map keyed by (service, account) pairs behind one mutex, so code written
 * against SecretStore can be driven in tests. Each of read, update, add and remove takes the lock,
 * then either returns the status held in its fail field or works on the map. put, get and items
 * let a test arrange and inspect the stored bytes directly, and they ignore the fail fields. A
 * fail field stays in force for every later call of its kind until the test resets it to
 * std::nullopt.
 */
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/SecretStore.h"

namespace quillory::testing {

// An in-memory SecretStore that can be told to fail any of its calls with a given status.
class FakeSecretStore final : public SecretStore {
  public:
    using Key = std::pair<std::string, std::string>;

    // When one of these holds a status, the matching call returns that status with a fixed message
    // instead of touching the map.
    std::optional<SecretStatus> failRead;
    std::optional<SecretStatus> failUpdate;
    std::optional<SecretStatus> failAdd;
    std::optional<SecretStatus> failRemove;

    SecretRead read(std::string_view service, std::string_view account) override {
        const std::lock_guard lock(mutex_);
        if (failRead) {
            return {*failRead, "fake read failure", std::nullopt};
        }
        const auto found = items_.find(key(service, account));
        if (found == items_.end()) {
            return {SecretStatus::notFound, {}, std::nullopt};
        }
        return {SecretStatus::ok, {}, found->second};
    }

    SecretOutcome update(std::string_view service, std::string_view account,
                         std::string_view bytes) override {
        const std::lock_guard lock(mutex_);
        const auto found = items_.find(key(service, account));
        if (found == items_.end()) {
            return {SecretStatus::notFound, {}};
        }
        // The lookup comes first, so update on an absent key reports notFound even while
        // failUpdate is set.
        if (failUpdate) {
            return {*failUpdate, "fake update failure"};
        }
        found->second = std::string(bytes);
        return {};
    }

    SecretOutcome add(std::string_view service, std::string_view account,
                      std::string_view bytes) override {
        const std::lock_guard lock(mutex_);
        if (failAdd) {
            return {*failAdd, "fake add failure"};
        }
        // operator[] inserts or overwrites, so adding an existing key replaces its bytes instead
        // of failing.
        items_[key(service, account)] = std::string(bytes);
        return {};
    }

    SecretOutcome remove(std::string_view service, std::string_view account) override {
        const std::lock_guard lock(mutex_);
        if (failRemove) {
            return {*failRemove, "fake remove failure"};
        }
        // erase returns how many entries went, 0 or 1 for a map, and 0 is reported as notFound.
        return items_.erase(key(service, account)) > 0 ? SecretOutcome{}
                                                       : SecretOutcome{SecretStatus::notFound, {}};
    }

    // Direct access for arranging and checking the stored bytes.
    void put(std::string_view service, std::string_view account, std::string bytes) {
        const std::lock_guard lock(mutex_);
        items_[key(service, account)] = std::move(bytes);
    }
    std::optional<std::string> get(std::string_view service, std::string_view account) const {
        const std::lock_guard lock(mutex_);
        const auto found = items_.find(key(service, account));
        return found == items_.end() ? std::nullopt : std::optional(found->second);
    }
    std::map<Key, std::string> items() const {
        const std::lock_guard lock(mutex_);
        // Returns a copy taken under the lock, so the test can inspect it while other calls go on.
        return items_;
    }

  private:
    // Copies both views into owned strings, so the map key does not depend on the caller's
    // buffers.
    static Key key(std::string_view service, std::string_view account) {
        return {std::string(service), std::string(account)};
    }

    // mutable so the const accessors get and items can still lock it.
    mutable std::mutex mutex_;
    std::map<Key, std::string> items_;
};

}  // namespace quillory::testing
