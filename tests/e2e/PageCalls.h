#pragma once

// What the reference-page tests share: turning the main loop until something holds, and
// calling an async function in the page.

#include <glib.h>
#include <gtest/gtest.h>
#include <webkit/webkit.h>

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

namespace quillory::pagetest {

// Turns the main loop until `done` holds or `deadline` passes; whether it held.
inline bool runUntil(const std::function<bool()>& done,
                     std::chrono::seconds deadline = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + deadline;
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

// Runs `body` as an async function in the page with the string arguments `args`; its value.
inline nlohmann::json callInPage(WebKitWebView* view, const std::string& body,
                                 const nlohmann::json& args = nlohmann::json::object()) {
    struct Outcome {
        bool done = false;
        nlohmann::json value;
        std::string error;
    };
    auto outcome = std::make_shared<Outcome>();
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
    for (const auto& [key, value] : args.items()) {
        g_variant_builder_add(&builder, "{sv}", key.c_str(),
                              g_variant_new_string(value.get<std::string>().c_str()));
    }
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), -1, g_variant_builder_end(&builder), nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            const std::unique_ptr<std::shared_ptr<Outcome>> held(
                static_cast<std::shared_ptr<Outcome>*>(data));
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                WEBKIT_WEB_VIEW(source), result, &error);
            if (value == nullptr) {
                (*held)->error = error->message;
                g_error_free(error);
            } else {
                char* text = jsc_value_to_json(value, 0);
                (*held)->value = text ? nlohmann::json::parse(text) : nlohmann::json();
                g_free(text);
                g_object_unref(value);
            }
            (*held)->done = true;
        },
        new std::shared_ptr<Outcome>(outcome));
    EXPECT_TRUE(runUntil([&] { return outcome->done; })) << body;
    EXPECT_EQ(outcome->error, "") << body;
    return outcome->value;
}

}  // namespace quillory::pagetest
