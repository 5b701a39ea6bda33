/*
 * Tests the Firestore fake end to end over real HTTP. The fixture installs a manual clock and
 * starts the identity fake and the Firestore fake. It points one Config at both fakes, so
 * HttpClient reaches them, and signs three users in to get bearer tokens. Helpers build wire-form
 * values and writes, then send GET, :commit and :runQuery requests with escaped paths. Each test
 * arranges state directly with put, drives requests as a client would, and checks replies, error
 * bodies, stored documents and call counts. Rules keep their default unless a test disables them
 * to reach paths that fall outside every rule.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/Config.h"
#include "core/Time.h"
#include "fakes/FakeFirestore.h"
#include "fakes/FakeIdentityService.h"
#include "net/HttpClient.h"

namespace quillory {
namespace {

using namespace std::chrono_literals;
using fakes::FakeFirestore;
using fakes::FakeIdentityService;
using json = nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// Owned copy of the documents root, so the string_view can be joined with "+" when building URLs
// and expected names.
const std::string kRoot(FakeFirestore::root);
// Every fixture user is created and signed in with this one password.
constexpr const char* kPassword = "a-good-password";

json text(const std::string& value) {
    return {{"stringValue", value}};
}
// Firestore carries 64-bit integers as decimal strings on the wire, so the value is sent as text.
json integer(std::int64_t value) {
    return {{"integerValue", std::to_string(value)}};
}
json timestamp(const std::string& value) {
    return {{"timestampValue", value}};
}
// Builds an arrayValue of stringValues, as the canvas "members" field and the query IN and
// NOT_EQUAL operands need.
json strings(const std::vector<std::string>& values) {
    json array = json::array();
    for (const auto& value : values) {
        array.push_back(text(value));
    }
    return {{"arrayValue", {{"values", array}}}};
}
json map(const json& fields) {
    return {{"mapValue", {{"fields", fields}}}};
}

// A write without updateMask or currentDocument; the tests add those keys afterwards to the JSON
// this returns.
json update(const std::string& path, const json& fields) {
    return {{"update", {{"name", FakeFirestore::nameOf(path)}, {"fields", fields}}}};
}
json remove(const std::string& path) {
    return {{"delete", FakeFirestore::nameOf(path)}};
}
json withPrecondition(json write, const json& precondition) {
    write["currentDocument"] = precondition;
    return write;
}

// `count` two-byte characters.
std::string u8string(std::size_t count) {
    // Each character adds two bytes, so the result's byte length is twice `count`; the size test
    // relies on this to exceed a byte limit with fewer characters.
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        out += "\xC3\xA9";
    }
    return out;
}

// Every byte but letters and digits escaped, as a cautious client sends path segments.
std::string escapeSegments(std::string_view path) {
    // Uppercase hex digits, indexed by each nibble of the byte.
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        // Slashes stay literal so segments stay separate, and letters and digits need no escape;
        // every other byte, '-', '_' and '.' included, becomes %XX, so "with-dash" is sent as
        // "with%2Ddash".
        if (std::isalnum(byte) || c == '/') {
            out.push_back(c);
        } else {
            // The high nibble picks the first hex digit and the low nibble the second.
            out += {'%', digits[byte >> 4], digits[byte & 0xf]};
        }
    }
    return out;
}

// Collects the last segment of each result's document name, in reply order. Entries without a
// "document" key, such as the lone entry of an empty result, add nothing.
std::vector<std::string> namesIn(const json& reply) {
    std::vector<std::string> names;
    for (const json& entry : reply) {
        if (entry.contains("document")) {
            const std::string name = entry["document"]["name"];
            // rfind on a full name always finds the '/' before the document id.
            names.push_back(name.substr(name.rfind('/') + 1));
        }
    }
    return names;
}

std::vector<std::string> keys(const json& object) {
    std::vector<std::string> names;
    for (const auto& [name, value] : object.items()) {
        names.push_back(name);
    }
    return names;
}

// Firestore's error body with `code` and `status`.
void expectError(const HttpResponse& response, int code, const std::string& status) {
    EXPECT_EQ(response.status, code) << response.body;
    // Parsing with exceptions off yields a discarded value rather than throwing on a non-JSON
    // body, so the is_object check can report the body.
    const json body = json::parse(response.body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << response.body;
    // ElementsAre makes "error" the only top-level key; a reply with anything else fails.
    EXPECT_THAT(keys(body), ElementsAre("error"));
    EXPECT_EQ(body["error"]["code"], code) << response.body;
    EXPECT_EQ(body["error"]["status"], status) << response.body;
    EXPECT_TRUE(body["error"]["message"].is_string()) << response.body;
}

class FakeFirestoreTest : public ::testing::Test {
  protected:
    // Members are initialised before this body runs, so client and both fakes already exist when
    // signIn sends requests.
    FakeFirestoreTest() {
        // Every time the fakes stamp comes from this manual clock until the destructor uninstalls
        // it, so tests move time only with set and advance.
        Clock::install(&clock);
        alice = identity.addUser("alice@example.com", kPassword);
        bob = identity.addUser("bob@example.com", kPassword);
        carol = identity.addUser("carol@example.com", kPassword);
        aliceToken = signIn("alice@example.com");
        bobToken = signIn("bob@example.com");
        carolToken = signIn("carol@example.com");
    }
    ~FakeFirestoreTest() override { Clock::install(nullptr); }

    std::string signIn(const std::string& email) {
        const HttpResponse response = client.send(
            {.method = HttpMethod::post,
             .url = identity.server().urlOn(
                 FakeIdentityService::identityToolkitHost,
                 "/v1/accounts:signInWithPassword?key=" + std::string(FakeIdentityService::apiKey)),
             .headers = {{"Content-Type", "application/json"}},
             .body = json{{"email", email}, {"password", kPassword}, {"returnSecureToken", true}}
                         .dump(),
             .timeout = 20s});
        // Throws when the reply has no idToken, which fails the fixture before any test runs.
        return json::parse(response.body).at("idToken");
    }

    HttpResponse send(HttpMethod method, const std::string& path, const std::string& token,
                      const std::string& body = "") {
        HttpHeaders headers;
        // An empty token sends no Authorization header, so the fake's rules judge the request as
        // signed out.
        if (!token.empty()) {
            headers.push_back({"Authorization", "Bearer " + token});
        }
        if (!body.empty()) {
            headers.push_back({"Content-Type", "application/json"});
        }
        return client.send({.method = method,
                            .url = firestore.server().url(path),
                            .headers = std::move(headers),
                            .body = body,
                            .timeout = 20s});
    }
    HttpResponse get(const std::string& path, const std::string& token) {
        return send(HttpMethod::get, "/v1/" + kRoot + "/" + escapeSegments(path), token);
    }
    HttpResponse commit(const std::vector<json>& writes, const std::string& token) {
        return send(HttpMethod::post, "/v1/" + kRoot + ":commit", token,
                    json{{"writes", writes}}.dump());
    }
    HttpResponse runQuery(const std::string& parent, const json& query, const std::string& token) {
        // An empty parent queries from the documents root, so the URL becomes "<root>:runQuery"
        // with no extra slash.
        const std::string at = parent.empty() ? "" : "/" + escapeSegments(parent);
        return send(HttpMethod::post, "/v1/" + kRoot + at + ":runQuery", token,
                    json{{"structuredQuery", query}}.dump());
    }

    // A canvas `id` with these roles, stored directly.
    void putCanvas(const std::string& id, const std::map<std::string, std::string>& roles) {
        // Roles and members come from the same map, so members holds the same uids in the map's
        // sorted order. The default rules read roles for access and members for canvas creation
        // and queries.
        json roleFields = json::object();
        std::vector<std::string> members;
        for (const auto& [uid, role] : roles) {
            roleFields[uid] = text(role);
            members.push_back(uid);
        }
        // put writes directly and bypasses the rules, so any user can be made a member.
        firestore.put("canvases/" + id,
                      {{"roles", map(roleFields)}, {"members", strings(members)}});
    }

    // Declared before the fakes so it outlives them and is set up before they stamp anything.
    ManualClock clock{timefmt::fromMillisSince1970(1'772'359'200'000)};  // 2026-03-01T10:00Z
    FakeIdentityService identity;
    FakeFirestore firestore{identity};
    // Runs after identity and firestore are built, since member order puts config after both;
    // applyTo routes each fake's host to it.
    Config config = [this] {
        Config made = Config::defaults();
        identity.applyTo(made);
        firestore.applyTo(made);
        return made;
    }();
    // Built last, from the config that already routes both fakes.
    HttpClient client{config};
    std::string alice, bob, carol;
    std::string aliceToken, bobToken, carolToken;
};

// --- reading ---------------------------------------------------------------------------------

TEST_F(FakeFirestoreTest, GetAnswersTheDocumentOrNotFoundOnEscapedPaths) {
    // An account path keyed by the reader's own uid, which the default rules let its owner read.
    const std::string path = "canvasAccounts/" + alice;
    const std::string updated = firestore.put(path, {{"displayName", text("Alice-A")}});

    const HttpResponse found = get(path, aliceToken);
    ASSERT_EQ(found.status, 200) << found.body;
    EXPECT_EQ(found.mimeType, "application/json");
    const json document = json::parse(found.body);
    EXPECT_THAT(keys(document), UnorderedElementsAre("name", "fields", "createTime", "updateTime"));
    EXPECT_EQ(document["name"], kRoot + "/" + path);
    EXPECT_EQ(document["fields"], json({{"displayName", text("Alice-A")}}));
    EXPECT_EQ(document["updateTime"], updated);
    // put ran at the clock's whole-second start, so the create time prints with no fraction.
    EXPECT_EQ(document["createTime"], "2026-03-01T10:00:00Z");

    // "%2D" and friends reach the same routes.
    const std::string dashed = "canvasAccounts/with-dash_and.dot";
    // Empty fields make GET omit "fields"; the key check below relies on this.
    firestore.put(dashed, {});
    // The path is sent with its dash, underscore and dot percent-escaped and must still reach the
    // same document after decoding.
    const HttpResponse escaped = get(dashed, bobToken);
    ASSERT_EQ(escaped.status, 200) << escaped.body;
    EXPECT_THAT(keys(json::parse(escaped.body)),
                UnorderedElementsAre("name", "createTime", "updateTime"));

    const HttpResponse missing = get("canvasAccounts/nobody", aliceToken);
    expectError(missing, 404, "NOT_FOUND");
    EXPECT_EQ(json::parse(missing.body)["error"]["message"],
              "Document \"" + kRoot + "/canvasAccounts/nobody\" not found.");
}

TEST_F(FakeFirestoreTest, ValuesComeBackInFirestoresForm) {
    // "values/v" lies outside every default rule, so the rules are off for this test.
    firestore.disableRules();
    // Each pair is the value as sent and as GET then returns it: integers normalised to canonical
    // decimal text, timestamps to UTC with microseconds at most, bytes padded, a missing longitude
    // filled, an empty array collapsed.
    const struct {
        json sent;
        json stored;
    } cases[] = {
        {{{"integerValue", 42}}, {{"integerValue", "42"}}},
        {{{"integerValue", "-0017"}}, {{"integerValue", "-17"}}},
        {{{"integerValue", "9223372036854775807"}}, {{"integerValue", "9223372036854775807"}}},
        {{{"doubleValue", 2.5}}, {{"doubleValue", 2.5}}},
        {{{"doubleValue", "NaN"}}, {{"doubleValue", "NaN"}}},
        {{{"timestampValue", "2026-03-01T12:30:00+02:00"}},
         {{"timestampValue", "2026-03-01T10:30:00Z"}}},
        {{{"timestampValue", "2026-03-01T10:30:00.123456789Z"}},
         {{"timestampValue", "2026-03-01T10:30:00.123456Z"}}},
        {{{"timestampValue", "2026-03-01T10:30:00.1Z"}},
         {{"timestampValue", "2026-03-01T10:30:00.100Z"}}},
        {{{"timestampValue", "0001-01-01T00:00:00Z"}},
         {{"timestampValue", "0001-01-01T00:00:00Z"}}},
        {{{"nullValue", nullptr}}, {{"nullValue", nullptr}}},
        {{{"bytesValue", "aGk"}}, {{"bytesValue", "aGk="}}},
        {{{"referenceValue", kRoot + "/canvases/c1"}},
         {{"referenceValue", kRoot + "/canvases/c1"}}},
        {{{"geoPointValue", {{"latitude", 48.5}}}},
         {{"geoPointValue", {{"latitude", 48.5}, {"longitude", 0.0}}}}},
        {{{"arrayValue", {{"values", json::array()}}}}, {{"arrayValue", json::object()}}},
        {{{"mapValue", {{"fields", {{"a", {{"booleanValue", true}}}}}}}},
         {{"mapValue", {{"fields", {{"a", {{"booleanValue", true}}}}}}}}},
    };
    // Every case overwrites the same document, so each read sees only that case's value.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sent.dump());
        const HttpResponse written = commit({update("values/v", {{"v", c.sent}})}, aliceToken);
        ASSERT_EQ(written.status, 200) << written.body;
        const HttpResponse read = get("values/v", aliceToken);
        ASSERT_EQ(read.status, 200) << read.body;
        EXPECT_EQ(json::parse(read.body)["fields"]["v"], c.stored);
    }
}

// --- committing ------------------------------------------------------------------------------

TEST_F(FakeFirestoreTest, CommitAppliesEveryWriteAtOneTimeWithTransformResults) {
    // The clock starts 123456789 ns past a whole second, so the commit time shows truncation: two
    // seconds later it reads 02.123456 in microseconds, and the server stamps read 02.123 in
    // milliseconds.
    clock.set(timefmt::fromMillisSince1970(1'772'359'200'000) + 123'456'789ns);
    putCanvas("c1", {{alice, "owner"}});
    clock.advance(1s);
    firestore.put("canvases/c1/elements/old", {{"author", text(alice)}});
    clock.advance(1s);

    json created = update("canvases/c1/elements/e1", {{"author", text(alice)}});
    // The backtick-quoted segment names a key containing a dash, and the dot nests it, so the
    // stamp lands in meta as a map with a "seen-at" key.
    created["updateTransforms"] = {
        {{"fieldPath", "updatedAt"}, {"setToServerValue", "REQUEST_TIME"}},
        {{"fieldPath", "meta.`seen-at`"}, {"setToServerValue", "REQUEST_TIME"}}};
    const HttpResponse response =
        commit({created, update("canvases/c1/elements/e2", {{"author", text(alice)}}),
                remove("canvases/c1/elements/old")},
               aliceToken);
    ASSERT_EQ(response.status, 200) << response.body;
    const json reply = json::parse(response.body);
    const std::string time = "2026-03-01T10:00:02.123456Z";
    EXPECT_EQ(reply["commitTime"], time);
    // Server timestamps carry milliseconds only.
    const std::string stamp = "2026-03-01T10:00:02.123Z";
    ASSERT_EQ(reply["writeResults"].size(), 3u);
    EXPECT_EQ(
        reply["writeResults"][0],
        json({{"updateTime", time}, {"transformResults", {timestamp(stamp), timestamp(stamp)}}}));
    EXPECT_EQ(reply["writeResults"][1], json({{"updateTime", time}}));
    // Write results follow write order, so the delete's empty result is the third.
    EXPECT_EQ(reply["writeResults"][2], json::object());  // a delete has no update time

    const auto e1 = firestore.document("canvases/c1/elements/e1");
    ASSERT_TRUE(e1);
    EXPECT_EQ((*e1)["fields"]["updatedAt"], timestamp(stamp));
    EXPECT_EQ((*e1)["fields"]["meta"], map({{"seen-at", timestamp(stamp)}}));
    EXPECT_EQ((*e1)["createTime"], time);
    EXPECT_FALSE(firestore.document("canvases/c1/elements/old"));
}

TEST_F(FakeFirestoreTest, AFailingWriteLeavesTheWholeCommitUnapplied) {
    putCanvas("c1", {{alice, "owner"}});
    // An exists:false precondition makes this write a create that fails once the document is
    // there.
    const json create = withPrecondition(
        update("canvases/c1/elements/e1", {{"author", text(alice)}}), {{"exists", false}});
    // A 200 here is needed before the repeat below can meet an existing e1.
    ASSERT_EQ(commit({create}, aliceToken).status, 200);

    // The same create again: the document exists now, and the other write is not applied.
    const HttpResponse again =
        commit({update("canvases/c1/elements/e2", {{"author", text(alice)}}), create}, aliceToken);
    expectError(again, 409, "ALREADY_EXISTS");
    EXPECT_THAT(json::parse(again.body)["error"]["message"].get<std::string>(),
                HasSubstr(kRoot + "/canvases/c1/elements/e1"));
    EXPECT_FALSE(firestore.document("canvases/c1/elements/e2"));
    // Only e1 from the first commit remains under the collection.
    EXPECT_EQ(firestore.documents("canvases/c1/elements").size(), 1u);
}

TEST_F(FakeFirestoreTest, PreconditionsCompareUpdateTimesAsInstants) {
    // "notes" is outside the default rules, which are turned off here.
    firestore.disableRules();
    // A 250 ms offset makes both update times carry a fraction, so the offset case below must
    // compare instants, not text.
    clock.set(timefmt::fromMillisSince1970(1'772'359'200'250));
    const std::string first = firestore.put("notes/n1", {{"v", integer(1)}});
    ASSERT_EQ(first, "2026-03-01T10:00:00.250Z");
    clock.advance(1s);
    const std::string second = firestore.put("notes/n1", {{"v", integer(2)}});

    // Each case pairs a precondition with its expected status: an older update time fails, a time
    // past the current update time is malformed input, the same instant at +01:00 passes, and
    // exists combined with updateTime is refused.
    const struct {
        const char* name;
        json precondition;
        int status;
        const char* errorStatus;
    } cases[] = {
        {"stale", {{"updateTime", first}}, 400, "FAILED_PRECONDITION"},
        {"in the future", {{"updateTime", "2026-03-01T10:00:09Z"}}, 400, "INVALID_ARGUMENT"},
        {"exact, another offset", {{"updateTime", "2026-03-01T11:00:01.250000000+01:00"}}, 200, ""},
        {"must exist", {{"exists", true}}, 200, ""},
        {"must not exist", {{"exists", false}}, 409, "ALREADY_EXISTS"},
        {"malformed time", {{"updateTime", "yesterday"}}, 400, "INVALID_ARGUMENT"},
        {"both at once", {{"exists", true}, {"updateTime", second}}, 400, "INVALID_ARGUMENT"},
    };
    // second is one second after first; the "exact" case names that same instant at another
    // offset.
    ASSERT_EQ(second, "2026-03-01T10:00:01.250Z");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A write with a timestamp keeps the update time where the cases expect it.
        const json write =
            withPrecondition(update("notes/n1", {{"v", integer(2)}}), c.precondition);
        const HttpResponse response = commit({write}, aliceToken);
        if (c.status == 200) {
            EXPECT_EQ(response.status, 200) << response.body;
            // Rewriting the same fields changes nothing, so the update time stays.
            EXPECT_EQ(json::parse(response.body)["writeResults"][0]["updateTime"], second);
        } else {
            expectError(response, c.status, c.errorStatus);
        }
    }

    const HttpResponse missing =
        commit({withPrecondition(update("notes/none", {}), {{"exists", true}})}, aliceToken);
    expectError(missing, 404, "NOT_FOUND");
    // A missing document fails an update time like a stale one.
    const HttpResponse missingAt =
        commit({withPrecondition(update("notes/none", {}), {{"updateTime", second}})}, aliceToken);
    // An update-time precondition on a missing document fails as FAILED_PRECONDITION, while
    // exists:true on it gives NOT_FOUND.
    expectError(missingAt, 400, "FAILED_PRECONDITION");
    EXPECT_FALSE(firestore.document("notes/none"));
}

TEST_F(FakeFirestoreTest, AMaskWritesAndRemovesOnlyTheFieldsItNames) {
    firestore.disableRules();
    firestore.put("docs/d", {{"keep", integer(1)}, {"roles", map({{"a", text("owner")}})}});
    // Adds an updateMask to a write; only the listed field paths are written or removed.
    const auto masked = [](json fields, std::vector<std::string> paths) {
        json write = update("docs/d", fields);
        write["updateMask"] = {{"fieldPaths", paths}};
        return write;
    };

    // "ignored" is not in the mask, so only the quoted `abc-1` field is written; quoting lets a
    // name contain a dash.
    ASSERT_EQ(
        commit({masked({{"abc-1", text("x")}, {"ignored", text("y")}}, {"`abc-1`"})}, aliceToken)
            .status,
        200);
    EXPECT_EQ(
        (*firestore.document("docs/d"))["fields"],
        json({{"keep", integer(1)}, {"roles", map({{"a", text("owner")}})}, {"abc-1", text("x")}}));

    // A dotted path reaches into the roles map and adds one key, keeping the existing "a".
    ASSERT_EQ(
        commit({masked({{"roles", map({{"b-2", text("editor")}})}}, {"roles.`b-2`"})}, aliceToken)
            .status,
        200);
    EXPECT_EQ((*firestore.document("docs/d"))["fields"]["roles"],
              map({{"a", text("owner")}, {"b-2", text("editor")}}));

    // Named in the mask but absent from the fields: removed.
    ASSERT_EQ(commit({masked(json::object(), {"`abc-1`", "roles.a"})}, aliceToken).status, 200);
    EXPECT_EQ((*firestore.document("docs/d"))["fields"],
              json({{"keep", integer(1)}, {"roles", map({{"b-2", text("editor")}})}}));

    // None of these parses as a field path: an unquoted dash, an unclosed backtick, an empty
    // segment, an empty path, and text after a closing quote.
    for (const char* path : {"abc-1", "`abc", "a..b", "", "`a`b"}) {
        SCOPED_TRACE(path);
        expectError(commit({masked(json::object(), {path})}, aliceToken), 400, "INVALID_ARGUMENT");
    }
    // Without a mask the document is replaced whole.
    ASSERT_EQ(commit({update("docs/d", {{"only", integer(3)}})}, aliceToken).status, 200);
    EXPECT_EQ((*firestore.document("docs/d"))["fields"], json({{"only", integer(3)}}));
}

TEST_F(FakeFirestoreTest, MalformedWritesAreInvalidArguments) {
    firestore.disableRules();
    // Each case has one fault in a value, a name, the write kind or a transform; the fake must
    // refuse all of them with 400.
    const struct {
        const char* name;
        json write;
    } cases[] = {
        {"two kinds", update("docs/d", {{"v", {{"stringValue", "a"}, {"integerValue", "1"}}}})},
        {"no kind", update("docs/d", {{"v", json::object()}})},
        {"unknown kind", update("docs/d", {{"v", {{"fooValue", 1}}}})},
        {"integer text", update("docs/d", {{"v", {{"integerValue", "12x"}}}})},
        {"integer range", update("docs/d", {{"v", {{"integerValue", "9223372036854775808"}}}})},
        {"month 13", update("docs/d", {{"v", timestamp("2026-13-01T00:00:00Z")}})},
        {"no zone", update("docs/d", {{"v", timestamp("2026-03-01T00:00:00")}})},
        {"ten digits", update("docs/d", {{"v", timestamp("2026-03-01T00:00:00.1234567890Z")}})},
        {"string as number", update("docs/d", {{"v", {{"stringValue", 5}}}})},
        {"bytes", update("docs/d", {{"v", {{"bytesValue", "!!"}}}})},
        {"nested array",
         update("docs/d", {{"v", {{"arrayValue", {{"values", json::array({strings({"a"})})}}}}}})},
        {"nested bad value",
         update("docs/d", {{"v", map({{"inner", {{"booleanValue", "yes"}}}})}})},
        {"other project",
         {{"update", {{"name", "projects/other/databases/(default)/documents/docs/d"}}}}},
        {"collection name", {{"update", {{"name", kRoot + "/docs"}}}}},
        {"update and delete",
         {{"update", {{"name", kRoot + "/docs/d"}}}, {"delete", kRoot + "/docs/d"}}},
        {"bad transform",
         {{"update", {{"name", kRoot + "/docs/d"}}},
          {"updateTransforms", {{{"fieldPath", "t"}, {"setToServerValue", "TOMORROW"}}}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each bad write follows a valid one, and nothing may be stored afterwards, so validation
        // refuses the whole commit.
        expectError(commit({update("docs/ok", {}), c.write}, aliceToken), 400, "INVALID_ARGUMENT");
    }
    EXPECT_TRUE(firestore.documents().empty());
}

TEST_F(FakeFirestoreTest, DocumentsAreLimitedToOneMebibyteByFirestoresSizes) {
    // "big" is outside the default rules.
    firestore.disableRules();
    // "big/doc" costs 4 + 4 + 16, the field names "s" and "t" 2 each, each string its length
    // + 1, the document 32.
    const std::size_t first = 600'000;
    // The fixed costs sum to 24 for the name, 6 for two field names and two string terminators,
    // and 32 for the document, 62 bytes in all. That leaves 1048576 - 62 - 600000 = 448514 bytes
    // for t, and one more byte goes over.
    const std::size_t atLimit = 1'048'576 - (24 + 2 * 3 + 32) - first;
    const auto write = [&](std::size_t second) {
        return commit({update("big/doc", {{"s", text(std::string(first, 'x'))},
                                          {"t", text(std::string(second, 'y'))}})},
                      aliceToken);
    };
    ASSERT_EQ(write(atLimit).status, 200);
    expectError(write(atLimit + 1), 400, "INVALID_ARGUMENT");
    EXPECT_EQ((*firestore.document("big/doc"))["fields"]["t"]["stringValue"]
                  .get_ref<const std::string&>()
                  .size(),
              atLimit);

    // Each string or bytes value holds at most 1 MiB - 89 bytes, wherever it is.
    const std::size_t longest = 1'048'487;
    const struct {
        const char* name;
        json value;
        int status;
    } cases[] = {
        {"longest string", text(std::string(longest, 'x')), 200},
        {"string too long", text(std::string(longest + 1, 'x')), 400},
        {"multi-byte string too long", text(u8string(longest / 2 + 1)), 400},
        {"string too long in a map", map({{"a", text(std::string(longest + 1, 'x'))}}), 400},
        {"string too long in an array", strings({std::string(longest + 1, 'x')}), 400},
        {"bytes too long", {{"bytesValue", std::string((longest + 1) / 3 * 4 + 4, 'e')}}, 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const HttpResponse response = commit({update("big/value", {{"v", c.value}})}, aliceToken);
        if (c.status == 200) {
            // Only the first 200 characters of the body are printed, since a failure could
            // otherwise echo a megabyte.
            EXPECT_EQ(response.status, 200) << response.body.substr(0, 200);
        } else {
            expectError(response, 400, "INVALID_ARGUMENT");
        }
    }
}

// --- querying --------------------------------------------------------------------------------

TEST_F(FakeFirestoreTest, QueriesMatchDirectChildrenWithTypedComparisonsInFirestoresOrder) {
    putCanvas("c1", {{alice, "owner"}});
    // Elements written one second apart, "b" and "c" in the same commit.
    const auto write = [&](std::vector<std::string> ids, json fields) {
        std::vector<json> writes;
        for (const auto& id : ids) {
            json one = update("canvases/c1/elements/" + id, fields);
            one["updateTransforms"] =
                json::array({{{"fieldPath", "at"}, {"setToServerValue", "REQUEST_TIME"}}});
            writes.push_back(one);
        }
        ASSERT_EQ(commit(writes, aliceToken).status, 200);
        clock.advance(1s);
    };
    write({"d"}, {{"author", text(alice)},
                  {"kind", text("stroke")},
                  {"n", integer(3)},
                  {"tags", strings({"red", "blue"})}});
    write({"c", "b"}, {{"author", text(alice)},
                       {"kind", text("text")},
                       {"n", {{"doubleValue", 2.5}}},
                       {"tags", strings({"blue"})}});
    // Here n is a string, so numeric comparisons must skip a.
    write({"a"}, {{"author", text(alice)}, {"kind", text("stroke")}, {"n", text("3")}});
    // Not direct children of c1 in "elements".
    firestore.put("canvases/c1/elements/d/elements/deep", {{"kind", text("stroke")}});
    putCanvas("c2", {{alice, "owner"}});
    firestore.put("canvases/c2/elements/other", {{"kind", text("stroke")}});

    const auto where = [](const char* field, const char* op, json value) {
        return json{
            {"fieldFilter", {{"field", {{"fieldPath", field}}}, {"op", op}, {"value", value}}}};
    };
    // Results come back ordered by the filtered field for inequalities, then by name. A string
    // never compares with numbers, 3 equals 3.0, and NOT_EQUAL skips documents lacking the field.
    const struct {
        const char* name;
        json filter;
        std::vector<std::string> expected;
    } cases[] = {
        {"equal, by name", where("kind", "EQUAL", text("stroke")), {"a", "d"}},
        {"at or after, by time then name",
         where("at", "GREATER_THAN_OR_EQUAL", timestamp("2026-03-01T11:00:01+01:00")),
         {"b", "c", "a"}},
        {"after", where("at", "GREATER_THAN", timestamp("2026-03-01T10:00:01Z")), {"a"}},
        {"numbers of both kinds, never strings", where("n", "LESS_THAN", integer(3)), {"b", "c"}},
        {"integer equals double", where("n", "EQUAL", {{"doubleValue", 3.0}}), {"d"}},
        {"array contains", where("tags", "ARRAY_CONTAINS", text("blue")), {"b", "c", "d"}},
        {"not equal skips the missing", where("tags", "NOT_EQUAL", strings({"blue"})), {"d"}},
        {"in", where("kind", "IN", strings({"text", "none"})), {"b", "c"}},
        {"nothing", where("kind", "EQUAL", text("shape")), {}},
        {"and",
         {{"compositeFilter",
           {{"op", "AND"},
            {"filters",
             {where("kind", "EQUAL", text("stroke")), where("n", "GREATER_THAN", integer(0))}}}}},
         {"d"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const HttpResponse response =
            runQuery("canvases/c1",
                     {{"from", {{{"collectionId", "elements"}}}}, {"where", c.filter}}, aliceToken);
        ASSERT_EQ(response.status, 200) << response.body;
        const json reply = json::parse(response.body);
        ASSERT_TRUE(reply.is_array());
        EXPECT_EQ(namesIn(reply), c.expected);
        // Every result has a read time and a document, unless there is none; the last says
        // the query is done.
        for (std::size_t i = 0; i < reply.size(); ++i) {
            const bool last = i + 1 == reply.size();
            EXPECT_TRUE(reply[i]["readTime"].is_string());
            EXPECT_EQ(reply[i].contains("done"), last) << reply[i];
            // A result carries readTime and a document, or readTime alone when nothing matched;
            // the last also carries done.
            EXPECT_EQ(reply[i].size(), (c.expected.empty() ? 1u : 2u) + (last ? 1u : 0u))
                << reply[i];
        }
        if (c.expected.empty()) {
            // An empty match still gets one entry carrying readTime and done.
            EXPECT_EQ(reply.size(), 1u);
        }
    }

    // From the root, over the top-level collection.
    const HttpResponse canvases =
        runQuery("",
                 {{"from", {{{"collectionId", "canvases"}}}},
                  {"where", where("members", "ARRAY_CONTAINS", text(alice))}},
                 aliceToken);
    ASSERT_EQ(canvases.status, 200) << canvases.body;
    // c1 and c2 both list alice as a member, and their subcollection documents are not direct
    // children of the root.
    EXPECT_EQ(namesIn(json::parse(canvases.body)), (std::vector<std::string>{"c1", "c2"}));
}

// --- authorization ---------------------------------------------------------------------------

TEST_F(FakeFirestoreTest, CredentialsMustBeValidAndMissingOnesMeanSignedOut) {
    firestore.put("canvasAccounts/" + alice, {});
    // An unknown token is refused with 401 before any rule runs.
    const HttpResponse bad = get("canvasAccounts/" + alice, "not-a-token");
    expectError(bad, 401, "UNAUTHENTICATED");
    EXPECT_THAT(json::parse(bad.body)["error"]["message"].get<std::string>(),
                HasSubstr("Request had invalid authentication credentials."));
    // No header means signed out, which the default rules deny with 403 rather than 401.
    EXPECT_EQ(send(HttpMethod::get, "/v1/" + kRoot + "/canvasAccounts/" + alice, "").status, 403);

    // Advancing by the token lifetime makes alice's token expired for both reads and commits.
    clock.advance(FakeIdentityService::tokenLifetime);
    expectError(get("canvasAccounts/" + alice, aliceToken), 401, "UNAUTHENTICATED");
    expectError(commit({update("canvasAccounts/" + alice, {})}, aliceToken), 401,
                "UNAUTHENTICATED");

    // Without rules, a signed-out read is allowed; a bad token still is not.
    firestore.disableRules();
    EXPECT_EQ(send(HttpMethod::get, "/v1/" + kRoot + "/canvasAccounts/" + alice, "").status, 200);
    expectError(get("canvasAccounts/" + alice, aliceToken), 401, "UNAUTHENTICATED");
}

TEST_F(FakeFirestoreTest, TheDefaultRulesKeepCanvasesToTheirMembersByRole) {
    // carol is an editor and bob has no role in c1.
    putCanvas("c1", {{alice, "owner"}, {carol, "editor"}});
    firestore.put("canvases/c1/elements/e1", {{"author", text(alice)}});
    firestore.put("canvases/c1/operations/o1", {{"author", text(carol)}});
    const json elementsQuery = {{"from", {{{"collectionId", "elements"}}}}};
    const auto element = [](const std::string& id, const std::string& author) {
        return update("canvases/c1/elements/" + id, {{"author", text(author)}});
    };

    EXPECT_EQ(get("canvases/c1", aliceToken).status, 200);
    EXPECT_EQ(get("canvases/c1", carolToken).status, 200);
    EXPECT_EQ(runQuery("canvases/c1", elementsQuery, carolToken).status, 200);
    // The responses are produced while the array is initialised, in order, so e3 and c9 are
    // written before later cases run.
    const struct {
        const char* name;
        HttpResponse response;
        int status;
    } cases[] = {
        {"non-member reads the canvas", get("canvases/c1", bobToken), 403},
        {"non-member reads an element", get("canvases/c1/elements/e1", bobToken), 403},
        {"non-member lists elements", runQuery("canvases/c1", elementsQuery, bobToken), 403},
        {"editor writes as someone else", commit({element("e2", alice)}, carolToken), 403},
        {"editor writes as herself", commit({element("e3", carol)}, carolToken), 200},
        {"editor changes an operation",
         commit({update("canvases/c1/operations/o1", {{"author", text(carol)}})}, carolToken), 403},
        {"editor deletes the canvas", commit({remove("canvases/c1")}, carolToken), 403},
        {"creating a canvas without being a member",
         commit({update("canvases/c9", {{"roles", map({{bob, text("owner")}})}})}, bobToken), 403},
        {"creating a canvas as its owner",
         commit({update("canvases/c9",
                        {{"roles", map({{bob, text("owner")}})}, {"members", strings({bob})}})},
                bobToken),
         200},
        {"writing another user's account",
         commit({update("canvasAccounts/" + alice, {})}, bobToken), 403},
        {"outside every rule", commit({update("elsewhere/x", {})}, aliceToken), 403},
        {"one denied write denies the commit",
         commit({element("e4", carol), element("e5", alice)}, carolToken), 403},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.status == 403) {
            expectError(c.response, 403, "PERMISSION_DENIED");
            EXPECT_EQ(json::parse(c.response.body)["error"]["message"],
                      "Missing or insufficient permissions.");
        } else {
            EXPECT_EQ(c.response.status, c.status) << c.response.body;
        }
    }
    // e4 was valid alone but shared a commit with a denied write, so it was never stored.
    EXPECT_FALSE(firestore.document("canvases/c1/elements/e4"));
    EXPECT_TRUE(firestore.document("canvases/c1/elements/e3"));
}

// --- overrides -------------------------------------------------------------------------------

TEST_F(FakeFirestoreTest, AnEndpointCanAnswerOtherwiseThenGoOnForReal) {
    firestore.put("canvasAccounts/" + alice, {});
    // The wrapper answers once with 401, then hands requests to the real get handler.
    firestore.override("get", fakes::unauthorizedOnce(firestore.handler("get")));
    EXPECT_EQ(get("canvasAccounts/" + alice, aliceToken).status, 401);
    EXPECT_EQ(get("canvasAccounts/" + alice, aliceToken).status, 200);
    // Both requests count, the overridden one included; no commit was sent yet.
    EXPECT_EQ(firestore.calls("get"), 2u);
    EXPECT_EQ(firestore.calls("commit"), 0u);

    firestore.override("commit", fakes::firestoreError(503, "UNAVAILABLE", "try again"));
    // The override answers without looking at the empty commit.
    expectError(commit({}, aliceToken), 503, "UNAVAILABLE");
    firestore.clearOverride("commit");
    // A commit without writes has nothing to report, not even a commit time.
    const HttpResponse empty = commit({}, aliceToken);
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(json::parse(empty.body), json::object());
    // Counts both commits, the one answered by the override and the real one.
    EXPECT_EQ(firestore.calls("commit"), 2u);
}

}  // namespace
}  // namespace quillory
