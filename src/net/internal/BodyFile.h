#pragma once

#include <cstddef>
#include <filesystem>

namespace quillory::detail {

// The file a response body streams into: created (or truncated) with mode 0600 by open(),
// removed again unless finish() runs. Failures are "file" platform errors.
class BodyFile {
  public:
    BodyFile() = default;
    ~BodyFile();
    BodyFile(const BodyFile&) = delete;
    BodyFile& operator=(const BodyFile&) = delete;

    void open(const std::filesystem::path& path);
    void write(const char* data, std::size_t size);
    // Closes and keeps the file; nothing happens when it was never opened.
    void finish();

  private:
    std::filesystem::path path_;
    int fd_ = -1;
};

}  // namespace quillory::detail
