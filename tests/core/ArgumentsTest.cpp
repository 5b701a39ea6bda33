/*
 * Tests the args readers, each of which reads one key of a JSON request. integer() returns a value
 * only for a JSON number that is integral and fits in int64. The string, boolean and number
 * readers return null or nullopt for a missing key, a mistyped value or a non-object request, and
 * stringOr returns its fallback in those cases. characterCount counts UTF-8 code points, not
 * bytes.
 */
#include <gtest/gtest.h>

#include <limits>
#include <optional>

#include "core/Arguments.h"

namespace quillory {
namespace {

using nlohmann::json;

TEST(Arguments, IntegerAcceptsOnlyIntegralNumbersThatFit) {
    // 1e19 exceeds the largest int64, which is about 9.22e18, and so does the largest uint64. Both
    // are therefore refused, like NaN, infinity, booleans, strings and null.
    const struct {
        const char* label;
        json value;
        std::optional<std::int64_t> expected;
    } cases[] = {
        {"integer", 3, 3},
        {"negative", -7, -7},
        {"integral float", 3.0, 3},
        {"fractional float", 3.5, std::nullopt},
        {"largest int64", std::numeric_limits<std::int64_t>::max(),
         std::numeric_limits<std::int64_t>::max()},
        {"smallest int64", std::numeric_limits<std::int64_t>::min(),
         std::numeric_limits<std::int64_t>::min()},
        {"unsigned beyond int64", std::numeric_limits<std::uint64_t>::max(), std::nullopt},
        {"float beyond int64", 1e19, std::nullopt},
        {"NaN", std::numeric_limits<double>::quiet_NaN(), std::nullopt},
        {"infinity", std::numeric_limits<double>::infinity(), std::nullopt},
        {"boolean", true, std::nullopt},
        {"numeric string", "3", std::nullopt},
        {"null", nullptr, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Each value is wrapped as {"n": value}.
        EXPECT_EQ(args::integer(json{{"n", c.value}}, "n"), c.expected);
    }
    // A missing key and a non-object request also give nullopt.
    EXPECT_EQ(args::integer(json::object(), "n"), std::nullopt);
    EXPECT_EQ(args::integer(json::array({1}), "n"), std::nullopt);
}

TEST(Arguments, TypedReadersTreatMistypedValuesAsAbsent) {
    const json request = {{"s", "text"}, {"b", false}, {"d", 2.5}, {"i", 4}, {"z", nullptr}};
    ASSERT_NE(args::string(request, "s"), nullptr);
    EXPECT_EQ(*args::string(request, "s"), "text");
    EXPECT_EQ(args::string(request, "i"), nullptr);
    EXPECT_EQ(args::string(request, "missing"), nullptr);
    // Null counts as absent, so the fallback is returned.
    EXPECT_EQ(args::stringOr(request, "z", "fallback"), "fallback");
    EXPECT_EQ(args::stringOr(request, "s", "fallback"), "text");
    EXPECT_EQ(args::boolean(request, "b"), false);
    EXPECT_EQ(args::boolean(request, "i"), std::nullopt);
    EXPECT_EQ(args::number(request, "d"), 2.5);
    // An integer also reads as a number, but a boolean does not.
    EXPECT_EQ(args::number(request, "i"), 4.0);
    EXPECT_EQ(args::number(request, "b"), std::nullopt);
    EXPECT_EQ(args::find("not an object", "s"), nullptr);
}

TEST(Arguments, CharacterCountCountsCodePoints) {
    EXPECT_EQ(args::characterCount(""), 0u);
    EXPECT_EQ(args::characterCount("abc"), 3u);
    // Non-ASCII letters count once each, even though each takes more than one byte.
    EXPECT_EQ(args::characterCount("Hủy"), 3u);
    EXPECT_EQ(args::characterCount("Đã đến"), 6u);
    EXPECT_EQ(args::characterCount("\xF0\x9F\x93\x9A"), 1u);  // one four-byte emoji
}

}  // namespace
}  // namespace quillory
