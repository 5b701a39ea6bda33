#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace quillory {

// Splits what a file descriptor delivers into lines ending in '\n'; a last line without one
// still counts. Each line comes as its own string with LineJson::padding spare capacity, so the
// JSON reader can take it in place. Reads in blocks with read(2), not through stdio.
class LineReader {
  public:
    explicit LineReader(int fd, std::size_t blockSize = 1 << 20);

    // The next line without its '\n', or nullopt once the input has ended (or failed).
    std::optional<std::string> next();

  private:
    // Reads the next block; false at the end of input.
    bool fill();

    int fd_;
    std::vector<char> block_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    bool ended_ = false;
};

}  // namespace quillory
