/*
 * Tests InterfaceLanguage, which chooses between English and Vietnamese interface text. The first
 * test checks how fromRequest reads a request's "uiLanguage" field. The second checks each text
 * accessor against the wording for both languages. The third checks how apiKeyTitle picks a
 * provider name and where it places it.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "core/InterfaceLanguage.h"

namespace quillory {
namespace {

using nlohmann::json;

// Only the string "en" under the key "uiLanguage" selects English. Other types, other letter case,
// regional forms, padding, a non-object request and other keys all fall back to Vietnamese.
TEST(InterfaceLanguage, EnglishOnlyForTheExactStringEn) {
    const struct {
        const char* label;
        json request;
        bool english;
    } cases[] = {
        {"absent", json::object(), false},
        {"null", {{"uiLanguage", nullptr}}, false},
        {"number", {{"uiLanguage", 1}}, false},
        {"boolean", {{"uiLanguage", true}}, false},
        {"array holding en", {{"uiLanguage", json::array({"en"})}}, false},
        {"upper case", {{"uiLanguage", "EN"}}, false},
        {"mixed case", {{"uiLanguage", "En"}}, false},
        {"regional form", {{"uiLanguage", "en-US"}}, false},
        {"underscore regional form", {{"uiLanguage", "en_US"}}, false},
        {"padded", {{"uiLanguage", " en"}}, false},
        {"empty", {{"uiLanguage", ""}}, false},
        {"Vietnamese", {{"uiLanguage", "vi"}}, false},
        {"request not an object", json::array({"uiLanguage", "en"}), false},
        {"other key", {{"language", "en"}}, false},
        {"en", {{"uiLanguage", "en"}}, true},
        {"en among other keys", {{"op", "aiSetKey"}, {"uiLanguage", "en"}}, true},
    };
    for (const auto& c : cases) {
        // SCOPED_TRACE adds the case label to any failure, so a failing row can be found in the
        // shared loop.
        SCOPED_TRACE(c.label);
        EXPECT_EQ(InterfaceLanguage::fromRequest(c.request).english(), c.english);
    }
    // A default-constructed value and fromValue(nullptr) must also give Vietnamese, the same
    // fallback as an absent field.
    EXPECT_FALSE(InterfaceLanguage().english());
    EXPECT_FALSE(InterfaceLanguage::fromValue(nullptr).english());
}

TEST(InterfaceLanguage, AccessorsGiveTheTextOfTheSelectedLanguage) {
    const InterfaceLanguage english(true);
    const InterfaceLanguage vietnamese(false);
    const struct {
        const char* name;
        // Pointer to a const member function returning std::string, so one table row can call the
        // same accessor on both objects.
        std::string (InterfaceLanguage::*accessor)() const;
        const char* english;
        const char* vietnamese;
    } rows[] = {
        {"apiKey", &InterfaceLanguage::apiKey, "API key", "Khóa API"},
        {"keychainMessage", &InterfaceLanguage::keychainMessage,
         "The key is stored in your login keyring for this library.",
         "Khóa được lưu trong chùm khóa đăng nhập của máy cho thư viện này."},
        {"cancel", &InterfaceLanguage::cancel, "Cancel", "Hủy"},
        {"save", &InterfaceLanguage::save, "Save", "Lưu"},
        {"reviewReminder", &InterfaceLanguage::reviewReminder,
         "Time to review the flashcards in your notebook.", "Đã đến giờ ôn thẻ trong sổ của bạn."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Calls the accessor through the member pointer; the brackets are required because .*
        // binds more loosely than the call.
        EXPECT_EQ((english.*row.accessor)(), row.english);
        EXPECT_EQ((vietnamese.*row.accessor)(), row.vietnamese);
    }
}

// Only the exact lower-case "openai" gives "OpenAI". Anything else gives "Anthropic", including
// "", "OpenAI" and "openai " with a trailing space.
TEST(InterfaceLanguage, ApiKeyTitleNamesOpenAIOnlyForExactlyOpenai) {
    const struct {
        const char* provider;
        const char* name;
    } cases[] = {
        {"openai", "OpenAI"}, {"anthropic", "Anthropic"}, {"other", "Anthropic"},
        {"", "Anthropic"},    {"OpenAI", "Anthropic"},    {"openai ", "Anthropic"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.provider);
        // English puts the provider name before "API key"; Vietnamese puts it after "Khóa API ".
        EXPECT_EQ(InterfaceLanguage(true).apiKeyTitle(c.provider),
                  std::string(c.name) + " API key");
        EXPECT_EQ(InterfaceLanguage(false).apiKeyTitle(c.provider),
                  "Khóa API " + std::string(c.name));
    }
    // Spells out two results as literals, so a bug in the concatenation built inside the loop
    // cannot hide one in the code under test.
    EXPECT_EQ(InterfaceLanguage(true).apiKeyTitle("anthropic"), "Anthropic API key");
    EXPECT_EQ(InterfaceLanguage(false).apiKeyTitle("openai"),
              "Khóa API "
              "OpenAI");
}

}  // namespace
}  // namespace quillory
