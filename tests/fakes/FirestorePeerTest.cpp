// The Firestore fake next to Google's own Cloud Firestore emulator: each case sends one request
// sequence to both and compares what the host reads from the replies — statuses, error
// statuses, the keys and typed values of documents, write results and query results — with the
// server's times replaced by placeholders. The emulator does not come with the build; without java
// or the emulator's jar the tests skip.
//
// The emulator runs security rules only for end-user credentials; "Bearer owner" is its admin
// access, so rules are left out here (the fake runs with its rules disabled).

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/Config.h"
#include "fakes/FakeFirestore.h"
#include "fakes/FakeIdentityService.h"
#include "fakes/FirestoreEmulator.h"
#include "fakes/FirestoreValues.h"
#include "net/HttpClient.h"

namespace quillory {
namespace {

using namespace std::chrono_literals;
using fakes::FakeFirestore;
using fakes::FakeIdentityService;
using fakes::FirestoreEmulator;
using json = nlohmann::json;

const std::string kRoot(FakeFirestore::root);

// --- the two peers ---------------------------------------------------------------------------

struct Reply {
    int status = 0;
    // The parsed body, or its text when it is not JSON.
    json body;
};

Reply replyOf(int status, const std::string& body) {
    json parsed = json::parse(body, nullptr, false);
    return {status, parsed.is_discarded() ? json(body) : std::move(parsed)};
}

// Firestore REST v1 for one database, with paths relative to the documents root.
class Peer {
  public:
    virtual ~Peer() = default;
    // `pathAndQuery` starts with "/v1/"; a non-empty body is sent as JSON.
    virtual Reply send(HttpMethod method, const std::string& pathAndQuery,
                       const std::string& body) = 0;

    Reply get(const std::string& escapedPath) {
        return send(HttpMethod::get, "/v1/" + kRoot + "/" + escapedPath, "");
    }
    Reply commit(const std::vector<json>& writes) {
        return send(HttpMethod::post, "/v1/" + kRoot + ":commit", json{{"writes", writes}}.dump());
    }
    Reply runQuery(const std::string& parent, const json& query) {
        const std::string at = parent.empty() ? "" : "/" + parent;
        return send(HttpMethod::post, "/v1/" + kRoot + at + ":runQuery",
                    json{{"structuredQuery", query}}.dump());
    }
};

// The emulator over plain HTTP, with the emulator's admin credentials.
class EmulatorPeer : public Peer {
  public:
    explicit EmulatorPeer(int port) : client_("127.0.0.1", port) {
        client_.set_read_timeout(60s);
        client_.set_write_timeout(60s);
    }
    Reply send(HttpMethod method, const std::string& pathAndQuery,
               const std::string& body) override {
        const httplib::Headers headers = {{"Authorization", "Bearer owner"}};
        const auto reply = method == HttpMethod::get
                               ? client_.Get(pathAndQuery, headers)
                               : client_.Post(pathAndQuery, headers, body, "application/json");
        if (!reply) {
            return {0, json("no reply: " + httplib::to_string(reply.error()))};
        }
        return replyOf(reply->status, reply->body);
    }

  private:
    httplib::Client client_;
};

// The fake over TLS through the host's HTTP client, signed out: its rules are disabled.
class FakePeer : public Peer {
  public:
    FakePeer() { firestore_.disableRules(); }
    Reply send(HttpMethod method, const std::string& pathAndQuery,
               const std::string& body) override {
        HttpHeaders headers;
        if (!body.empty()) {
            headers.push_back({"Content-Type", "application/json"});
        }
        const HttpResponse response = client_.send({.method = method,
                                                    .url = firestore_.server().url(pathAndQuery),
                                                    .headers = std::move(headers),
                                                    .body = body,
                                                    .timeout = 60s});
        return replyOf(response.status, response.body);
    }

  private:
    FakeIdentityService identity_;
    FakeFirestore firestore_{identity_};
    Config config_ = [this] {
        Config made = Config::defaults();
        firestore_.applyTo(made);
        return made;
    }();
    HttpClient client_{config_};
};

// --- comparing -------------------------------------------------------------------------------

// A time the server made: within a day of now. The times the cases send lie in other years.
bool serverMade(const json& value) {
    if (!value.is_string()) {
        return false;
    }
    const auto instant = fakes::firestore::parseTimestamp(value.get<std::string>());
    const auto now = fakes::firestore::microsOf(std::chrono::system_clock::now());
    constexpr fakes::firestore::Micros day = 86'400'000'000;
    return instant && *instant > now - day && *instant < now + day;
}

std::size_t fractionDigits(const std::string& time) {
    const auto dot = time.find('.');
    return dot == std::string::npos ? 0 : time.find_first_not_of("0123456789", dot + 1) - dot - 1;
}

// What one peer answered in one case, in a form both peers should agree on: server-made
// version times become "<time N>", numbered by first appearance so that equal times stay
// equal; read times become "<read time>"; server-made timestamp values become "<now>" with
// their precision; error messages, which are the servers' own prose, become "<message>".
class Shaper {
  public:
    json shape(const json& value, const std::string& key = "") {
        if (value.is_object()) {
            json shaped = json::object();
            for (const auto& [name, member] : value.items()) {
                shaped[name] = shape(member, name);
            }
            if (key == "error" && shaped.contains("message")) {
                shaped["message"] = "<message>";
            }
            return shaped;
        }
        if (value.is_array()) {
            json shaped = json::array();
            for (const json& element : value) {
                shaped.push_back(shape(element, key));
            }
            return shaped;
        }
        if (serverMade(value)) {
            const std::string& time = value.get_ref<const std::string&>();
            if (key == "createTime" || key == "updateTime" || key == "commitTime") {
                const auto instant = *fakes::firestore::parseTimestamp(time);
                auto [at, added] = versions_.try_emplace(instant, versions_.size() + 1);
                return "<time " + std::to_string(at->second) + ">";
            }
            if (key == "readTime") {
                return "<read time>";
            }
            // The emulator stamps server times when the request arrives, before its commit
            // time, so they are not matched against the version times; only their precision is.
            if (key == "timestampValue") {
                return fractionDigits(time) <= 3 ? "<now, ms>" : "<now, finer than ms>";
            }
        }
        return value;
    }

  private:
    std::map<fakes::firestore::Micros, std::size_t> versions_;
};

// One peer's answers through a case, labelled step by step.
class Transcript {
  public:
    explicit Transcript(Peer& peer) : peer_(peer) {}
    Peer& peer() { return peer_; }

    // Records `reply` under `label` and hands it back for the next step to use.
    const Reply& record(const std::string& label, Reply reply) {
        steps_.push_back({label, reply, {}});
        steps_.back().shaped = {{"status", reply.status}, {"body", shaper_.shape(reply.body)}};
        return steps_.back().reply;
    }

    struct Step {
        std::string label;
        Reply reply;
        json shaped;
    };
    const std::vector<Step>& steps() const { return steps_; }

  private:
    Peer& peer_;
    Shaper shaper_;
    std::vector<Step> steps_;
};

using Scenario = std::function<void(Transcript&)>;

// Where two shaped answers differ, one place a line: "/body/0/done: only the emulator's (true)".
void collectDifferences(const json& fake, const json& emulator, const std::string& at,
                        std::string& out) {
    if (fake.is_object() && emulator.is_object()) {
        for (const auto& [key, value] : fake.items()) {
            if (const auto theirs = emulator.find(key); theirs != emulator.end()) {
                collectDifferences(value, *theirs, at + "/" + key, out);
            } else {
                out += "\n  " + at + "/" + key + ": only the fake's (" + value.dump() + ")";
            }
        }
        for (const auto& [key, value] : emulator.items()) {
            if (!fake.contains(key)) {
                out += "\n  " + at + "/" + key + ": only the emulator's (" + value.dump() + ")";
            }
        }
    } else if (fake.is_array() && emulator.is_array()) {
        if (fake.size() != emulator.size()) {
            out += "\n  " + at + ": " + std::to_string(fake.size()) + " elements, the emulator " +
                   std::to_string(emulator.size());
        }
        for (std::size_t i = 0; i < std::min(fake.size(), emulator.size()); ++i) {
            collectDifferences(fake[i], emulator[i], at + "/" + std::to_string(i), out);
        }
    } else if (fake != emulator) {
        out += "\n  " + at + ": fake " + fake.dump() + ", emulator " + emulator.dump();
    }
}

std::string differences(const json& fake, const json& emulator) {
    std::string out;
    collectDifferences(fake, emulator, "", out);
    return out;
}

class FirestorePeerTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (FirestoreEmulator::unavailable()) {
            return;
        }
        emulator_ = new FirestoreEmulator();
    }
    static void TearDownTestSuite() {
        delete emulator_;
        emulator_ = nullptr;
    }

    void SetUp() override {
        if (const auto why = FirestoreEmulator::unavailable()) {
            GTEST_SKIP() << *why;
        }
        ASSERT_TRUE(emulator_->problem().empty()) << emulator_->problem();
    }

    // Runs `scenario` on the fake and on the emulator and expects the same answers, step by
    // step. Each test starts on an empty fake; on the emulator the documents of earlier tests
    // in this process remain, so every test writes under its own collection.
    void compare(const Scenario& scenario) {
        FakePeer fake;
        EmulatorPeer emulator(emulator_->port());
        Transcript onFake(fake);
        Transcript onEmulator(emulator);
        scenario(onFake);
        scenario(onEmulator);
        ASSERT_EQ(onFake.steps().size(), onEmulator.steps().size());
        for (std::size_t i = 0; i < onFake.steps().size(); ++i) {
            const auto& mine = onFake.steps()[i];
            const auto& theirs = onEmulator.steps()[i];
            // A request the emulator could not route gets a plain-text 404: a broken case.
            EXPECT_TRUE(theirs.reply.body.is_structured())
                << theirs.label << ": " << theirs.reply.body.dump();
            EXPECT_EQ(mine.shaped, theirs.shaped)
                << mine.label << ": " << differences(mine.shaped, theirs.shaped)
                << "\n  fake said:     " << mine.reply.body.dump().substr(0, 400)
                << "\n  emulator said: " << theirs.reply.body.dump().substr(0, 400);
        }
    }

    static FirestoreEmulator* emulator_;
};

FirestoreEmulator* FirestorePeerTest::emulator_ = nullptr;

// --- writing requests ------------------------------------------------------------------------

json text(const std::string& value) {
    return {{"stringValue", value}};
}
json integer(std::int64_t value) {
    return {{"integerValue", std::to_string(value)}};
}
json timestamp(const std::string& value) {
    return {{"timestampValue", value}};
}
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
json withMask(json write, const std::vector<std::string>& paths) {
    write["updateMask"] = {{"fieldPaths", paths}};
    return write;
}
json stamped(json write, const std::vector<std::string>& fields) {
    json transforms = json::array();
    for (const auto& field : fields) {
        transforms.push_back({{"fieldPath", field}, {"setToServerValue", "REQUEST_TIME"}});
    }
    write["updateTransforms"] = transforms;
    return write;
}

// The update time of the first write of a successful commit, or "" after a failed one.
std::string updateTimeOf(const Reply& reply) {
    using fakes::firestore::member;
    const json* results = reply.status == 200 ? member(reply.body, "writeResults") : nullptr;
    const json* time = results != nullptr && results->is_array() && !results->empty()
                           ? member(results->front(), "updateTime")
                           : nullptr;
    return time != nullptr && time->is_string() ? time->get<std::string>() : std::string();
}

// --- reading ---------------------------------------------------------------------------------

TEST_F(FirestorePeerTest, GetAnswersDocumentsOnEscapedPathsAndNotFound) {
    compare([](Transcript& t) {
        Peer& peer = t.peer();
        t.record("write with and without fields",
                 peer.commit({update("reading/with-dash_and.dot", json::object()),
                              update("reading/full", {{"title", text("Maths")}})}));
        const struct {
            const char* label;
            const char* path;
        } cases[] = {
            {"plain", "reading/full"},
            {"no fields", "reading/with-dash_and.dot"},
            {"escaped dash and underscore", "reading/with%2Ddash%5Fand.dot"},
            {"escaped in lower case", "reading/with%2ddash%5fand%2Edot"},
            {"missing", "reading/nobody"},
            {"missing under a missing parent", "reading/nobody/notes/n1"},
        };
        for (const auto& c : cases) {
            t.record(c.label, peer.get(c.path));
        }
    });
}

// --- committing ------------------------------------------------------------------------------

TEST_F(FirestorePeerTest, PreconditionsAnswerWithFirestoresStatuses) {
    compare([](Transcript& t) {
        Peer& peer = t.peer();
        const json create =
            withPrecondition(update("preconditions/n1", {{"v", integer(1)}}), {{"exists", false}});
        const std::string first = updateTimeOf(t.record("create", peer.commit({create})));
        t.record("create again", peer.commit({create}));
        const std::string second = updateTimeOf(
            t.record("change it", peer.commit({update("preconditions/n1", {{"v", integer(2)}})})));

        const auto at = [](const std::string& time) {
            return json{{"updateTime", time}};
        };
        const struct {
            const char* label;
            json write;
        } cases[] = {
            {"stale update time",
             withPrecondition(update("preconditions/n1", {{"v", integer(3)}}), at(first))},
            {"exact update time, same fields",
             withPrecondition(update("preconditions/n1", {{"v", integer(2)}}), at(second))},
            {"exact update time, new fields",
             withPrecondition(update("preconditions/n1", {{"v", integer(4)}}), at(second))},
            {"update time before any write",
             withPrecondition(update("preconditions/n1", {{"v", integer(5)}}),
                              at("2001-01-01T00:00:00Z"))},
            {"must exist",
             withPrecondition(update("preconditions/n1", {{"v", integer(6)}}), {{"exists", true}})},
            {"must exist, missing",
             withPrecondition(update("preconditions/none", json::object()), {{"exists", true}})},
            {"update time, missing",
             withPrecondition(update("preconditions/none", json::object()), at(second))},
            {"delete that must exist, missing",
             withPrecondition(remove("preconditions/none"), {{"exists", true}})},
            {"malformed update time",
             withPrecondition(update("preconditions/n1", json::object()), at("yesterday"))},
            {"one failing write stops the commit",
             withPrecondition(update("preconditions/n1", json::object()), {{"exists", false}})},
        };
        for (const auto& c : cases) {
            t.record(c.label,
                     peer.commit({update("preconditions/other", {{"v", integer(1)}}), c.write}));
        }
        t.record("what the failed commits left", peer.get("preconditions/n1"));
        t.record("no write of a failed commit applied", peer.get("preconditions/none"));
    });
}

TEST_F(FirestorePeerTest, UpdateTimesInTheFutureAreRefused) {
    // A precondition time later than the stored version cannot be one the client read.
    compare([](Transcript& t) {
        Peer& peer = t.peer();
        t.record("create", peer.commit({update("future/n1", {{"v", integer(1)}})}));
        t.record("later than the stored version",
                 peer.commit({withPrecondition(update("future/n1", {{"v", integer(2)}}),
                                               {{"updateTime", "2999-01-01T00:00:00Z"}})}));
    });
}

TEST_F(FirestorePeerTest, MasksTransformsAndDeletesAnswerInFirestoresShapes) {
    compare([](Transcript& t) {
        Peer& peer = t.peer();
        const std::string doc = "masks/d";
        t.record("start", peer.commit({update(doc, {{"keep", integer(1)},
                                                    {"roles", map({{"a", text("owner")}})}})}));
        const struct {
            const char* label;
            json write;
        } cases[] = {
            {"quoted path adds a field",
             withMask(update(doc, {{"abc-1", text("x")}, {"ignored", text("y")}}), {"`abc-1`"})},
            {"quoted path inside a map",
             withMask(update(doc, {{"roles", map({{"b-2", text("editor")}})}}), {"roles.`b-2`"})},
            {"named but absent removes",
             withMask(update(doc, json::object()), {"`abc-1`", "roles.a"})},
            {"unquoted dash", withMask(update(doc, json::object()), {"abc-1"})},
            {"unclosed quote", withMask(update(doc, json::object()), {"`abc"})},
            {"empty segment", withMask(update(doc, json::object()), {"a..b"})},
            {"server time into new fields",
             stamped(withMask(update(doc, json::object()), {}), {"updatedAt", "meta.`seen-at`"})},
            {"server time on a new document", stamped(update("masks/stamped", {}), {"at"})},
            {"unknown server value",
             [&] {
                 json write = update(doc, json::object());
                 write["updateTransforms"] = {{{"fieldPath", "t"}, {"setToServerValue", "NOW"}}};
                 return write;
             }()},
        };
        for (const auto& c : cases) {
            t.record(c.label, peer.commit({c.write}));
            t.record(std::string(c.label) + ", read back", peer.get(doc));
        }
        t.record("delete", peer.commit({remove(doc), remove("masks/never")}));
        t.record("deleted", peer.get(doc));
        t.record("empty commit", peer.commit({}));
    });
}

// --- values ----------------------------------------------------------------------------------

TEST_F(FirestorePeerTest, TypedValuesComeBackInTheSameForm) {
    const json values[] = {
        text(""),
        text("zwölf ✓"),
        {{"integerValue", 42}},
        {{"integerValue", "-0017"}},
        {{"integerValue", "9223372036854775807"}},
        {{"doubleValue", 2.5}},
        {{"doubleValue", 3}},
        {{"doubleValue", -0.0}},
        {{"doubleValue", "NaN"}},
        {{"doubleValue", "Infinity"}},
        {{"booleanValue", false}},
        {{"nullValue", nullptr}},
        timestamp("2001-02-03T04:05:06Z"),
        timestamp("2001-02-03T04:05:06.000Z"),
        timestamp("2001-02-03T04:05:06.120Z"),
        timestamp("2001-02-03T04:05:06.1Z"),
        timestamp("2001-02-03T04:05:06.123456Z"),
        timestamp("2001-02-03T04:05:06.123000Z"),
        timestamp("2001-02-03T04:05:06.123456789Z"),
        timestamp("2001-02-03T04:05:06.000000001Z"),
        timestamp("2001-02-03T06:05:06.5+02:00"),
        timestamp("0001-01-01T00:00:00Z"),
        {{"bytesValue", "aGk="}},
        {{"referenceValue", kRoot + "/values/other"}},
        {{"geoPointValue", {{"latitude", 48.5}, {"longitude", 2.25}}}},
        map({{"a", {{"booleanValue", true}}}, {"b", integer(-1)}}),
        {{"mapValue", json::object()}},
        {{"mapValue", {{"fields", json::object()}}}},
        map({{"inner", {{"mapValue", json::object()}}}}),
        strings({"red", "blue"}),
        {{"arrayValue", json::object()}},
        {{"arrayValue", {{"values", json::array()}}}},
        {{"arrayValue", {{"values", {integer(1), text("1"), {{"nullValue", nullptr}}}}}}},
    };
    compare([&](Transcript& t) {
        Peer& peer = t.peer();
        for (const json& value : values) {
            t.record(value.dump(), peer.commit({update("values/v", {{"v", value}})}));
            t.record(value.dump() + ", read back", peer.get("values/v"));
        }
    });
}

TEST_F(FirestorePeerTest, MalformedValuesAndWritesAreInvalidArguments) {
    // The emulator reads request JSON more leniently than Cloud Firestore's REST front end,
    // which refuses these with 400 INVALID_ARGUMENT; the fake keeps to the service and
    // FakeFirestoreTest checks it, so they are not compared here. The emulator stores
    // {"stringValue": 5} as "5", rolls month 13 over into the next year, cuts a tenth
    // fraction digit, and writes a document named in another project.
    const json values[] = {
        {{"stringValue", "a"}, {"integerValue", "1"}},
        {{"fooValue", 1}},
        {{"integerValue", "12x"}},
        {{"integerValue", "9223372036854775808"}},
        {{"booleanValue", "yes"}},
        timestamp("2001-02-03T04:05:06"),
        {{"bytesValue", "!!"}},
        {{"arrayValue", {{"values", json::array({strings({"a"})})}}}},
        map({{"inner", {{"booleanValue", "yes"}}}}),
    };
    compare([&](Transcript& t) {
        Peer& peer = t.peer();
        for (const json& value : values) {
            t.record(value.dump(), peer.commit({update("malformed/ok", {}),
                                                update("malformed/v", {{"v", value}})}));
        }
        const struct {
            const char* label;
            json write;
        } writes[] = {
            {"a collection's name", {{"update", {{"name", kRoot + "/malformed"}}}}},
            {"update and delete at once",
             {{"update", {{"name", kRoot + "/malformed/d"}}}, {"delete", kRoot + "/malformed/d"}}},
        };
        for (const auto& c : writes) {
            t.record(c.label, peer.commit({update("malformed/ok", {}), c.write}));
        }
        t.record("nothing of them was written", peer.get("malformed/ok"));
    });
}

TEST_F(FirestorePeerTest, StringsAndDocumentsHaveTheirSizeLimits) {
    // A string or bytes value holds at most 1 MiB - 89 bytes. "big/doc" costs 4 + 4 + 16 bytes,
    // the document 32 more, a one-letter field name 2 and a string its length + 1: two strings
    // of 600,000 and 448,514 bytes fill the document to exactly 1 MiB.
    const std::size_t longest = fakes::firestore::maxFieldValueSize;
    const std::size_t rest = 1'048'576 - (24 + 32 + 2 * 3) - 600'000;
    const struct {
        const char* label;
        std::size_t s;
        std::size_t t;
    } cases[] = {
        {"string one byte too long", longest + 1, 0},
        {"longest string", longest, 0},
        {"document one byte too large", 600'000, rest + 1},
        {"largest document", 600'000, rest},
    };
    compare([&](Transcript& t) {
        Peer& peer = t.peer();
        for (const auto& c : cases) {
            json fields = {{"s", text(std::string(c.s, 'x'))}};
            if (c.t > 0) {
                fields["t"] = text(std::string(c.t, 'y'));
            }
            t.record(c.label, peer.commit({update("big/doc", fields)}));
            // The megabyte itself would make the comparison unreadable: lengths stand in.
            const Reply read = peer.get("big/doc");
            json lengths = json::object();
            if (const json* stored =
                    read.status == 200 ? fakes::firestore::member(read.body, "fields") : nullptr) {
                for (const auto& [name, value] : stored->items()) {
                    const json* content = fakes::firestore::member(value, "stringValue");
                    lengths[name] = content != nullptr && content->is_string()
                                        ? json(content->get_ref<const std::string&>().size())
                                        : value;
                }
            }
            t.record(std::string(c.label) + ", read back",
                     {read.status, read.status == 200 ? lengths : read.body});
        }
    });
}

// --- querying --------------------------------------------------------------------------------

TEST_F(FirestorePeerTest, QueriesUnderADocumentMatchAndOrderAlike) {
    compare([](Transcript& t) {
        Peer& peer = t.peer();
        const std::string parent = "canvases/c1";
        const auto element = [&](const std::string& id, json fields) {
            return stamped(update(parent + "/elements/" + id, std::move(fields)), {"at"});
        };
        // Written in three commits, "b" and "c" together; the server stamps "at".
        t.record("d", peer.commit({element("d", {{"kind", text("stroke")},
                                                 {"n", integer(3)},
                                                 {"tags", strings({"red", "blue"})}})}));
        const Reply middle =
            t.record("c and b", peer.commit({element("c", {{"kind", text("text")},
                                                           {"n", {{"doubleValue", 2.5}}},
                                                           {"tags", strings({"blue"})}}),
                                             element("b", {{"kind", text("text")},
                                                           {"n", integer(-4)},
                                                           {"tags", strings({"blue"})}})}));
        t.record("a", peer.commit({element("a", {{"kind", text("stroke")}, {"n", text("3")}})}));
        t.record(
            "not direct children",
            peer.commit({update(parent + "/elements/d/elements/deep", {{"kind", text("stroke")}}),
                         update("canvases/c2/elements/other", {{"kind", text("stroke")}})}));
        // The time the server stamped on "c" and "b".
        const json since = middle.status == 200
                               ? middle.body.at("writeResults").at(0).at("transformResults").at(0)
                               : json();

        const auto where = [](const char* field, const char* op, json value) {
            return json{
                {"fieldFilter", {{"field", {{"fieldPath", field}}}, {"op", op}, {"value", value}}}};
        };
        const json from = {{{"collectionId", "elements"}}};
        const struct {
            const char* label;
            json query;
        } cases[] = {
            {"equal, by name", {{"from", from}, {"where", where("kind", "EQUAL", text("stroke"))}}},
            {"at or after a time, by time then name",
             {{"from", from}, {"where", where("at", "GREATER_THAN_OR_EQUAL", since)}}},
            {"numbers of both kinds, by number then name",
             {{"from", from}, {"where", where("n", "LESS_THAN", integer(3))}}},
            {"array contains",
             {{"from", from}, {"where", where("tags", "ARRAY_CONTAINS", text("blue"))}}},
            {"no match", {{"from", from}, {"where", where("kind", "EQUAL", text("shape"))}}},
            {"everything", {{"from", from}}},
            {"ordered by a field, descending",
             {{"from", from},
              {"orderBy", {{{"field", {{"fieldPath", "n"}}}, {"direction", "DESCENDING"}}}}}},
            {"limited", {{"from", from}, {"limit", 2}}},
            {"selected fields",
             {{"from", from},
              {"select", {{"fields", {{{"fieldPath", "kind"}}}}}},
              {"where", where("kind", "EQUAL", text("text"))}}},
            {"empty collection", {{"from", {{{"collectionId", "nothing"}}}}}},
        };
        for (const auto& c : cases) {
            t.record(c.label, peer.runQuery(parent, c.query));
        }
        t.record("from the root", peer.runQuery("", {{"from", {{{"collectionId", "canvases"}}}}}));
    });
}

}  // namespace
}  // namespace quillory
