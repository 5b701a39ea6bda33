/*
 * Reads a descriptor in fixed-size blocks and cuts the bytes into lines. The unread rest of a
 * block is kept between begin_ and end_ from one call of next to the next. Each line is built in
 * its own string with spare room for the JSON reader's padding.
 */
#include "app/LineReader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "app/LineJson.h"

namespace quillory {

namespace {

// Appends [data, data + size) keeping LineJson::padding spare, growing geometrically.
void appendPadded(std::string& line, const char* data, std::size_t size) {
    // For example, a first 8-byte append reserves at least 72 bytes. Doubling the capacity keeps a
    // line that spans many blocks from reallocating on every append.
    const std::size_t needed = line.size() + size + LineJson::padding;
    if (line.capacity() < needed) {
        line.reserve(std::max(needed, line.capacity() * 2));
    }
    line.append(data, size);
}

}  // namespace

LineReader::LineReader(int fd, std::size_t blockSize)
    : fd_(fd), block_(std::max<std::size_t>(blockSize, 1)) {}

bool LineReader::fill() {
    while (!ended_) {
        const ssize_t got = ::read(fd_, block_.data(), block_.size());
        if (got > 0) {
            begin_ = 0;
            end_ = static_cast<std::size_t>(got);
            return true;
        }
        // An interrupted read is retried. Any other failure, or a return of 0 at end of file, ends
        // the input for good.
        if (got < 0 && errno == EINTR) {
            continue;
        }
        ended_ = true;
    }
    return false;
}

std::optional<std::string> LineReader::next() {
    std::string line;
    for (;;) {
        if (begin_ == end_ && !fill()) {
            // Whatever came after the last '\n' is a line too; nothing at all is the end.
            if (line.empty()) {
                return std::nullopt;
            }
            return line;
        }
        const char* start = block_.data() + begin_;
        const auto* newline = static_cast<const char*>(std::memchr(start, '\n', end_ - begin_));
        if (newline != nullptr) {
            appendPadded(line, start, static_cast<std::size_t>(newline - start));
            // Skipping past the '\n' leaves the rest of the block for the next call.
            begin_ += static_cast<std::size_t>(newline - start) + 1;
            return line;
        }
        appendPadded(line, start, end_ - begin_);
        begin_ = end_;
    }
}

}  // namespace quillory
