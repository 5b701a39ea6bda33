/*
 * Emulates a document database's REST endpoints (get, commit and runQuery) on an in-process fake
 * HTTP server for tests, keeping documents in an ordered map keyed by their path relative to the
 * database root. Each request reaches the server's fallback handler, is sorted by targetOf into an
 * endpoint and a path, is counted, and is then answered by a test-installed override or by route.
 * route resolves credentials through the identity fake and runs the endpoint method, which takes
 * the mutex and asks the optional rules before replying. A commit stages every write in a Changes
 * overlay, so preconditions, transforms and rules all see the whole commit before anything is
 * stored; commit times strictly increase across commits and direct puts.
 */
#include "fakes/FakeFirestore.h"

#include <algorithm>
#include <limits>

#include "core/Config.h"
#include "fakes/FirestoreQuery.h"

namespace quillory::fakes {

namespace {

using json = nlohmann::json;
using firestore::InvalidArgument;
using firestore::member;
using firestore::Micros;

const std::string kRootPath = "/v1/" + std::string(FakeFirestore::root);

// The error body's code doubles as the HTTP status.
void refuse(Exchange& exchange, int code, std::string_view status, std::string_view message) {
    exchange.replyJson(firestoreErrorBody(code, status, message), code);
}

// Sent through reply rather than replyJson because it also needs a WWW-Authenticate challenge
// header.
void unauthenticated(Exchange& exchange) {
    exchange.reply(401,
                   firestoreErrorBody(
                       401, "UNAUTHENTICATED",
                       "Request had invalid authentication credentials. Expected OAuth 2 access "
                       "token, login cookie or other valid authentication credential. See "
                       "https://developers.google.com/identity/sign-in/web/devconsole-project.")
                       .dump(),
                   "application/json",
                   {{"WWW-Authenticate", "Bearer realm=\"https://accounts.google.com/\""}});
}

void permissionDenied(Exchange& exchange) {
    refuse(exchange, 403, "PERMISSION_DENIED", "Missing or insufficient permissions.");
}

// A document path relative to the root: an even number of non-empty segments.
bool documentPath(std::string_view path) {
    // For example "users/alice" passes, while "users" and "users/alice/posts" fail on the odd
    // count; any empty segment that splitPath reports also fails.
    const auto segments = firestore::splitPath(path);
    return !segments.empty() && segments.size() % 2 == 0 &&
           std::none_of(segments.begin(), segments.end(),
                        [](const std::string& segment) { return segment.empty(); });
}

// The relative path of a full document name in this database.
std::string relativePathOf(const json& name, const std::string& where) {
    // A non-string name is a type error reported at `where`, the location of the field in the
    // request.
    if (!name.is_string()) {
        throw InvalidArgument("Invalid value at '" + where + "' (TYPE_STRING), " + name.dump());
    }
    const auto& text = name.get_ref<const std::string&>();
    const std::string prefix = std::string(FakeFirestore::root) + "/";
    // Names from any other database are refused before the path itself is checked.
    if (!text.starts_with(prefix)) {
        throw InvalidArgument("Document name \"" + text + "\" is not in database \"projects/" +
                              std::string(FakeFirestore::projectId) + "/databases/" +
                              std::string(FakeFirestore::databaseId) + "\".");
    }
    // For example, root + "/users/alice" yields "users/alice", which must still be a document
    // path.
    std::string path = text.substr(prefix.size());
    if (!documentPath(path)) {
        throw InvalidArgument("Document name \"" + text + "\" is not a valid document name.");
    }
    return path;
}

// Applies one field transformation of a write to `fields`; returns its transform result.
json applyTransform(json& fields, const json& transform, const std::string& at, Micros commitTime) {
    // `fields` is the pending document after any update mask; `present` is the value already at
    // the field path, or null when the field is absent. The outcome defaults to a null value,
    // which is what the array transforms report.
    const auto field = firestore::parseFieldPath(firestore::fieldPathOf(transform, at));
    const json* present = firestore::fieldAt(fields, field);
    json value;
    json outcome = {{"nullValue", nullptr}};
    if (const json* serverValue = member(transform, "setToServerValue")) {
        // REQUEST_TIME is the only server value accepted.
        if (*serverValue != "REQUEST_TIME") {
            throw InvalidArgument("Invalid value at '" + at + ".set_to_server_value' " +
                                  "(TYPE_ENUM), " + serverValue->dump());
        }
        // Server timestamps carry milliseconds only, though the commit time is finer.
        value = {{"timestampValue", firestore::formatTimestamp(commitTime - commitTime % 1000)}};
        // The transform result echoes the truncated timestamp, e.g. a commit time of 5_123_456
        // microseconds gives 5_123_000.
        outcome = value;
    } else if (const json* increment = member(transform, "increment")) {
        // The operand is normalised and validated first; only integer and double values may be
        // added.
        const json operand = firestore::normalizeValue(*increment, at + ".increment");
        if (!firestore::isNumber(operand)) {
            throw InvalidArgument("Increment at '" + at + "' must be an integer or a double.");
        }
        // When the field is absent or not a number, the increment simply sets it to the operand.
        value = operand;
        if (present != nullptr && firestore::isNumber(*present)) {
            // Two integers add as 64-bit integers; any double on either side makes the sum a
            // double.
            if (present->contains("integerValue") && operand.contains("integerValue")) {
                const auto a = std::stoll((*present)["integerValue"].get<std::string>());
                const auto b = std::stoll(operand["integerValue"].get<std::string>());
                long long sum = 0;
                // On overflow the sum saturates in the operand's direction: max + 1 stays max, and
                // min + (-1) stays min.
                if (__builtin_add_overflow(a, b, &sum)) {
                    sum = b > 0 ? std::numeric_limits<long long>::max()
                                : std::numeric_limits<long long>::min();
                }
                value = {{"integerValue", std::to_string(sum)}};
            } else {
                // For example, an integer 2 plus a double 0.5 gives doubleValue 2.5.
                value = firestore::normalizeValue(
                    {{"doubleValue", firestore::numberOf(*present) + firestore::numberOf(operand)}},
                    at);
            }
        }
        // The increment's transform result is the new stored value.
        outcome = value;
    } else if (const json* append = member(transform, "appendMissingElements")) {
        const json operand =
            firestore::normalizeValue({{"arrayValue", *append}}, at + ".append_missing_elements");
        // Elements are compared against `values` as it grows, so duplicates inside the operand are
        // added once: [1,2] with [2,3,3] appended gives [1,2,3].
        json values = present != nullptr ? firestore::arrayValues(*present) : json::array();
        for (const json& element : firestore::arrayValues(operand)) {
            if (std::none_of(values.begin(), values.end(), [&](const json& existing) {
                    return firestore::compareValues(existing, element) == 0;
                })) {
                values.push_back(element);
            }
        }
        // Array transforms leave the outcome as the null value set above.
        value = {{"arrayValue", {{"values", values}}}};
    } else if (const json* removeAll = member(transform, "removeAllFromArray")) {
        const json operand =
            firestore::normalizeValue({{"arrayValue", *removeAll}}, at + ".remove_all_from_array");
        // Every occurrence of a removed value goes: [1,2,1] with [1] removed gives [2]; a missing
        // field becomes an empty array.
        json values = json::array();
        for (const json& element :
             present != nullptr ? firestore::arrayValues(*present) : json::array()) {
            const json& removed = firestore::arrayValues(operand);
            if (std::none_of(removed.begin(), removed.end(), [&](const json& gone) {
                    return firestore::compareValues(gone, element) == 0;
                })) {
                values.push_back(element);
            }
        }
        value = {{"arrayValue", {{"values", values}}}};
    } else {
        // Any other second key of the transform object is rejected.
        throw InvalidArgument("Unsupported transformation at '" + at + "': " + transform.dump());
    }
    // The new value is written into the pending document so later transforms of the same write see
    // it.
    firestore::setField(fields, field, std::move(value));
    return outcome;
}

}  // namespace

// The body has the shape {"error": {"code", "message", "status"}}.
json firestoreErrorBody(int code, std::string_view status, std::string_view message) {
    return {{"error", {{"code", code}, {"message", message}, {"status", status}}}};
}

// Builds a Behaviour for override that always answers with this error; status and message are
// captured by value so they outlive the caller's strings.
Behaviour firestoreError(int code, std::string status, std::string message) {
    return [=](Exchange& exchange) {
        refuse(exchange, code, status, message);
    };
}

// --- the fake --------------------------------------------------------------------------------

FakeFirestore::FakeFirestore(FakeIdentityService& identity) : identity_(identity) {
    // Unknown URLs get a plain HTML 404 without being counted; known ones go through serve.
    server_.otherwise([this](Exchange& exchange) {
        const auto target = targetOf(exchange.request);
        if (!target) {
            exchange.reply(404, "<html><body>Not Found</body></html>", "text/html");
            return;
        }
        serve(target->endpoint, exchange);
    });
}

FakeFirestore::~FakeFirestore() {
    // Stopped in the destructor body, which runs before the members are destroyed, because the
    // server's handlers capture `this`.
    server_.stop();
}

// An empty path names the root itself; otherwise "users/alice" becomes root + "/users/alice".
std::string FakeFirestore::nameOf(std::string_view path) {
    return path.empty() ? std::string(root) : std::string(root) + "/" + std::string(path);
}

// Only three shapes are recognised: GET of a document, POST to :commit, and POST to :runQuery
// under the root or under a document.
std::optional<FakeFirestore::Target> FakeFirestore::targetOf(const FakeRequest& request) {
    const std::string& path = request.path;
    if (!path.starts_with(kRootPath)) {
        return std::nullopt;
    }
    const std::string_view rest = std::string_view(path).substr(kRootPath.size());
    // A GET of a collection path such as "/users" fails here and then falls out as not POST.
    if (request.method == "GET" && rest.starts_with('/') && documentPath(rest.substr(1))) {
        return Target{"get", std::string(rest.substr(1))};
    }
    if (request.method != "POST") {
        return std::nullopt;
    }
    // The commit endpoint must be exactly ":commit" right after the root.
    if (rest == ":commit") {
        return Target{"commit", ""};
    }
    constexpr std::string_view runQuery = ":runQuery";
    // ":runQuery" at the root gives an empty parent; "/users/alice:runQuery" gives parent
    // "users/alice"; a collection parent such as "/users:runQuery" is rejected.
    if (rest.ends_with(runQuery)) {
        const std::string_view parent = rest.substr(0, rest.size() - runQuery.size());
        if (parent.empty()) {
            return Target{"runQuery", ""};
        }
        if (parent.starts_with('/') && documentPath(parent.substr(1))) {
            return Target{"runQuery", std::string(parent.substr(1))};
        }
    }
    return std::nullopt;
}

// Endpoints are keyed by the names targetOf produces: "get", "commit" and "runQuery". A later
// override replaces an earlier one.
void FakeFirestore::override(const std::string& endpoint, Behaviour behaviour) {
    const std::lock_guard lock(mutex_);
    overrides_[endpoint] = std::move(behaviour);
}

void FakeFirestore::clearOverride(const std::string& endpoint) {
    const std::lock_guard lock(mutex_);
    overrides_.erase(endpoint);
}

// Lets an override fall through to the normal handling of the endpoint; the returned Behaviour
// captures `this`, so it must not outlive the fake.
Behaviour FakeFirestore::handler(const std::string& endpoint) {
    return [this, endpoint](Exchange& exchange) {
        route(endpoint, exchange);
    };
}

// Empty rules allow everything (see allowed).
void FakeFirestore::setRules(FirestoreRules rules) {
    const std::lock_guard lock(mutex_);
    rules_ = std::move(rules);
}

void FakeFirestore::serve(const std::string& endpoint, Exchange& exchange) {
    Behaviour replacement;
    {
        const std::lock_guard lock(mutex_);
        // Every recognised request is counted, including those answered by an override.
        ++calls_[endpoint];
        if (const auto found = overrides_.find(endpoint); found != overrides_.end()) {
            // The Behaviour is copied, so it stays valid even if clearOverride runs while it is
            // executing.
            replacement = found->second;
        }
    }
    // Outside the lock: an override may hold the answer.
    if (replacement) {
        replacement(exchange);
    } else {
        route(endpoint, exchange);
    }
}

void FakeFirestore::route(const std::string& endpoint, Exchange& exchange) {
    // The target is parsed again because a handler() Behaviour may be run for a request meant for
    // another endpoint; such a mismatch gets a 404.
    const auto target = targetOf(exchange.request);
    if (!target || target->endpoint != endpoint) {
        exchange.reply(404, "<html><body>Not Found</body></html>", "text/html");
        return;
    }
    // A request without credentials is a signed-out user's, for the rules to judge; bad
    // credentials are refused outright. The identity service is asked before taking our lock.
    std::string uid;
    // With no Authorization header, uid stays empty.
    if (const auto authorization = exchange.request.header("Authorization")) {
        constexpr std::string_view bearer = "Bearer ";
        if (!authorization->starts_with(bearer)) {
            unauthenticated(exchange);
            return;
        }
        // The text after "Bearer " is the token; the identity fake must recognise it.
        const auto who = identity_.uidOf(std::string_view(*authorization).substr(bearer.size()));
        if (!who) {
            unauthenticated(exchange);
            return;
        }
        uid = *who;
    }
    // Malformed requests throw InvalidArgument before any reply is sent and become a 400. The
    // endpoint's lock_guard is released as the exception unwinds.
    try {
        if (endpoint == "get") {
            get(exchange, uid, target->path);
        } else if (endpoint == "commit") {
            // runQuery is the only remaining endpoint targetOf can produce.
            commit(exchange, uid);
        } else {
            runQuery(exchange, uid, target->path);
        }
    } catch (const InvalidArgument& error) {
        refuse(exchange, 400, "INVALID_ARGUMENT", error.what());
    }
}

// --- endpoints -------------------------------------------------------------------------------

void FakeFirestore::get(Exchange& exchange, const std::string& uid, const std::string& path) {
    // The mask comes from repeated mask.fieldPaths query parameters and is parsed before the lock
    // is taken.
    std::vector<std::vector<std::string>> mask;
    for (const auto& [name, value] : exchange.request.params) {
        if (name == "mask.fieldPaths") {
            mask.push_back(firestore::parseFieldPath(value));
        }
    }
    const std::lock_guard lock(mutex_);
    // The stored document or null; a missing document reaches the rules with null existing fields.
    const Document* stored = find(path, nullptr);
    // The rules get the reader, the operation, the path, the current fields, no incoming fields,
    // and a lookup of other stored documents. That lookup runs under the lock held here.
    FirestoreAccess access{uid,
                           FirestoreOperation::get,
                           path,
                           stored == nullptr ? nullptr : &stored->fields,
                           nullptr,
                           [this](const std::string& other) -> const json* {
                               const Document* document = find(other, nullptr);
                               return document == nullptr ? nullptr : &document->fields;
                           }};
    // The rules are asked before existence is checked, so a denied read of a missing document gets
    // 403, not 404.
    if (!allowed(access)) {
        permissionDenied(exchange);
        return;
    }
    if (stored == nullptr) {
        refuse(exchange, 404, "NOT_FOUND", "Document \"" + nameOf(path) + "\" not found.");
        return;
    }
    json reply = resource(path, *stored);
    // With a mask, the fields are replaced by their projection; if nothing matches, "fields" is
    // left out altogether.
    if (!mask.empty()) {
        reply.erase("fields");
        const json selected = firestore::project(stored->fields, mask);
        if (!selected.empty()) {
            reply["fields"] = selected;
        }
    }
    exchange.replyJson(reply);
}

void FakeFirestore::commit(Exchange& exchange, const std::string& uid) {
    // Parsed without exceptions; invalid JSON becomes a discarded value, which fails the object
    // check.
    const json body = json::parse(exchange.request.body, nullptr, false);
    if (!body.is_object()) {
        throw InvalidArgument("Invalid JSON payload received. Expected an object.");
    }
    // A body without "writes" counts as an empty commit.
    const json writes = body.value("writes", json::array());
    if (!writes.is_array()) {
        throw InvalidArgument("Invalid value at 'writes' (type.googleapis.com/" +
                              std::string("google.firestore.v1.Write), ") + writes.dump());
    }
    // Transactional commits are refused outright.
    if (body.contains("transaction")) {
        throw InvalidArgument("Invalid transaction.");
    }

    const std::lock_guard lock(mutex_);
    // One commit time is shared by every write's update time and by every server timestamp in this
    // commit.
    const Micros commitTime = nextCommitTime();
    Changes changes;
    json results = json::array();
    // One Check per write, filled in by applyWrite for the rules pass below.
    std::vector<Check> checks(writes.size());
    std::optional<Refusal> failure;
    // Every write is applied even after a precondition fails, so a malformed later write still
    // throws. Only the first refusal is kept. The order of outcomes is INVALID_ARGUMENT, then
    // PERMISSION_DENIED, then the precondition refusal.
    for (std::size_t i = 0; i < writes.size(); ++i) {
        json result;
        auto refused = applyWrite(writes[i], "writes[" + std::to_string(i) + "]", commitTime,
                                  changes, result, checks[i]);
        if (refused && !failure) {
            failure = std::move(refused);
        }
        results.push_back(std::move(result));
    }

    // Rules see every document as the whole commit would leave it.
    const auto fieldsAfter = [this, &changes](const std::string& path) -> const json* {
        const Document* document = find(path, &changes);
        return document == nullptr ? nullptr : &document->fields;
    };
    for (const Check& check : checks) {
        if (check.path.empty()) {
            continue;  // a write that failed its precondition before it was understood
        }
        const FirestoreAccess access{uid,
                                     check.operation,
                                     check.path,
                                     check.existing ? &*check.existing : nullptr,
                                     check.incoming ? &*check.incoming : nullptr,
                                     fieldsAfter};
        // One denied write denies the whole commit, and nothing is stored.
        if (!allowed(access)) {
            permissionDenied(exchange);
            return;
        }
    }
    if (failure) {
        refuse(exchange, failure->code, failure->status, failure->message);
        return;
    }

    // Applied only once every write passed; a staged nullopt means deletion.
    for (auto& [path, document] : changes) {
        if (document) {
            documents_[path] = std::move(*document);
        } else {
            documents_.erase(path);
        }
    }
    // A commit without writes changes nothing and has no commit time: its reply is empty.
    if (results.empty()) {
        exchange.replyJson(json::object());
        return;
    }
    // Only a commit with writes advances lastCommit_, which is what keeps later commit times
    // strictly increasing.
    lastCommit_ = commitTime;
    exchange.replyJson(
        {{"commitTime", firestore::formatTimestamp(commitTime)}, {"writeResults", results}});
}

// Stages one write into `changes` and fills its write result and rule check. A failed precondition
// returns a Refusal; malformed input throws InvalidArgument. It is const because it changes only
// its out-parameters.
std::optional<FakeFirestore::Refusal> FakeFirestore::applyWrite(const json& write,
                                                                const std::string& where,
                                                                Micros commitTime, Changes& changes,
                                                                json& result, Check& check) const {
    if (!write.is_object()) {
        throw InvalidArgument("Invalid value at '" + where + "', " + write.dump());
    }
    const json* update = member(write, "update");
    const json* remove = member(write, "delete");
    // Exactly one of "update" and "delete" must be present.
    if ((update == nullptr) == (remove == nullptr)) {
        throw InvalidArgument("Invalid write at '" + where +
                              "': exactly one of update or delete must be set.");
    }
    if (update != nullptr && !update->is_object()) {
        throw InvalidArgument("Invalid value at '" + where + ".update', " + update->dump());
    }
    const std::string path =
        update != nullptr ? relativePathOf(update->value("name", json()), where + ".update.name")
                          : relativePathOf(*remove, where + ".delete");
    const std::string fullName = nameOf(path);
    // Looks through earlier writes of the same commit, so a create followed by an update of one
    // path chains.
    const Document* current = find(path, &changes);

    if (const json* precondition = member(write, "currentDocument")) {
        // The precondition needs exactly one of exists or updateTime, and exists must be a
        // boolean.
        const json* exists = precondition->is_object() ? member(*precondition, "exists") : nullptr;
        const json* updateTime =
            precondition->is_object() ? member(*precondition, "updateTime") : nullptr;
        if ((exists == nullptr) == (updateTime == nullptr) ||
            (exists != nullptr && !exists->is_boolean())) {
            throw InvalidArgument("Invalid precondition at '" + where + ".current_document'.");
        }
        if (updateTime != nullptr) {
            const auto required = updateTime->is_string()
                                      ? firestore::parseTimestamp(updateTime->get<std::string>())
                                      : std::nullopt;
            if (!required) {
                throw InvalidArgument("Invalid value at '" + where +
                                      ".current_document.update_time' "
                                      "(type.googleapis.com/google.protobuf.Timestamp), " +
                                      updateTime->dump());
            }
            // A missing document has version 0: it fails like a stale time, not as NOT_FOUND.
            // A time later than the stored version cannot be one the client read.
            const Micros stored = current != nullptr ? current->updateTime : 0;
            // Stored 100 and required 150 throws; required 50 refuses with FAILED_PRECONDITION; a
            // missing document with required 50 compares 0 to 50 and refuses.
            if (current != nullptr && *required > stored) {
                throw InvalidArgument(
                    "Invalid base version, it is greater than the stored version: " + fullName);
            }
            if (stored != *required) {
                return Refusal{400, "FAILED_PRECONDITION",
                               "the stored version (" + std::to_string(stored) +
                                   ") does not match the required base version (" +
                                   std::to_string(*required) + ")"};
            }
        } else if (exists->get<bool>() && current == nullptr) {
            // exists=true requires the document, including one staged earlier in this commit.
            return Refusal{404, "NOT_FOUND", "No document to update: " + fullName};
        } else if (!exists->get<bool>() && current != nullptr) {
            // exists=false requires its absence.
            return Refusal{409, "ALREADY_EXISTS", "Document already exists: " + fullName};
        }
    }

    // A path is recorded only once preconditions pass, which is how the rules pass skips refused
    // writes; `existing` holds the fields before this write.
    check.path = path;
    if (current != nullptr) {
        check.existing = current->fields;
    }
    if (remove != nullptr) {
        check.operation = FirestoreOperation::delete_;
        // Deleting a missing document still succeeds, with an empty write result.
        changes[path] = std::nullopt;
        result = json::object();
        return std::nullopt;
    }

    const json fields =
        firestore::normalizeFields(update->value("fields", json()), where + ".update.fields");
    json next;
    // With a mask, only the listed paths change. From {a:1,b:2}, fields {a:5} with mask [a,b] give
    // {a:5}; with mask [a] they give {a:5,b:2}.
    if (const json* mask = member(write, "updateMask")) {
        const json paths = mask->is_object() ? mask->value("fieldPaths", json::array()) : json();
        if (!paths.is_array()) {
            throw InvalidArgument("Invalid value at '" + where + ".update_mask', " + mask->dump());
        }
        next = current != nullptr ? current->fields : json::object();
        for (const json& text : paths) {
            if (!text.is_string()) {
                throw InvalidArgument("Invalid field path: " + text.dump());
            }
            const auto field = firestore::parseFieldPath(text.get<std::string>());
            if (const json* value = firestore::fieldAt(fields, field)) {
                firestore::setField(next, field, *value);
            } else {
                firestore::removeField(next, field);
            }
        }
    } else {
        // Without a mask, the document is replaced wholesale.
        next = fields;
    }

    json transformResults = json::array();
    const json transforms = write.value("updateTransforms", json::array());
    if (!transforms.is_array()) {
        throw InvalidArgument("Invalid value at '" + where + ".update_transforms', " +
                              transforms.dump());
    }
    for (std::size_t i = 0; i < transforms.size(); ++i) {
        const json& transform = transforms[i];
        const std::string at = where + ".update_transforms[" + std::to_string(i) + "]";
        // A transform object holds the field path and one transformation key, so it has exactly
        // two members.
        if (!transform.is_object() || transform.size() != 2) {
            throw InvalidArgument("Invalid transform at '" + at +
                                  "': a field path and exactly one transformation are required.");
        }
        // Transforms run in order on the merged document, so each sees the mask's result and
        // earlier transforms.
        transformResults.push_back(applyTransform(next, transform, at, commitTime));
    }

    // Once more through the checks: it puts emptied maps and arrays back in their usual form.
    next = firestore::normalizeFields(next);
    // The size is measured after normalisation, so it is the size of what would actually be
    // stored.
    const std::uint64_t size = firestore::documentSize(path, next);
    if (size > firestore::maxDocumentSize) {
        throw InvalidArgument("Document '" + fullName + "' cannot be written because its size (" +
                              std::to_string(size) +
                              " bytes) exceeds the maximum allowed size of 1,048,576 bytes.");
    }

    Document document;
    document.fields = next;
    // createTime survives updates; a document created earlier in this commit already carries the
    // commit time.
    document.createTime = current != nullptr ? current->createTime : commitTime;
    // A write that changes nothing leaves the update time as it was.
    document.updateTime =
        current != nullptr && current->fields == next ? current->updateTime : commitTime;
    // The rules see create or update depending on whether the document existed before this write.
    check.operation = current != nullptr ? FirestoreOperation::update : FirestoreOperation::create;
    check.incoming = next;
    result = {{"updateTime", firestore::formatTimestamp(document.updateTime)}};
    if (!transformResults.empty()) {
        result["transformResults"] = transformResults;
    }
    changes[path] = std::move(document);
    return std::nullopt;
}

void FakeFirestore::runQuery(Exchange& exchange, const std::string& uid,
                             const std::string& parent) {
    const json body = json::parse(exchange.request.body, nullptr, false);
    const json* structured =
        body.is_object() ? firestore::member(body, "structuredQuery") : nullptr;
    if (structured == nullptr) {
        throw InvalidArgument("Invalid JSON payload received: a structuredQuery is required.");
    }
    // The query is parsed before the lock is taken; parse errors become a 400 through route.
    const firestore::Query query = firestore::parseQuery(*structured);

    const std::lock_guard lock(mutex_);
    // The map is ordered, so every path under the parent sits in one contiguous range starting at
    // lower_bound(prefix); an empty parent scans everything.
    const std::string prefix = parent.empty() ? "" : parent + "/";
    // Pointers into documents_, valid only while the lock is held.
    struct Match {
        const std::string* path;
        const Document* document;
        std::vector<std::optional<json>> keys;
    };
    std::vector<Match> found;
    for (auto it = documents_.lower_bound(prefix);
         it != documents_.end() && it->first.starts_with(prefix); ++it) {
        const std::string name = nameOf(it->first);
        // inCollection judges the path below the parent; the filter sees the full name and the
        // fields.
        if (!firestore::inCollection(query, std::string_view(it->first).substr(prefix.size())) ||
            (query.filter && !firestore::matches(*query.filter, name, it->second.fields))) {
            continue;
        }
        Match match{&it->first, &it->second, {}};
        bool complete = true;
        // One sort key per ordering; any missing key drops the document.
        for (const firestore::Ordering& ordering : query.orderings) {
            match.keys.push_back(firestore::fieldValue(name, it->second.fields, ordering.field));
            complete = complete && match.keys.back().has_value();
        }
        // Ordering by a field leaves out the documents without it.
        if (complete) {
            found.push_back(std::move(match));
        }
    }
    // Every match is checked before offset and limit apply; one denied document fails the whole
    // query.
    for (const Match& match : found) {
        const FirestoreAccess access{uid,
                                     FirestoreOperation::list,
                                     *match.path,
                                     &match.document->fields,
                                     nullptr,
                                     [this](const std::string& other) -> const json* {
                                         const Document* document = find(other, nullptr);
                                         return document == nullptr ? nullptr : &document->fields;
                                     }};
        if (!allowed(access)) {
            permissionDenied(exchange);
            return;
        }
    }
    // The sort is stable, so ties keep path order. The keys can be dereferenced because incomplete
    // matches were dropped; descending flips the comparison per ordering.
    std::stable_sort(found.begin(), found.end(), [&](const Match& a, const Match& b) {
        for (std::size_t i = 0; i < query.orderings.size(); ++i) {
            const int order = firestore::compareValues(*a.keys[i], *b.keys[i]);
            if (order != 0) {
                return query.orderings[i].descending ? order > 0 : order < 0;
            }
        }
        return false;
    });

    const std::string readTime = firestore::formatTimestamp(
        std::max(firestore::microsOf(Clock::current().now()), lastCommit_));
    json reply = json::array();
    // With 10 matches, offset 3 and limit 4, results 3 to 6 are sent; an offset beyond the end
    // sends nothing.
    const std::size_t end =
        query.limit ? std::min(found.size(), query.offset + *query.limit) : found.size();
    for (std::size_t i = query.offset; i < end; ++i) {
        json document = resource(*found[i].path, *found[i].document);
        if (query.selection) {
            document.erase("fields");
            const json selected = firestore::project(found[i].document->fields, *query.selection);
            if (!selected.empty()) {
                document["fields"] = selected;
            }
        }
        reply.push_back({{"document", document}, {"readTime", readTime}});
    }
    // An empty result still sends one entry carrying the read time.
    if (reply.empty()) {
        reply.push_back({{"readTime", readTime}});
    }
    // The last result says the query is finished.
    reply.back()["done"] = true;
    exchange.replyJson(reply);
}

// --- state -----------------------------------------------------------------------------------

Micros FakeFirestore::nextCommitTime() const {
    // Commit times only grow, even when the clock stands still or steps back.
    return std::max(firestore::microsOf(Clock::current().now()), lastCommit_ + 1);
}

// Without rules, everything is allowed.
bool FakeFirestore::allowed(const FirestoreAccess& access) const {
    return !rules_ || rules_(access);
}

// Staged changes win over stored documents; a staged nullopt hides a stored document as deleted.
const FakeFirestore::Document* FakeFirestore::find(const std::string& path,
                                                   const Changes* changes) const {
    if (changes != nullptr) {
        if (const auto changed = changes->find(path); changed != changes->end()) {
            return changed->second ? &*changed->second : nullptr;
        }
    }
    const auto stored = documents_.find(path);
    return stored == documents_.end() ? nullptr : &stored->second;
}

// An empty field map is left out of the resource, as are empty projections in get and runQuery.
json FakeFirestore::resource(const std::string& path, const Document& document) const {
    json reply = {{"name", nameOf(path)}};
    if (!document.fields.empty()) {
        reply["fields"] = document.fields;
    }
    reply["createTime"] = firestore::formatTimestamp(document.createTime);
    reply["updateTime"] = firestore::formatTimestamp(document.updateTime);
    return reply;
}

// Seeds a document for tests without rules or preconditions. createTime 0 marks an entry that
// operator[] just made; updateTime always moves, even when the fields are unchanged, and the
// formatted time is returned.
std::string FakeFirestore::put(const std::string& path, const json& fields) {
    if (!documentPath(path)) {
        throw InvalidArgument("Not a document path: " + path);
    }
    json normalized = firestore::normalizeFields(fields);
    const std::lock_guard lock(mutex_);
    const Micros now = nextCommitTime();
    Document& document = documents_[path];
    if (document.createTime == 0) {
        document.createTime = now;
    }
    document.fields = std::move(normalized);
    document.updateTime = now;
    lastCommit_ = now;
    return firestore::formatTimestamp(now);
}

// Removes a stored document without touching commit times; returns whether it existed.
bool FakeFirestore::erase(const std::string& path) {
    const std::lock_guard lock(mutex_);
    return documents_.erase(path) > 0;
}

// Returns the stored document as a resource, or nullopt, bypassing rules.
std::optional<json> FakeFirestore::document(const std::string& path) const {
    const std::lock_guard lock(mutex_);
    const Document* stored = find(path, nullptr);
    if (stored == nullptr) {
        return std::nullopt;
    }
    return resource(path, *stored);
}

std::vector<json> FakeFirestore::documents(const std::string& under) const {
    const std::lock_guard lock(mutex_);
    std::vector<json> found;
    // Scans the prefix range; "users" includes "users" and "users/alice" but skips "users2/x",
    // whose next character is not '/'. The scan stops at the first key without the prefix.
    for (auto it = documents_.lower_bound(under); it != documents_.end(); ++it) {
        const bool inside = under.empty() || it->first == under ||
                            (it->first.starts_with(under) && it->first[under.size()] == '/');
        if (!it->first.starts_with(under)) {
            break;
        }
        if (inside) {
            found.push_back(resource(it->first, it->second));
        }
    }
    return found;
}

// Zero for an endpoint never requested.
std::size_t FakeFirestore::calls(const std::string& endpoint) const {
    const std::lock_guard lock(mutex_);
    const auto found = calls_.find(endpoint);
    return found == calls_.end() ? 0 : found->second;
}

}  // namespace quillory::fakes
