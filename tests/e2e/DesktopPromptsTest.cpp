// The desktop's key alert under a virtual X server: Save (button or Enter) hands the typed text
// and clears the field; Cancel and closing the alert hand nothing; every way answers once.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <string>

#include "app/window/DesktopPrompts.h"

namespace quillory {
namespace {

// Depth-first search, root first, for the first widget whose instance is of `type`, including
// subclasses and implemented interfaces; null when nothing below `root` matches.
GtkWidget* findWidget(GtkWidget* root, GType type) {
    if (G_TYPE_CHECK_INSTANCE_TYPE(root, type)) {
        return root;
    }
    for (GtkWidget* child = gtk_widget_get_first_child(root); child != nullptr;
         child = gtk_widget_get_next_sibling(child)) {
        if (GtkWidget* found = findWidget(child, type)) {
            return found;
        }
    }
    return nullptr;
}

// g_list_model_get_item hands back a new reference, which is released on every pass. Among several
// matches the last visible window transient for `parent` wins. Null means the alert is gone.
GtkWindow* alertOver(GtkWindow* parent) {
    GListModel* toplevels = gtk_window_get_toplevels();
    GtkWindow* found = nullptr;
    for (guint i = 0; i < g_list_model_get_n_items(toplevels); ++i) {
        auto* window = GTK_WINDOW(g_list_model_get_item(toplevels, i));
        if (gtk_window_get_transient_for(window) == parent &&
            gtk_widget_get_visible(GTK_WIDGET(window))) {
            found = window;
        }
        g_object_unref(window);
    }
    return found;
}

// Each case shows a fresh alert over the same parent, fills the field, closes it one way and
// counts the answers. The parent is destroyed last, with an alert still up.
TEST(DesktopPrompts, TheKeyAlertAnswersOnceForEveryWayItCloses) {
    ASSERT_TRUE(gtk_init_check());
    GtkWindow* parent = GTK_WINDOW(gtk_window_new());
    gtk_window_present(parent);
    const WindowPort::KeyAlert alert{"OpenAI API key",
                                     "The key is stored in your login keyring for this library.",
                                     "API key", "Cancel", "Save"};
    // `answer` is what the callback must receive: the typed text for Save and Enter, nullopt for
    // every dismissal.
    struct Case {
        const char* what;
        std::function<void(GtkWindow* dialog, GtkWidget* entry)> close;
        std::optional<std::string> answer;
    };
    const Case cases[] = {
        {"Save",
         [](GtkWindow* dialog, GtkWidget*) {
             // gtk_dialog_response is deprecated in GTK 4, so its warning is silenced around the
             // call.
             G_GNUC_BEGIN_IGNORE_DEPRECATIONS
             gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
             G_GNUC_END_IGNORE_DEPRECATIONS
         },
         "sk-typed-key"},
        {"Enter", [](GtkWindow*, GtkWidget* entry) { g_signal_emit_by_name(entry, "activate"); },
         "sk-typed-key"},
        {"Cancel",
         [](GtkWindow* dialog, GtkWidget*) {
             G_GNUC_BEGIN_IGNORE_DEPRECATIONS
             gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
             G_GNUC_END_IGNORE_DEPRECATIONS
         },
         std::nullopt},
        {"closed", [](GtkWindow* dialog, GtkWidget*) { gtk_window_close(dialog); }, std::nullopt},
        // What the dialog's Escape binding emits.
        {"Escape", [](GtkWindow* dialog, GtkWidget*) { g_signal_emit_by_name(dialog, "close"); },
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int answers = 0;
        std::optional<std::string> answer;
        showKeyAlert(parent, alert, [&](std::optional<std::string> typed) {
            ++answers;
            answer = std::move(typed);
        });
        GtkWindow* dialog = alertOver(parent);
        ASSERT_NE(dialog, nullptr);
        EXPECT_STREQ(gtk_window_get_title(dialog), "OpenAI API key");
        EXPECT_TRUE(gtk_window_get_modal(dialog));
        GtkWidget* entry = findWidget(GTK_WIDGET(dialog), GTK_TYPE_PASSWORD_ENTRY);
        ASSERT_NE(entry, nullptr);
        // The extra reference keeps the entry alive after the dialog is destroyed, so its text can
        // still be checked for being cleared.
        g_object_ref(entry);
        gtk_editable_set_text(GTK_EDITABLE(entry), "sk-typed-key");
        c.close(dialog, entry);
        // The main loop is pumped without blocking, for up to 200 iterations, until the callback
        // fires; if it never does, `answers` stays 0 and the check below fails.
        for (int i = 0; i < 200 && answers == 0; ++i) {
            g_main_context_iteration(nullptr, FALSE);
        }
        EXPECT_EQ(answers, 1);
        EXPECT_EQ(answer, c.answer);
        EXPECT_STREQ(gtk_editable_get_text(GTK_EDITABLE(entry)), "") << "the field is cleared";
        g_object_unref(entry);
        // Pending work is drained so the dialog's teardown finishes before checking that no alert
        // remains.
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        EXPECT_EQ(alertOver(parent), nullptr) << "the alert is gone";
    }

    // The main window goes while the alert is up: the alert goes with it and answers Cancel.
    int answers = 0;
    // The answer starts as a non-empty value, so finding nullopt afterwards proves the callback
    // wrote it.
    std::optional<std::string> answer = "unset";
    showKeyAlert(parent, alert, [&](std::optional<std::string> typed) {
        ++answers;
        answer = std::move(typed);
    });
    ASSERT_NE(alertOver(parent), nullptr);
    // Destroying the parent takes the transient alert with it; exactly one answer, nullopt, must
    // still arrive.
    gtk_window_destroy(parent);
    for (int i = 0; i < 200 && answers == 0; ++i) {
        g_main_context_iteration(nullptr, FALSE);
    }
    EXPECT_EQ(answers, 1);
    EXPECT_EQ(answer, std::nullopt);
}

}  // namespace
}  // namespace quillory
