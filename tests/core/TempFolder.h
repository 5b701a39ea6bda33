/*
 * Test helper that makes a private, uniquely named directory and deletes it recursively when the
 * object is destroyed. Tests build paths inside it with operator/.
 */
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace quillory::testing {

// A fresh folder under the temporary folder, removed with everything in it at scope exit.
class TempFolder {
  public:
    TempFolder() {
        // TMPDIR is used only when it is set and absolute; otherwise the base is /tmp.
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr && base[0] == '/' ? base : "/tmp") +
                              "/quillory-test-XXXXXX";
        // mkdtemp replaces the trailing XXXXXX in place and creates the folder, so it needs the
        // string's writable buffer. path_ is set only once the folder exists.
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = pattern;
    }
    ~TempFolder() {
        // The error_code overload of remove_all keeps the destructor from throwing when removal
        // fails.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    // Copying is deleted so that two objects never remove the same folder.
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& child) const {
        return path_ / child;
    }

  private:
    std::filesystem::path path_;
};

}  // namespace quillory::testing
