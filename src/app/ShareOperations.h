#pragma once

#include "app/BridgeServices.h"

namespace quillory {

// Registers the operations that hand a file to the user through the window's share dialog
// ("save a copy as…" on the desktop): "export" (the library archive), "exportArchive" (a source
// ZIP) and "shareDocument" (an exported PDF, image, document, Markdown or deck). Each writes its
// file into a temporary share folder of its own, which is removed when the dialog closes
// whatever happens; the reply says whether the user completed the share.
void addShareOperations(BridgeServices& services);

}  // namespace quillory
