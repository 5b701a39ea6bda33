#pragma once

namespace quillory {

struct BridgeServices;
struct Config;

// Serves "scanDocument" with the window's scan dialog: one scanner a window at a time, the
// request's scope checked before and after the scan, the PDF's base64 or {} (cancelled) as
// the reply. The scanner is let go in the same main-thread step that sends the reply.
void addScanOperation(BridgeServices& services, const Config& config);

}  // namespace quillory
