#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

namespace quillory::detail {

// Syncs a file that is still being written, on a thread of its own: each request() asks for
// the data written so far to reach the disk, without waiting for it. A large file synced in
// steps while it arrives leaves its final sync almost nothing to do; without them that sync
// waits for the whole file's data and its block allocation at once (on ext4 some 50 ms per
// 100 MB). Only a head start: the final sync is what reports a disk's refusal.
class BackgroundSync {
  public:
    // Works on its own duplicate of `fd`.
    explicit BackgroundSync(int fd);
    // Waits for a sync in progress, drops one only asked for.
    ~BackgroundSync();
    BackgroundSync(const BackgroundSync&) = delete;
    BackgroundSync& operator=(const BackgroundSync&) = delete;

    void request();

  private:
    void run() noexcept;

    int fd_ = -1;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool wanted_ = false;    // guarded by mutex_
    bool stopping_ = false;  // guarded by mutex_
    std::thread thread_;
};

// The file a response body streams into: created (or truncated) with mode 0600 by open(),
// removed again unless finish() runs. Failures are "file" platform errors.
class BodyFile {
  public:
    BodyFile() = default;
    ~BodyFile();
    BodyFile(const BodyFile&) = delete;
    BodyFile& operator=(const BodyFile&) = delete;

    // `durable`: the file will be synced once complete, so it is synced in steps of several
    // MiB while it is written (BackgroundSync).
    void open(const std::filesystem::path& path, bool durable = false);
    void write(const char* data, std::size_t size);
    // Closes and keeps the file; nothing happens when it was never opened.
    void finish();

  private:
    std::filesystem::path path_;
    int fd_ = -1;
    std::unique_ptr<BackgroundSync> sync_;  // only for a durable file
    std::uint64_t unsynced_ = 0;            // bytes written since the last step was asked for
};

}  // namespace quillory::detail
