// AI usage metering: what one provider reply adds to the month's counters, and "aiUsage".

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "account/AccountService.h"
#include "account/FakeSecretStore.h"
#include "core/FileText.h"
#include "core/TempFolder.h"
#include "core/ThrownError.h"
#include "core/Time.h"
#include "core/UserDefaults.h"

namespace quillory {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

TimePoint utc(int year, unsigned month, unsigned day, int hour, int minute) {
    const auto date = std::chrono::sys_days(std::chrono::year_month_day(
        std::chrono::year(year), std::chrono::month(month), std::chrono::day(day)));
    return TimePoint(date) + std::chrono::hours(hour) + std::chrono::minutes(minute);
}

class AiUsageTest : public ::testing::Test {
  protected:
    AiUsageTest() { Clock::install(&clock); }
    ~AiUsageTest() override { Clock::install(nullptr); }

    json month(const std::string& scope = "guest") const {
        return defaults.value(AccountService::usageKey(scope));
    }

    ManualClock clock{utc(2026, 7, 14, 9, 30)};
    testing::TempFolder folder;
    UserDefaults defaults{folder / "config" / "quillory" / "defaults.json"};
    testing::FakeSecretStore secrets;
    AccountVault vault{secrets};
    AccountService service{Config::defaults(), AccountService::Storage::over(vault), defaults};
};

TEST_F(AiUsageTest, OneReplyAddsItsTokensAndItsCost) {
    struct Case {
        const char* what;
        std::string model;
        json usage;  // null: the reply has none
        json counters;
    };
    const auto openAI = [](json input, json cached, json output) {
        json usage = {{"input_tokens", input}, {"output_tokens", output}};
        if (!cached.is_null()) {
            usage["input_tokens_details"] = {{"cached_tokens", cached}};
        }
        return usage;
    };
    const Case cases[] = {
        {"cache reads and writes come on top of Anthropic's input",
         "claude-sonnet-5-5",
         {{"input_tokens", 100},
          {"cache_read_input_tokens", 50},
          {"cache_creation_input_tokens", 20},
          {"output_tokens", 40}},
         // 100 × 2 + 50 × 0.2 + 20 × 2.5 + 40 × 10
         {{"calls", 1},
          {"input", 170},
          {"output", 40},
          {"cached", 50},
          {"written", 20},
          {"micros", 660}}},
        {"past 272,000 input tokens a gpt-6 model charges more",
         "gpt-6-luna",
         openAI(272'001, nullptr, 1000),
         {{"calls", 1},
          {"input", 272'001},
          {"output", 1000},
          {"cached", 0},
          {"written", 0},
          {"micros", 55'150}}},
        {"at 272,000 it does not",
         "gpt-6-luna",
         openAI(272'000, nullptr, 1000),
         {{"calls", 1},
          {"input", 272'000},
          {"output", 1000},
          {"cached", 0},
          {"written", 0},
          {"micros", 27'700}}},
        {"half a micro rounds up",
         "gpt-6-luna",
         openAI(5, nullptr, 0),
         {{"calls", 1}, {"input", 5}, {"output", 0}, {"cached", 0}, {"written", 0}, {"micros", 1}}},
        {"less than half rounds down",
         "gpt-6-luna",
         openAI(4, nullptr, 0),
         {{"calls", 1}, {"input", 4}, {"output", 0}, {"cached", 0}, {"written", 0}, {"micros", 0}}},
        {"a dated name is priced as its model and counted as sent",
         "gpt-4.1-2026-08-07",
         openAI(1000, 400, 100),
         // 600 × 2 + 400 × 0.5 + 100 × 8
         {{"calls", 1},
          {"input", 1000},
          {"output", 100},
          {"cached", 400},
          {"written", 0},
          {"micros", 2200}}},
        {"no usage: one call, no tokens, unknown cost",
         "gpt-6-luna",
         nullptr,
         {{"calls", 1}, {"input", 0}, {"output", 0}, {"micros", 0}, {"unknown", 1}}},
        {"more cached than input tokens: counted, not priced",
         "gpt-6-luna",
         openAI(100, 150, 10),
         {{"calls", 1},
          {"input", 100},
          {"output", 10},
          {"cached", 150},
          {"written", 0},
          {"micros", 0},
          {"unknown", 1}}},
        {"a model without a rate",
         "gpt-7-nova",
         openAI(100, nullptr, 10),
         {{"calls", 1},
          {"input", 100},
          {"output", 10},
          {"cached", 0},
          {"written", 0},
          {"micros", 0},
          {"unknown", 1}}},
        {"tokens that are not integers are not counted",
         "gpt-6-luna",
         openAI(100.5, nullptr, "9"),
         {{"calls", 1}, {"input", 0}, {"output", 0}, {"micros", 0}, {"unknown", 1}}},
        {"the image model: text, image and output tokens",
         "gpt-image-2.6-flare",
         {{"input_tokens", 50},
          {"input_tokens_details", {{"text_tokens", 10}, {"image_tokens", 40}}},
          {"output_tokens", 272}},
         // 5 × 10 + 8 × 40 + 30 × 272
         {{"calls", 1},
          {"input", 50},
          {"output", 272},
          {"cached", 0},
          {"written", 0},
          {"micros", 8530}}},
        {"image tokens that do not add up",
         "gpt-image-2.6-flare",
         {{"input_tokens", 50},
          {"input_tokens_details", {{"text_tokens", 10}, {"image_tokens", 30}}},
          {"output_tokens", 272}},
         {{"calls", 1},
          {"input", 50},
          {"output", 272},
          {"cached", 0},
          {"written", 0},
          {"micros", 0},
          {"unknown", 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        defaults.set(AccountService::usageKey("guest"), nullptr);
        json reply = {{"model", c.model}};
        if (!c.usage.is_null()) {
            reply["usage"] = c.usage;
        }
        service.meter(reply, c.model, "guest");
        EXPECT_EQ(month(), json({{c.model, c.counters}}));
    }
}

TEST_F(AiUsageTest, CountsAddUpPerModelAndMonthInUtc) {
    const json reply = {{"model", "gpt-6-luna"},
                        {"usage", {{"input_tokens", 10}, {"output_tokens", 2}}}};
    service.meter(reply, "gpt-6-luna", "guest");
    service.meter(reply, "gpt-6-luna", "guest");
    service.meter({{"model", "claude-haiku-4-5"}}, "claude-haiku-4-5", "guest");
    service.meter(reply, "gpt-6-luna", "u1");
    const json luna = month()["gpt-6-luna"];
    EXPECT_EQ(luna["calls"], 2);
    EXPECT_EQ(luna["input"], 20);
    EXPECT_EQ(month()["claude-haiku-4-5"]["unknown"], 1);
    EXPECT_EQ(month("u1")["gpt-6-luna"]["calls"], 1);

    // The month is UTC's, whatever the local time zone, and carries no padding.
    const std::pair<TimePoint, std::string> months[] = {
        {utc(2026, 7, 31, 23, 59), "quillory.ai.usage.guest.2026-7"},
        {utc(2026, 8, 1, 0, 0), "quillory.ai.usage.guest.2026-8"},
        {utc(2026, 12, 31, 23, 0), "quillory.ai.usage.guest.2026-12"},
        {utc(2027, 1, 1, 0, 30), "quillory.ai.usage.guest.2027-1"},
    };
    for (const auto& [when, key] : months) {
        clock.set(when);
        EXPECT_EQ(AccountService::usageKey("guest"), key);
    }
    clock.set(utc(2026, 8, 1, 0, 0));
    service.meter(reply, "gpt-6-luna", "guest");
    EXPECT_EQ(month()["gpt-6-luna"]["calls"], 1) << "a new month starts a new entry";
    EXPECT_EQ(defaults.value("quillory.ai.usage.guest.2026-7")["gpt-6-luna"]["calls"], 2)
        << "earlier months are kept";
}

TEST_F(AiUsageTest, LargeCountersAndForeignShapes) {
    const std::string key = AccountService::usageKey("guest");
    defaults.set(key, {{"gpt-6-luna", {{"calls", 3'000'000'000LL}, {"micros", 9'000'000'000LL}}}});
    service.meter({{"model", "gpt-6-luna"}}, "gpt-6-luna", "guest");
    EXPECT_EQ(month()["gpt-6-luna"]["calls"], 3'000'000'001LL);
    EXPECT_EQ(service.handle("aiUsage", {{"scope", "guest"}})["gpt-6-luna"]["micros"],
              9'000'000'000LL);

    for (const json& foreign :
         {json("text"), json::array({1}), json({{"gpt-6-luna", 3}}),
          json({{"gpt-6-luna", {{"calls", "many"}}}}), json({{"gpt-6-luna", {{"calls", 1.5}}}})}) {
        SCOPED_TRACE(foreign.dump());
        defaults.set(key, foreign);
        EXPECT_EQ(service.handle("aiUsage", {{"scope", "guest"}}), json::object());
        service.meter({{"model", "gpt-4.1"}}, "gpt-4.1", "guest");
        EXPECT_EQ(
            month(),
            json({{"gpt-4.1",
                   {{"calls", 1}, {"input", 0}, {"output", 0}, {"micros", 0}, {"unknown", 1}}}}));
    }
}

TEST_F(AiUsageTest, UsageIsReadForTheOpenLibraryOnly) {
    EXPECT_EQ(service.handle("aiUsage", {{"scope", "guest"}}), json::object());
    EXPECT_EQ(testing::thrownBy([&] {
                  service.handle("aiUsage", {{"scope", "u1"}});
              }).message(),
              "Thư viện đã đổi tài khoản.");
    EXPECT_EQ(testing::thrownBy([&] { service.handle("aiUsage", json::object()); }).message(),
              "Thư viện đã đổi tài khoản.");
}

TEST_F(AiUsageTest, AnUnwritableDefaultsFileLosesTheCountButNothingElse) {
    std::filesystem::create_directories(defaults.file().parent_path());
    testing::writeFile(defaults.file(), "not json");
    service.meter({{"model", "gpt-6-luna"}}, "gpt-6-luna", "guest");
    EXPECT_EQ(testing::readFile(defaults.file()), "not json");
}

}  // namespace
}  // namespace quillory
