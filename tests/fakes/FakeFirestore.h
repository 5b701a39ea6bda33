#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fakes/FakeIdentityService.h"
#include "fakes/FakeServer.h"
#include "fakes/FirestoreValues.h"

namespace quillory::fakes {

enum class FirestoreOperation { get, list, create, update, delete_ };

// One document access as the security rules judge it.
struct FirestoreAccess {
    // The signed-in user's localId; empty for a request without credentials.
    std::string uid;
    FirestoreOperation operation = FirestoreOperation::get;
    // Relative to the documents root: "canvases/c1/elements/e7".
    std::string path;
    // The stored document's fields ({"name": {"stringValue": …}, …}), null when there is none.
    const nlohmann::json* existing = nullptr;
    // The fields a create or update would leave, null for reads and deletes.
    const nlohmann::json* incoming = nullptr;
    // The fields of any document as the request would leave it (for a commit: after all its
    // writes), null when it would not exist.
    std::function<const nlohmann::json*(const std::string& path)> fieldsOf;
};

// Decides one access; true allows it.
using FirestoreRules = std::function<bool(const FirestoreAccess&)>;

// The rules of a shared-notebook deployment: canvases and their elements, operations,
// versions, presence and call signalling for members by role ("owner", "editor", "viewer" in the
// canvas's "roles" map); the Drive-backed canvases and their people, assets, changes and locks;
// account and e-mail directories; each user's block list and the invitation block index.
// Everything else is denied, and so is everything to a request without credentials.
bool sharedNotebookRules(const FirestoreAccess& access);

// Cloud Firestore REST v1 as the shared-notebook code sees it, over TLS on loopback, for the
// project "scribbit-42ec8" and its "(default)" database:
// - GET  /v1/<root>/<document path>                                     endpoint "get"
// - POST /v1/<root>:commit with {"writes": [...]}                        endpoint "commit"
// - POST /v1/<root>:runQuery, /v1/<root>/<document path>:runQuery       endpoint "runQuery"
// where <root> is "projects/scribbit-42ec8/databases/(default)/documents". Paths are routed
// after percent-decoding, so a client may escape any segment.
//
// It keeps real state: documents with typed fields, create and update times from
// Clock::current() (one strictly increasing time per commit, in microseconds), atomic commits
// with preconditions, field masks and server-time transforms (in milliseconds, as Firestore
// stamps them), and queries over a parent's direct children with Firestore's ordering of
// values, the last result marked "done". Its answers were checked against Google's Cloud
// Firestore emulator (FirestorePeerTest.cpp). Requests carry "Authorization: Bearer
// <ID token>" from `identity`; an unknown, expired or revoked token gets 401, and a request
// without one is judged by the rules as signed out, as Firestore does. Every document access is
// judged by the rules (by default sharedNotebookRules) and a denied one gets 403: a commit is
// refused whole when any of its writes is denied, a query when any document it matches may not
// be listed (Firestore refuses a query its rules cannot prove allowed for every result). Replies
// and error bodies have Firestore's wire format ({"error": {"code", "message", "status"}}).
//
// Any endpoint can be told to answer otherwise with override(name, behaviour); handler(name)
// is the real behaviour, so fakes::stall(firestore.handler("commit")) holds a real commit.
// Every knob may be turned from the test's thread while requests are being served.
class FakeFirestore {
  public:
    static constexpr std::string_view host = "firestore.googleapis.com";
    static constexpr std::string_view projectId = "scribbit-42ec8";
    static constexpr std::string_view databaseId = "(default)";
    // The documents root, which every document name begins with.
    static constexpr std::string_view root =
        "projects/scribbit-42ec8/databases/(default)/documents";

    // `identity` checks the bearer tokens; it must outlive the fake.
    explicit FakeFirestore(FakeIdentityService& identity);
    // Stops the server before the state its routes use goes away.
    ~FakeFirestore();
    FakeFirestore(const FakeFirestore&) = delete;
    FakeFirestore& operator=(const FakeFirestore&) = delete;

    FakeServer& server() { return server_; }
    const FakeServer& server() const { return server_; }
    // Trusts the fake's authority and sends firestore.googleapis.com to it.
    void applyTo(Config& config) const { server_.applyTo(config); }

    // Answers requests to `endpoint` with `behaviour` until cleared.
    void override(const std::string& endpoint, Behaviour behaviour);
    void clearOverride(const std::string& endpoint);
    // The real behaviour of `endpoint`.
    Behaviour handler(const std::string& endpoint);

    // Judges every access with `rules` from now on; an empty function allows everything.
    // The rules run on the server's threads with the fake's lock held: they must not call the
    // fake.
    void setRules(FirestoreRules rules);
    void disableRules() { setRules(nullptr); }

    // --- arranging and checking state --------------------------------------------------------

    // Stores a document at `path` (relative to the root) directly, bypassing the rules, with
    // `fields` in the wire form ({"title": {"stringValue": "Maths"}}); returns its update time
    // as the fake prints it. Throws firestore::InvalidArgument for malformed fields.
    std::string put(const std::string& path, const nlohmann::json& fields);
    // Removes a document directly; false when there was none.
    bool erase(const std::string& path);
    // The document at `path` as GET answers it ({"name", "fields", "createTime", "updateTime"}).
    std::optional<nlohmann::json> document(const std::string& path) const;
    // Every document at `under` or below it ("canvases/c1/elements"; "" for all), in path order.
    std::vector<nlohmann::json> documents(const std::string& under = "") const;
    // The full name of the document at `path`: "<root>/<path>".
    static std::string nameOf(std::string_view path);
    // How many requests reached `endpoint` (overridden ones included).
    std::size_t calls(const std::string& endpoint) const;

  private:
    struct Document {
        nlohmann::json fields = nlohmann::json::object();
        firestore::Micros createTime = 0;
        firestore::Micros updateTime = 0;
    };
    using Store = std::map<std::string, Document>;
    // A commit's view: documents it changed (none: deleted) over the store.
    using Changes = std::map<std::string, std::optional<Document>>;

    // Where a request goes: its endpoint and the document path (relative to the root) it names.
    struct Target {
        std::string endpoint;
        std::string path;
    };
    // A write as the rules see it, with its own copies of the fields.
    struct Check {
        FirestoreOperation operation = FirestoreOperation::create;
        std::string path;
        std::optional<nlohmann::json> existing;
        std::optional<nlohmann::json> incoming;
    };
    // A rule or precondition refused the request: the status, Firestore's status name and
    // message.
    struct Refusal {
        int code;
        std::string status;
        std::string message;
    };

    static std::optional<Target> targetOf(const FakeRequest& request);
    void serve(const std::string& endpoint, Exchange& exchange);
    void route(const std::string& endpoint, Exchange& exchange);

    void get(Exchange& exchange, const std::string& uid, const std::string& path);
    void commit(Exchange& exchange, const std::string& uid);
    void runQuery(Exchange& exchange, const std::string& uid, const std::string& parent);

    // All with mutex_ held.
    firestore::Micros nextCommitTime() const;
    bool allowed(const FirestoreAccess& access) const;
    const Document* find(const std::string& path, const Changes* changes) const;
    nlohmann::json resource(const std::string& path, const Document& document) const;
    // Works out one write of a commit over `changes`: its result, and the access the rules
    // judge. Throws firestore::InvalidArgument; a failed precondition is returned.
    std::optional<Refusal> applyWrite(const nlohmann::json& write, const std::string& where,
                                      firestore::Micros commitTime, Changes& changes,
                                      nlohmann::json& result, Check& check) const;

    FakeServer server_{{std::string(host)}};
    FakeIdentityService& identity_;
    mutable std::mutex mutex_;
    std::map<std::string, Behaviour> overrides_;  // guarded by mutex_
    std::map<std::string, std::size_t> calls_;    // guarded by mutex_
    FirestoreRules rules_ = sharedNotebookRules;  // guarded by mutex_
    Store documents_;                             // guarded by mutex_, by relative path
    firestore::Micros lastCommit_ = 0;            // guarded by mutex_
};

// Firestore's error body: {"error": {"code", "message", "status"}}.
nlohmann::json firestoreErrorBody(int code, std::string_view status, std::string_view message);
// A behaviour answering that body as JSON with `code`.
Behaviour firestoreError(int code, std::string status, std::string message);

}  // namespace quillory::fakes
