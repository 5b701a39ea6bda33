#include "net/internal/BodyFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "core/Files.h"
#include "core/HostError.h"

namespace quillory::detail {

namespace {

[[noreturn]] void throwFile(std::string_view action, const std::filesystem::path& path, int error) {
    files::throwError(action, path, error);
}

}  // namespace

BodyFile::~BodyFile() {
    if (fd_ >= 0) {
        ::close(fd_);
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }
}

void BodyFile::open(const std::filesystem::path& path) {
    path_ = path;
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd_ < 0) {
        throwFile("Cannot create", path, errno);
    }
}

void BodyFile::write(const char* data, std::size_t size) {
    files::writeAll(fd_, data, size, path_);
}

void BodyFile::finish() {
    if (fd_ < 0) {
        return;
    }
    const int result = ::close(fd_);
    const int error = errno;
    // The descriptor is released either way; the destructor must not close it again.
    fd_ = -1;
    if (result != 0) {
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
        throwFile("Cannot write", path_, error);
    }
}

}  // namespace quillory::detail
