/*
 * Builds the GTK windows that ask for one permission and that show and change each stored
 * permission. The consent dialog keeps its callback in a PendingConsent attached to the window,
 * and every way out (Allow, Deny, close request, destruction) takes it once, so the caller hears
 * one answer: true, false, or nullopt when the window vanished unanswered. The permissions dialog
 * keeps a ConsentStore and its error label attached to the window, and at most one is open per
 * parent; each switch records its permission through the store, and a failed write flips the
 * switch back and shows the error.
 */
#include "app/window/CalendarDialogs.h"

#include <string>
#include <utility>

#include "app/window/DialogParts.h"
#include "core/HostError.h"
#include "study/CalendarChanges.h"

namespace quillory {

namespace {

using namespace dialogparts;

// Attached to the dialog under kConsentKey; take empties it, so any later handler finds nothing to
// run.
struct PendingConsent {
    std::function<void(std::optional<bool>)> done;

    // The callback to run, once; empty when it has already run.
    std::function<void(std::optional<bool>)> take() { return std::exchange(done, nullptr); }
};

constexpr const char* kConsentKey = "quillory-consent";

// Hands the answer over from a GTK signal: nothing thrown may unwind into GTK.
void tell(const std::function<void(std::optional<bool>)>& done, std::optional<bool> granted) {
    // An empty callback means the answer was already given.
    if (!done) {
        return;
    }
    try {
        done(granted);
    } catch (...) {
        g_warning("the consent answer could not be handed over");
    }
}

void answerConsent(GtkWindow* dialog, std::optional<bool> granted) {
    auto* pending = static_cast<PendingConsent*>(g_object_get_data(G_OBJECT(dialog), kConsentKey));
    // Taken before the window is destroyed: destruction fires onConsentDestroyed, which then finds
    // the callback empty and does not also report nullopt.
    auto done = pending != nullptr ? pending->take() : nullptr;
    gtk_window_destroy(dialog);
    // Told only after destruction, so the dialog is already gone when the caller hears the answer.
    tell(done, granted);
}

void onConsentAllow(GtkButton*, gpointer dialog) {
    answerConsent(GTK_WINDOW(dialog), true);
}
void onConsentDeny(GtkButton*, gpointer dialog) {
    answerConsent(GTK_WINDOW(dialog), false);
}

// The close button and Escape: the user said no.
gboolean onConsentCloseRequest(GtkWindow* dialog, gpointer) {
    answerConsent(dialog, false);
    // TRUE stops GTK's own close handling, since answerConsent has already destroyed the window.
    return TRUE;
}

// Gone without an answer (its window went away): nothing was decided.
void onConsentDestroyed(GtkWidget* dialog, gpointer) {
    auto* pending = static_cast<PendingConsent*>(g_object_get_data(G_OBJECT(dialog), kConsentKey));
    // Also runs after Allow, Deny or a close request, but then take gives an empty callback and
    // nothing is told.
    tell(pending != nullptr ? pending->take() : nullptr, std::nullopt);
}

// ---- Permissions -----------------------------------------------------------------------------

struct PermissionText {
    std::string_view name;
    const char* title;
    const char* detail;
};

// Texts of the settings rows, looked up by name; a name missing here shows itself as the title
// with no detail.
constexpr PermissionText kPermissionTexts[] = {
    {"calendar", "Lịch", "Đọc và cập nhật lịch trên máy này."},
    {"microphone", "Micrô", "Ghi âm bài giảng vào sổ."},
    {"speech", "Nhận dạng giọng nói", "Chuyển bản ghi âm thành chữ ngay trên máy."},
    {"notifications", "Thông báo", "Nhắc bạn ôn tập đúng lúc."},
};

struct PermissionsState {
    // The store the switches record into, owned by the dialog's attached state.
    ConsentStore store;
    GtkLabel* message = nullptr;
};

constexpr const char* kPermissionsKey = "quillory-permissions";

void showPermissionsMessage(PermissionsState& state, const std::string& text) {
    gtk_label_set_text(state.message, text.c_str());
    // The label is hidden whenever the text is empty, so clearing the message also removes its
    // space.
    gtk_widget_set_visible(GTK_WIDGET(state.message), !text.empty());
}

void onPermissionToggled(GObject* toggle, GParamSpec*, gpointer data) {
    // `data` is the dialog, which holds the state; each switch holds its own permission name.
    auto* state =
        static_cast<PermissionsState*>(g_object_get_data(G_OBJECT(data), kPermissionsKey));
    const auto* name = static_cast<const std::string*>(g_object_get_data(toggle, "permission"));
    if (state == nullptr || name == nullptr) {
        return;
    }
    // An unasked permission counts as not granted. Example: the store says denied and writing
    // granted fails; the switch is set back off below, this handler runs again with granted false,
    // matching the store, and returns without a second write.
    const bool granted = gtk_switch_get_active(GTK_SWITCH(toggle)) != FALSE;
    // The switch put back after a failed write (GTK may tell of it later) has nothing to record.
    if (granted == (state->store.answer(*name) == ConsentStore::Answer::granted)) {
        return;
    }
    std::string failure;
    try {
        state->store.record(*name, granted);
    } catch (const HostError& error) {
        // A HostError's own message is shown; any other exception gets a generic text.
        failure = error.message();
    } catch (...) {
        failure = "Chưa lưu được lựa chọn này.";
    }
    if (!failure.empty()) {
        // Nothing changed: the switch shows the answer that stands.
        gtk_switch_set_active(GTK_SWITCH(toggle), !granted);
        showPermissionsMessage(*state, failure);
        return;
    }
    showPermissionsMessage(*state, "");
    // Only a calendar change is posted to CalendarChanges, and only after a successful write.
    if (*name == "calendar") {
        CalendarChanges::post();
    }
}

}  // namespace

// Only these four names have a question; any other permission yields nullopt.
std::optional<ConsentQuestion> consentQuestion(std::string_view permission) {
    if (permission == "calendar") {
        return ConsentQuestion{"Truy cập lịch",
                               "Cho phép Quillory đọc và cập nhật lịch trên máy này?"};
    }
    if (permission == "microphone") {
        return ConsentQuestion{"Truy cập micrô", "Cho phép Quillory dùng micrô để ghi âm?"};
    }
    if (permission == "speech") {
        return ConsentQuestion{"Nhận dạng giọng nói",
                               "Cho phép Quillory chuyển giọng nói trong bản ghi âm thành chữ?"};
    }
    if (permission == "notifications") {
        return ConsentQuestion{"Thông báo", "Cho phép Quillory gửi thông báo nhắc ôn tập?"};
    }
    return std::nullopt;
}

GtkWindow* showConsentDialog(GtkWindow* parent, const ConsentQuestion& question,
                             std::function<void(std::optional<bool>)> done) {
    GtkWindow* dialog = newDialog(parent, question.title);
    gtk_window_set_resizable(dialog, FALSE);
    // The pending callback is attached before any handler is connected, so every exit finds it.
    attach(dialog, kConsentKey, new PendingConsent{std::move(done)});

    GtkWidget* box = paddedBox(GTK_ORIENTATION_VERTICAL, 12);
    GtkWidget* heading = wrappedLabel(question.title);
    gtk_widget_add_css_class(heading, "heading");
    GtkWidget* message = wrappedLabel(question.message, 40);
    GtkWidget* hint = wrappedLabel("Bạn có thể đổi lựa chọn này sau trong quyền của Quillory.", 40);
    gtk_widget_add_css_class(hint, "dim-label");
    GtkWidget* buttons = buttonRow();
    gtk_widget_set_margin_top(buttons, 6);
    GtkWidget* deny = namedButton("Không cho phép", "consent-deny");
    GtkWidget* allow = namedButton("Cho phép", "consent-allow", "suggested-action");
    g_signal_connect(deny, "clicked", G_CALLBACK(onConsentDeny), dialog);
    g_signal_connect(allow, "clicked", G_CALLBACK(onConsentAllow), dialog);
    gtk_box_append(GTK_BOX(buttons), deny);
    gtk_box_append(GTK_BOX(buttons), allow);
    gtk_box_append(GTK_BOX(box), heading);
    gtk_box_append(GTK_BOX(box), message);
    gtk_box_append(GTK_BOX(box), hint);
    gtk_box_append(GTK_BOX(box), buttons);
    gtk_window_set_child(dialog, box);

    // close-request covers the title bar button and Escape; destroy covers the window going away
    // any other way.
    g_signal_connect(dialog, "close-request", G_CALLBACK(onConsentCloseRequest), nullptr);
    g_signal_connect(dialog, "destroy", G_CALLBACK(onConsentDestroyed), nullptr);
    // Nothing is granted by a stray Enter: the focus starts on the refusal.
    gtk_widget_grab_focus(deny);
    gtk_window_present(dialog);
    return dialog;
}

GtkWindow* showPermissionsDialog(GtkWindow* parent, ConsentStore store) {
    // One settings dialog per window: asked again, the open one comes forward.
    GListModel* toplevels = gtk_window_get_toplevels();
    for (guint i = 0; i < g_list_model_get_n_items(toplevels); ++i) {
        auto* window = GTK_WINDOW(g_list_model_get_item(toplevels, i));
        g_object_unref(window);  // the list keeps its own reference
        // A consent dialog over the same parent carries no kPermissionsKey data and is passed
        // over.
        if (gtk_window_get_transient_for(window) == parent &&
            g_object_get_data(G_OBJECT(window), kPermissionsKey) != nullptr) {
            gtk_window_present(window);
            return window;
        }
    }
    GtkWindow* dialog = newDialog(parent, "Quyền của Quillory");
    gtk_window_set_resizable(dialog, FALSE);
    auto* state = attach(dialog, kPermissionsKey, new PermissionsState{std::move(store)});

    GtkWidget* box = paddedBox(GTK_ORIENTATION_VERTICAL, 14);
    GtkWidget* intro = wrappedLabel("Những gì Quillory được dùng trên máy này.");
    gtk_widget_add_css_class(intro, "dim-label");
    gtk_box_append(GTK_BOX(box), intro);
    // Rows follow the order of ConsentStore::names.
    for (const std::string_view name : ConsentStore::names) {
        const char* title = nullptr;
        const char* detail = "";
        // No break: were a name listed twice, the last entry would win.
        for (const auto& text : kPermissionTexts) {
            if (text.name == name) {
                title = text.title;
                detail = text.detail;
            }
        }
        const std::string fallback(name);
        GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 18);
        GtkWidget* texts = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
        gtk_widget_set_hexpand(texts, TRUE);
        GtkWidget* heading = wrappedLabel(title != nullptr ? title : fallback);
        gtk_widget_add_css_class(heading, "heading");
        GtkWidget* line = wrappedLabel(detail, 36);
        gtk_widget_add_css_class(line, "dim-label");
        gtk_box_append(GTK_BOX(texts), heading);
        gtk_box_append(GTK_BOX(texts), line);
        // An unasked permission gets an extra line saying so, and its switch starts off like a
        // refusal.
        if (state->store.answer(name) == ConsentStore::Answer::none) {
            GtkWidget* unasked = wrappedLabel("Chưa được hỏi.");
            gtk_widget_add_css_class(unasked, "dim-label");
            gtk_box_append(GTK_BOX(texts), unasked);
        }
        GtkWidget* toggle = gtk_switch_new();
        gtk_widget_set_valign(toggle, GTK_ALIGN_CENTER);
        gtk_widget_set_name(toggle, ("permission-" + fallback).c_str());
        // The initial state is set before the handler is connected, so it reaches no handler and
        // records nothing.
        gtk_switch_set_active(GTK_SWITCH(toggle),
                              state->store.answer(name) == ConsentStore::Answer::granted);
        // The name string is owned by the switch and deleted with it.
        g_object_set_data_full(G_OBJECT(toggle), "permission", new std::string(name),
                               [](gpointer data) { delete static_cast<std::string*>(data); });
        // The handler receives the dialog, not the state, and reads the state through the dialog's
        // data.
        g_signal_connect(toggle, "notify::active", G_CALLBACK(onPermissionToggled), dialog);
        gtk_box_append(GTK_BOX(row), texts);
        gtk_box_append(GTK_BOX(row), toggle);
        gtk_box_append(GTK_BOX(box), row);
    }
    GtkWidget* message = wrappedLabel("");
    gtk_widget_set_name(message, "permissions-message");
    gtk_widget_add_css_class(message, "error");
    gtk_widget_set_visible(message, FALSE);
    state->message = GTK_LABEL(message);
    gtk_box_append(GTK_BOX(box), message);
    GtkWidget* buttons = buttonRow();
    GtkWidget* close = namedButton("Đóng", "permissions-close", "suggested-action");
    // Swapped so gtk_window_destroy receives the dialog rather than the button.
    g_signal_connect_swapped(close, "clicked", G_CALLBACK(gtk_window_destroy), dialog);
    gtk_box_append(GTK_BOX(buttons), close);
    gtk_box_append(GTK_BOX(box), buttons);
    gtk_window_set_child(dialog, box);
    // Focus starts on Close, so Enter dismisses the dialog without flipping a switch.
    gtk_widget_grab_focus(close);
    gtk_window_present(dialog);
    return dialog;
}

}  // namespace quillory
