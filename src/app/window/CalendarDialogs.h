#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <string_view>

#include "app/window/DesktopPrompts.h"
#include "study/ConsentStore.h"

namespace quillory {

// The desktop's permission dialogs: the consent question and the permission settings. Each is a
// small window-modal GtkWindow over `parent` that goes with it and with closeDialogsOver();
// Escape closes it like its close button. Main thread only.

// What the consent dialog asks for one permission.
struct ConsentQuestion {
    const char* title;
    const char* message;
};
// The question for "calendar", "microphone", "speech" or "notifications"; none for any other
// name.
std::optional<ConsentQuestion> consentQuestion(std::string_view permission);

// Asks `question` with the buttons "Không cho phép" and "Cho phép". `done` runs exactly once:
// true for Allow; false for Don't allow, Escape or the dialog closed by the user; none when the
// dialog went without an answer (destroyed with its parent or by closeDialogsOver()).
GtkWindow* showConsentDialog(GtkWindow* parent, const ConsentQuestion& question,
                             std::function<void(std::optional<bool>)> done);

// The permission settings: one switch per permission of ConsentStore::names showing the answer
// in `store` (on = granted). Each change is recorded at once; when recording fails the switch
// goes back and the reason is shown. A change of the calendar permission posts
// CalendarChanges so the page reads the calendar again. When `parent` already has the settings
// dialog, that one is presented instead.
GtkWindow* showPermissionsDialog(GtkWindow* parent, ConsentStore store);

}  // namespace quillory
