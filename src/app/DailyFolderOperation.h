#pragma once

#include "app/BridgeServices.h"

namespace quillory {

// Registers "dailyFolder": the window's folder picker, one at a time per window, then the
// chosen folder recorded as the scope's daily backup folder on the files queue. Replies true
// when a folder was recorded, false when the picker was cancelled.
void addDailyFolderOperation(BridgeServices& services);

}  // namespace quillory
