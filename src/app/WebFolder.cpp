#include "app/WebFolder.h"

#include <unistd.h>

#include <array>
#include <cstdlib>

namespace quillory {

namespace fs = std::filesystem;

fs::path programFolder() {
    std::array<char, 4096> buffer{};
    // readlink does not terminate the text, so the returned length bounds the string; a failure or
    // empty result falls back to the working directory.
    const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (length <= 0) {
        return fs::current_path();
    }
    return fs::path(std::string(buffer.data(), static_cast<std::size_t>(length))).parent_path();
}

namespace {

bool holdsStartPage(const fs::path& folder) {
    std::error_code error;
    // The error_code overload turns a missing or unreadable folder into false instead of throwing.
    return fs::is_regular_file(folder / "index.html", error);
}

}  // namespace

std::optional<fs::path> findWebFolder() {
    if (const char* configured = std::getenv("QUILLORY_WEB_DIR");
        configured != nullptr && configured[0] != '\0') {
        // A set variable decides alone: if its folder lacks index.html the result is nullopt and
        // the built-in locations are not tried.
        const fs::path folder = fs::weakly_canonical(configured);
        return holdsStartPage(folder) ? std::optional(folder) : std::nullopt;
    }
    const fs::path program = programFolder();
    for (const fs::path& candidate :
         {program / ".." / "share" / "quillory" / "Web", program / "Web"}) {
        if (holdsStartPage(candidate)) {
            return fs::weakly_canonical(candidate);
        }
    }
    return std::nullopt;
}

std::string startPageUrl() {
    const auto folder = findWebFolder();
    const fs::path page = (folder ? *folder : programFolder() / "Web") / "index.html";
    // The path is appended as it stands, without percent-encoding.
    return "file://" + page.string();
}

}  // namespace quillory
