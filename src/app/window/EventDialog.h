#pragma once

#include <gtk/gtk.h>

#include "app/WindowPort.h"

namespace quillory {

// The calendar event dialog over `parent`: the viewer (with "Sửa" when the event is editable)
// or, with `startEditing`, the editor. Save hands the form's fields to `dialog.save` and Delete,
// once confirmed, calls `dialog.remove`; while either runs the buttons are disabled and the
// dialog stays up; a refusal is shown in the dialog, success closes it. Cancel, "Đóng" and
// Escape close it. Window-modal, gone with its parent and with closeDialogsOver(). Main thread.
GtkWindow* showEventDialog(GtkWindow* parent, WindowPort::EventDialog dialog);

}  // namespace quillory
