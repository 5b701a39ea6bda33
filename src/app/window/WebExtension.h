#pragma once

#include <filesystem>
#include <optional>

namespace quillory {

// The web-process extension that keeps sub-frames away from the message handlers (see
// extension/FrameLock.cpp).
inline constexpr const char* kWebExtensionFile = "quillory-web-extension.so";

// The folder to load kWebExtensionFile from: $QUILLORY_WEB_EXTENSIONS_DIR when set (taken as
// is: a folder without the file loads nothing), else "../lib/quillory/web-extensions" beside the
// running program, else "web-extensions" in the program's own folder (the build tree). nullopt
// when the variable is unset and neither folder holds the file.
std::optional<std::filesystem::path> findWebExtensionFolder();

// Points the default web context at findWebExtensionFolder() for the web processes it launches
// from now on; call it before making a web view. When the folder is not found the web processes
// start without the extension and every frame keeps its own handlers, as in a plain WebKitGTK
// view.
void loadWebExtension();

}  // namespace quillory
