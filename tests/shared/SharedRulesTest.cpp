// What the shared notebooks accept from the page before anything is sent, and the database's
// value form both ways.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "core/Digest.h"
#include "core/ThrownError.h"
#include "shared/FirestoreValues.h"
#include "shared/SharedNotebooks.h"

namespace quillory {
namespace {

using json = nlohmann::json;

// Runs the action through testing::thrownBy and returns the message of the error it raised, so
// each refusal below is checked by its exact text, not only by the fact that something was thrown.
template <typename Action>
std::string errorOf(Action&& action) {
    return testing::thrownBy(std::forward<Action>(action)).message();
}

// A notebook id using both permitted punctuation marks, hyphen and underscore; every accepted path
// case below has to name this id.
constexpr const char* kDoc = "nb_1-A";
// Sixty-four lowercase hex digits, the only shape that digest() and an assets path segment accept.
const std::string kHash(64, 'a');

TEST(SharedRules, IdentifiersDigestsAndEmails) {
    const std::string badId = "Mã sổ hoặc mục trên trang không hợp lệ.";
    // Letters, digits, hyphen and underscore pass, from one character up to 128, and come back as
    // the same string.
    for (const json& good : {json("a"), json("A-z_09"), json(std::string(128, 'x'))}) {
        EXPECT_EQ(SharedNotebooks::identifier(good), good.get<std::string>());
    }
    // Refused: empty, 129 characters (one past the limit), a slash, a space, a non-ASCII letter, a
    // dot, and any value that is not a JSON string; all give the same identifier message.
    for (const json& bad : {json(""), json(std::string(129, 'x')), json("a/b"), json("a b"),
                            json("é"), json("a.b"), json(5), json(nullptr)}) {
        EXPECT_EQ(errorOf([&] { SharedNotebooks::identifier(bad); }), badId) << bad;
    }

    EXPECT_EQ(SharedNotebooks::digest(kHash), kHash);
    // Each case breaks one rule: upper-case hex, 63 or 65 characters, a non-hex letter at the
    // right length, and a number instead of a string.
    for (const json& bad : {json(std::string(64, 'A')), json(std::string(63, 'a')),
                            json(std::string(65, 'a')), json(std::string(64, 'g')), json(1)}) {
        EXPECT_EQ(errorOf([&] { SharedNotebooks::digest(bad); }), "Mã kiểm tra tệp không hợp lệ.")
            << bad;
    }

    // Plus tags, dotted local parts, several domain labels and non-ASCII letters are kept exactly
    // as written.
    for (const char* good : {"lan@example.com", "a.b+c@mail.school.vn", "đức@trường.vn"}) {
        EXPECT_EQ(SharedNotebooks::emailAddress(good), good);
    }
    // Upper case is refused, never folded; so are addresses the lookup path could not hold.
    for (const json& bad :
         {json("Lan@example.com"), json("lan@EXAMPLE.com"), json("ĐỨC@trường.vn"),
          json("lan@example"), json("@example.com"), json("lan@.com"), json("lan@example."),
          json("a@b@c.com"), json("la n@example.com"), json("lan@exa/mple.com"),
          json("lan@ex#ample.com"), json("lan?@example.com"), json("lan%40@example.com"),
          json(std::string(250, 'a') + "@b.cd"), json(7)}) {
        // Also refused: a domain with no dot, an empty local part or domain label, a second
        // at-sign, space, slash, hash, question mark or percent, an address of 255 characters (250
        // + 5), and a number.
        EXPECT_EQ(errorOf([&] { SharedNotebooks::emailAddress(bad); }),
                  "Email nhận lời mời không hợp lệ.")
            << bad;
    }
}

TEST(SharedRules, PathsStayInsideTheNotebook) {
    // The message for a path outside this notebook's documents or one the caller may not write; a
    // malformed id or digest segment gets that segment's own message instead, as the cases show.
    const std::string outside = "Đường dẫn ngoài phạm vi của sổ.";
    // writing says whether the caller means to write, since the same path can be readable but not
    // writable.
    struct Case {
        std::string path;
        bool writing;
        std::string error;  // empty: accepted unchanged
    };
    const std::string doc = kDoc;
    // Version segments are one to ten digits with no leading zero, so 9999999999 passes while 0,
    // 00, an eleven-digit number and -1 fall outside; account and email-account paths can only be
    // read, locks holds only permissions, and nested, trailing-slash, leading-slash and empty
    // paths are all outside.
    const Case cases[] = {
        {"canvases/" + doc, true, ""},
        {"canvases/" + doc + "/versions/12", true, ""},
        {"canvases/" + doc + "/versions/9999999999", false, ""},
        {"canvases/" + doc + "/versions/0", false, outside},
        {"canvases/" + doc + "/versions/00", false, outside},
        {"canvases/" + doc + "/versions/12345678901", false, outside},
        {"canvases/" + doc + "/versions/-1", false, outside},
        {"canvases/" + doc + "/elements/x", true, outside},
        {"canvases/other", false, outside},
        {"canvases/" + doc + "/", false, outside},
        {"driveCanvases/" + doc, true, ""},
        {"driveCanvases/" + doc + "/assets/" + kHash, true, ""},
        {"driveCanvases/" + doc + "/assets/" + std::string(64, 'A'), true,
         "Mã kiểm tra tệp không hợp lệ."},
        {"driveCanvases/" + doc + "/changes/c1", true, ""},
        {"driveCanvases/" + doc + "/people/u-2", true, ""},
        {"driveCanvases/" + doc + "/people/u.2", true, "Mã sổ hoặc mục trên trang không hợp lệ."},
        {"driveCanvases/" + doc + "/locks/permissions", true, ""},
        {"driveCanvases/" + doc + "/locks/other", true, outside},
        {"driveCanvases/" + doc + "/people/u/x", true, outside},
        {"driveCanvases/other/people/u", true, outside},
        {"canvasAccounts/uid1", false, ""},
        {"canvasAccounts/uid1", true, outside},
        {"canvasEmailAccounts/lan@example.com", false, ""},
        {"canvasEmailAccounts/Lan@example.com", false, "Email nhận lời mời không hợp lệ."},
        {"canvasEmailAccounts/lan@example.com", true, outside},
        {"safetyInbox/uid1/blocks/uid2", false, outside},
        {"/canvases/" + doc, false, outside},
        {"", false, outside},
    };
    for (const auto& c : cases) {
        // An empty expected error means the path must come back unchanged under that writing flag.
        if (c.error.empty()) {
            EXPECT_EQ(SharedNotebooks::path(c.path, doc, c.writing), c.path);
        } else {
            EXPECT_EQ(errorOf([&] { SharedNotebooks::path(c.path, doc, c.writing); }), c.error)
                << c.path << (c.writing ? " (writing)" : "");
        }
    }
    // A path that is not a string is refused before any segment is looked at, with its own
    // message.
    EXPECT_EQ(errorOf([&] { SharedNotebooks::path(json(3), doc, false); }),
              "Thiếu đường dẫn cộng tác.");
}

TEST(SharedRules, OnlyDataChannelSessionDescriptionsPass) {
    // A minimal description whose only media section is a data channel; it comes back unchanged.
    const std::string data =
        "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
        "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
        "a=sctp-port:5000\r\n";
    EXPECT_EQ(SharedNotebooks::dataChannelSDP(data), data);
    // Exactly 40 000 bytes with data channels only.
    std::string longest = "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\n";
    // Pads the single data-channel media line with filler to exactly 40000 bytes, the largest
    // accepted; the first refused case adds one more byte.
    longest += std::string(40000 - longest.size(), 'a');
    EXPECT_EQ(SharedNotebooks::dataChannelSDP(longest), longest);
    // Refused: one byte over the limit, no media line, an added audio section, a video section
    // ahead of the data channel, a media line with no space after its type, a second media line
    // begun by a Unicode line separator or next-line character rather than a newline, and a
    // non-string.
    for (const json& refused : {
             json(longest + "a"),
             json("v=0\r\ns=-\r\n"),  // no media at all
             json(data + "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"),
             json("m=video 9 RTP/AVP 96\nm=application 9 x"),
             json("m=application\n"),  // no space after the media type
             // Any Unicode line break starts a line.
             json("m=application 9 x\u2028m=audio 9 x"),
             json("m=application 9 x\u0085m=video 9 x"),
             json(5),
         }) {
        // These refusals show up as a false result rather than a thrown error, unlike the other
        // rules in this file.
        EXPECT_FALSE(SharedNotebooks::dataChannelSDP(refused)) << refused;
    }
}

TEST(SharedRules, ElementKeysSeparatePageFromItem) {
    // The key is the SHA-256 hex of page id, one NUL byte and item id; the separator is why "ab"
    // with "c" and "a" with "bc", which join to the same text, get different keys.
    EXPECT_EQ(SharedNotebooks::elementKey("ab", "c"), sha256Hex(std::string("ab\0c", 4)));
    EXPECT_NE(SharedNotebooks::elementKey("ab", "c"), SharedNotebooks::elementKey("a", "bc"));
}

TEST(FirestoreValues, ReadsTypedFieldsAndNumbers) {
    // Each field is an object naming its Firestore value type; "wrong" has the right type name
    // with a non-string value, and "badMap" has a fields member that is not an object.
    const json fields = {
        {"s", {{"stringValue", "text"}}},
        {"b", {{"booleanValue", false}}},
        {"t", {{"timestampValue", "2026-12-14T04:15:39.123456Z"}}},
        {"d", {{"doubleValue", 2.5}}},
        {"i", {{"integerValue", "-12"}}},
        {"plus", {{"integerValue", "+7"}}},
        {"spaced", {{"integerValue", " 7"}}},
        {"big", {{"integerValue", "9223372036854775808"}}},
        {"m", {{"mapValue", {{"fields", {{"u1", {{"stringValue", "owner"}}}}}}}}},
        {"wrong", {{"stringValue", 3}}},
        {"emptyMap", {{"mapValue", json::object()}}},
        {"badMap", {{"mapValue", {{"fields", 3}}}}},
    };
    // stringField returns a pointer to the string, or null when the field is of another type or
    // its value is not a string.
    EXPECT_EQ(*firestore::stringField(fields, "s"), "text");
    EXPECT_EQ(firestore::stringField(fields, "b"), nullptr);
    EXPECT_EQ(firestore::stringField(fields, "wrong"), nullptr);
    EXPECT_EQ(firestore::booleanField(fields, "b"), std::optional(false));
    EXPECT_EQ(*firestore::timestampField(fields, "t"), "2026-12-14T04:15:39.123456Z");
    EXPECT_EQ(firestore::numberField(fields, "d"), std::optional(2.5));
    // integerValue arrives as decimal text and is read into a double: "-12" gives -12.0 and a
    // leading plus is allowed, but a leading space makes the field unreadable rather than trimmed.
    EXPECT_EQ(firestore::numberField(fields, "i"), std::optional(-12.0));
    EXPECT_EQ(firestore::numberField(fields, "plus"), std::optional(7.0));
    EXPECT_EQ(firestore::numberField(fields, "spaced"), std::nullopt);
    EXPECT_EQ(firestore::numberField(fields, "missing"), std::nullopt);
    // mapField returns the inner fields object, so the same typed readers work on it as on the top
    // level; an empty mapValue gives an empty object and a non-object fields member gives null.
    EXPECT_EQ(*firestore::stringField(*firestore::mapField(fields, "m"), "u1"), "owner");
    EXPECT_EQ(firestore::mapField(fields, "s"), nullptr);
    EXPECT_EQ(*firestore::mapField(fields, "emptyMap"), json::object());
    EXPECT_EQ(firestore::mapField(fields, "badMap"), nullptr);
    // A fields value that is an array rather than an object gives null instead of failing.
    EXPECT_EQ(firestore::stringField(json::array(), "s"), nullptr);

    // The whole signed 64-bit range is accepted, INT64_MIN included, while 9223372036854775808,
    // one past INT64_MAX, is refused.
    EXPECT_EQ(firestore::parseInteger("-9223372036854775808"), INT64_MIN);
    EXPECT_EQ(firestore::parseInteger("+42"), 42);
    // Only an optional sign followed by digits is read; empty text, a bare sign, a double sign, a
    // decimal point, a leading space, an exponent and a hex prefix all give nullopt.
    for (const char* bad : {"9223372036854775808", "", "+", "+-1", "1.0", " 1", "1e3", "0x10"}) {
        EXPECT_EQ(firestore::parseInteger(bad), std::nullopt) << bad;
    }

    // Timestamps compare as instants, whatever their precision or offset.
    EXPECT_EQ(firestore::parseTimestamp("2026-12-14T04:15:39Z"),
              firestore::parseTimestamp("2026-12-14T05:15:39.000000000+01:00"));
    // Fractions are kept, so a time a microsecond short of the next second still sorts before it.
    EXPECT_LT(*firestore::parseTimestamp("2026-12-14T04:15:39.999999Z"),
              *firestore::parseTimestamp("2026-12-14T04:15:40Z"));
    // Nine fraction digits are read, as the equality above shows, but ten are refused, as is a
    // space in place of the T.
    EXPECT_EQ(firestore::parseTimestamp("2026-12-14T04:15:39.1234567890Z"), std::nullopt);
    EXPECT_EQ(firestore::parseTimestamp("2026-12-14 04:15:39Z"), std::nullopt);
}

TEST(FirestoreValues, WritesAndQueriesHaveTheProtocolsShape) {
    // Field paths are wrapped in backticks, and a backtick or backslash inside gets a backslash:
    // a`b\c becomes `a\`b\\c`.
    EXPECT_EQ(firestore::quotedFieldPath("uid1"), "`uid1`");
    EXPECT_EQ(firestore::quotedFieldPath("a`b\\c"), "`a\\`b\\\\c`");

    const json fields = {{"a", firestore::stringValue("x")}};
    // With no options only the update part is written; a mask becomes updateMask, each stamped
    // field becomes a REQUEST_TIME transform in the given order, and an updateTime precondition
    // takes the place of the exists check even when create is set.
    EXPECT_EQ(firestore::updateWrite("n", fields),
              json({{"update", {{"name", "n"}, {"fields", fields}}}}));
    // An update-time precondition replaces "must not exist".
    EXPECT_EQ(firestore::updateWrite("n", fields,
                                     {.mask = std::vector<std::string>{"`u`"},
                                      .stamped = {"updatedAt", "cursorAt"},
                                      .create = true,
                                      .updateTime = "2026-12-14T04:15:39.5Z"}),
              json::parse(R"({"update": {"name": "n", "fields": {"a": {"stringValue": "x"}}},
                  "updateMask": {"fieldPaths": ["`u`"]},
                  "updateTransforms": [
                    {"fieldPath": "updatedAt", "setToServerValue": "REQUEST_TIME"},
                    {"fieldPath": "cursorAt", "setToServerValue": "REQUEST_TIME"}],
                  "currentDocument": {"updateTime": "2026-12-14T04:15:39.5Z"}})"));
    // create alone asks that the document not exist yet.
    EXPECT_EQ(firestore::updateWrite("n", fields, {.create = true})["currentDocument"],
              json({{"exists", false}}));
    // commitBody puts the writes under "writes", and deleteWrite names the document directly.
    EXPECT_EQ(firestore::commitBody(json::array({firestore::deleteWrite("n")})),
              json::parse(R"({"writes": [{"delete": "n"}]})"));
    // queryBody names one collection; adding a FieldFilter adds a where clause with the field
    // path, operator and typed value.
    EXPECT_EQ(firestore::queryBody("elements"),
              json::parse(R"({"structuredQuery": {"from": [{"collectionId": "elements"}]}})"));
    EXPECT_EQ(firestore::queryBody("canvases", firestore::FieldFilter{"members", "ARRAY_CONTAINS",
                                                                      firestore::stringValue("u")}),
              json::parse(R"({"structuredQuery": {"from": [{"collectionId": "canvases"}],
                  "where": {"fieldFilter": {"field": {"fieldPath": "members"},
                  "op": "ARRAY_CONTAINS", "value": {"stringValue": "u"}}}}})"));
}

}  // namespace
}  // namespace quillory
