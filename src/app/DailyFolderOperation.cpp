/*
 * Registers "dailyFolder". On the main thread it refuses while this window's picker or any other
 * sheet is up, marks the picker as held, and opens the folder picker. The picker's callback clears
 * the mark and answers false on cancel. Otherwise it records the folder as the scope's daily
 * backup on the files queue and answers true or the thrown error.
 */
#include "app/DailyFolderOperation.h"

#include <filesystem>
#include <optional>
#include <string>

#include "app/WindowPort.h"
#include "core/Arguments.h"
#include "library/DailyNotebookBackup.h"
#include "library/NotebookFiles.h"

namespace quillory {

namespace {

constexpr const char* kOtherSheetOpen = "Một cửa sổ khác đang mở.";

// Main thread, after the route checked the window and that "scope" is a string.
void chooseDailyFolder(const std::string&, const nlohmann::json& request,
                       const WindowContext& context, const BridgeReply& reply) {
    if (context.holds->folderPicker || context.window->presentsSomething()) {
        reply.reject(kOtherSheetOpen);
        return;
    }
    // The mark is set before the picker opens so that a second request is refused meanwhile. The
    // callback clears it first, before any early return, so a cancel cannot leave the window
    // locked.
    context.holds->folderPicker = true;
    context.window->pickFolder([holds = context.holds, files = context.files,
                                scope = args::stringOr(request, "scope", ""),
                                reply](std::optional<std::filesystem::path> folder) {
        holds->folderPicker = false;
        if (!folder) {
            reply.resolve(false);
            return;
        }
        // The shared pointers are captured by value, as the header asks, so the work no longer
        // depends on the call's context.
        NotebookFiles::work().submit([files, scope, folder = std::move(*folder), reply] {
            reply.answer([&] {
                DailyNotebookBackup::select(folder, files->storage(scope));
                return true;
            });
        });
    });
}

}  // namespace

void addDailyFolderOperation(BridgeServices& services) {
    services.windowOperations["dailyFolder"] = chooseDailyFolder;
}

}  // namespace quillory
