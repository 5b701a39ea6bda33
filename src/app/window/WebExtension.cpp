#include "app/window/WebExtension.h"

#include <webkit/webkit.h>

#include <cstdlib>
#include <string>

#include "app/WebFolder.h"

namespace quillory {

namespace fs = std::filesystem;

namespace {

bool holdsExtension(const fs::path& folder) {
    std::error_code error;
    return fs::is_regular_file(folder / kWebExtensionFile, error);
}

}  // namespace

std::optional<fs::path> findWebExtensionFolder() {
    if (const char* configured = std::getenv("QUILLORY_WEB_EXTENSIONS_DIR");
        configured != nullptr && configured[0] != '\0') {
        return fs::weakly_canonical(configured);
    }
    const fs::path program = programFolder();
    for (const fs::path& candidate :
         {program / ".." / "lib" / "quillory" / "web-extensions", program / "web-extensions"}) {
        if (holdsExtension(candidate)) {
            return fs::weakly_canonical(candidate);
        }
    }
    return std::nullopt;
}

void loadWebExtension() {
    // Set directly rather than from "initialize-web-process-extensions": WebKit sets up the web
    // process's sandbox before that signal, so a folder named only then is never visible inside.
    if (const auto folder = findWebExtensionFolder()) {
        webkit_web_context_set_web_process_extensions_directory(webkit_web_context_get_default(),
                                                                folder->c_str());
    }
}

}  // namespace quillory
