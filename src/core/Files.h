#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace quillory {

// A file that appears under its final name only when commit() has written, synced and renamed
// it; until then the bytes go to a private temporary file in the same folder (mode 0600), which
// is removed if the object dies uncommitted. Readers therefore see the old file or the new file,
// never a mix. The folder is created (mode 0700) when missing.
class AtomicFile {
  public:
    explicit AtomicFile(std::filesystem::path target);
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
};

namespace files {

// Throws the file system's failure as HostError: "<action> <path>: <strerror(error)>".
[[noreturn]] void throwError(std::string_view action, const std::filesystem::path& path, int error);
// Writes every byte to `fd`, retrying short writes and interruptions; failures name `path`.
void writeAll(int fd, const void* data, std::size_t size, const std::filesystem::path& path);

void writeAtomically(const std::filesystem::path& target, std::string_view bytes);
void writeAtomically(const std::filesystem::path& target, std::span<const std::uint8_t> bytes);
// Creates the folder and any missing parents with mode 0700.
void ensurePrivateDirectory(const std::filesystem::path& folder);
std::string readAll(const std::filesystem::path& file);

}  // namespace files

// Per-user locations, from the XDG variables and TMPDIR like every desktop program.
struct Locations {
    std::filesystem::path dataFolder;  // $XDG_DATA_HOME/quillory
    std::filesystem::path configFile;  // $XDG_CONFIG_HOME/quillory/config.json
    std::filesystem::path tempFolder;  // $TMPDIR or /tmp

    static Locations fromEnvironment();
};

}  // namespace quillory
