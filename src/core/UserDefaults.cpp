/*
 * Keeps user preferences as one JSON object in a file. value re-reads the whole file on each call
 * and turns any HostError into null. update creates the directory and takes an exclusive lock file
 * beside the data. Under that lock it reads the object again, applies the caller's change to one
 * key, and replaces the file through an atomic write.
 */
#include "core/UserDefaults.h"

#include <string>
#include <utility>

#include "core/Files.h"
#include "core/HostError.h"

namespace quillory {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// The object in `file`, empty when there is no file. Anything but a JSON object is thrown.
json readObject(const fs::path& file) {
    if (!files::exists(file)) {
        return json::object();
    }
    // With exceptions off, malformed text parses to a discarded value. That value is not an
    // object, so syntax errors and non-object documents both end in the same HostError.
    json document = json::parse(files::readAll(file), nullptr, /*allow_exceptions=*/false);
    if (!document.is_object()) {
        throw platformError("json", file.string() + " is not a JSON object");
    }
    return document;
}

}  // namespace

UserDefaults::UserDefaults(fs::path file) : file_(std::move(file)) {}

UserDefaults UserDefaults::standard() {
    return UserDefaults(Locations::fromEnvironment().configFile.parent_path() / "defaults.json");
}

json UserDefaults::value(std::string_view key) const {
    try {
        const json document = readObject(file_);
        const auto found = document.find(key);
        return found == document.end() ? json() : *found;
    } catch (const HostError&) {
        return json();
    }
}

void UserDefaults::update(std::string_view key, const std::function<void(json&)>& change) {
    files::ensurePrivateDirectory(file_.parent_path());
    // The lock lives in its own file because the atomic write replaces defaults.json itself, so a
    // lock held on that file would not guard its replacement.
    const FileLock lock = FileLock::exclusive(file_.parent_path() / ".defaults.lock");
    json document = readObject(file_);
    const std::string name(key);
    // `change` edits a copy. If it throws, `document` is untouched and nothing is written.
    json value = document.contains(name) ? document[name] : json();
    change(value);
    if (value.is_null()) {
        // Clearing a key that was never present writes nothing.
        if (!document.contains(name)) {
            return;
        }
        document.erase(name);
    } else {
        document[name] = std::move(value);
    }
    // error_handler_t::replace writes invalid UTF-8 as U+FFFD instead of throwing, so one bad
    // string cannot block saving every other key.
    files::writeAtomically(file_,
                           document.dump(2, ' ', false, json::error_handler_t::replace) + "\n");
}

void UserDefaults::set(std::string_view key, json value) {
    update(key, [&](json& current) { current = std::move(value); });
}

}  // namespace quillory
