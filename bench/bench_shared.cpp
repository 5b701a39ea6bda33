// Shared notebooks: the work around each request, and one round trip of two clients through the
// fake document database.
// - changes_decode: a 5 MB query reply (a dozen 400 000-byte stroke payloads and 2 000 small
//   elements) parsed, turned into the "sharedChanges" reply and written out, against nlohmann
//   parsing and dumping the same bytes;
// - ink_commit: a "sharedInk" request with a 400 000-byte payload checked and turned into its
//   commit body text, against one parse of the payload plus a dump of that body;
// - two_clients: one client commits a stroke and the other reads the changes, against raw
//   libcurl sending the same two requests over one reused handle.
// Each ratio must stay at or above 1 / 1.5 = 0.67.
//
//   build/default/bench/bench_shared

#include <curl/curl.h>
#include <glib.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "BenchRatios.h"
#include "account/AccountService.h"
#include "account/AccountVault.h"
#include "account/FakeSecretStore.h"
#include "core/Config.h"
#include "core/Executors.h"
#include "core/JsonText.h"
#include "core/Time.h"
#include "fakes/FakeDrive.h"
#include "fakes/FakeFirestore.h"
#include "fakes/FakeGoogle.h"
#include "fakes/FakeIdentityService.h"
#include "google/GoogleDriveStore.h"
#include "shared/SharedNotebooks.h"

namespace {

using json = nlohmann::json;
using namespace quillory;

// Used as the canvas id in each element's name, in the seeded canvas and in every commit and
// query.
constexpr const char* kDoc = "benchNotebook";
// Written as the author of every generated element and passed to editCommit in the two decode-side
// benchmarks.
constexpr const char* kUid = "benchUid";

// A stroke payload of about `bytes` bytes: one element with many point triples.
std::string strokePayload(const std::string& item, std::size_t bytes) {
    // Appends "x.25,y.5,0.75" triples, with x cycling through 100–999 and y through 200–899, until
    // the text reaches bytes − 100. This leaves about 100 bytes for the wrapper, so bytes must be
    // at least 100. For example, with 160 the text grows 17 → 35 → 53 → 71 and stops after four
    // triples.
    std::string points;
    for (int i = 0; points.size() < bytes - 100; ++i) {
        points += (i == 0 ? "" : ",") + std::to_string(100 + i % 900) + ".25," +
                  std::to_string(200 + i % 700) + ".5,0.75";
    }
    return R"([{"id":")" + item + R"(","t":"ink","size":2,"pts":[)" + points + "]}]";
}

// Shapes one entry of a runQuery reply: a document named under canvases/kDoc/elements/ with the
// page-and-item key, typed field values and timestamps, plus a readTime. All entries are on page
// p1, with version "v<index>" and an empty previous.
json elementDocument(int index, const std::string& payload) {
    const std::string item = "item" + std::to_string(index);
    const auto value = [](const std::string& text) {
        return json{{"stringValue", text}};
    };
    return {{"document",
             {{"name", std::string(SharedNotebooks::documents) + "/canvases/" + kDoc +
                           "/elements/" + SharedNotebooks::elementKey("p1", item)},
              {"fields",
               {{"deleted", {{"booleanValue", false}}},
                {"version", value("v" + std::to_string(index))},
                {"pageId", value("p1")},
                {"itemId", value(item)},
                {"payload", value(payload)},
                {"previous", value("")},
                {"author", value(kUid)},
                {"key", value(SharedNotebooks::elementKey("p1", item))},
                {"updatedAt", {{"timestampValue", "2026-12-14T04:15:39.123456Z"}}}}},
              {"createTime", "2026-12-14T04:15:39.123456Z"},
              {"updateTime", "2026-12-14T04:15:39.123456Z"}}},
            {"readTime", "2026-12-14T04:15:40.000001Z"}};
}

// Built once and cached. Entries 0–11 carry payloads of about 400 000 bytes and entries 12–2011
// payloads of about 160 bytes, so every item id is distinct. Both decode benchmarks parse this
// same text.
const std::string& queryReplyText() {
    static const std::string text = [] {
        json reply = json::array();
        for (int i = 0; i < 12; ++i) {
            reply.push_back(elementDocument(i, strokePayload("item" + std::to_string(i), 400'000)));
        }
        for (int i = 12; i < 2012; ++i) {
            reply.push_back(elementDocument(i, strokePayload("item" + std::to_string(i), 160)));
        }
        return reply.dump();
    }();
    return text;
}

void changes_decode(benchmark::State& state) {
    const std::string& text = queryReplyText();
    for (auto _ : state) {
        // Uses jsontext::write where the baseline calls dump, so the ratio covers changesReply and
        // the project's writer together.
        const std::string out = jsontext::write(SharedNotebooks::changesReply(json::parse(text)));
        benchmark::DoNotOptimize(out.data());
    }
    // Bytes processed is the reply text's size in both benchmarks, so both report throughput over
    // the same input.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void parse_dump_reply(benchmark::State& state) {
    const std::string& text = queryReplyText();
    for (auto _ : state) {
        const std::string out = json::parse(text).dump();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Built once, with version v1 following v0 and a payload of about 400 000 bytes. Both ink
// benchmarks use this one request.
const json& inkRequest() {
    static const json request = {{"page", "p1"},     {"item", "item1"},
                                 {"version", "v1"},  {"previous", "v0"},
                                 {"deleted", false}, {"payload", strokePayload("item1", 400'000)}};
    return request;
}

void ink_commit(benchmark::State& state) {
    const json& request = inkRequest();
    for (auto _ : state) {
        const std::string body =
            jsontext::write(SharedNotebooks::editCommit(request, kDoc, kUid, false));
        benchmark::DoNotOptimize(body.data());
    }
    // Throughput counts only the payload's bytes, and the baseline counts the same, so the figures
    // compare.
    state.SetBytesProcessed(static_cast<std::int64_t>(
        state.iterations() * request["payload"].get_ref<const std::string&>().size()));
}

void parse_payload_dump_body(benchmark::State& state) {
    const json& request = inkRequest();
    // The body is made once outside the loop, so the baseline times only the payload parse and the
    // dump of an already-built body.
    const json body = SharedNotebooks::editCommit(request, kDoc, kUid, false);
    for (auto _ : state) {
        const json parsed = json::parse(request["payload"].get_ref<const std::string&>());
        benchmark::DoNotOptimize(parsed.size());
        const std::string text = body.dump();
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(
        state.iterations() * request["payload"].get_ref<const std::string&>().size()));
}

// --- two clients through the fake database
// --------------------------------------------------------

struct World {
    // The three applyTo calls come before AccountService, GoogleDriveStore and both
    // SharedNotebooks are built from config, so those are built from a config that already holds
    // the fakes' settings. The login and seeding then go through them.
    World() {
        MainThread::claim();
        AccountVault::install(secrets);
        uid = identity.addUser("lan@example.com", "a-good-password", "Lan");
        identity.applyTo(config);
        firestore.applyTo(config);
        google.applyTo(config);
        account = std::make_unique<AccountService>(config);
        drive = std::make_unique<GoogleDriveStore>(config, *account);
        writer = std::make_unique<SharedNotebooks>(config, *account, *drive);
        reader = std::make_unique<SharedNotebooks>(config, *account, *drive);
        account->handle(
            "accountLogin",
            {{"scope", "guest"}, {"email", "lan@example.com"}, {"password", "a-good-password"}});
        // The session token after login; only the libcurl baseline uses it, in its Authorization
        // header.
        token = AccountVault::shared().read()->token;
        const auto value = [](const std::string& text) {
            return json{{"stringValue", text}};
        };
        // Seeds the canvas with uid as its owner and sole member and a body of "{}", before either
        // client commits to it.
        firestore.put(std::string("canvases/") + kDoc,
                      {{"title", value("Bench")},
                       {"roles", {{"mapValue", {{"fields", {{uid, value("owner")}}}}}}},
                       {"members", {{"arrayValue", {{"values", {value(uid)}}}}}},
                       {"body", value("{}")}});
    }

    // Members initialise in declaration order, and firestore takes identity in its initialiser, so
    // identity must stay declared above it.
    std::shared_ptr<testing::FakeSecretStore> secrets =
        std::make_shared<testing::FakeSecretStore>();
    fakes::FakeIdentityService identity;
    fakes::FakeFirestore firestore{identity};
    fakes::FakeGoogle google;
    Config config = Config::defaults();
    // Filled in the constructor body, after config has been through every applyTo call.
    std::unique_ptr<AccountService> account;
    std::unique_ptr<GoogleDriveStore> drive;
    std::unique_ptr<SharedNotebooks> writer;
    std::unique_ptr<SharedNotebooks> reader;
    std::string uid;
    std::string token;
    // Shared by both round-trip benchmarks and increased on every iteration, so item ids and
    // versions never repeat across iterations or repetitions.
    int round = 0;
};

World& world() {
    // Built on first use and never deleted, so the fakes and the signed-in session last through
    // every repetition of both benchmarks.
    static World* made = new World();
    return *made;
}

// One element with two point triples and an empty previous.
json smallStroke(const std::string& item, const std::string& version) {
    return {
        {"page", "p1"},
        {"item", item},
        {"version", version},
        {"previous", ""},
        {"deleted", false},
        {"payload", R"([{"id":")" + item + R"(","t":"ink","size":2,"pts":[1,2,0.5,3,4,0.5]}])"}};
}

// The reader's bound: this millisecond, so it sees the stroke about to be written.
std::string sinceNow() {
    // Takes the system clock at millisecond precision, in the ISO-8601 form the changes query and
    // the raw runQuery filter are given.
    return timefmt::formatIso8601(std::chrono::system_clock::now(),
                                  timefmt::Fraction::milliseconds);
}

void two_clients(benchmark::State& state) {
    World& w = world();
    for (auto _ : state) {
        const std::string round = std::to_string(++w.round);
        json request = smallStroke("stroke" + round, "v" + round);
        request["scope"] = w.uid;
        request["doc"] = kDoc;
        // The bound is taken before the write, so it is no later than the moment the stroke is
        // committed.
        const std::string after = sinceNow();
        w.writer->handle("sharedInk", request);
        const json changes =
            w.reader->handle("sharedChanges", {{"scope", w.uid}, {"doc", kDoc}, {"after", after}});
        // An empty reply stops the benchmark with an error, instead of timing a read that saw
        // nothing.
        if (changes.empty()) {
            state.SkipWithError("the reader did not see the stroke");
            break;
        }
    }
}

// Keeps only the amount of data: it appends one space per byte received and returns size × count.
// libcurl reads that return as all bytes consumed, and any other value aborts the transfer.
size_t discard(char*, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(size * count, ' ');
    return size * count;
}

// Reuses one easy handle for both requests in every iteration. The connect-to rules, CA file,
// bearer token and JSON content type are set once, before the loop.
void libcurl_two_requests(benchmark::State& state) {
    World& w = world();
    CURL* easy = curl_easy_init();
    curl_slist* connectTo = nullptr;
    for (const auto& rule : w.config.connectTo) {
        connectTo = curl_slist_append(connectTo, rule.c_str());
    }
    curl_slist* headers = curl_slist_append(nullptr, ("Authorization: Bearer " + w.token).c_str());
    headers = curl_slist_append(headers, "Content-Type: application/json");
    std::string sink;
    curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connectTo);
    // extraCA is dereferenced, so the config must hold one by this point.
    curl_easy_setopt(easy, CURLOPT_CAINFO, w.config.extraCA->c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink);
    const std::string base =
        "https://firestore.googleapis.com/v1/" + std::string(SharedNotebooks::documents);
    for (auto _ : state) {
        ++w.round;
        // Asks for elements whose updatedAt is at or after now, the same kind of bound two_clients
        // gives its reader.
        const std::string query =
            R"({"structuredQuery":{"from":[{"collectionId":"elements"}],"where":{"fieldFilter":{"field":{"fieldPath":"updatedAt"},"op":"GREATER_THAN_OR_EQUAL","value":{"timestampValue":")" +
            sinceNow() + R"("}}}}})";
        json request = smallStroke("raw" + std::to_string(w.round), "r" + std::to_string(w.round));
        // Built by the same editCommit as in ink_commit, so the raw request carries the same
        // commit body.
        const std::string commit =
            jsontext::write(SharedNotebooks::editCommit(request, kDoc, w.uid, false));
        curl_easy_setopt(easy, CURLOPT_URL, (base + ":commit").c_str());
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, commit.c_str());
        // The commit goes first and the query second, the same order as two_clients, with both
        // results left unchecked.
        curl_easy_perform(easy);
        curl_easy_setopt(easy, CURLOPT_URL, (base + "/canvases/" + kDoc + ":runQuery").c_str());
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, query.c_str());
        curl_easy_perform(easy);
        benchmark::DoNotOptimize(sink.size());
        // Cleared each iteration, so the sink does not grow across the run.
        sink.clear();
    }
    // libcurl keeps pointers to these lists rather than copies, so they are freed only after the
    // handle's last transfer.
    curl_slist_free_all(headers);
    curl_slist_free_all(connectTo);
    curl_easy_cleanup(easy);
}

}  // namespace

// The four decode and commit cases measure computation, so they use the default CPU timing.
BENCHMARK(changes_decode)->Unit(benchmark::kMillisecond);
BENCHMARK(parse_dump_reply)->Unit(benchmark::kMillisecond);
BENCHMARK(ink_commit)->Unit(benchmark::kMillisecond);
BENCHMARK(parse_payload_dump_body)->Unit(benchmark::kMillisecond);
// Both sides wait on the network: compare wall time.
BENCHMARK(two_clients)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);
BENCHMARK(libcurl_two_requests)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);

// runAndPrintRatios compares each pair of benchmarks named here.
QUILLORY_BENCH_RATIO("changes_decode", "parse_dump_reply");
QUILLORY_BENCH_RATIO("ink_commit", "parse_payload_dump_body");
QUILLORY_BENCH_RATIO("two_clients", "libcurl_two_requests");
QUILLORY_BENCH_MAIN()
