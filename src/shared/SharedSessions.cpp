// Live sessions of a shared notebook: who has it open and where their cursor is (presence), and
// the offers and answers that connect two open views directly (signals). The host is only the
// rendezvous; the peer connections are the page's.

#include <chrono>
#include <utility>

#include "account/AccountService.h"
#include "core/Arguments.h"
#include "core/Time.h"
#include "core/Utf8.h"
#include "shared/FirestoreValues.h"
#include "shared/SharedNotebooks.h"
#include "shared/internal/SharedCommon.h"

namespace quillory {

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using sharednotes::issue;

// The refusal messages of the live ops; each goes out through sharednotes::issue as a HostError
// account issue.
constexpr const char* kMissingState = "Thiếu trạng thái phiên.";
constexpr const char* kInvalidCursor = "Vị trí con trỏ không hợp lệ.";
constexpr const char* kInvalidSession = "Phiên truyền nét không hợp lệ.";
constexpr const char* kUnreadableSessions = "Không đọc được phiên cộng tác.";

// sharedPeers asks only for presence stamped at or after now minus this window: at 12:01:00 the
// bound is 12:00:00, and a stamp of exactly 12:00:00 still counts because the filter is
// GREATER_THAN_OR_EQUAL.
constexpr auto kPresenceWindow = 60s;
// sharedInbox keeps a signal only while now minus its updatedAt is under 90 s, so one written
// exactly 90 s ago is already dropped.
constexpr auto kSignalLifetime = 90s;
// Cursor coordinates are accepted from 0 to 200000, both ends included.
constexpr double kFarthestCursor = 200000;
// Counted in decoded code points, not bytes, so an 80-character name of multi-byte letters encodes
// to more than 80 bytes.
constexpr std::size_t kLongestName = 80;
// At most this many deletes go into the single commit that sharedCloseSignals sends per call.
constexpr std::size_t kDeletesPerCommit = 500;
// Used as the name when the trimmed login name is empty and when a listed peer has no name field.
constexpr std::string_view kDefaultName = "Quillory";

// The login's name without surrounding blanks and line breaks, at most 80 characters.
std::string displayName(const std::string& name) {
    // Trimming and cutting work on code points, so blanks that utf8::isWhitespace knows are
    // removed whatever their byte length and the cut never splits a character.
    const std::u32string codes = utf8::decode(name);
    std::size_t first = 0;
    std::size_t last = codes.size();
    while (first < last && utf8::isWhitespace(codes[first])) {
        ++first;
    }
    while (last > first && utf8::isWhitespace(codes[last - 1])) {
        --last;
    }
    // Example: "  \n " trims to nothing and yields the default name; " abc " yields "abc".
    if (first == last) {
        return std::string(kDefaultName);
    }
    // Keeps the first 80 code points after trimming; a blank that lands at the end of the kept
    // part is not trimmed again.
    return utf8::encode(
        std::u32string_view(codes).substr(first, std::min(last - first, kLongestName)));
}

// False for a missing number, so an absent x or y is refused like an out-of-range one; NaN fails
// both comparisons and is refused too.
bool isCursor(const std::optional<double>& value) {
    return value && *value >= 0 && *value <= kFarthestCursor;
}

// The last "/"-separated segment of a document name.
std::string lastSegment(const std::string& name) {
    // A name with no "/" comes back whole; for presence and signal documents the last segment is
    // the document's own id.
    const auto slash = name.rfind('/');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

// Runs the identifier validator only for its verdict, turning its HostError into false; a null
// pointer, as stringField gives for an absent field, also fails.
bool passesIdentifier(const std::string* text) {
    if (text == nullptr) {
        return false;
    }
    try {
        SharedNotebooks::identifier(*text);
        return true;
    } catch (const HostError&) {
        return false;
    }
}

}  // namespace

// Every op is chosen by exact name and works only on documents under canvases/<doc>; the reply is
// what the page receives, and any unknown name is refused at the end.
json SharedNotebooks::live(const std::string& op, const json& request, const std::string& doc,
                           const std::string& uid) {
    // Checked before the op is looked at, so even sharedPeers and sharedInbox refuse a request
    // without a valid session id.
    const std::string session = identifier(sharednotes::argument(request, "session"));
    const std::string canvas = "canvases/" + doc;

    // Writes the caller's own presence document, whose id is the session, with the login's name
    // and the cursor.
    if (op == "sharedPresence") {
        const NotebookLogin login = account_.current(uid, false);
        // Only the presence of the flag is required: active false is still written, and
        // sharedPeers then skips the session.
        const auto active = args::boolean(request, "active");
        if (!active) {
            throw issue(kMissingState);
        }
        const std::string name = displayName(login.name);
        // An empty page is allowed; any other page must pass as an identifier, whose returned copy
        // is not needed.
        const std::string page = args::stringOr(request, "page", "");
        if (!page.empty()) {
            identifier(page);
        }
        const auto x = args::number(request, "x");
        const auto y = args::number(request, "y");
        if (!isCursor(x) || !isCursor(y)) {
            throw issue(kInvalidCursor);
        }
        json fields = {
            {"uid", firestore::stringValue(uid)},
            {"name", firestore::stringValue(name)},
            {"active", firestore::booleanValue(*active)},
            {"page", firestore::stringValue(page)},
            {"x", firestore::doubleValue(*x)},
            {"y", firestore::doubleValue(*y)},
        };
        // The mask limits the update to these six fields, so other fields of an existing presence
        // document survive; updatedAt is stamped on every call, and it is what sharedPeers filters
        // on.
        firestore::UpdateOptions options;
        options.mask = std::vector<std::string>{"uid", "name", "active", "page", "x", "y"};
        options.stamped = {"updatedAt"};
        // Only a real move stamps the cursor; the mask leaves an earlier stamp as it was.
        if (*active && !page.empty() && args::boolean(request, "moved").value_or(false)) {
            options.stamped.push_back("cursorAt");
        }
        json writes = json::array();
        writes.push_back(firestore::updateWrite(resource(canvas + "/presence/" + session),
                                                std::move(fields), options));
        return commit(std::move(writes), uid);
    }

    // Lists the other open sessions seen within the presence window.
    if (op == "sharedPeers") {
        const std::string bound = timefmt::formatIso8601(Clock::current().now() - kPresenceWindow);
        json reply = call("/" + canvas + ":runQuery", uid,
                          firestore::queryBody("presence", firestore::FieldFilter{
                                                               "updatedAt", "GREATER_THAN_OR_EQUAL",
                                                               firestore::timestampValue(bound)}));
        // A runQuery reply is read only as a JSON array of results; anything else is refused.
        if (!reply.is_array()) {
            throw issue(kUnreadableSessions);
        }
        json peers = json::array();
        for (const json& result : reply) {
            const json* fields = sharednotes::sessionFields(result);
            // Skips results without session fields, every session of the caller's own account (the
            // match is on uid, not session), and sessions not marked active; sessionFields
            // guarantees the uid string being dereferenced.
            if (fields == nullptr || *firestore::stringField(*fields, "uid") == uid ||
                firestore::booleanField(*fields, "active") != std::optional(true)) {
                continue;
            }
            // The peer id is the presence document's id; ids that fail the identifier check are
            // left out.
            const std::string peer =
                lastSegment(result.at("document").at("name").get<std::string>());
            if (!passesIdentifier(&peer)) {
                continue;
            }
            // Absent optional fields get fixed fallbacks: the default name, an empty page and
            // cursorAt, and 0 for x and y.
            const std::string* name = firestore::stringField(*fields, "name");
            const std::string* page = firestore::stringField(*fields, "page");
            const std::string* cursorAt = firestore::timestampField(*fields, "cursorAt");
            peers.push_back({
                {"id", peer},
                {"uid", *firestore::stringField(*fields, "uid")},
                {"name", name != nullptr ? *name : std::string(kDefaultName)},
                {"updatedAt", *firestore::timestampField(*fields, "updatedAt")},
                {"page", page != nullptr ? *page : std::string()},
                {"x", firestore::numberField(*fields, "x").value_or(0)},
                {"y", firestore::numberField(*fields, "y").value_or(0)},
                {"cursorAt", cursorAt != nullptr ? *cursorAt : std::string()},
            });
        }
        return peers;
    }

    // Sends an offer or answer to one session of another account; a target that is this session or
    // any session of the caller's own account is refused.
    if (op == "sharedSignal") {
        const std::string to = identifier(sharednotes::argument(request, "to"));
        const std::string toUid = identifier(sharednotes::argument(request, "toUid"));
        const std::string nonce = identifier(sharednotes::argument(request, "nonce"));
        if (to == session || toUid == uid) {
            throw issue(kInvalidSession);
        }
        // dataChannelSDP gives none for a description that opens anything but data channels; that
        // and an unknown kind share one refusal.
        const auto sdp = dataChannelSDP(sharednotes::argument(request, "sdp"));
        const std::string kind = args::stringOr(request, "kind", "");
        if (!sdp || (kind != "offer" && kind != "answer")) {
            throw issue(kInvalidSession);
        }
        json fields = {
            {"uid", firestore::stringValue(uid)},     {"session", firestore::stringValue(session)},
            {"toUid", firestore::stringValue(toUid)}, {"toSession", firestore::stringValue(to)},
            {"nonce", firestore::stringValue(nonce)}, {"kind", firestore::stringValue(kind)},
            {"sdp", firestore::stringValue(*sdp)},
        };
        // One document per ordered pair of sessions; the newer signal replaces it whole.
        json writes = json::array();
        // The id is sender session, "_", target session: from a1 to b2 it is a1_b2, which
        // sharedCloseSignals later finds by the prefix a1_.
        writes.push_back(
            firestore::updateWrite(resource(canvas + "/rtcSignals/" + session + "_" + to),
                                   std::move(fields), {.stamped = {"updatedAt"}}));
        return commit(std::move(writes), uid);
    }

    // Collects the signals addressed to this session.
    if (op == "sharedInbox") {
        // The query narrows only by the receiving account; target session, age and contents are
        // checked below for each result.
        json reply = call(
            "/" + canvas + ":runQuery", uid,
            firestore::queryBody("rtcSignals", firestore::FieldFilter{
                                                   "toUid", "EQUAL", firestore::stringValue(uid)}));
        if (!reply.is_array()) {
            throw issue(kUnreadableSessions);
        }
        const TimePoint now = Clock::current().now();
        json signals = json::array();
        for (const json& result : reply) {
            const json* fields = sharednotes::sessionFields(result);
            if (fields == nullptr) {
                continue;
            }
            const std::string* toSession = firestore::stringField(*fields, "toSession");
            const std::string* toUid = firestore::stringField(*fields, "toUid");
            const auto written =
                firestore::parseTimestamp(*firestore::timestampField(*fields, "updatedAt"));
            const std::string* sdpText = firestore::stringField(*fields, "sdp");
            const std::string* from = firestore::stringField(*fields, "session");
            const std::string* nonce = firestore::stringField(*fields, "nonce");
            const std::string* kind = firestore::stringField(*fields, "kind");
            // Any failed check skips the result quietly: another target, a stamp that does not
            // parse or is 90 s old, an SDP that fails dataChannelSDP, a sender or nonce that is no
            // identifier, or an unknown kind; a signal from 12:00:00 read at 12:01:30 is skipped.
            if (toSession == nullptr || *toSession != session || toUid == nullptr ||
                *toUid != uid || !written || now - *written >= kSignalLifetime ||
                sdpText == nullptr || !dataChannelSDP(*sdpText) || !passesIdentifier(from) ||
                !passesIdentifier(nonce) || kind == nullptr ||
                (*kind != "offer" && *kind != "answer")) {
                continue;
            }
            signals.push_back({
                {"uid", *firestore::stringField(*fields, "uid")},
                {"session", *from},
                {"nonce", *nonce},
                {"kind", *kind},
                {"sdp", *sdpText},
            });
        }
        return signals;
    }

    // Deletes the signals this session has sent and replies with an empty array.
    if (op == "sharedCloseSignals") {
        json reply = call(
            "/" + canvas + ":runQuery", uid,
            firestore::queryBody(
                "rtcSignals", firestore::FieldFilter{"uid", "EQUAL", firestore::stringValue(uid)}));
        // A document is deleted only when it names this session as sender and its resource name
        // starts with this session's id followed by "_".
        const std::string own = resource(canvas + "/rtcSignals/" + session + "_");
        if (!reply.is_array()) {
            throw issue(kUnreadableSessions);
        }
        json deletes = json::array();
        for (const json& result : reply) {
            const json* fields = sharednotes::sessionFields(result);
            const std::string* from =
                fields != nullptr ? firestore::stringField(*fields, "session") : nullptr;
            if (from == nullptr || *from != session) {
                continue;
            }
            const auto& name = result.at("document").at("name").get_ref<const std::string&>();
            // The batch stops growing at kDeletesPerCommit: 620 matches give one commit of 500
            // deletes.
            if (name.starts_with(own) && deletes.size() < kDeletesPerCommit) {
                deletes.push_back(firestore::deleteWrite(name));
            }
        }
        // The rest, beyond one commit's worth, go on a later call.
        if (!deletes.empty()) {
            commit(std::move(deletes), uid);
        }
        // The page gets an empty array whether or not anything was deleted.
        return json::array();
    }

    // Reached for any op name not matched above, after the session id has already passed.
    throw issue("Thao tác cộng tác chưa được hỗ trợ.");
}

}  // namespace quillory
