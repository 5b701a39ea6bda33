// The request-body writer must produce exactly what json::dump() produces.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "core/JsonText.h"

namespace quillory {
namespace {

using json = nlohmann::json;

TEST(JsonTextTest, WritesWhatDumpWrites) {
    // Builds all 32 control characters 0x00 to 0x1F in one string, so every escape dump emits for
    // them is compared at once.
    std::string controls;
    for (int c = 0; c < 0x20; ++c) {
        controls.push_back(static_cast<char>(c));
    }
    const json values[] = {
        nullptr,
        true,
        json::object(),
        json::array(),
        -42,
        18'446'744'073'709'551'615ull,
        0.1,
        1e300,
        "",
        "plain base64/+= text",
        "quote \" backslash \\ slash / del \x7F",
        controls,
        "Quang hợp là gì?\n\nTài liệu được chọn:\n😀",
        {{"model", "gpt-6-luna"},
         {"store", false},
         {"input",
          {{{"role", "user"},
            {"content", {{{"type", "input_text"}, {"text", "a\tb"}}, {{"n", 3}}}}}}},
         {"max_output_tokens", 3200},
         {"z", {1, 2.5, nullptr, "x"}},
         {"ключ\n", "значение"}},
    };
    // Each value is compared with its own dump() output. Streaming dump() again as the failure
    // message shows which value differed.
    for (const json& value : values) {
        EXPECT_EQ(jsontext::write(value), value.dump()) << value.dump();
    }
}

// Each string holds bytes that are not valid UTF-8. By default dump() throws json::type_error on
// such text, and write must throw the same type, both for values and for object keys.
TEST(JsonTextTest, InvalidUtf8IsRefusedAsDumpRefusesIt) {
    for (const std::string bad :
         {"\xC3", "a\xFF", "\xED\xA0\x80", "\xC0\xAF", "\xF4\x90\x80\x80"}) {
        const json value = {{"text", bad}};
        EXPECT_THROW(value.dump(), json::type_error);
        EXPECT_THROW(jsontext::write(value), json::type_error);
        EXPECT_THROW(jsontext::write(json{{bad, 1}}), json::type_error) << "in a key too";
    }
}

}  // namespace
}  // namespace quillory
