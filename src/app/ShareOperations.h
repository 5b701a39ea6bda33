#pragma once

#include <filesystem>
#include <functional>

#include "app/BridgeServices.h"
#include "app/WindowPort.h"

namespace quillory {

// Registers the operations that hand a file to the user through the window's share dialog
// ("save a copy as…" on the desktop): "export" (the library archive), "exportArchive" (a source
// ZIP) and "shareDocument" (an exported PDF, image, document, Markdown or deck). Each writes its
// file into a temporary share folder of its own, which is removed when the dialog closes
// whatever happens; the reply says whether the user completed the share.
void addShareOperations(BridgeServices& services);

// The last step of a share on any window: copies `file` over the path the user chose, on the
// files queue (a large archive must not freeze the window), as a user's document: atomically,
// synced, keeping the mode of a file it replaces, so a failure (a full disk) leaves the old
// copy intact. `done` runs on the main thread with completed = true, or with the error.
void saveCopy(const std::filesystem::path& file, const std::filesystem::path& target,
              std::function<void(WindowPort::ShareOutcome)> done);

}  // namespace quillory
