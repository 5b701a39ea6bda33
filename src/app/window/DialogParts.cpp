/*
 * Small builders for the window's own dialogs. newDialog gives a modal, transient window that is
 * marked for closeDialogsOver(). The other helpers make the padded boxes, wrapping labels, named
 * buttons and end-aligned button rows that fill such a window. Each returns a new widget for the
 * caller to place.
 */
#include "app/window/DialogParts.h"

#include "app/window/DesktopPrompts.h"

namespace quillory::dialogparts {

GtkWindow* newDialog(GtkWindow* parent, const char* title) {
    auto* dialog = GTK_WINDOW(gtk_window_new());
    gtk_window_set_title(dialog, title);
    gtk_window_set_transient_for(dialog, parent);
    gtk_window_set_modal(dialog, TRUE);
    gtk_window_set_destroy_with_parent(dialog, TRUE);
    // Escape means the close button, whatever has the focus.
    GtkEventController* shortcuts = gtk_shortcut_controller_new();
    // window.close is GtkWindow's built-in action. A shortcut controller on the window catches
    // Escape from any child.
    gtk_shortcut_controller_add_shortcut(
        GTK_SHORTCUT_CONTROLLER(shortcuts),
        gtk_shortcut_new(gtk_keyval_trigger_new(GDK_KEY_Escape, static_cast<GdkModifierType>(0)),
                         gtk_named_action_new("window.close")));
    gtk_widget_add_controller(GTK_WIDGET(dialog), shortcuts);
    closesWithWindow(dialog);
    return dialog;
}

GtkWidget* paddedBox(GtkOrientation orientation, int spacing) {
    GtkWidget* box = gtk_box_new(orientation, spacing);
    gtk_widget_set_margin_top(box, 18);
    gtk_widget_set_margin_bottom(box, 18);
    gtk_widget_set_margin_start(box, 18);
    gtk_widget_set_margin_end(box, 18);
    return box;
}

GtkWidget* wrappedLabel(const std::string& text, int maxChars) {
    GtkWidget* label = gtk_label_new(text.c_str());
    gtk_label_set_wrap(GTK_LABEL(label), TRUE);
    // WORD_CHAR also breaks a word too long for the line, so one long unbroken string cannot widen
    // the dialog.
    gtk_label_set_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD_CHAR);
    gtk_label_set_max_width_chars(GTK_LABEL(label), maxChars);
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    return label;
}

GtkWidget* namedButton(const char* label, const char* name, const char* styleClass) {
    GtkWidget* button = gtk_button_new_with_label(label);
    gtk_widget_set_name(button, name);
    if (styleClass != nullptr) {
        gtk_widget_add_css_class(button, styleClass);
    }
    return button;
}

GtkWidget* buttonRow() {
    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    // END keeps the row at its natural width, on the right.
    gtk_widget_set_halign(row, GTK_ALIGN_END);
    return row;
}

}  // namespace quillory::dialogparts
