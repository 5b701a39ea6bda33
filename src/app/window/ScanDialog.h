#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>

#include "app/WindowPort.h"

namespace quillory {

class NotebookScanner;

// The scan dialog of "scanDocument": a window-modal GtkWindow over `parent` listing the
// scanners (read off the main thread), with "scan a page" and "scan the feeder", a thumbnail
// of every page scanned so far, Done and Cancel. Closing it or Escape is Cancel. A scan that
// fails ends the dialog with Done, leaving the scanner's refusal as the result. `done` runs
// exactly once on the main thread, after any scan the dialog started has stopped, also when the
// dialog goes with its parent. Main thread only.
GtkWindow* showScanDialog(GtkWindow* parent, std::shared_ptr<NotebookScanner> scanner,
                          std::function<void(WindowPort::ScanEnd)> done);

}  // namespace quillory
