#include "core/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/HostError.h"

namespace quillory {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void throwErrno(std::string_view action, const fs::path& path, int error) {
    files::throwError(action, path, error);
}

void syncFolder(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        throwErrno("Cannot open folder", folder, errno);
    }
    const int result = ::fsync(fd);
    const int error = errno;
    ::close(fd);
    if (result != 0) {
        throwErrno("Cannot sync folder", folder, error);
    }
}

fs::path environmentPath(const char* name, const fs::path& fallback) {
    const char* value = std::getenv(name);
    if (value != nullptr && value[0] == '/') {
        return value;
    }
    return fallback;
}

}  // namespace

AtomicFile::AtomicFile(fs::path target) : target_(std::move(target)) {
    const fs::path folder = target_.has_parent_path() ? target_.parent_path() : fs::path(".");
    files::ensurePrivateDirectory(folder);
    std::string pattern = (folder / ("." + target_.filename().string() + ".XXXXXX")).string();
    fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);  // mkostemp creates the file with mode 0600
    if (fd_ < 0) {
        throwErrno("Cannot create a temporary file in", folder, errno);
    }
    temporary_ = pattern;
}

AtomicFile::~AtomicFile() {
    if (fd_ >= 0) {
        ::close(fd_);
        ::unlink(temporary_.c_str());
    }
}

void AtomicFile::write(std::span<const std::uint8_t> bytes) {
    files::writeAll(fd_, bytes.data(), bytes.size(), temporary_);
}

void AtomicFile::write(std::string_view bytes) {
    write(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

void AtomicFile::commit() {
    if (::fsync(fd_) != 0) {
        throwErrno("Cannot sync", temporary_, errno);
    }
    if (::close(fd_) != 0) {
        fd_ = -1;
        const int error = errno;
        ::unlink(temporary_.c_str());
        throwErrno("Cannot close", temporary_, error);
    }
    fd_ = -1;
    if (::rename(temporary_.c_str(), target_.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary_.c_str());
        throwErrno("Cannot replace", target_, error);
    }
    syncFolder(target_.has_parent_path() ? target_.parent_path() : fs::path("."));
}

namespace files {

void throwError(std::string_view action, const fs::path& path, int error) {
    throw platformError(
        "file", std::string(action) + " " + path.string() + ": " + std::strerror(error), error);
}

void writeAll(int fd, const void* data, std::size_t size, const fs::path& path) {
    const auto* in = static_cast<const std::uint8_t*>(data);
    while (size > 0) {
        const ssize_t written = ::write(fd, in, size);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            throwError("Cannot write", path, errno);
        }
        in += written;
        size -= static_cast<std::size_t>(written);
    }
}

void writeAtomically(const fs::path& target, std::span<const std::uint8_t> bytes) {
    AtomicFile file(target);
    file.write(bytes);
    file.commit();
}

void writeAtomically(const fs::path& target, std::string_view bytes) {
    AtomicFile file(target);
    file.write(bytes);
    file.commit();
}

void ensurePrivateDirectory(const fs::path& folder) {
    std::error_code error;
    if (fs::is_directory(folder, error)) {
        return;
    }
    if (folder.has_parent_path() && folder.parent_path() != folder) {
        ensurePrivateDirectory(folder.parent_path());
    }
    if (::mkdir(folder.c_str(), 0700) != 0) {
        const int failure = errno;
        // EEXIST is fine only when another thread or process made the folder meanwhile; a file
        // of that name is not a folder.
        if (failure != EEXIST || !fs::is_directory(folder, error)) {
            throwErrno("Cannot create folder", folder, failure);
        }
    }
}

std::string readAll(const fs::path& file) {
    std::ifstream input(file, std::ios::binary);
    if (!input) {
        throwErrno("Cannot open", file, errno);
    }
    std::ostringstream content;
    content << input.rdbuf();
    if (input.bad()) {
        throwErrno("Cannot read", file, errno);
    }
    return std::move(content).str();
}

}  // namespace files

Locations Locations::fromEnvironment() {
    const fs::path home = environmentPath("HOME", "/");
    Locations locations;
    locations.dataFolder = environmentPath("XDG_DATA_HOME", home / ".local/share") / "quillory";
    locations.configFile =
        environmentPath("XDG_CONFIG_HOME", home / ".config") / "quillory" / "config.json";
    locations.tempFolder = environmentPath("TMPDIR", "/tmp");
    return locations;
}

}  // namespace quillory
