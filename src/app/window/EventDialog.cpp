/*
 * Shows one calendar event in a dialog, either as a read-only viewer or straight away as an
 * editing form, and turns the form into the fields of a save request or a delete. The dialog's
 * EventState lives in a shared_ptr attached to the window under kEventKey, and signal handlers
 * receive only the window and look the state up there. A save or delete hands the WindowPort
 * callbacks a completion that holds its own copy of that shared_ptr, so the state outlives the
 * window if the answer arrives late. `alive` tells that completion whether a window is still there
 * to update. While a save or delete runs, the form is insensitive and closing is refused.
 */
#include "app/window/EventDialog.h"

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <variant>

#include "app/window/DialogParts.h"
#include "app/window/EventFields.h"
#include "app/window/GObjectPtr.h"

namespace quillory {

namespace {

using json = nlohmann::json;
using namespace dialogparts;
using namespace eventfields;

// What the form says when a date or a time cannot be read.
constexpr const char* kBadTime = "Thời gian không hợp lệ.";
// What it says when a save or delete could not even be started.
constexpr const char* kNotDone = "Chưa thực hiện được. Hãy thử lại.";

// Everything one event dialog knows. It is shared by the window's attached pointer and by any
// pending completion from finishing().
struct EventState {
    WindowPort::EventDialog dialog;
    GtkWindow* window = nullptr;
    bool alive = true;          // false once the window is destroyed
    bool busy = false;          // a save or delete is running
    GWeakPtr<GtkWidget> focus;  // what had the focus when it started

    // The editor's widgets, while it is shown.
    GtkWidget* form = nullptr;
    // The field pointers are set only by showEditor and read only by formFields and timesShown.
    GtkEditable* title = nullptr;
    GtkCheckButton* allDay = nullptr;
    GtkEditable* startDate = nullptr;
    GtkEditable* startTime = nullptr;
    GtkEditable* endDate = nullptr;
    GtkEditable* endTime = nullptr;
    GtkEditable* location = nullptr;
    GtkTextView* notes = nullptr;
    GtkEditable* reminder = nullptr;
    GtkLabel* refusal = nullptr;
    // buttons is the Delete/Cancel/Save row, and confirm is the delete question that replaces it.
    // Both, together with form, go insensitive while busy.
    GtkWidget* buttons = nullptr;
    GtkWidget* confirm = nullptr;
    // What the date and time fields first said: untouched, the event keeps its exact times.
    std::string shownTimes;
    // The all-day state the editor opened with. Toggling it counts as a change of times even when
    // the fields are untouched.
    bool shownAllDay = false;
};

using EventStatePtr = std::shared_ptr<EventState>;
// Key under which the window holds a heap EventStatePtr, which is deleted with the window.
constexpr const char* kEventKey = "quillory-event";

// A plain pointer for handlers that act at once. It is null when the window carries no state.
EventState* eventState(gpointer dialog) {
    auto* held = static_cast<EventStatePtr*>(g_object_get_data(G_OBJECT(dialog), kEventKey));
    return held != nullptr ? held->get() : nullptr;
}

void showEditor(EventState& state);

// Returns an empty string when GTK hands back null.
std::string editableText(GtkEditable* editable) {
    const char* text = gtk_editable_get_text(editable);
    return text != nullptr ? text : "";
}

// Joins the four date and time fields with newlines. The result is compared whole against
// shownTimes to tell whether any of them was edited.
std::string timesShown(const EventState& state) {
    return editableText(state.startDate) + '\n' + editableText(state.startTime) + '\n' +
           editableText(state.endDate) + '\n' + editableText(state.endTime);
}

// Does nothing in the viewer, which has no refusal label. An empty text hides the label; any other
// text shows it.
void setRefusal(EventState& state, const std::string& text) {
    if (state.refusal == nullptr) {
        return;
    }
    gtk_label_set_text(state.refusal, text.c_str());
    gtk_widget_set_visible(GTK_WIDGET(state.refusal), !text.empty());
}

// Sets the busy flag and makes the form and both button rows insensitive, or sensitive again.
// Parts that are null, as in the viewer, are skipped.
void setBusy(EventState& state, bool busy) {
    state.busy = busy;
    if (busy) {
        // A field that goes insensitive while it has the focus never hears that it lost it;
        // the focus comes back to it afterwards.
        state.focus.reset(gtk_window_get_focus(state.window));
        gtk_window_set_focus(state.window, nullptr);
    }
    for (GtkWidget* part : {state.form, state.buttons, state.confirm}) {
        if (part != nullptr) {
            gtk_widget_set_sensitive(part, !busy);
        }
    }
    if (!busy) {
        // The focus is restored only if the widget still exists and is visible.
        if (const auto focus = state.focus.lock(); focus && gtk_widget_is_visible(focus.get())) {
            gtk_widget_grab_focus(focus.get());
        }
        state.focus.reset(nullptr);
    }
}

// Hears how a save or delete ended: a refusal keeps the dialog up with its text.
WindowPort::EventDialog::Done finishing(const EventStatePtr& held) {
    // The lambda's copy of `held` keeps the state alive until the answer comes, even after the
    // window is destroyed.
    return [held](std::optional<std::string> refusal) {
        if (!held->alive) {
            return;  // closed meanwhile (its window went away)
        }
        setBusy(*held, false);
        if (refusal) {
            setRefusal(*held, *refusal);
            return;
        }
        // No refusal means the work is done, so the dialog closes.
        gtk_window_destroy(held->window);
    };
}

// Returns a shared copy of the state, for handlers that start work whose answer may come after the
// window is gone. It is null when the window carries no state.
EventStatePtr heldState(gpointer dialog) {
    auto* held = static_cast<EventStatePtr*>(g_object_get_data(G_OBJECT(dialog), kEventKey));
    return held != nullptr ? *held : nullptr;
}

// The form's fields in the shape of a "calendarSave" request; a text for the user when a date
// or a time cannot be read.
std::variant<json, std::string> formFields(const EventState& state) {
    const bool allDay = gtk_check_button_get_active(state.allDay) != FALSE;
    json fields = {{"title", editableText(state.title)}, {"allDay", allDay}};
    // When the dates, times and all-day flag are unchanged, the event's own start and end go back
    // as they were. Changing any one field re-reads all four.
    if (allDay == state.shownAllDay && timesShown(state) == state.shownTimes) {
        fields["start"] = numberOf(state.dialog.event, "start");
        fields["end"] = numberOf(state.dialog.event, "end");
    } else {
        const auto startDay = formDay(editableText(state.startDate));
        const auto endDay = formDay(editableText(state.endDate));
        if (!startDay || !endDay) {
            return std::string(kBadTime);
        }
        std::optional<double> start, end;
        // The time fields are not read for an all-day event, so whatever the hidden fields hold
        // never matters.
        if (allDay) {
            // The whole of each day: from the first midnight to one second before the midnight
            // after the last day.
            start = localMillis(*startDay, 0);
            // For a one-day event the day after is the next day, so end comes out as 23:59:59.000
            // local time on the event's own day. If that midnight cannot be made, end stays empty
            // and the form refuses.
            if (const auto after = localMillis(dayAfter(*endDay), 0)) {
                end = *after - 1000.0;
            }
        } else {
            const auto startMinutes = formTime(editableText(state.startTime));
            const auto endMinutes = formTime(editableText(state.endTime));
            if (!startMinutes || !endMinutes) {
                return std::string(kBadTime);
            }
            start = localMillis(*startDay, *startMinutes);
            end = localMillis(*endDay, *endMinutes);
        }
        // An empty result from localMillis is reported the same way as an unreadable field.
        if (!start || !end) {
            return std::string(kBadTime);
        }
        fields["start"] = *start;
        fields["end"] = *end;
    }
    // Location goes as typed; only the reminder below has its surrounding whitespace removed.
    fields["location"] = editableText(state.location);
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(state.notes);
    GtkTextIter first, last;
    gtk_text_buffer_get_bounds(buffer, &first, &last);
    // FALSE leaves out invisible characters. The returned string is owned here and freed once it
    // has been copied into the JSON.
    char* notes = gtk_text_buffer_get_text(buffer, &first, &last, FALSE);
    fields["notes"] = notes != nullptr ? notes : "";
    g_free(notes);
    // g_strstrip trims the duplicated text in place, so "  15 " goes as "15". The reminder is not
    // checked to be a number here.
    char* reminder = g_strstrip(g_strdup(gtk_editable_get_text(state.reminder)));
    fields["reminder"] = reminder;
    g_free(reminder);
    return fields;
}

// Ignored when there is no state, while a save or delete runs, or when the host gave no save
// callback.
void onEventSave(GtkButton*, gpointer dialog) {
    const EventStatePtr held = heldState(dialog);
    if (!held || held->busy || !held->dialog.save) {
        return;
    }
    // A text result means a date or time could not be read. The text is shown and nothing is sent.
    auto fields = formFields(*held);
    if (auto* text = std::get_if<std::string>(&fields)) {
        setRefusal(*held, *text);
        return;
    }
    // An earlier refusal is cleared before the new attempt.
    setRefusal(*held, "");
    setBusy(*held, true);
    // save may throw instead of starting, and the catch below then undoes the busy state. A save
    // that did start ends through finishing().
    try {
        held->dialog.save(std::move(std::get<json>(fields)), finishing(held));
    } catch (...) {
        // Nothing is under way: the dialog stays, saying so.
        setBusy(*held, false);
        setRefusal(*held, kNotDone);
    }
}

// The first Delete only swaps the button row for the confirm question; nothing is removed yet.
void onEventDelete(GtkButton*, gpointer dialog) {
    EventState* state = eventState(dialog);
    if (state == nullptr || state->busy) {
        return;
    }
    setRefusal(*state, "");
    gtk_widget_set_visible(state->buttons, FALSE);
    gtk_widget_set_visible(state->confirm, TRUE);
}

// Swaps back to the normal buttons without deleting anything.
void onEventKeep(GtkButton*, gpointer dialog) {
    EventState* state = eventState(dialog);
    if (state == nullptr || state->busy) {
        return;
    }
    gtk_widget_set_visible(state->confirm, FALSE);
    gtk_widget_set_visible(state->buttons, TRUE);
}

// Uses the same guards as a save, with the host's remove callback instead. Success closes the
// dialog through finishing().
void onEventDeleteConfirmed(GtkButton*, gpointer dialog) {
    const EventStatePtr held = heldState(dialog);
    if (!held || held->busy || !held->dialog.remove) {
        return;
    }
    setBusy(*held, true);
    try {
        held->dialog.remove(finishing(held));
    } catch (...) {
        setBusy(*held, false);
        setRefusal(*held, kNotDone);
    }
}

// Comes from the viewer's Edit button: the form replaces the viewer in the same window.
void onEventEdit(GtkButton*, gpointer dialog) {
    if (EventState* state = eventState(dialog)) {
        showEditor(*state);
    }
}

// Serves both the viewer's Close and the editor's Cancel. It is ignored while busy, so a pending
// outcome still has a window to show in.
void onEventClose(GtkButton*, gpointer dialog) {
    EventState* state = eventState(dialog);
    if (state != nullptr && !state->busy) {
        gtk_window_destroy(GTK_WINDOW(dialog));
    }
}

// While a save or delete runs the dialog stays, so its outcome can be shown.
gboolean onEventCloseRequest(GtkWindow* dialog, gpointer) {
    // TRUE stops the close. With no state attached, the close goes ahead.
    EventState* state = eventState(dialog);
    return state != nullptr && state->busy ? TRUE : FALSE;
}

// The state may outlive the window through a pending completion, and this flag makes that
// completion do nothing.
void onEventDestroyed(GtkWidget* dialog, gpointer) {
    if (EventState* state = eventState(dialog)) {
        state->alive = false;
    }
}

// An all-day event hides both time fields, and formFields does not read them then.
void onAllDayToggled(GtkCheckButton* check, gpointer dialog) {
    if (EventState* state = eventState(dialog)) {
        const bool timed = gtk_check_button_get_active(check) == FALSE;
        gtk_widget_set_visible(GTK_WIDGET(state->startTime), timed);
        gtk_widget_set_visible(GTK_WIDGET(state->endTime), timed);
    }
}

// Adds a dim caption above a selectable, wrapping value; the value widget carries `name`.
void addViewerLine(GtkWidget* box, const std::string& caption, const std::string& text,
                   const char* name) {
    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
    GtkWidget* heading = gtk_label_new(caption.c_str());
    gtk_label_set_xalign(GTK_LABEL(heading), 0);
    gtk_widget_add_css_class(heading, "dim-label");
    gtk_widget_add_css_class(heading, "caption-heading");
    GtkWidget* value = wrappedLabel(text);
    gtk_label_set_selectable(GTK_LABEL(value), TRUE);
    gtk_widget_set_name(value, name);
    gtk_box_append(GTK_BOX(row), heading);
    gtk_box_append(GTK_BOX(row), value);
    gtk_box_append(GTK_BOX(box), row);
}

// The location and notes rows appear only when they have text. The time and reminder rows always
// appear, worded by whenText and reminderText.
void showViewer(EventState& state) {
    const json& event = state.dialog.event;
    gtk_window_set_title(state.window, "Sự kiện");
    GtkWidget* box = paddedBox(GTK_ORIENTATION_VERTICAL, 12);

    std::string title = textOf(event, "title");
    GtkWidget* heading = wrappedLabel(title.empty() ? "(Không có tên)" : title);
    gtk_widget_set_name(heading, "event-view-title");
    gtk_widget_add_css_class(heading, "title-3");
    gtk_box_append(GTK_BOX(box), heading);
    GtkWidget* calendar = wrappedLabel(state.dialog.calendarTitle);
    gtk_widget_set_name(calendar, "event-view-calendar");
    gtk_widget_add_css_class(calendar, "dim-label");
    gtk_box_append(GTK_BOX(box), calendar);

    addViewerLine(box, "Thời gian", whenText(event), "event-view-when");
    if (const auto location = textOf(event, "location"); !location.empty()) {
        addViewerLine(box, "Địa điểm", location, "event-view-location");
    }
    if (const auto notes = textOf(event, "notes"); !notes.empty()) {
        addViewerLine(box, "Ghi chú", notes, "event-view-notes");
    }
    addViewerLine(box, "Nhắc nhở", reminderText(textOf(event, "reminder")), "event-view-reminder");
    // An event that cannot be edited says so, and gets no Edit button.
    if (!state.dialog.editable) {
        GtkWidget* hint = wrappedLabel("Chỉ xem được sự kiện này ở đây.");
        gtk_widget_add_css_class(hint, "dim-label");
        gtk_box_append(GTK_BOX(box), hint);
    }

    GtkWidget* buttons = buttonRow();
    gtk_widget_set_margin_top(buttons, 6);
    if (state.dialog.editable) {
        GtkWidget* edit = namedButton("Sửa", "event-edit");
        g_signal_connect(edit, "clicked", G_CALLBACK(onEventEdit), state.window);
        gtk_box_append(GTK_BOX(buttons), edit);
    }
    GtkWidget* close = namedButton("Đóng", "event-close", "suggested-action");
    g_signal_connect(close, "clicked", G_CALLBACK(onEventClose), state.window);
    gtk_box_append(GTK_BOX(buttons), close);
    gtk_box_append(GTK_BOX(box), buttons);

    // The viewer has no form, button rows or refusal label. Nulling them makes setBusy and
    // setRefusal skip them.
    state.form = state.buttons = state.confirm = nullptr;
    state.refusal = nullptr;
    gtk_window_set_child(state.window, box);
    gtk_widget_grab_focus(close);
}

// A widthChars above zero fixes the entry at that many characters, as for dates, times and the
// reminder. Otherwise the entry stretches across the grid.
GtkEditable* formEntry(const std::string& text, const char* name, const char* placeholder,
                       int widthChars = -1) {
    GtkWidget* entry = gtk_entry_new();
    gtk_editable_set_text(GTK_EDITABLE(entry), text.c_str());
    gtk_widget_set_name(entry, name);
    if (placeholder != nullptr) {
        gtk_entry_set_placeholder_text(GTK_ENTRY(entry), placeholder);
    }
    if (widthChars > 0) {
        gtk_editable_set_width_chars(GTK_EDITABLE(entry), widthChars);
        gtk_editable_set_max_width_chars(GTK_EDITABLE(entry), widthChars);
    } else {
        gtk_widget_set_hexpand(entry, TRUE);
    }
    return GTK_EDITABLE(entry);
}

// Puts the caption, right-aligned, in column 0 and the field in column 1 of `row`.
void attachRow(GtkGrid* grid, int row, const char* caption, GtkWidget* field) {
    GtkWidget* label = gtk_label_new(caption);
    gtk_label_set_xalign(GTK_LABEL(label), 1);
    gtk_widget_set_valign(label, GTK_ALIGN_BASELINE);
    gtk_widget_add_css_class(label, "dim-label");
    gtk_grid_attach(grid, label, 0, row, 1, 1);
    gtk_grid_attach(grid, field, 1, row, 1, 1);
}

// The date field and, beside it, the time field of a start or an end.
GtkWidget* momentFields(GtkEditable* date, GtkEditable* time) {
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    gtk_box_append(GTK_BOX(box), GTK_WIDGET(date));
    gtk_box_append(GTK_BOX(box), GTK_WIDGET(time));
    return box;
}

// Does nothing for an event that cannot be edited. Otherwise it replaces the window's content with
// the form and records what the time fields show.
void showEditor(EventState& state) {
    if (!state.dialog.editable) {
        return;
    }
    const json& event = state.dialog.event;
    gtk_window_set_title(state.window, "Sửa sự kiện");
    const bool allDay = flagOf(event, "allDay");

    // What the date and time fields start with: the event's local dates and times.
    std::string startDay, endDay, startClock = "09:00", endClock = "10:00";
    if (allDay) {
        const auto [first, last] = allDayRange(event);
        startDay = dayText(first);
        endDay = dayText(last);
    } else {
        if (const auto start = localMoment(numberOf(event, "start"))) {
            startDay = dayText(start->day);
            startClock = start->clock;
        }
        if (const auto end = localMoment(numberOf(event, "end"))) {
            endDay = dayText(end->day);
            endClock = end->clock;
        }
    }

    GtkWidget* box = paddedBox(GTK_ORIENTATION_VERTICAL, 12);
    GtkWidget* grid = gtk_grid_new();
    gtk_grid_set_row_spacing(GTK_GRID(grid), 8);
    gtk_grid_set_column_spacing(GTK_GRID(grid), 12);
    // setBusy makes this whole grid insensitive.
    state.form = grid;

    state.title = formEntry(textOf(event, "title"), "event-title", "Tên sự kiện");
    attachRow(GTK_GRID(grid), 0, "Tên", GTK_WIDGET(state.title));

    GtkWidget* allDayCheck = gtk_check_button_new_with_label("Cả ngày");
    gtk_widget_set_name(allDayCheck, "event-all-day");
    gtk_check_button_set_active(GTK_CHECK_BUTTON(allDayCheck), allDay);
    state.allDay = GTK_CHECK_BUTTON(allDayCheck);
    // Column 1 with no caption, so the check lines up under the fields.
    gtk_grid_attach(GTK_GRID(grid), allDayCheck, 1, 1, 1, 1);

    state.startDate = formEntry(startDay, "event-start-date", "dd/mm/yyyy", 11);
    state.startTime = formEntry(startClock, "event-start-time", "HH:MM", 6);
    attachRow(GTK_GRID(grid), 2, "Bắt đầu", momentFields(state.startDate, state.startTime));
    state.endDate = formEntry(endDay, "event-end-date", "dd/mm/yyyy", 11);
    state.endTime = formEntry(endClock, "event-end-time", "HH:MM", 6);
    attachRow(GTK_GRID(grid), 3, "Kết thúc", momentFields(state.endDate, state.endTime));

    state.location = formEntry(textOf(event, "location"), "event-location", "Không bắt buộc");
    attachRow(GTK_GRID(grid), 4, "Địa điểm", GTK_WIDGET(state.location));

    GtkWidget* notes = gtk_text_view_new();
    gtk_widget_set_name(notes, "event-notes");
    gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(notes), GTK_WRAP_WORD_CHAR);
    gtk_text_view_set_top_margin(GTK_TEXT_VIEW(notes), 6);
    gtk_text_view_set_bottom_margin(GTK_TEXT_VIEW(notes), 6);
    gtk_text_view_set_left_margin(GTK_TEXT_VIEW(notes), 6);
    gtk_text_view_set_right_margin(GTK_TEXT_VIEW(notes), 6);
    const std::string notesText = textOf(event, "notes");
    gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(notes)), notesText.c_str(),
                             static_cast<int>(notesText.size()));
    state.notes = GTK_TEXT_VIEW(notes);
    GtkWidget* scroller = gtk_scrolled_window_new();
    gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scroller), notes);
    gtk_scrolled_window_set_min_content_height(GTK_SCROLLED_WINDOW(scroller), 72);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_NEVER,
                                   GTK_POLICY_AUTOMATIC);
    gtk_scrolled_window_set_has_frame(GTK_SCROLLED_WINDOW(scroller), TRUE);
    gtk_widget_set_hexpand(scroller, TRUE);
    attachRow(GTK_GRID(grid), 5, "Ghi chú", scroller);

    state.reminder = formEntry(textOf(event, "reminder"), "event-reminder", "Không nhắc", 10);
    GtkWidget* reminderRow = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    gtk_box_append(GTK_BOX(reminderRow), GTK_WIDGET(state.reminder));
    GtkWidget* unit = gtk_label_new("phút trước khi bắt đầu");
    gtk_widget_add_css_class(unit, "dim-label");
    gtk_box_append(GTK_BOX(reminderRow), unit);
    attachRow(GTK_GRID(grid), 6, "Nhắc", reminderRow);
    gtk_box_append(GTK_BOX(box), grid);

    GtkWidget* refusal = wrappedLabel("");
    gtk_widget_set_name(refusal, "event-refusal");
    gtk_widget_add_css_class(refusal, "error");
    gtk_widget_set_visible(refusal, FALSE);
    state.refusal = GTK_LABEL(refusal);
    gtk_box_append(GTK_BOX(box), refusal);

    // Delete on the left, Cancel and Save on the right.
    GtkWidget* buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    GtkWidget* remove = namedButton("Xóa", "event-delete", "destructive-action");
    g_signal_connect(remove, "clicked", G_CALLBACK(onEventDelete), state.window);
    // Delete shows only for an event that has an id and a host remove callback.
    gtk_widget_set_visible(remove, state.dialog.event.contains("id") && bool(state.dialog.remove));
    gtk_box_append(GTK_BOX(buttons), remove);
    GtkWidget* spacer = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_widget_set_hexpand(spacer, TRUE);
    gtk_box_append(GTK_BOX(buttons), spacer);
    GtkWidget* cancel = namedButton("Hủy", "event-cancel");
    g_signal_connect(cancel, "clicked", G_CALLBACK(onEventClose), state.window);
    gtk_box_append(GTK_BOX(buttons), cancel);
    GtkWidget* save = namedButton("Lưu", "event-save", "suggested-action");
    g_signal_connect(save, "clicked", G_CALLBACK(onEventSave), state.window);
    gtk_box_append(GTK_BOX(buttons), save);
    state.buttons = buttons;
    gtk_box_append(GTK_BOX(box), buttons);

    // Delete asks once more, in place of the buttons.
    GtkWidget* confirm = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    GtkWidget* question = wrappedLabel("Xóa sự kiện này khỏi lịch?", 28);
    gtk_widget_set_hexpand(question, TRUE);
    gtk_box_append(GTK_BOX(confirm), question);
    GtkWidget* keep = namedButton("Không xóa", "event-delete-keep");
    g_signal_connect(keep, "clicked", G_CALLBACK(onEventKeep), state.window);
    gtk_box_append(GTK_BOX(confirm), keep);
    GtkWidget* confirmed = namedButton("Xóa sự kiện", "event-delete-confirm", "destructive-action");
    g_signal_connect(confirmed, "clicked", G_CALLBACK(onEventDeleteConfirmed), state.window);
    gtk_box_append(GTK_BOX(confirm), confirmed);
    gtk_widget_set_visible(confirm, FALSE);
    state.confirm = confirm;
    gtk_box_append(GTK_BOX(box), confirm);

    // Connected after the check was set, so the initial state does not run the handler. The time
    // fields' visibility is set by hand below instead.
    g_signal_connect(allDayCheck, "toggled", G_CALLBACK(onAllDayToggled), state.window);
    gtk_widget_set_visible(GTK_WIDGET(state.startTime), !allDay);
    gtk_widget_set_visible(GTK_WIDGET(state.endTime), !allDay);
    // Recorded after every field is filled, so only the user's own edits differ from it.
    state.shownTimes = timesShown(state);
    state.shownAllDay = allDay;

    gtk_window_set_child(state.window, box);
    gtk_widget_grab_focus(GTK_WIDGET(state.title));
}

}  // namespace

// The window owns a heap EventStatePtr through attach(). The close-request and destroy handlers
// get no data and find the state through the window.
GtkWindow* showEventDialog(GtkWindow* parent, WindowPort::EventDialog dialog) {
    GtkWindow* window = newDialog(parent, "Sự kiện");
    gtk_window_set_default_size(window, 460, -1);
    auto held = std::make_shared<EventState>();
    held->dialog = std::move(dialog);
    held->window = window;
    attach(window, kEventKey, new EventStatePtr(held));
    g_signal_connect(window, "close-request", G_CALLBACK(onEventCloseRequest), nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(onEventDestroyed), nullptr);
    // The editor opens directly only when asked and the event is editable. Otherwise the viewer
    // opens, and its Edit button leads to the editor.
    if (held->dialog.startEditing && held->dialog.editable) {
        showEditor(*held);
    } else {
        showViewer(*held);
    }
    gtk_window_present(window);
    return window;
}

}  // namespace quillory
