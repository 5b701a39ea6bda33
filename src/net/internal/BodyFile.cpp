/*
 * Streams a response body into a newly created file that is deleted again unless finish() closes
 * it without error. For a durable file, write() counts bytes and every 8 MiB asks a BackgroundSync
 * to fdatasync its own duplicate descriptor on a separate thread. finish() and the destructor stop
 * that thread before closing the file.
 */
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

// A failed duplicate leaves fd_ at -1 and starts no thread, so request() then only sets a flag
// that nothing reads.
BackgroundSync::BackgroundSync(int fd) : fd_(::fcntl(fd, F_DUPFD_CLOEXEC, 0)) {
    if (fd_ < 0) {
        return;
    }
    try {
        thread_ = std::thread([this] { run(); });
    } catch (...) {
        // No thread, no head start: the final sync does all the work, as without this.
    }
}

BackgroundSync::~BackgroundSync() {
    if (thread_.joinable()) {
        {
            const std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_one();
        thread_.join();
    }
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

void BackgroundSync::request() {
    {
        const std::lock_guard lock(mutex_);
        wanted_ = true;
    }
    changed_.notify_one();
}

void BackgroundSync::run() noexcept {
    // The edge of a thread: nothing may escape it, and a failure only loses the head start.
    try {
        std::unique_lock lock(mutex_);
        for (;;) {
            // The predicate also covers a request made before the thread first reached the wait.
            changed_.wait(lock, [this] { return wanted_ || stopping_; });
            if (stopping_) {
                return;
            }
            wanted_ = false;
            // wanted_ is cleared before unlocking, so requests arriving during one fdatasync merge
            // into a single further sync.
            lock.unlock();
            ::fdatasync(fd_);
            lock.lock();
        }
    } catch (...) {
    }
}

BodyFile::~BodyFile() {
    sync_.reset();
    if (fd_ >= 0) {
        ::close(fd_);
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }
}

void BodyFile::open(const std::filesystem::path& path, bool durable) {
    path_ = path;
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd_ < 0) {
        throwFile("Cannot create", path, errno);
    }
    if (durable) {
        sync_ = std::make_unique<BackgroundSync>(fd_);
    }
}

void BodyFile::write(const char* data, std::size_t size) {
    files::writeAll(fd_, data, size, path_);
    // Example: three 3 MiB writes reach 9 MiB, which asks for a sync and resets the count to 0,
    // dropping the extra 1 MiB.
    constexpr std::uint64_t step = 8u << 20;
    unsynced_ += size;
    if (sync_ && unsynced_ >= step) {
        sync_->request();
        unsynced_ = 0;
    }
}

void BodyFile::finish() {
    if (fd_ < 0) {
        return;
    }
    sync_.reset();
    const int result = ::close(fd_);
    // errno is taken at once, before remove() can change it.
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
