/*
 * Implements the desktop prompts declared beside it: a password dialog whose answer reaches a
 * callback exactly once, marking and bulk-closing the window's own dialogs, clipboard copying, and
 * opening a URL with the default handler. Each asynchronous callback gets a heap object
 * (PendingKey, PendingOpen) as its signal or callback data. The handler that finishes takes that
 * object into a unique_ptr, so it is deleted once the answer is delivered. For the key dialog, the
 * response and destroy handlers share one PendingKey, and whichever runs first disconnects both
 * before doing anything else.
 */
#include "app/window/DesktopPrompts.h"

#include <memory>
#include <utility>
#include <vector>

namespace quillory {

namespace {

// Shared by the dialog's response and destroy handlers and owned by whichever of them runs first.
struct PendingKey {
    GtkEditable* entry = nullptr;
    std::function<void(std::optional<std::string>)> done;
};

// ACCEPT gives the typed text, or an empty string if GTK hands back null. Every other response
// gives nullopt. The text is read before the field is cleared and the window destroyed.
void onKeyResponse(GtkDialog* dialog, int response, gpointer data) {
    std::unique_ptr<PendingKey> pending(static_cast<PendingKey*>(data));
    // One answer per dialog: later signals of the dying dialog find nothing to answer.
    g_signal_handlers_disconnect_by_data(dialog, data);
    std::optional<std::string> typed;
    if (response == GTK_RESPONSE_ACCEPT) {
        const char* text = gtk_editable_get_text(pending->entry);
        typed = std::string(text != nullptr ? text : "");
    }
    gtk_editable_set_text(pending->entry, "");
    // Because of the disconnect above, this destroy does not reach onKeyDestroyed, which would
    // otherwise hand the same PendingKey a second answer.
    gtk_window_destroy(GTK_WINDOW(dialog));
    // The receiver wipes the text once it has used it.
    pending->done(std::move(typed));
}

// The dialog went without an answer (its window was destroyed with the main window): a cancel.
void onKeyDestroyed(GtkWidget* dialog, gpointer data) {
    // Takes ownership as onKeyResponse does. Disconnecting also drops the response handler, so no
    // answer can follow the nullopt.
    std::unique_ptr<PendingKey> pending(static_cast<PendingKey*>(data));
    g_signal_handlers_disconnect_by_data(dialog, data);
    pending->done(std::nullopt);
}

// Answers the dialog as if Save were clicked. The macros silence the deprecation warning for
// GtkDialog.
void save(GtkDialog* dialog) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_dialog_response(dialog, GTK_RESPONSE_ACCEPT);
    G_GNUC_END_IGNORE_DEPRECATIONS
}

// Return and both the keypad and ISO Enter keys save. TRUE stops the key here; FALSE lets every
// other key reach the focused widget.
gboolean onKeyPressed(GtkEventControllerKey*, guint key, guint, GdkModifierType, gpointer dialog) {
    if (key == GDK_KEY_Return || key == GDK_KEY_KP_Enter || key == GDK_KEY_ISO_Enter) {
        save(GTK_DIALOG(dialog));
        return TRUE;
    }
    return FALSE;
}

// The object data that marks the window's own dialogs.
constexpr const char* kOwnDialog = "quillory-own-dialog";

// Carries `done` through the launch's C callback; onLaunched deletes it.
struct PendingOpen {
    std::function<void(bool)> done;
};

void onLaunched(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<PendingOpen> pending(static_cast<PendingOpen*>(data));
    GError* error = nullptr;
    // The error's details are dropped, because `done` only hears whether the launch succeeded.
    const bool opened = g_app_info_launch_default_for_uri_finish(result, &error) != FALSE;
    g_clear_error(&error);
    pending->done(opened);
}

}  // namespace

void showKeyAlert(GtkWindow* parent, const WindowPort::KeyAlert& alert,
                  std::function<void(std::optional<std::string>)> done) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GtkWidget* dialog = gtk_dialog_new_with_buttons(
        alert.title.c_str(), parent,
        static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        alert.cancel.c_str(), GTK_RESPONSE_CANCEL, alert.save.c_str(), GTK_RESPONSE_ACCEPT,
        nullptr);
    // Makes Save the dialog's default button.
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    GtkWidget* content = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
    G_GNUC_END_IGNORE_DEPRECATIONS
    gtk_window_set_resizable(GTK_WINDOW(dialog), FALSE);

    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
    gtk_widget_set_margin_top(box, 18);
    gtk_widget_set_margin_bottom(box, 12);
    gtk_widget_set_margin_start(box, 18);
    gtk_widget_set_margin_end(box, 18);
    GtkWidget* message = gtk_label_new(alert.message.c_str());
    gtk_label_set_wrap(GTK_LABEL(message), TRUE);
    gtk_label_set_max_width_chars(GTK_LABEL(message), 40);
    GtkWidget* entry = gtk_password_entry_new();
    gtk_password_entry_set_show_peek_icon(GTK_PASSWORD_ENTRY(entry), TRUE);
    g_object_set(entry, "placeholder-text", alert.placeholder.c_str(), nullptr);
    // Enter means Save: caught before the field sees it, and the field's own activation too.
    GtkEventController* keys = gtk_event_controller_key_new();
    gtk_event_controller_set_propagation_phase(keys, GTK_PHASE_CAPTURE);
    g_signal_connect(keys, "key-pressed", G_CALLBACK(onKeyPressed), dialog);
    gtk_widget_add_controller(dialog, keys);
    g_signal_connect_swapped(entry, "activate", G_CALLBACK(save), dialog);
    gtk_box_append(GTK_BOX(box), message);
    gtk_box_append(GTK_BOX(box), entry);
    gtk_box_append(GTK_BOX(content), box);

    // Freed by whichever of onKeyResponse or onKeyDestroyed runs first.
    auto* pending = new PendingKey{GTK_EDITABLE(entry), std::move(done)};
    g_signal_connect(dialog, "response", G_CALLBACK(onKeyResponse), pending);
    g_signal_connect(dialog, "destroy", G_CALLBACK(onKeyDestroyed), pending);
    // Marked so that closeDialogsOver() destroys it. That destroy then reaches `done` as nullopt
    // through onKeyDestroyed.
    closesWithWindow(GTK_WINDOW(dialog));
    gtk_widget_grab_focus(entry);
    gtk_window_present(GTK_WINDOW(dialog));
}

void closesWithWindow(GtkWindow* dialog) {
    // Any non-null value marks the window; closeDialogsOver only tests whether the mark is
    // present.
    g_object_set_data(G_OBJECT(dialog), kOwnDialog, GINT_TO_POINTER(1));
}

// Destroys only windows that are transient for `parent` and carry the mark. Other toplevels stay,
// even if they sit over `parent`.
void closeDialogsOver(GtkWindow* parent) {
    // Collected first: destroying a dialog changes the list of toplevels.
    std::vector<GtkWindow*> own;
    GListModel* toplevels = gtk_window_get_toplevels();
    for (guint i = 0; i < g_list_model_get_n_items(toplevels); ++i) {
        // g_list_model_get_item returns a new reference, which is released in both branches.
        auto* window = GTK_WINDOW(g_list_model_get_item(toplevels, i));
        if (gtk_window_get_transient_for(window) == parent &&
            g_object_get_data(G_OBJECT(window), kOwnDialog) != nullptr) {
            own.push_back(window);  // keeps the reference the model handed out
        } else {
            g_object_unref(window);
        }
    }
    for (GtkWindow* window : own) {
        gtk_window_destroy(window);
        g_object_unref(window);
    }
}

void copyToClipboard(GtkWidget* widget, const std::string& text) {
    gdk_clipboard_set_text(gtk_widget_get_clipboard(widget), text.c_str());
}

void openWithDesktop(GtkWidget* widget, const std::string& url, std::function<void(bool)> done) {
    GdkAppLaunchContext* context =
        gdk_display_get_app_launch_context(gtk_widget_get_display(widget));
    // There is no cancellable. The PendingOpen is freed in onLaunched when the launch finishes.
    g_app_info_launch_default_for_uri_async(url.c_str(), G_APP_LAUNCH_CONTEXT(context), nullptr,
                                            onLaunched, new PendingOpen{std::move(done)});
    g_object_unref(context);
}

}  // namespace quillory
