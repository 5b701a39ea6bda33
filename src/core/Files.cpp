/*
 * Writes files so that readers see either the old or the new content: bytes go to a mkostemp
 * temporary next to the target, and commit() sets the mode, fsyncs, renames over the target and
 * fsyncs the folder. FileLock serialises writers across processes with flock(2), and the files::
 * helpers share one error path (throwError) and one sync path that reports each synced path to an
 * optional test observer. removeStrayTemporaries cleans up temporaries left by writers that died
 * before commit. Locations derives per-user folders from XDG variables, TMPDIR and HOME.
 */
#include "core/Files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <utility>
#include <vector>

#include "core/FileHandle.h"
#include "core/HostError.h"

namespace quillory {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void throwErrno(std::string_view action, const fs::path& path, int error) {
    files::throwError(action, path, error);
}

fs::path environmentPath(const char* name, const fs::path& fallback) {
    const char* value = std::getenv(name);
    // Only absolute values count; an unset, empty or relative variable falls back.
    if (value != nullptr && value[0] == '/') {
        return value;
    }
    return fallback;
}

fs::path folderOf(const fs::path& file) {
    return file.has_parent_path() ? file.parent_path() : fs::path(".");
}

std::mutex observerMutex;
std::function<void(const fs::path&)> syncObserver;  // guarded by observerMutex

void reportSync(const fs::path& path) {
    // The observer is copied under the lock and called outside it, so an observer may itself call
    // observeSyncs without deadlocking.
    std::function<void(const fs::path&)> observer;
    {
        const std::lock_guard lock(observerMutex);
        observer = syncObserver;
    }
    if (observer) {
        observer(path);
    }
}

// The process's umask, read without changing it (umask(2) can only set it, which would race
// with other threads creating files).
mode_t currentUmask() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("Umask:")) {
            // The field is octal text, for example "Umask:\t0022", which gives 022; a missing line
            // also yields 022.
            return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8) & 0777);
        }
    }
    return 022;
}

// Where a user's document really lives: symbolic links are followed to the file they name,
// which need not exist yet (writing through a link creates it, as any editor would).
fs::path documentPath(fs::path target) {
    std::error_code error;
    // Stops after 40 links so a loop of links cannot spin forever. A relative link resolves
    // against the link's own folder: /home/u/doc.md naming ../shared/doc.md becomes
    // /home/shared/doc.md.
    for (int hops = 0; hops < 40 && fs::is_symlink(target, error); ++hops) {
        const fs::path link = fs::read_symlink(target, error);
        if (error) {
            break;
        }
        target = (link.is_absolute() ? link : target.parent_path() / link).lexically_normal();
    }
    return target;
}

}  // namespace

AtomicFile::AtomicFile(fs::path target, FileKind kind) : target_(std::move(target)) {
    if (kind == FileKind::userDocument) {
        target_ = documentPath(target_);
        struct stat existing {};
        // With a umask of 022 a new document gets 0666 & ~022 = 0644.
        mode_ = ::stat(target_.c_str(), &existing) == 0 ? existing.st_mode & 07777
                                                         : 0666 & ~currentUmask();
    } else if (kind == FileKind::folderItem) {
        struct stat existing {};
        // lstat, not stat, so a symbolic link under the name is not followed; anything other than
        // a regular file leaves the 0600 default.
        if (::lstat(target_.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
            mode_ = existing.st_mode & 0777;
        }
    } else {
        files::ensurePrivateDirectory(folderOf(target_));
    }
    const fs::path folder = folderOf(target_);
    // The temporary sits in the target's own folder so that the later rename(2) stays on one file
    // system.
    std::string pattern = (folder / ("." + target_.filename().string() + ".XXXXXX")).string();
    fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);  // mkostemp creates the file with mode 0600
    if (fd_ < 0) {
        throwErrno("Cannot create a temporary file in", folder, errno);
    }
    temporary_ = pattern;
}

AtomicFile::~AtomicFile() {
    // An open descriptor here means commit() never got as far as closing it, so the half-written
    // temporary is removed.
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
    // mkostemp already created the file 0600, so fchmod runs only for another mode.
    if (mode_ != 0600 && ::fchmod(fd_, mode_) != 0) {
        throwErrno("Cannot set the mode of", temporary_, errno);
    }
    // The data is synced before the rename, so after a crash the target name never points at
    // unwritten bytes.
    files::syncFile(fd_, temporary_);
    if (::close(fd_) != 0) {
        // The descriptor is marked closed before throwing so the destructor does not close it
        // again; the temporary is removed here instead.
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
    // Makes the rename itself durable. If this throws, the target has already been replaced.
    files::syncFolder(folderOf(target_));
}

namespace {

// Takes an exclusive flock on `fd` (closed on failure); `path` names it in errors.
int lockDescriptor(int fd, const fs::path& path) {
    // Takes the raw open(2) result so a failed open is reported with the errno it left.
    if (fd < 0) {
        throwErrno("Cannot open the lock", path, errno);
    }
    // flock blocks until the lock is free; EINTR restarts the wait, and any other failure closes
    // the descriptor so it does not leak.
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            const int error = errno;
            ::close(fd);
            throwErrno("Cannot lock", path, error);
        }
    }
    return fd;
}

}  // namespace

FileLock FileLock::exclusive(const fs::path& lockFile) {
    // O_NOFOLLOW makes open fail on a symbolic link at the lock name instead of locking whatever
    // it points to.
    return FileLock(lockDescriptor(
        ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600), lockFile));
}

FileLock FileLock::folder(const fs::path& folder) {
    return FileLock(
        lockDescriptor(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), folder));
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock::~FileLock() {
    if (fd_ >= 0) {
        ::close(fd_);  // closing the last descriptor releases the lock
    }
}

namespace files {

void throwError(std::string_view action, const fs::path& path, int error) {
    throw platformError(
        "file", std::string(action) + " " + path.string() + ": " + std::strerror(error), error);
}

void writeAll(int fd, const void* data, std::size_t size, const fs::path& path) {
    const auto* in = static_cast<const std::uint8_t*>(data);
    // Short writes advance the pointer: 10 bytes with 4 written leaves 6 for the next call.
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

void copyAtomically(const fs::path& source, const fs::path& target, FileKind kind) {
    const FileHandle input = FileHandle::open(source, O_RDONLY);
    AtomicFile output(target, kind);
    std::vector<std::uint8_t> block(1 << 20);
    // read returns 0 only at end of file, which ends the loop; every earlier block is the full 1
    // MiB.
    while (const std::size_t got = input.read(block.data(), block.size(), source)) {
        output.write(std::span(block.data(), got));
    }
    output.commit();
}

void ensurePrivateDirectory(const fs::path& folder) {
    std::error_code error;
    if (fs::is_directory(folder, error)) {
        return;
    }
    if (folder.has_parent_path() && folder.parent_path() != folder) {
        // Parents are created first, recursively; the recursion stops at the root, whose parent is
        // itself.
        ensurePrivateDirectory(folder.parent_path());
    }
    if (::mkdir(folder.c_str(), 0700) != 0) {
        const int failure = errno;
        // EEXIST is fine only when another thread or process made the folder meanwhile; a file
        // of that name is not a folder.
        if (failure != EEXIST || !fs::is_directory(folder, error)) {
            throwErrno("Cannot create folder", folder, failure);
        }
        return;
    }
    // Until its parent is synced, a new folder (and whatever is later synced inside it) can
    // vanish with a power cut.
    syncFolder(folderOf(folder.has_filename() ? folder : folder.parent_path()));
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

bool exists(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) {
        return true;
    }
    // stat follows links, so a dangling link also counts as absent.
    if (errno == ENOENT || errno == ENOTDIR) {
        return false;
    }
    throwErrno("Cannot look up", path, errno);
}

void syncFile(int fd, const fs::path& path) {
    if (::fsync(fd) != 0) {
        throwErrno("Cannot sync", path, errno);
    }
    reportSync(path);
}

void syncFolder(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        throwErrno("Cannot open folder", folder, errno);
    }
    const int result = ::fsync(fd);
    // errno is saved before close(2), which could overwrite it.
    const int error = errno;
    ::close(fd);
    if (result != 0) {
        throwErrno("Cannot sync folder", folder, error);
    }
    reportSync(folder);
}

void observeSyncs(std::function<void(const fs::path&)> observer) {
    const std::lock_guard lock(observerMutex);
    syncObserver = std::move(observer);
}

bool isAtomicTemporary(std::string_view name) {
    const auto dot = name.rfind('.');
    // Needs at least one name character between the leading dot and the last dot:
    // ".notes.txt.a1B2c3" passes (17 characters, last dot at 10, six after it), while "..a1B2c3"
    // fails on dot < 2.
    if (name.size() < 9 || name.front() != '.' || dot == std::string_view::npos || dot < 2 ||
        name.size() - dot - 1 != 6) {
        return false;
    }
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(dot) + 1, name.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

void removeStrayTemporaries(const fs::path& folder, std::chrono::seconds untouchedFor) {
    const auto now = fs::file_time_type::clock::now();
    std::error_code error;
    // Iteration stops at the first error; errors on single entries are ignored and the entry is
    // skipped.
    for (fs::directory_iterator entry(folder, error); !error && entry != fs::directory_iterator();
         entry.increment(error)) {
        std::error_code ignored;
        if (isAtomicTemporary(entry->path().filename().string()) &&
            entry->is_regular_file(ignored) &&
            now - entry->last_write_time(ignored) >= untouchedFor) {
            fs::remove(entry->path(), ignored);
        }
    }
}

}  // namespace files

Locations Locations::fromEnvironment() {
    // Without an absolute HOME the data folder becomes /.local/share/quillory.
    const fs::path home = environmentPath("HOME", "/");
    Locations locations;
    locations.dataFolder = environmentPath("XDG_DATA_HOME", home / ".local/share") / "quillory";
    locations.configFile =
        environmentPath("XDG_CONFIG_HOME", home / ".config") / "quillory" / "config.json";
    locations.tempFolder = environmentPath("TMPDIR", "/tmp");
    return locations;
}

}  // namespace quillory
