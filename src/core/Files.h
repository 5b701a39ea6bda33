#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace quillory {

// How an AtomicFile treats its folder and the mode of the file it writes.
enum class FileKind {
    // The host's own data: the folder is created (mode 0700) when missing; the file is 0600.
    privateData,
    // A file the user chose to save: the folder must exist; a symbolic link is written through
    // to the file it names; the file keeps the mode of the one it replaces, and a new file gets
    // 0666 less the process's umask, as any program saving a document would.
    userDocument,
    // An item in a folder that other programs keep too (a calendar folder a sync tool fills):
    // the folder must exist; the file keeps the permission bits of the regular file it
    // replaces, and a new one is 0600. A symbolic link under the name is replaced, never
    // followed out of the folder. The temporary's name ends in six random characters, never
    // in the item's extension, so a tool that picks items by extension skips it.
    folderItem,
};

// A file that appears under its final name only when commit() has written, synced and renamed
// it; until then the bytes go to a temporary file in the same folder (mode 0600 until commit),
// which is removed if the object dies uncommitted. Readers therefore see the old file or the new
// file, never a mix, and a failure (a full disk, say) leaves the old file as it was.
class AtomicFile {
  public:
    explicit AtomicFile(std::filesystem::path target, FileKind kind = FileKind::privateData);
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    void write(std::span<const std::uint8_t> bytes);
    void write(std::string_view bytes);
    // fsync, rename over the target, fsync the folder. Throws HostError on any failure.
    void commit();

    const std::filesystem::path& target() const { return target_; }

  private:
    std::filesystem::path target_;
    std::filesystem::path temporary_;
    int fd_ = -1;
    unsigned mode_ = 0600;
};

// Removes a file when dropped, whatever happened meanwhile; nothing when it is gone already or
// was released. For temporary files that must never outlive the request that made them.
class RemovedWhenDone {
  public:
    explicit RemovedWhenDone(std::filesystem::path file) : file_(std::move(file)) {}
    ~RemovedWhenDone() {
        if (!file_.empty()) {
            std::error_code ignored;
            std::filesystem::remove(file_, ignored);
        }
    }
    RemovedWhenDone(const RemovedWhenDone&) = delete;
    RemovedWhenDone& operator=(const RemovedWhenDone&) = delete;

    const std::filesystem::path& path() const { return file_; }
    // Keeps the file: the caller owns it from now on.
    std::filesystem::path release() { return std::exchange(file_, {}); }

  private:
    std::filesystem::path file_;
};

// An exclusive flock(2) on a lock file, held until the object dies. Serialises a
// read-check-write with other processes of this user (a second quillory-bridge, another
// session) that take the same lock. The lock file is created (0600) when missing and is never
// removed, so every process locks the same inode.
class FileLock {
  public:
    // Blocks until the lock is held. Throws HostError when the lock file cannot be opened.
    static FileLock exclusive(const std::filesystem::path& lockFile);
    // The same on a folder itself (nothing is created): how processes that write into one
    // folder, such as a backup folder the user chose, take turns.
    static FileLock folder(const std::filesystem::path& folder);
    ~FileLock();
    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&&) = delete;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

  private:
    explicit FileLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

namespace files {

// Throws the file system's failure as HostError: "<action> <path>: <strerror(error)>".
[[noreturn]] void throwError(std::string_view action, const std::filesystem::path& path, int error);
// Writes every byte to `fd`, retrying short writes and interruptions; failures name `path`.
void writeAll(int fd, const void* data, std::size_t size, const std::filesystem::path& path);

void writeAtomically(const std::filesystem::path& target, std::string_view bytes);
void writeAtomically(const std::filesystem::path& target, std::span<const std::uint8_t> bytes);
// Copies `source` over the user's file `target` atomically (FileKind::userDocument).
void copyAtomically(const std::filesystem::path& source, const std::filesystem::path& target,
                    FileKind kind);
// Creates the folder and any missing parents with mode 0700; each folder it creates is made
// durable by syncing the folder that holds it.
void ensurePrivateDirectory(const std::filesystem::path& folder);
std::string readAll(const std::filesystem::path& file);

// Whether something exists at `path`. Only "no such file" counts as absent: any other failure
// to look (permissions, I/O) is thrown, so that it is never mistaken for a missing file.
bool exists(const std::filesystem::path& path);

// fsync(2) of an open file; failures name `path`.
void syncFile(int fd, const std::filesystem::path& path);
// fsync(2) of a folder, which makes the names created, renamed or removed in it durable.
void syncFolder(const std::filesystem::path& folder);
// Test seam: `observer` hears the path of every file and folder synced through the two calls
// above from now on; an empty function stops it. Thread-safe.
void observeSyncs(std::function<void(const std::filesystem::path&)> observer);

// Whether `name` is the name of an AtomicFile's temporary: "." + target name + "." + six
// letters or digits.
bool isAtomicTemporary(std::string_view name);
// Removes the AtomicFile temporaries in `folder` (not below it) that a process ended before it
// could commit or remove them: all of them when no writer of this folder can be running (under
// the folder's FileLock), otherwise only those untouched for `untouchedFor`. Errors are
// ignored: this is housekeeping.
void removeStrayTemporaries(const std::filesystem::path& folder,
                            std::chrono::seconds untouchedFor = std::chrono::seconds(0));

}  // namespace files

// Per-user locations, from the XDG variables and TMPDIR like every desktop program.
struct Locations {
    std::filesystem::path dataFolder;  // $XDG_DATA_HOME/quillory
    std::filesystem::path configFile;  // $XDG_CONFIG_HOME/quillory/config.json
    std::filesystem::path tempFolder;  // $TMPDIR or /tmp

    static Locations fromEnvironment();
};

}  // namespace quillory
