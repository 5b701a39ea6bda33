/*
 * Wraps a POSIX file descriptor in a move-only owner that closes it on destruction, and adds
 * whole-buffer reads and writes, fsync and a checked close. Every failure goes through fail(),
 * which hands the action, path and errno to files::throwError, so these errors read the same as
 * the ones from Files.cpp. The path given to each call is used only in error text; the descriptor
 * alone decides which file is touched.
 */
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "core/Files.h"
#include "core/HostError.h"

namespace quillory {

// An owned POSIX file descriptor; closed (errors ignored) when dropped. Failures are thrown as
// HostError with the system's own text.
class FileHandle {
  public:
    FileHandle() = default;
    explicit FileHandle(int fd) : fd_(fd) {}
    ~FileHandle() { reset(); }
    FileHandle(FileHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    // The self-check matters: without it, reset() would close the descriptor that is about to be
    // taken back from `other`, which is this same object.
    FileHandle& operator=(FileHandle&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;

    // open(2) with O_CLOEXEC added; throws the system's error.
    static FileHandle open(const std::filesystem::path& path, int flags, mode_t mode = 0600) {
        const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
        if (fd < 0) {
            fail("Cannot open", path, errno);
        }
        return FileHandle(fd);
    }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

    // Reads up to `size` bytes (fewer only at the end of the file).
    std::size_t read(void* buffer, std::size_t size, const std::filesystem::path& path) const {
        auto* out = static_cast<std::uint8_t*>(buffer);
        std::size_t done = 0;
        // Loops because read(2) may return fewer bytes than asked. EINTR retries the same range; a
        // return of 0 means end of file, so the result is below `size` only at the end (for
        // example 1 MiB asked with 300 bytes left gives 300).
        while (done < size) {
            const ssize_t got = ::read(fd_, out + done, size - done);
            if (got < 0) {
                if (errno == EINTR) {
                    continue;
                }
                fail("Cannot read", path, errno);
            }
            if (got == 0) {
                break;
            }
            done += static_cast<std::size_t>(got);
        }
        return done;
    }

    void writeAll(const void* data, std::size_t size, const std::filesystem::path& path) const {
        files::writeAll(fd_, data, size, path);
    }
    void writeAll(std::string_view bytes, const std::filesystem::path& path) const {
        writeAll(bytes.data(), bytes.size(), path);
    }

    void sync(const std::filesystem::path& path) const { files::syncFile(fd_, path); }

    // Closes now and reports a failure of the close.
    void close(const std::filesystem::path& path) {
        // The descriptor is taken out before close(2) runs, so even when close fails and throws,
        // the destructor will not close the number a second time.
        const int fd = std::exchange(fd_, -1);
        if (fd >= 0 && ::close(fd) != 0) {
            fail("Cannot close", path, errno);
        }
    }

    // Ignores close errors; call close(path) instead when a failed close must be reported.
    void reset() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

    [[noreturn]] static void fail(std::string_view action, const std::filesystem::path& path,
                                  int error) {
        files::throwError(action, path, error);
    }

  private:
    int fd_ = -1;
};

}  // namespace quillory
