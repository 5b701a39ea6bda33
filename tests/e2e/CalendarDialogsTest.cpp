// The desktop's calendar dialogs under a virtual X server, clicked as a person would: the consent
// question answers once for every way it ends, the permission settings record what the switches
// say, and the event dialog shows an event, hands the edited fields to its save, keeps a
// refusal on screen and closes on success, Cancel and Escape. The times are read in a fixed
// zone (UTC+7, no daylight saving).

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/window/CalendarDialogs.h"
#include "app/window/EventDialog.h"
#include "core/Executors.h"
#include "core/UserDefaults.h"
#include "e2e/PageCalls.h"
#include "study/CalendarChanges.h"

namespace quillory {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using pagetest::dialogOver;
using pagetest::named;
using pagetest::pressable;
using pagetest::runUntil;

// Presses the button named `name`, as a click would.
void press(GtkWindow* dialog, const std::string& name) {
    // Drives the calendar GTK dialogs directly, with no web page involved. Each test gets a fresh,
    // presented parent window from the fixture. Widgets are found by name with pagetest::named and
    // are read or filled through GTK. Escape is simulated by finding the dialog's Escape shortcut
    // and activating its action, and settle drains pending main-loop work after each step.
    // FakeEvent supplies the event dialog's save and remove callbacks; it holds their completion
    // and answers later through MainThread::post, as the real operations do. main sets TZ before
    // GTK starts, so the millisecond constants read as UTC+7 wall times.
    ASSERT_TRUE(pagetest::press(dialog, name)) << name << " cannot be pressed";
}

// 15/12/2025 09:00 and 10:30 in UTC+7.
constexpr double kNine = 1765764000000;
// kNine is 2025-12-15 02:00 UTC in milliseconds, which is 09:00 in UTC+7. This value is 5 400 000
// ms (90 minutes) later, 10:30 local.
constexpr double kHalfPastTen = 1765769400000;

// Returns a "(no name)" placeholder instead of crashing when the widget is missing or is not a
// label, so a failed expectation shows which widget was absent.
std::string labelText(GtkWindow* dialog, const std::string& name) {
    GtkWidget* label = named(dialog, name);
    return GTK_IS_LABEL(label) ? gtk_label_get_text(GTK_LABEL(label)) : "(no " + name + ")";
}

// Text views are read across their whole buffer, with FALSE leaving out hidden characters, and the
// GLib copy is freed. Other editables are read directly, and any other widget gives the
// placeholder.
std::string fieldText(GtkWindow* dialog, const std::string& name) {
    GtkWidget* field = named(dialog, name);
    if (GTK_IS_TEXT_VIEW(field)) {
        GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(field));
        GtkTextIter first, last;
        gtk_text_buffer_get_bounds(buffer, &first, &last);
        char* text = gtk_text_buffer_get_text(buffer, &first, &last, FALSE);
        std::string result = text;
        g_free(text);
        return result;
    }
    return GTK_IS_EDITABLE(field) ? gtk_editable_get_text(GTK_EDITABLE(field))
                                  : "(no " + name + ")";
}

// Refuses widgets that cannot be pressed, so typing into a hidden or insensitive field fails the
// test. It sets the text directly, with no key events; -1 means the string is nul-terminated.
void type(GtkWindow* dialog, const std::string& name, const std::string& text) {
    GtkWidget* field = named(dialog, name);
    ASSERT_TRUE(pressable(field)) << name;
    if (GTK_IS_TEXT_VIEW(field)) {
        gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(field)), text.c_str(), -1);
    } else {
        gtk_editable_set_text(GTK_EDITABLE(field), text.c_str());
    }
}

// What Escape does in the dialog: the action its Escape shortcut names ("" when it has none).
std::string escapeAction(GtkWindow* dialog) {
    // Walks every controller on the dialog and every shortcut in each shortcut controller.
    // g_list_model_get_item returns a new reference, so each item is unreffed. If several
    // shortcuts use Escape, the last one found wins.
    GListModel* controllers = gtk_widget_observe_controllers(GTK_WIDGET(dialog));
    std::string action;
    for (guint i = 0; i < g_list_model_get_n_items(controllers); ++i) {
        auto* controller = G_OBJECT(g_list_model_get_item(controllers, i));
        if (GTK_IS_SHORTCUT_CONTROLLER(controller)) {
            GListModel* shortcuts = G_LIST_MODEL(controller);
            for (guint j = 0; j < g_list_model_get_n_items(shortcuts); ++j) {
                auto* shortcut = GTK_SHORTCUT(g_list_model_get_item(shortcuts, j));
                char* trigger = gtk_shortcut_trigger_to_string(gtk_shortcut_get_trigger(shortcut));
                if (std::string(trigger) == "Escape") {
                    char* named = gtk_shortcut_action_to_string(gtk_shortcut_get_action(shortcut));
                    action = named;
                    g_free(named);
                }
                g_free(trigger);
                g_object_unref(shortcut);
            }
        }
        g_object_unref(controller);
    }
    g_object_unref(controllers);
    return action;
}

// Presses Escape in the dialog: runs the action its Escape shortcut names.
void pressEscape(GtkWindow* dialog) {
    // Checks that Escape is bound to window.close and then activates that action, since no real
    // key press is sent.
    ASSERT_EQ(escapeAction(dialog), "action(window.close)");
    ASSERT_TRUE(gtk_widget_activate_action(GTK_WIDGET(dialog), "window.close", nullptr));
}

// Runs at most 50 non-blocking iterations and stops early once an iteration dispatches nothing.
void settle() {
    for (int i = 0; i < 50 && g_main_context_iteration(nullptr, FALSE); ++i) {
    }
}

// Gives every test a titled 900×640 parent that is already presented, so dialogs have a transient
// parent. TearDown skips destroying it when a test has already done so and left parent_ null, then
// drains the loop.
class CalendarDialogsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        parent_ = GTK_WINDOW(gtk_window_new());
        gtk_window_set_title(parent_, "Quillory");
        gtk_window_set_default_size(parent_, 900, 640);
        gtk_window_present(parent_);
    }
    void TearDown() override {
        if (parent_ != nullptr) {
            gtk_window_destroy(parent_);
        }
        settle();
    }

    GtkWindow* parent_ = nullptr;
};

// ---- Consent ---------------------------------------------------------------------------------

TEST_F(CalendarDialogsTest, EveryPermissionHasItsQuestionAndNoOtherNameIsAsked) {
    // Lookup is exact: the empty name, an unknown name, a different case and a trailing space all
    // give no question.
    EXPECT_STREQ(consentQuestion("calendar")->message,
                 "Cho phép Quillory đọc và cập nhật lịch trên máy này?");
    for (const std::string_view name : ConsentStore::names) {
        const auto question = consentQuestion(name);
        ASSERT_TRUE(question) << name;
        EXPECT_NE(std::string(question->message).find("Quillory"), std::string::npos) << name;
    }
    for (const char* other : {"", "camera", "Calendar", "calendar "}) {
        EXPECT_FALSE(consentQuestion(other)) << other;
    }
}

TEST_F(CalendarDialogsTest, TheConsentQuestionAnswersOnceForEveryWayItEnds) {
    // An answer of nullopt means the callback must report that nobody answered.
    struct Case {
        const char* what;
        std::function<void(GtkWindow* dialog)> end;
        std::optional<bool> answer;
    };
    const Case cases[] = {
        {"Allow", [](GtkWindow* dialog) { press(dialog, "consent-allow"); }, true},
        {"Don't allow", [](GtkWindow* dialog) { press(dialog, "consent-deny"); }, false},
        {"Escape", [](GtkWindow* dialog) { pressEscape(dialog); }, false},
        {"closed", [](GtkWindow* dialog) { gtk_window_close(dialog); }, false},
        // The notebook window goes: nobody answered, so nothing may be recorded.
        {"window closed", [this](GtkWindow*) { closeDialogsOver(parent_); }, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int answers = 0;
        // Preset to the opposite of the expected answer, so a callback that never fires fails. For
        // example: expected true gives false, expected false gives true, expected nullopt gives
        // false.
        std::optional<bool> answer = !c.answer.value_or(true);
        showConsentDialog(parent_, *consentQuestion("calendar"), [&](std::optional<bool> granted) {
            ++answers;
            answer = granted;
        });
        GtkWindow* dialog = dialogOver(parent_);
        ASSERT_NE(dialog, nullptr);
        EXPECT_TRUE(gtk_window_get_modal(dialog));
        EXPECT_STREQ(gtk_window_get_title(dialog), "Truy cập lịch");
        EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(named(dialog, "consent-allow"))), "Cho phép");
        EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(named(dialog, "consent-deny"))),
                     "Không cho phép");
        // Focus can only be checked when the dialog is the active window.
        EXPECT_TRUE(gtk_widget_has_focus(named(dialog, "consent-deny")) ||
                    !gtk_window_is_active(dialog))
            << "the focus starts on the refusal";
        c.end(dialog);
        settle();
        // Each way of ending must call the callback exactly once, never zero or twice.
        EXPECT_EQ(answers, 1);
        EXPECT_EQ(answer, c.answer);
        EXPECT_EQ(dialogOver(parent_), nullptr) << "the question is gone";
    }

    // Destroyed with its parent: answered once, as unanswered.
    int answers = 0;
    std::optional<bool> answer = true;
    showConsentDialog(parent_, *consentQuestion("microphone"), [&](std::optional<bool> granted) {
        ++answers;
        answer = granted;
    });
    // exchange nulls parent_ so TearDown does not destroy it a second time.
    gtk_window_destroy(std::exchange(parent_, nullptr));
    settle();
    EXPECT_EQ(answers, 1);
    EXPECT_EQ(answer, std::nullopt);
}

// ---- Permission settings ---------------------------------------------------------------------

TEST_F(CalendarDialogsTest, TheSettingsSwitchesShowAndRecordTheAnswers) {
    // A throwaway folder for the defaults file, removed at the end.
    const fs::path folder = fs::path(g_dir_make_tmp("quillory-consent-XXXXXX", nullptr));
    ConsentStore store{UserDefaults(folder / "defaults.json")};
    store.record("microphone", true);
    store.record("notifications", false);
    int calendarChanges = 0;
    // Counts calendar-change notifications while the observation object lives.
    auto observation = CalendarChanges::observe([&] { ++calendarChanges; });

    GtkWindow* dialog = showPermissionsDialog(parent_, store);
    ASSERT_EQ(dialogOver(parent_), dialog);
    EXPECT_TRUE(gtk_window_get_modal(dialog));
    const auto switchOf = [&](const char* name) {
        return GTK_SWITCH(named(dialog, std::string("permission-") + name));
    };
    for (const std::string_view name : ConsentStore::names) {
        ASSERT_NE(named(dialog, "permission-" + std::string(name)), nullptr) << name;
    }
    // Switches mirror the store: the unanswered calendar shows off, the recorded microphone on and
    // the recorded notifications off.
    EXPECT_FALSE(gtk_switch_get_active(switchOf("calendar")));
    EXPECT_TRUE(gtk_switch_get_active(switchOf("microphone")));
    EXPECT_FALSE(gtk_switch_get_active(switchOf("speech")));
    EXPECT_FALSE(gtk_switch_get_active(switchOf("notifications")));

    // Toggling a switch writes the store at once, with no apply step.
    gtk_switch_set_active(switchOf("calendar"), TRUE);
    gtk_switch_set_active(switchOf("microphone"), FALSE);
    EXPECT_EQ(store.answer("calendar"), ConsentStore::Answer::granted);
    EXPECT_EQ(store.answer("microphone"), ConsentStore::Answer::denied);
    EXPECT_EQ(store.answer("speech"), ConsentStore::Answer::none) << "untouched stays unasked";
    // The notification arrives on a later loop turn, hence runUntil. The microphone change does
    // not count as a calendar change.
    ASSERT_TRUE(runUntil([&] { return calendarChanges == 1; })) << "the page hears of it";
    gtk_switch_set_active(switchOf("calendar"), FALSE);
    EXPECT_EQ(store.answer("calendar"), ConsentStore::Answer::denied);
    ASSERT_TRUE(runUntil([&] { return calendarChanges == 2; }));

    // Asked again, the open dialog comes forward.
    EXPECT_EQ(showPermissionsDialog(parent_, store), dialog);

    // A defaults file that cannot be updated (it holds no JSON object, and is left as it is):
    // the switch goes back and says why.
    std::ofstream(folder / "defaults.json") << "[]";
    // Writing to the non-object file fails, so the switch flips back and the message label appears
    // with text.
    gtk_switch_set_active(switchOf("speech"), TRUE);
    settle();
    EXPECT_FALSE(gtk_switch_get_active(switchOf("speech")));
    EXPECT_TRUE(gtk_widget_get_visible(named(dialog, "permissions-message")));
    EXPECT_NE(labelText(dialog, "permissions-message"), "");

    // Closing leaves no dialog over the parent.
    press(dialog, "permissions-close");
    EXPECT_EQ(dialogOver(parent_), nullptr);
    fs::remove_all(folder);
}

// ---- Event dialog ----------------------------------------------------------------------------

// A fake of what the calendar operations hand the dialog: it records what the buttons ask and
// answers when the test says so.
struct FakeEvent {
    // Fields of each save in call order; removes counts delete requests; pending holds the
    // completion of the latest save or remove, replaced by the next.
    std::vector<json> saved;
    int removes = 0;
    WindowPort::EventDialog::Done pending;

    // The callbacks only record and keep `done`. Nothing finishes until the test calls answer(),
    // which lets it inspect the dialog while an operation is in flight.
    WindowPort::EventDialog dialog(json event, bool editable, bool startEditing) {
        WindowPort::EventDialog dialog;
        dialog.event = std::move(event);
        dialog.calendarTitle = "Học tập";
        dialog.editable = editable;
        dialog.startEditing = startEditing;
        dialog.save = [this](json fields, WindowPort::EventDialog::Done done) {
            saved.push_back(std::move(fields));
            pending = std::move(done);
        };
        dialog.remove = [this](WindowPort::EventDialog::Done done) {
            ++removes;
            pending = std::move(done);
        };
        return dialog;
    }
    // Answers the save or delete in flight, on a later turn of the main loop as the operations
    // do.
    void answer(std::optional<std::string> refusal) {
        ASSERT_TRUE(pending);
        // exchange empties pending, so answering twice fails the assert above. The posted call
        // runs on a later loop turn, which settle then drives.
        MainThread::post([done = std::exchange(pending, nullptr), refusal] { done(refusal); });
        settle();
    }
};

// A timed event from 09:00 to 10:30 local on 15/12/2025 with a location, notes and a 15-minute
// reminder. The day fields are empty because it is not all-day.
json timedEvent() {
    return {{"id", "local/quillory/A1B2"},
            {"calendar", "local/quillory"},
            {"icalUID", "A1B2"},
            {"title", "Ôn tập Giải tích"},
            {"start", kNine},
            {"end", kHalfPastTen},
            {"startDay", ""},
            {"endDay", ""},
            {"allDay", false},
            {"writable", true},
            {"advanced", false},
            {"version", 1765700000000.0},
            {"location", "Phòng 204"},
            {"notes", "Chương 3: tích phân từng phần"},
            {"reminder", "15"}};
}

TEST_F(CalendarDialogsTest, TheViewerShowsTheEventAndOffersEditOnlyWhenEditable) {
    FakeEvent fake;
    GtkWindow* dialog = showEventDialog(parent_, fake.dialog(timedEvent(), true, false));
    ASSERT_EQ(dialogOver(parent_), dialog);
    EXPECT_TRUE(gtk_window_get_modal(dialog));
    EXPECT_EQ(labelText(dialog, "event-view-title"), "Ôn tập Giải tích");
    EXPECT_EQ(labelText(dialog, "event-view-calendar"), "Học tập");
    // The range is shown with the weekday, the date and both times on one line.
    EXPECT_EQ(labelText(dialog, "event-view-when"), "Thứ Hai, 15/12/2025 · 09:00 – 10:30");
    EXPECT_EQ(labelText(dialog, "event-view-location"), "Phòng 204");
    EXPECT_EQ(labelText(dialog, "event-view-notes"), "Chương 3: tích phân từng phần");
    EXPECT_EQ(labelText(dialog, "event-view-reminder"), "Nhắc trước 15 phút");
    // The dialog opens as a viewer; the editor's fields do not exist until Edit is pressed.
    EXPECT_EQ(named(dialog, "event-title"), nullptr) << "no editor yet";
    EXPECT_TRUE(pagetest::screenshot(
        GTK_WIDGET(dialog), std::string(QUILLORY_SCREENSHOT_DIR) + "/calendar-event-viewer.png"));

    // Edit turns the same dialog into the editor.
    press(dialog, "event-edit");
    EXPECT_EQ(dialogOver(parent_), dialog);
    EXPECT_EQ(fieldText(dialog, "event-title"), "Ôn tập Giải tích");
    press(dialog, "event-cancel");
    EXPECT_EQ(dialogOver(parent_), nullptr);
    EXPECT_TRUE(fake.saved.empty());

    // Read-only: no Edit, and asking for the editor still shows the viewer.
    json event = timedEvent();
    // Empty location and notes make their rows disappear, and an empty reminder reads as no
    // reminder.
    event["location"] = "";
    event["notes"] = "";
    event["reminder"] = "";
    // editable false wins over startEditing true, so the viewer is shown with no Edit button.
    dialog = showEventDialog(parent_, fake.dialog(event, false, true));
    EXPECT_EQ(named(dialog, "event-edit"), nullptr);
    EXPECT_EQ(named(dialog, "event-title"), nullptr);
    EXPECT_EQ(named(dialog, "event-view-location"), nullptr);
    EXPECT_EQ(named(dialog, "event-view-notes"), nullptr);
    EXPECT_EQ(labelText(dialog, "event-view-reminder"), "Không nhắc");
    press(dialog, "event-close");
    EXPECT_EQ(dialogOver(parent_), nullptr);
}

TEST_F(CalendarDialogsTest, TheViewerSpellsOutEveryKindOfTimeRange) {
    json allDay = timedEvent();
    // All-day over two days: start is local midnight of the 15th (1765731600000) and end is one
    // second before the 17th (start + 2 × 86 400 000 − 1000).
    allDay.update({{"allDay", true},
                   {"startDay", "2025-12-15"},
                   {"endDay", "2025-12-16"},
                   {"start", 1765731600000.0},
                   {"end", 1765904399000.0}});
    json oneDay = allDay;
    // One day only: the end moves to one second before the 16th (start + 86 400 000 − 1000).
    oneDay.update({{"endDay", "2025-12-15"}, {"end", 1765817999000.0}});
    json overnight = timedEvent();
    // 1765869300000 is 16/12 07:15 UTC, which is 14:15 local.
    overnight["end"] = 1765869300000.0;  // 16/12 14:15
    // Ranges spanning several days show both dates and drop the weekday; a single all-day date
    // keeps it.
    const std::vector<std::tuple<json, std::string, std::string>> cases = {
        {allDay, "15/12/2025 – 16/12/2025 · cả ngày", "Nhắc trước 15 phút"},
        {oneDay, "Thứ Hai, 15/12/2025 · cả ngày", "Nhắc trước 15 phút"},
        {overnight, "15/12/2025 09:00 – 16/12/2025 14:15", "Nhắc trước 15 phút"},
    };
    for (const auto& [event, when, reminder] : cases) {
        FakeEvent fake;
        GtkWindow* dialog = showEventDialog(parent_, fake.dialog(event, true, false));
        EXPECT_EQ(labelText(dialog, "event-view-when"), when);
        EXPECT_EQ(labelText(dialog, "event-view-reminder"), reminder);
        pressEscape(dialog);
        EXPECT_EQ(dialogOver(parent_), nullptr);
    }
    // 60 and 1440 minutes are shown as an hour and a day, while 90 stays in minutes rather than
    // becoming a fractional hour. "0" and "" are worded differently.
    const std::vector<std::pair<std::string, std::string>> reminders = {
        {"0", "Nhắc lúc bắt đầu"},
        {"60", "Nhắc trước 1 giờ"},
        {"1440", "Nhắc trước 1 ngày"},
        {"90", "Nhắc trước 90 phút"},
        {"", "Không nhắc"}};
    for (const auto& [minutes, text] : reminders) {
        json event = timedEvent();
        event["reminder"] = minutes;
        FakeEvent fake;
        GtkWindow* dialog = showEventDialog(parent_, fake.dialog(event, true, false));
        EXPECT_EQ(labelText(dialog, "event-view-reminder"), text) << minutes;
        // Destroyed directly because only the reminder label matters here.
        gtk_window_destroy(dialog);
    }
}

TEST_F(CalendarDialogsTest, SaveHandsTheEditedFieldsAndARefusalKeepsTheEditorUp) {
    FakeEvent fake;
    GtkWindow* dialog = showEventDialog(parent_, fake.dialog(timedEvent(), true, true));
    ASSERT_EQ(dialogOver(parent_), dialog);
    EXPECT_EQ(fieldText(dialog, "event-title"), "Ôn tập Giải tích");
    // Both date fields are filled from the one day the timed event falls on.
    EXPECT_EQ(fieldText(dialog, "event-start-date"), "15/12/2025");
    EXPECT_EQ(fieldText(dialog, "event-start-time"), "09:00");
    EXPECT_EQ(fieldText(dialog, "event-end-date"), "15/12/2025");
    EXPECT_EQ(fieldText(dialog, "event-end-time"), "10:30");
    EXPECT_EQ(fieldText(dialog, "event-location"), "Phòng 204");
    EXPECT_EQ(fieldText(dialog, "event-notes"), "Chương 3: tích phân từng phần");
    EXPECT_EQ(fieldText(dialog, "event-reminder"), "15");
    EXPECT_FALSE(gtk_check_button_get_active(GTK_CHECK_BUTTON(named(dialog, "event-all-day"))));
    EXPECT_FALSE(gtk_widget_get_visible(named(dialog, "event-refusal")));

    type(dialog, "event-title", "Ôn tập Giải tích 2");
    type(dialog, "event-start-date", "16/12/2025");
    type(dialog, "event-start-time", "14:15");
    type(dialog, "event-end-date", "16/12/2025");
    type(dialog, "event-end-time", "16:00");
    type(dialog, "event-location", "Thư viện");
    type(dialog, "event-notes", "Bài tập 1–5\ndòng hai");
    // The surrounding spaces are trimmed from the saved reminder.
    type(dialog, "event-reminder", " 30 ");

    const std::string picture = std::string(QUILLORY_SCREENSHOT_DIR) + "/calendar-event-editor.png";
    EXPECT_TRUE(pagetest::screenshot(GTK_WIDGET(dialog), picture));

    press(dialog, "event-save");
    ASSERT_EQ(fake.saved.size(), 1u);
    // The save gets exactly these keys. Start 1765869300000 is 16/12 14:15 local; end adds 6 300
    // 000 ms (1 h 45) for 16:00. The notes keep their newline.
    EXPECT_EQ(fake.saved[0], json({{"title", "Ôn tập Giải tích 2"},
                                   {"start", 1765869300000.0},
                                   {"end", 1765875600000.0},
                                   {"allDay", false},
                                   {"location", "Thư viện"},
                                   {"notes", "Bài tập 1–5\ndòng hai"},
                                   {"reminder", "30"}}));
    // While the save runs: still up, nothing to press, and closing is refused.
    EXPECT_EQ(dialogOver(parent_), dialog);
    // While the save is in flight, every action button is insensitive and a close request is
    // ignored.
    for (const char* name : {"event-save", "event-cancel", "event-delete"}) {
        EXPECT_FALSE(pressable(named(dialog, name))) << name;
    }
    gtk_window_close(dialog);
    settle();
    EXPECT_EQ(dialogOver(parent_), dialog) << "the outcome still has to be shown";

    // A refusal keeps the editor open, shows the message, keeps what was typed and enables Save
    // again.
    fake.answer("Giờ kết thúc phải sau giờ bắt đầu.");
    ASSERT_EQ(dialogOver(parent_), dialog);
    EXPECT_TRUE(gtk_widget_get_visible(named(dialog, "event-refusal")));
    EXPECT_EQ(labelText(dialog, "event-refusal"), "Giờ kết thúc phải sau giờ bắt đầu.");
    EXPECT_EQ(fieldText(dialog, "event-title"), "Ôn tập Giải tích 2") << "nothing typed is lost";
    EXPECT_TRUE(pressable(named(dialog, "event-save")));

    press(dialog, "event-save");
    ASSERT_EQ(fake.saved.size(), 2u);
    // A new save hides the previous refusal before it is answered.
    EXPECT_FALSE(gtk_widget_get_visible(named(dialog, "event-refusal")));
    fake.answer(std::nullopt);
    // Success, an answer of nullopt, closes the dialog.
    EXPECT_EQ(dialogOver(parent_), nullptr) << "a save that went through closes the dialog";
}

TEST_F(CalendarDialogsTest, UntouchedTimesAreKeptExactlyAndAllDayCoversWholeDays) {
    // Seconds and fractions the form cannot show survive a save that does not touch the times.
    json event = timedEvent();
    // Adds 30.5 s, which the HH:MM field cannot show, yet the untouched start is saved unchanged.
    event["start"] = kNine + 30500.0;
    FakeEvent fake;
    GtkWindow* dialog = showEventDialog(parent_, fake.dialog(event, true, true));
    type(dialog, "event-title", "Đổi tên");
    press(dialog, "event-save");
    ASSERT_EQ(fake.saved.size(), 1u);
    EXPECT_EQ(fake.saved[0]["start"], kNine + 30500.0);
    EXPECT_EQ(fake.saved[0]["end"], kHalfPastTen);
    fake.answer(std::nullopt);

    // All day from the 15th to the 16th: local midnight to one second before the 17th.
    dialog = showEventDialog(parent_, fake.dialog(timedEvent(), true, true));
    // All-day hides the time fields, and an ISO-style end date is accepted beside dd/mm/yyyy.
    gtk_check_button_set_active(GTK_CHECK_BUTTON(named(dialog, "event-all-day")), TRUE);
    EXPECT_FALSE(gtk_widget_get_visible(named(dialog, "event-start-time")));
    type(dialog, "event-end-date", "2025-12-16");
    press(dialog, "event-save");
    ASSERT_EQ(fake.saved.size(), 2u);
    EXPECT_EQ(fake.saved[1]["allDay"], true);
    // Start is the local midnight of the 15th and end is one second before the 17th: 1765731600000
    // + 172 800 000 − 1000.
    EXPECT_EQ(fake.saved[1]["start"], 1765731600000.0);
    EXPECT_EQ(fake.saved[1]["end"], 1765904399000.0);
    fake.answer(std::nullopt);

    // An all-day event opens with its days, and saved untouched keeps its instants.
    json allDay = timedEvent();
    allDay.update({{"allDay", true},
                   {"startDay", "2025-12-15"},
                   {"endDay", "2025-12-16"},
                   {"start", 1765731600000.0},
                   {"end", 1765904399000.0}});
    // An all-day event fills the date fields from startDay and endDay.
    dialog = showEventDialog(parent_, fake.dialog(allDay, true, true));
    EXPECT_EQ(fieldText(dialog, "event-start-date"), "15/12/2025");
    EXPECT_EQ(fieldText(dialog, "event-end-date"), "16/12/2025");
    press(dialog, "event-save");
    ASSERT_EQ(fake.saved.size(), 3u);
    EXPECT_EQ(fake.saved[2]["start"], 1765731600000.0);
    EXPECT_EQ(fake.saved[2]["end"], 1765904399000.0);
    fake.answer(std::nullopt);
}

TEST_F(CalendarDialogsTest, DatesAndTimesThatCannotBeReadAreRefusedInTheDialog) {
    // Each of these is refused before save is called: day 32, 29 February in a non-leap year, a
    // word, hour 24, a one-digit minute and trailing text.
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"event-start-date", "32/12/2025"}, {"event-start-date", "29/02/2025"},
        {"event-end-date", "mai"},          {"event-start-time", "24:00"},
        {"event-end-time", "9:5"},          {"event-end-time", "10:30 sáng"},
    };
    for (const auto& [field, text] : cases) {
        SCOPED_TRACE(std::string(field) + " = " + text);
        FakeEvent fake;
        GtkWindow* dialog = showEventDialog(parent_, fake.dialog(timedEvent(), true, true));
        type(dialog, field, text);
        press(dialog, "event-save");
        EXPECT_TRUE(fake.saved.empty());
        EXPECT_EQ(labelText(dialog, "event-refusal"), "Thời gian không hợp lệ.");
        EXPECT_TRUE(pressable(named(dialog, "event-save")));
        gtk_window_destroy(dialog);
    }
    // The forms a person may type are read.
    for (const char* time : {"9:05", "09.05", " 09:05 "}) {
        FakeEvent fake;
        GtkWindow* dialog = showEventDialog(parent_, fake.dialog(timedEvent(), true, true));
        type(dialog, "event-start-time", time);
        press(dialog, "event-save");
        ASSERT_EQ(fake.saved.size(), 1u) << time;
        EXPECT_EQ(fake.saved[0]["start"], kNine + 5 * 60000.0) << time;
        gtk_window_destroy(dialog);
    }
}

TEST_F(CalendarDialogsTest, DeleteAsksFirstAndCancelOrEscapeCloseWithoutSaving) {
    FakeEvent fake;
    GtkWindow* dialog = showEventDialog(parent_, fake.dialog(timedEvent(), true, true));
    // Delete first asks for confirmation. Save is disabled while the confirmation is up, and Keep
    // dismisses it.
    press(dialog, "event-delete");
    EXPECT_EQ(fake.removes, 0) << "nothing is deleted before it is confirmed";
    EXPECT_TRUE(pressable(named(dialog, "event-delete-confirm")));
    EXPECT_FALSE(pressable(named(dialog, "event-save")));
    press(dialog, "event-delete-keep");
    EXPECT_TRUE(pressable(named(dialog, "event-save")));
    EXPECT_FALSE(pressable(named(dialog, "event-delete-confirm")));

    press(dialog, "event-delete");
    press(dialog, "event-delete-confirm");
    EXPECT_EQ(fake.removes, 1);
    EXPECT_FALSE(pressable(named(dialog, "event-delete-confirm")));
    // A refused delete keeps the dialog and its message, and confirm can be pressed again to
    // retry.
    fake.answer("Sự kiện đã đổi hoặc có tùy chọn nâng cao. Hãy mở lại trong lịch hệ thống.");
    ASSERT_EQ(dialogOver(parent_), dialog);
    EXPECT_EQ(labelText(dialog, "event-refusal"),
              "Sự kiện đã đổi hoặc có tùy chọn nâng cao. Hãy mở lại trong lịch hệ thống.");
    press(dialog, "event-delete-confirm");
    EXPECT_EQ(fake.removes, 2);
    fake.answer(std::nullopt);
    EXPECT_EQ(dialogOver(parent_), nullptr);

    // Cancel and Escape close the editor; the window going away closes it too, and an answer
    // that arrives afterwards finds nothing to touch.
    const std::vector<std::pair<const char*, std::function<void(GtkWindow*)>>> closings = {
        {"Cancel",
         [](GtkWindow* shown) {
             press(shown, "event-cancel");
         }},
        {"Escape",
         [](GtkWindow* shown) {
             pressEscape(shown);
         }},
        {"window closed",
         [this](GtkWindow*) {
             closeDialogsOver(parent_);
         }},
    };
    // Each closing path removes the editor without saving.
    for (const auto& [what, close] : closings) {
        SCOPED_TRACE(what);
        dialog = showEventDialog(parent_, fake.dialog(timedEvent(), true, true));
        close(dialog);
        settle();
        EXPECT_EQ(dialogOver(parent_), nullptr);
    }
    EXPECT_EQ(fake.saved.size(), 0u);

    // The save is left in flight while the parent's dialogs are closed; the late refusal must not
    // bring anything back.
    dialog = showEventDialog(parent_, fake.dialog(timedEvent(), true, true));
    press(dialog, "event-save");
    closeDialogsOver(parent_);
    fake.answer("Nhập tên sự kiện.");
    EXPECT_EQ(dialogOver(parent_), nullptr);
}

}  // namespace
}  // namespace quillory

// TZ is set before GTK starts and before any local time is computed, which all of the constants
// depend on.
int main(int argc, char** argv) {
    // The event times above are written for this zone.
    g_setenv("TZ", "Asia/Ho_Chi_Minh", TRUE);
    ::testing::InitGoogleTest(&argc, argv);
    // Without a display, GTK cannot start and the run ends with status 1.
    if (!gtk_init_check()) {
        return 1;
    }
    quillory::MainThread::claim();
    return RUN_ALL_TESTS();
}
