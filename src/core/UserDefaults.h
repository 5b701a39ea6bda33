#pragma once

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string_view>

namespace quillory {

// The user's preferences and the host's small counters: one JSON object, key → value, in
// $XDG_CONFIG_HOME/quillory/defaults.json. Keys are "quillory." + area + "." + name. Reads take
// the file as it is; every update locks the file against other processes of this user, reads it
// again, changes one key and writes it atomically, so two hosts never drop each other's changes.
// Thread-safe: each call works on the file alone.
class UserDefaults {
  public:
    explicit UserDefaults(std::filesystem::path file);
    // The defaults file of this user (from the XDG variables).
    static UserDefaults standard();

    // The value under `key`; null when it is absent, or when the file is missing, unreadable or
    // not a JSON object (a preference then reads as unset).
    nlohmann::json value(std::string_view key) const;

    // Under the lock: hands `change` the current value of `key` (null when absent) to edit in
    // place; null afterwards removes the key. Throws HostError when the file cannot be read,
    // holds something other than a JSON object (it is left as it is, so nothing is lost), or
    // cannot be written. A throw from `change` leaves the file untouched.
    void update(std::string_view key, const std::function<void(nlohmann::json&)>& change);
    void set(std::string_view key, nlohmann::json value);

    const std::filesystem::path& file() const { return file_; }

  private:
    std::filesystem::path file_;
};

}  // namespace quillory
