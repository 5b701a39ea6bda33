/*
 * Tests Uuid: parsing accepts only the 36-character dashed hex form in either letter case, and
 * text output round-trips in both cases. random must give version-4, variant-1 values that do not
 * repeat.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core/Uuid.h"

namespace quillory {
namespace {

constexpr const char* kLower = "123e4567-e89b-12d3-a456-426614174000";
constexpr const char* kUpper = "123E4567-E89B-12D3-A456-426614174000";

TEST(Uuid, ParsesAnyLetterCaseToTheSameValue) {
    const auto lower = Uuid::parse(kLower);
    ASSERT_TRUE(lower);
    // Bytes follow the text in order: byte 0 is the first hex pair "12", bytes 6–7 are "12d3",
    // byte 8 starts "a456", and byte 15 is the last pair "00".
    EXPECT_EQ(lower->bytes()[0], 0x12);
    EXPECT_EQ(lower->bytes()[15], 0x00);
    EXPECT_EQ(lower->bytes()[6], 0x12);
    EXPECT_EQ(lower->bytes()[8], 0xA4);
    EXPECT_EQ(Uuid::parse(kUpper), lower);
    EXPECT_EQ(Uuid::parse("123e4567-E89B-12d3-A456-426614174000"), lower);
    EXPECT_EQ(lower->lowercase(), kLower);
    EXPECT_EQ(lower->uppercase(), kUpper);
    EXPECT_EQ(Uuid::parse(kUpper)->lowercase(), kLower);
}

TEST(Uuid, RejectsAnythingButTheCanonicalForm) {
    // Each entry breaks one rule: length, dash positions, hex digits, or wrapping text such as
    // braces and a "urn:uuid:" prefix.
    const char* const invalid[] = {
        "",
        "123e4567-e89b-12d3-a456-42661417400",     // 35 characters
        "123e4567-e89b-12d3-a456-4266141740000",   // 37 characters
        "123e4567e-89b-12d3-a456-426614174000",    // first dash one place late
        "123e456-7e89b-12d3-a456-426614174000",    // first dash one place early
        "123e4567-e89b-12d3a-456-426614174000",    // third dash moved
        "123e4567-e89b-12d3-a4564-26614174000",    // fourth dash moved
        "123e4567xe89b-12d3-a456-426614174000",    // other separator
        "123e4567-e89b-12d3-a456-42661417400g",    // non-hex letter
        "123e4567-e89b-12d3-a456-42661417400 ",    // trailing space inside the length
        " 23e4567-e89b-12d3-a456-426614174000",    // leading space
        "+23e4567-e89b-12d3-a456-426614174000",    // sign
        "123e4567-e89b-12d3-a456-4266141740-0",    // extra dash
        "123e4567ae89bb12d3ba456b426614174000",    // hex where the dashes go
        "123e4567e89b12d3a456426614174000",        // no dashes at all
        "{123e4567-e89b-12d3-a456-426614174000}",  // braces
        "urn:uuid:123e4567-e89b-12d3-a456-426614174000",
    };
    for (const char* text : invalid) {
        EXPECT_FALSE(Uuid::parse(text)) << '"' << text << '"';
    }
    // Replaces the last character with NUL but keeps the length at 36, so a parser that stops at a
    // NUL would wrongly accept it.
    const std::string withNul = std::string(kLower).replace(35, 1, 1, '\0');
    EXPECT_FALSE(Uuid::parse(withNul));
}

TEST(Uuid, RandomIsVersion4Variant1AndFresh) {
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        const Uuid uuid = Uuid::random();
        // The high nibble of byte 6 holds the version, 4. The top two bits of byte 8 are 10, so
        // masking with 0xC0 gives 0x80.
        EXPECT_EQ(uuid.bytes()[6] >> 4, 4);
        EXPECT_EQ(uuid.bytes()[8] & 0xC0, 0x80);
        const std::string text = uuid.lowercase();
        // In the text, index 14 is the first digit of the third group, which is the version digit.
        // Index 19 starts the fourth group, which must be 8, 9, a or b under variant 1.
        EXPECT_EQ(text[14], '4');
        EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;
        EXPECT_EQ(Uuid::parse(text), uuid);
        EXPECT_EQ(Uuid::parse(uuid.uppercase()), uuid);
        seen.insert(text);
    }
    // 100 distinct strings in the set means no two of the 100 draws matched.
    EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace quillory
