#pragma once

// What the window tests share: turning the main loop until something holds, calling async
// functions in the page, taking the X server's picture of the screen, and finding and pressing
// the buttons of the host's dialogs.

#include <glib.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

namespace quillory::pagetest {

// Runs the main loop until `done` holds; false when the deadline passed first. The deadline
// only stops a broken test from hanging; passing never depends on it.
inline bool runUntil(const std::function<bool()>& done,
                     std::chrono::seconds deadline = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    // Wakes the loop now and then so the deadline is noticed even when nothing happens.
    const guint ticker = g_timeout_add(
        100, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    bool reached = done();
    while (!reached && std::chrono::steady_clock::now() < end) {
        g_main_context_iteration(nullptr, TRUE);
        reached = done();
    }
    g_source_remove(ticker);
    return reached;
}

// Runs `body` as an async function in the page with `args` as its named arguments. What it
// returns arrives while the main loop runs, so the test can drive the window meanwhile. A throw
// inside `body` fails the test.
class PageCall {
  public:
    PageCall(WebKitWebView* view, std::string body,
             const nlohmann::json& args = nlohmann::json::object())
        : body_(std::move(body)), outcome_(std::make_shared<Outcome>()) {
        GVariantBuilder builder;
        g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
        for (const auto& [key, value] : args.items()) {
            g_variant_builder_add(&builder, "{sv}", key.c_str(),
                                  g_variant_new_string(value.get<std::string>().c_str()));
        }
        // The callback holds the outcome, so this call may go before the script finishes.
        webkit_web_view_call_async_javascript_function(
            view, body_.c_str(), -1, g_variant_builder_end(&builder), nullptr, nullptr, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                const std::unique_ptr<std::shared_ptr<Outcome>> held(
                    static_cast<std::shared_ptr<Outcome>*>(data));
                Outcome& out = **held;
                GError* error = nullptr;
                JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                    WEBKIT_WEB_VIEW(source), result, &error);
                if (value == nullptr) {
                    out.error = error->message;
                    g_error_free(error);
                } else {
                    char* text = jsc_value_to_json(value, 0);
                    out.value = text ? nlohmann::json::parse(text) : nlohmann::json();
                    g_free(text);
                    g_object_unref(value);
                }
                out.done = true;
            },
            new std::shared_ptr<Outcome>(outcome_));
    }

    bool done() const { return outcome_->done; }

    // Runs the main loop until the script finished; returns what it returned, as JSON.
    nlohmann::json wait() {
        EXPECT_TRUE(runUntil([&] { return outcome_->done; })) << "script never finished: " << body_;
        EXPECT_EQ(outcome_->error, "") << body_;
        return outcome_->value;
    }

  private:
    struct Outcome {
        bool done = false;
        nlohmann::json value;
        std::string error;
    };
    std::string body_;
    std::shared_ptr<Outcome> outcome_;
};

inline nlohmann::json callInPage(WebKitWebView* view, const std::string& body,
                                 const nlohmann::json& args = nlohmann::json::object()) {
    return PageCall(view, body, args).wait();
}

// Lets `widget` draw `frames` frames, then saves the X server's picture of the whole screen to
// `path` (WebKit's own snapshot needs GPU buffers that a virtual X server does not have).
// Whether the picture was taken.
inline bool screenshot(GtkWidget* widget, const std::string& path, int frames = 30) {
    int drawn = 0;
    gtk_widget_queue_draw(widget);
    const guint ticks = gtk_widget_add_tick_callback(
        widget,
        [](GtkWidget* ticking, GdkFrameClock*, gpointer data) -> gboolean {
            ++*static_cast<int*>(data);
            gtk_widget_queue_draw(ticking);
            return G_SOURCE_CONTINUE;
        },
        &drawn, nullptr);
    const bool painted = runUntil([&] { return drawn >= frames; });
    gtk_widget_remove_tick_callback(widget, ticks);
    EXPECT_TRUE(painted) << "the window drew no frames";
    const std::string command = "import -window root " + path;
    gint status = 0;
    GError* error = nullptr;
    const bool ran = g_spawn_command_line_sync(command.c_str(), nullptr, nullptr, &status, &error);
    EXPECT_TRUE(ran) << (error ? error->message : "") << command;
    if (error != nullptr) {
        g_error_free(error);
    }
    const bool saved = ran && g_spawn_check_wait_status(status, nullptr);
    EXPECT_TRUE(saved) << command;
    return painted && saved;
}

// The widget named `name` (gtk_widget_set_name) under `root`, or null.
inline GtkWidget* named(GtkWidget* root, const std::string& name) {
    if (name == gtk_widget_get_name(root)) {
        return root;
    }
    for (GtkWidget* child = gtk_widget_get_first_child(root); child != nullptr;
         child = gtk_widget_get_next_sibling(child)) {
        if (GtkWidget* found = named(child, name)) {
            return found;
        }
    }
    return nullptr;
}

inline GtkWidget* named(GtkWindow* dialog, const std::string& name) {
    return named(GTK_WIDGET(dialog), name);
}

// The visible window over `parent` (a dialog), or null.
inline GtkWindow* dialogOver(GtkWindow* parent) {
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

// Whether a person could press the widget: shown with everything above it, and sensitive.
inline bool pressable(GtkWidget* widget) {
    return widget != nullptr && gtk_widget_is_sensitive(widget) && gtk_widget_is_visible(widget);
}

// Presses the button named `name` of `dialog`, as a click would; false when there is none a
// person could press.
inline bool press(GtkWindow* dialog, const std::string& name) {
    GtkWidget* button = named(dialog, name);
    if (!pressable(button)) {
        return false;
    }
    g_signal_emit_by_name(button, "clicked");
    return true;
}


// Counts the page loads of `view` that finished; the counter must outlive the view's signals.
inline void countLoads(WebKitWebView* view, int* loads) {
    g_signal_connect(view, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer count) {
                         if (event == WEBKIT_LOAD_FINISHED) {
                             ++*static_cast<int*>(count);
                         }
                     }),
                     loads);
}

// For a test program that opens the host's window: keeps this process's per-user files in a new
// folder under the temporary folder (HOME and the XDG folders), points the host at the build
// tree's page (and web extensions, when given) and starts GTK. The folder, or none without a
// display (then the program should exit with 1).
inline std::optional<std::filesystem::path> privateDesktop(const char* name, const char* webDir,
                                                           const char* extensionsDir = nullptr) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
    const std::filesystem::path home = g_mkdtemp(pattern.data());
    g_setenv("HOME", home.c_str(), TRUE);
    g_setenv("XDG_DATA_HOME", (home / "data").c_str(), TRUE);
    g_setenv("XDG_CONFIG_HOME", (home / "config").c_str(), TRUE);
    g_setenv("XDG_CACHE_HOME", (home / "cache").c_str(), TRUE);
    g_setenv("QUILLORY_WEB_DIR", webDir, TRUE);
    if (extensionsDir != nullptr) {
        g_setenv("QUILLORY_WEB_EXTENSIONS_DIR", extensionsDir, TRUE);
    }
    if (!gtk_init_check()) {
        std::fputs("no display: run under xvfb-run\n", stderr);
        return std::nullopt;
    }
    std::filesystem::create_directories(home / "config" / "quillory");
    return home;
}

}  // namespace quillory::pagetest
