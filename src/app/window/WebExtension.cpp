#include "app/window/WebExtension.h"

#include <webkit/webkit.h>

#include <cstdio>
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
    const auto folder = findWebExtensionFolder();
    if (folder) {
        webkit_web_context_set_web_process_extensions_directory(webkit_web_context_get_default(),
                                                                folder->c_str());
    }
    if (folder && holdsExtension(*folder)) {
        return;
    }
    // The window still works, but sub-frames keep message handlers of their own and their
    // messages pass for the main frame's: say so where whoever installed it will see it.
    const fs::path program = programFolder();
    const std::string looked =
        folder ? folder->string()
               : (program / ".." / "lib" / "quillory" / "web-extensions").lexically_normal().string() +
                     " or " + (program / "web-extensions").string();
    std::fprintf(stderr,
                 "quillory: warning: the web-process extension %s is missing (looked in %s); "
                 "sub-frames of the page can reach the host as if they were the main frame.\n",
                 kWebExtensionFile, looked.c_str());
}

}  // namespace quillory
