#pragma once

#include <cstddef>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace quillory {

// Reads one bridge line into a JSON tree at simdjson's speed. A line it takes gives exactly the
// tree nlohmann's parser would give; anything else (malformed text, nesting at `maxDepth` or
// deeper, numbers beyond 64 bits) gives nullopt and is left to nlohmann's parser, which decides
// what is wrong with it. Not thread-safe: one per thread that reads lines.
class LineJson {
  public:
    // Bytes that must be readable after the end of the text handed to read().
    static constexpr std::size_t padding = 64;

    explicit LineJson(std::size_t maxDepth);
    ~LineJson();
    LineJson(const LineJson&) = delete;
    LineJson& operator=(const LineJson&) = delete;

    // `text` must be followed by at least `padding` readable bytes (their values don't matter).
    std::optional<nlohmann::json> read(std::string_view text);

    // Reserves the padding after `text`'s characters, reallocating only when it has no room.
    static void pad(std::string& text);

  private:
    struct Parser;
    std::unique_ptr<Parser> parser_;
    std::size_t maxDepth_;
};

}  // namespace quillory
