#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace quillory {

// Reads the few members of a library text the host cares about without building a tree of the
// whole document: a library can be tens of megabytes and a save reads two of them. Keeps its
// parser's buffers between scans, so one scanner per caller thread.
class LibraryScanner {
  public:
    struct Facts {
        bool object = false;                  // the text is a JSON object
        std::optional<std::int64_t> version;  // top-level "version" when it is an integer
        std::optional<std::int64_t> revision;
        std::set<std::string> references;  // PDF references in "books"
    };

    LibraryScanner();
    ~LibraryScanner();
    LibraryScanner(const LibraryScanner&) = delete;
    LibraryScanner& operator=(const LibraryScanner&) = delete;

    // Validates `text` as JSON (the parser's message is thrown as HostError otherwise).
    Facts scan(std::string_view text);
    // Reads and scans a file.
    Facts scanFile(const std::filesystem::path& file);

    // Whether `bytes` are well-formed UTF-8 (no overlong forms, surrogates or values past
    // U+10FFFF).
    static bool validUtf8(std::string_view bytes);

  private:
    struct Parser;
    std::unique_ptr<Parser> parser_;
};

}  // namespace quillory
