/*
 * Stores each secret as one file in a private folder, named by sha256Hex of a key built from its
 * service and account. Reads go through a no-follow descriptor. Writes go through
 * files::writeAtomically after making sure the folder exists. Deletes unlink the file and then
 * sync the folder. System errors become SecretOutcome values rather than exceptions.
 */
#include "platform/linux/FileSecretStore.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/Digest.h"
#include "core/Files.h"
#include "core/HostError.h"

namespace quillory {

namespace fs = std::filesystem;

namespace {

// Closes the descriptor when it leaves scope, so every early return of read releases it.
class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

// EMFILE, ENFILE and ENOMEM map to exhausted; every other errno maps to failed.
SecretStatus failureStatus(int error) {
    return error == EMFILE || error == ENFILE || error == ENOMEM ? SecretStatus::exhausted
                                                                  : SecretStatus::failed;
}

// The detail reads "Cannot open <path>: <strerror text>", and the status is taken from the errno.
SecretOutcome systemFailure(std::string_view action, const fs::path& path, int error) {
    return {failureStatus(error),
            std::string(action) + " " + path.string() + ": " + std::strerror(error)};
}

// A HostError from either step becomes an outcome with its code's status and its message. Success
// returns the default ok outcome.
SecretOutcome writeItem(const fs::path& folder, const fs::path& file, std::string_view bytes) {
    try {
        files::ensurePrivateDirectory(folder);
        files::writeAtomically(file, bytes);
    } catch (const HostError& error) {
        return {failureStatus(error.code()), error.message()};
    }
    return {};
}

}  // namespace

FileSecretStore::FileSecretStore(fs::path folder) : folder_(std::move(folder)) {
    // A write cut short by the end of its process leaves its temporary behind; one an hour old
    // belongs to no write still running.
    files::removeStrayTemporaries(folder_, std::chrono::hours(1));
}

fs::path FileSecretStore::itemPath(std::string_view service, std::string_view account) const {
    // The service length prefix keeps apart pairs that would otherwise concatenate alike: ("ab",
    // "c") gives "2:abc" while ("a", "bc") gives "1:abc", so they hash to different files.
    std::string key = std::to_string(service.size());
    key.push_back(':');
    key.append(service);
    key.append(account);
    return folder_ / sha256Hex(key);
}

SecretRead FileSecretStore::read(std::string_view service, std::string_view account) {
    const fs::path file = itemPath(service, account);
    // O_NOFOLLOW makes a symlink at the item's path fail to open instead of being read through.
    const FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) {
        // Only a missing file counts as notFound; any other open error is a failure.
        if (errno == ENOENT) {
            return {SecretStatus::notFound, {}, std::nullopt};
        }
        auto failure = systemFailure("Cannot open", file, errno);
        return {failure.status, std::move(failure.detail), std::nullopt};
    }
    std::string bytes;
    char buffer[4096];
    // Reads 4096-byte chunks until end of file and retries reads interrupted by a signal. An empty
    // file yields ok with empty bytes.
    for (;;) {
        const ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
        if (count == 0) {
            break;
        }
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            auto failure = systemFailure("Cannot read", file, errno);
            return {failure.status, std::move(failure.detail), std::nullopt};
        }
        bytes.append(buffer, static_cast<std::size_t>(count));
    }
    return {SecretStatus::ok, {}, std::move(bytes)};
}

SecretOutcome FileSecretStore::update(std::string_view service, std::string_view account,
                                      std::string_view bytes) {
    const fs::path file = itemPath(service, account);
    std::error_code error;
    // symlink_status does not follow links, so a link counts as an existing item. A missing file
    // or folder reports no_such_file_or_directory and becomes notFound; any other error fails.
    const auto status = fs::symlink_status(file, error);
    if (error && error != std::errc::no_such_file_or_directory) {
        return {SecretStatus::failed, "Cannot inspect " + file.string() + ": " + error.message()};
    }
    if (!fs::exists(status)) {
        return {SecretStatus::notFound, {}};
    }
    return writeItem(folder_, file, bytes);
}

SecretOutcome FileSecretStore::add(std::string_view service, std::string_view account,
                                   std::string_view bytes) {
    // There is no existence check, so a file already there is simply replaced.
    return writeItem(folder_, itemPath(service, account), bytes);
}

SecretOutcome FileSecretStore::remove(std::string_view service, std::string_view account) {
    const fs::path file = itemPath(service, account);
    if (::unlink(file.c_str()) != 0) {
        if (errno == ENOENT) {
            return {SecretStatus::notFound, {}};
        }
        return systemFailure("Cannot delete", file, errno);
    }
    // Without this a crash could bring the item back: a sign-out undone.
    try {
        files::syncFolder(folder_);
    } catch (const HostError& error) {
        // The file is already unlinked at this point, so a failed sync reports a failure for a
        // delete that did take place.
        return {failureStatus(error.code()), error.message()};
    }
    return {};
}

}  // namespace quillory
