#pragma once

#include <gtk/gtk.h>

#include <string>

namespace quillory::dialogparts {

// The pieces the window's own small dialogs are built from. Main thread only.

// A window-modal dialog over `parent` that goes with it (and with closeDialogsOver()); Escape
// means its close button.
GtkWindow* newDialog(GtkWindow* parent, const char* title);
// A box with the dialogs' margins.
GtkWidget* paddedBox(GtkOrientation orientation, int spacing);
// A left-aligned label that wraps at about `maxChars` characters.
GtkWidget* wrappedLabel(const std::string& text, int maxChars = 44);
// A button named `name` (the name tests and style sheets find it by), with an optional style
// class such as "suggested-action".
GtkWidget* namedButton(const char* label, const char* name, const char* styleClass = nullptr);
// A row of buttons pushed to the end of the dialog.
GtkWidget* buttonRow();

// Hands `object` to `window` under `key`; it is deleted with the window.
template <typename T>
T* attach(GtkWindow* window, const char* key, T* object) {
    g_object_set_data_full(G_OBJECT(window), key, object,
                           [](gpointer data) { delete static_cast<T*>(data); });
    return object;
}

}  // namespace quillory::dialogparts
