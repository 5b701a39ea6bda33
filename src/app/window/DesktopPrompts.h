#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <string>

#include "app/WindowPort.h"

namespace quillory {

// The desktop's side of the bridge's own operations, on the main thread.

// A small modal dialog over `parent` with the alert's message, one password field (GTK keeps
// its text in secure memory; Enter means Save) and the two buttons. Save hands the text to
// `done` and clears the field; Cancel, Escape and closing the dialog hand nullopt. `done` runs
// exactly once.
void showKeyAlert(GtkWindow* parent, const WindowPort::KeyAlert& alert,
                  std::function<void(std::optional<std::string>)> done);

// Marks `dialog` as one of the window's own dialogs, which closeDialogsOver() destroys.
void closesWithWindow(GtkWindow* dialog);
// Destroys the window's own dialogs that are over `parent` (the window is going away): whoever
// waits on one hears that it went without an answer.
void closeDialogsOver(GtkWindow* parent);

// Puts `text` on the clipboard of `widget`'s display.
void copyToClipboard(GtkWidget* widget, const std::string& text);

// Opens `url` with the desktop's default handler (through the portal when sandboxed); `done`
// runs once on the main thread with whether it was launched.
void openWithDesktop(GtkWidget* widget, const std::string& url, std::function<void(bool)> done);

}  // namespace quillory
