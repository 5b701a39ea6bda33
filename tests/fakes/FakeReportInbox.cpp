/*
 * Models the safety inbox's access rules and its commit failures on top of a FakeFirestore. The
 * constructor replaces the store's rule function with one that sends inbox paths to
 * safetyInboxRules and every other path to sharedNotebookRules. answerCommits and stallCommits
 * store their knob under mutex_ and reinstall the "commit" behaviour, which wraps the store's own
 * commit handler so that the write happens before the reply is lost or replaced. The accessors and
 * file() read and write the store's documents directly.
 */
#include "fakes/FakeReportInbox.h"

#include <set>

#include "core/Time.h"

namespace quillory::fakes {

namespace {

using json = nlohmann::json;

// "safetyInbox/{uid}/reports/{id}" → its segments; none for any other path.
std::optional<std::vector<std::string>> inboxPath(const std::string& path) {
    // Exactly four segments: "safetyInbox/u1/reports/r9" passes, while "safetyInbox/u1/reports"
    // with three segments and ".../r9/x" with five do not.
    std::vector<std::string> segments = firestore::splitPath(path);
    if (segments.size() != 4 || segments[0] != "safetyInbox" || segments[2] != "reports") {
        return std::nullopt;
    }
    return segments;
}

// Reads a field in Firestore's typed form, {"name": {"stringValue": "..."}}. A field of another
// type yields nullptr, so the checks below treat it as missing.
const std::string* stringIn(const json& fields, const char* name) {
    const json* value = firestore::member(fields, name);
    const json* text = value != nullptr ? firestore::member(*value, "stringValue") : nullptr;
    return text != nullptr && text->is_string() ? &text->get_ref<const std::string&>() : nullptr;
}

// What a report may hold: exactly its four fields, each of its type.
bool wellFormedReport(const json& fields) {
    // Comparing the full set of names rejects missing and extra fields alike: adding "note" to an
    // otherwise valid report fails.
    const std::set<std::string> expected = {"kind", "detail", "subjectUid", "createdAt"};
    std::set<std::string> names;
    for (const auto& [name, value] : fields.items()) {
        names.insert(name);
    }
    const std::string* kind = stringIn(fields, "kind");
    const std::string* detail = stringIn(fields, "detail");
    const json* createdAt = firestore::member(fields, "createdAt");
    // subjectUid may be an empty string; only detail must be non-empty. createdAt is checked only
    // for having a timestampValue member.
    return names == expected && kind != nullptr &&
           (*kind == "ai-text" || *kind == "ai-image" || *kind == "collaboration") &&
           detail != nullptr && !detail->empty() && stringIn(fields, "subjectUid") != nullptr &&
           createdAt != nullptr && firestore::member(*createdAt, "timestampValue") != nullptr;
}

// Applies the real commit, then loses its reply as `reply` says.
Behaviour losingReplies(Behaviour commit, FakeReportInbox::Reply reply) {
    // commit is the store's handler as it was when the knob was set, so the document is written
    // before the reply is tampered with.
    return [commit = std::move(commit), reply](Exchange& exchange) {
        commit(exchange);
        if (reply == FakeReportInbox::Reply::delivered) {
            return;
        }
        const int status = exchange.response.status;
        // The real status and body are taken out first, because the replacement is built on the
        // same response object.
        const std::string body = std::move(exchange.response.body);
        exchange.response.body.clear();
        exchange.response.headers.erase("Content-Type");
        if (reply == FakeReportInbox::Reply::unavailable) {
            // The client sees 503 although the write stands, so a retried create meets
            // ALREADY_EXISTS.
            firestoreError(503, "UNAVAILABLE", "The service is currently unavailable.")(exchange);
            return;
        }
        // The head and half of the body go out, then the connection closes.
        cutMidBody(body.size(), body.substr(0, body.size() / 2), "application/json")(exchange);
        // Restores the real status, because cutMidBody's behaviour sets 200.
        exchange.response.status = status;
    };
}

}  // namespace

bool safetyInboxRules(const FirestoreAccess& access) {
    const auto segments = inboxPath(access.path);
    // An empty uid, or a uid that differs from the path's second segment, is refused for every
    // operation.
    if (!segments || access.uid.empty() || access.uid != (*segments)[1]) {
        return false;
    }
    // Only get and create can be allowed; every other operation falls to default and is refused.
    switch (access.operation) {
        case FirestoreOperation::get:
            return true;
        case FirestoreOperation::create:
            // A create that carries no incoming document is refused.
            return access.incoming != nullptr && wellFormedReport(*access.incoming);
        default:
            return false;
    }
}

FakeReportInbox::FakeReportInbox(FakeFirestore& firestore) : firestore_(firestore) {
    // Replaces whatever rules the store had; sharedNotebookRules keeps governing paths outside the
    // inbox.
    firestore_.setRules([](const FirestoreAccess& access) {
        return inboxPath(access.path) ? safetyInboxRules(access) : sharedNotebookRules(access);
    });
}

void FakeReportInbox::answerCommits(Reply reply) {
    const std::lock_guard lock(mutex_);
    reply_ = reply;
    installLocked();
}

void FakeReportInbox::stallCommits(bool stalled) {
    const std::lock_guard lock(mutex_);
    stalled_ = stalled;
    installLocked();
}

void FakeReportInbox::installLocked() {
    // With neither knob set, the override is removed and commits go straight to the store's
    // handler again.
    if (reply_ == Reply::delivered && !stalled_) {
        firestore_.clearOverride("commit");
        return;
    }
    Behaviour commit = losingReplies(firestore_.handler("commit"), reply_);
    // stall wraps the reply-losing behaviour, so a stalled commit is neither applied nor answered
    // until it is released.
    firestore_.override("commit", stalled_ ? stall(std::move(commit)) : std::move(commit));
}

std::string FakeReportInbox::pathOf(const std::string& uid, const std::string& id) {
    return "safetyInbox/" + uid + "/reports/" + id;
}

std::optional<json> FakeReportInbox::report(const std::string& uid, const std::string& id) const {
    return firestore_.document(pathOf(uid, id));
}

std::vector<json> FakeReportInbox::reports() const {
    return firestore_.documents("safetyInbox");
}

void FakeReportInbox::file(const std::string& uid, const std::string& id, const std::string& kind,
                           const std::string& detail, const std::string& subjectUid) {
    // put bypasses the rules. createdAt is taken from the clock that Clock::current() returns, at
    // microsecond precision.
    firestore_.put(pathOf(uid, id),
                   {{"kind", {{"stringValue", kind}}},
                    {"detail", {{"stringValue", detail}}},
                    {"subjectUid", {{"stringValue", subjectUid}}},
                    {"createdAt",
                     {{"timestampValue",
                       firestore::formatTimestamp(firestore::microsOf(Clock::current().now()))}}}});
}

}  // namespace quillory::fakes
