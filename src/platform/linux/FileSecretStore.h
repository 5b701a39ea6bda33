#pragma once

#include <filesystem>
#include <string>

#include "platform/SecretStore.h"

namespace quillory {

// The fallback vault for machines without a Secret Service, or when the configuration asks for
// it: one file per item in a private folder (0700), each written atomically with mode 0600.
// The bytes are NOT encrypted at rest: they are protected only by the file permissions, so
// anyone with the user's (or root's) file access, or a copy of an unencrypted backup, can read
// them. That is why this store is used only when no Secret Service is reachable or when the
// configuration says "file".
//
// File names are the hex SHA-256 of the service's length in decimal, ":", the service and the
// account (the length keeps every pair distinct, whatever bytes the names hold); the names
// themselves never become part of a path, so no input can steer a file outside the folder.
class FileSecretStore final : public SecretStore {
  public:
    // `folder` is created (mode 0700) on the first write; typically `<dataFolder>/vault`.
    explicit FileSecretStore(std::filesystem::path folder);

    SecretRead read(std::string_view service, std::string_view account) override;
    SecretOutcome update(std::string_view service, std::string_view account,
                         std::string_view bytes) override;
    SecretOutcome add(std::string_view service, std::string_view account,
                      std::string_view bytes) override;
    SecretOutcome remove(std::string_view service, std::string_view account) override;

    const std::filesystem::path& folder() const { return folder_; }
    // Where the item of (service, account) is kept.
    std::filesystem::path itemPath(std::string_view service, std::string_view account) const;

  private:
    std::filesystem::path folder_;
};

}  // namespace quillory
