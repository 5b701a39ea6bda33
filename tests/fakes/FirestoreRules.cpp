// The security rules of the shared-notebook deployment, as the fake Firestore applies them.

#include <algorithm>
#include <set>

#include "fakes/FakeFirestore.h"

namespace quillory::fakes {

namespace {

using json = nlohmann::json;
using Op = FirestoreOperation;

// fields[key].stringValue, when it is a string.
std::optional<std::string> text(const json* fields, const std::string& key) {
    // A null pointer stands for an absent document, so callers may pass `existing` or `incoming`
    // without checking them first; a field holding any other value type counts as absent rather
    // than throwing.
    if (fields == nullptr) {
        return std::nullopt;
    }
    const auto found = fields->find(key);
    if (found == fields->end() || !found->contains("stringValue")) {
        return std::nullopt;
    }
    return (*found)["stringValue"].get<std::string>();
}

// The role a canvas document gives `uid` in its "roles" map, when a known one.
std::optional<std::string> roleIn(const json* canvas, const std::string& uid) {
    if (canvas == nullptr) {
        return std::nullopt;
    }
    const auto roles = canvas->find("roles");
    if (roles == canvas->end() || !roles->contains("mapValue")) {
        return std::nullopt;
    }
    const json& map = (*roles)["mapValue"];
    auto role = text(map.contains("fields") ? &map["fields"] : nullptr, uid);
    // A role string outside the three known ones counts as no role at all, so such a user is
    // neither a member nor a writer anywhere below.
    if (role && *role != "owner" && *role != "editor" && *role != "viewer") {
        return std::nullopt;
    }
    return role;
}

// Whether `uid` appears as a stringValue in the canvas's "members" array; an absent canvas, an
// absent field or an array stored without "values" all give false.
bool listsMember(const json* canvas, const std::string& uid) {
    if (canvas == nullptr) {
        return false;
    }
    const auto members = canvas->find("members");
    if (members == canvas->end() || !members->contains("arrayValue")) {
        return false;
    }
    const json values = (*members)["arrayValue"].value("values", json::array());
    return std::any_of(values.begin(), values.end(), [&](const json& value) {
        return value.contains("stringValue") && value["stringValue"] == uid;
    });
}

// Whether going from `before` to `after` (either may be absent) changes no field but `field`.
bool touchesOnly(const json* before, const json* after, const std::string& field) {
    // An absent side is read as an empty field map, so a create passes only when the new document
    // holds nothing but `field`.
    static const json none = json::object();
    const json& a = before != nullptr ? *before : none;
    const json& b = after != nullptr ? *after : none;
    std::set<std::string> names;
    for (const auto& [name, value] : a.items()) {
        names.insert(name);
    }
    for (const auto& [name, value] : b.items()) {
        names.insert(name);
    }
    return std::all_of(names.begin(), names.end(), [&](const std::string& name) {
        if (name == field) {
            return true;
        }
        const auto x = a.find(name);
        const auto y = b.find(name);
        // A name present on just one side counts as a change; present on both, the values must be
        // equal. Example: before {a}, after {a, uid} with field uid gives true.
        return (x == a.end()) == (y == b.end()) && (x == a.end() || *x == *y);
    });
}

bool reads(Op op) {
    return op == Op::get || op == Op::list;
}

// canvases/{doc}/<sub>/{id}: members read; what they may write depends on the subcollection.
bool canvasChild(const FirestoreAccess& access, const std::string& sub,
                 const std::optional<std::string>& role) {
    const std::string& uid = access.uid;
    const bool member = role.has_value();
    // Comparing an empty optional with a string gives false, so a missing role is never a writer.
    const bool writer = role == "owner" || role == "editor";
    const bool writes = access.operation == Op::create || access.operation == Op::update;
    const auto by = [&](const json* fields, const char* key) {
        return text(fields, key) == uid;
    };
    // Any other subcollection is refused for every operation, reads included.
    if (sub != "elements" && sub != "operations" && sub != "versions" && sub != "presence" &&
        sub != "rtcSignals") {
        return false;
    }
    if (reads(access.operation)) {
        return member;
    }
    if (sub == "elements") {
        // Deleting an element needs only the writer role; creating or updating one also needs the
        // incoming "author" to be the caller.
        return writer && (writes ? by(access.incoming, "author") : true);
    }
    if (sub == "operations") {
        // The operation log is append-only.
        return access.operation == Op::create && writer && by(access.incoming, "author");
    }
    if (sub == "versions") {
        return writer;
    }
    if (sub == "presence") {
        return member && (writes ? by(access.incoming, "uid") : by(access.existing, "uid"));
    }
    // rtcSignals: any party may leave a signal, only its sender may take it away.
    return writes ? member && by(access.incoming, "uid") : by(access.existing, "uid");
}

// driveCanvases/{doc} and its people, assets, changes and locks.
bool driveCanvas(const FirestoreAccess& access, const std::vector<std::string>& segments,
                 const std::optional<std::string>& role) {
    const std::string& uid = access.uid;
    if (reads(access.operation)) {
        return role.has_value();
    }
    const bool owner = role == "owner";
    if (segments.size() == 2) {
        // Creates and updates check the incoming "ownerUid" and deletes the stored one, so an
        // update must keep the caller as "ownerUid".
        const json* fields = access.operation == Op::delete_ ? access.existing : access.incoming;
        return owner && text(fields, "ownerUid") == uid;
    }
    const std::string& sub = segments[2];
    if (sub == "people" || sub == "assets") {
        return owner;
    }
    if (sub == "changes" || sub == "locks") {
        return owner || role == "editor";
    }
    return false;
}

}  // namespace

// Decides one access by the path's first segment and its segment count; any path shape not listed
// below is refused.
bool sharedNotebookRules(const FirestoreAccess& access) {
    const std::string& uid = access.uid;
    // Requests with no signed-in user are refused before the path is read.
    if (uid.empty()) {
        return false;
    }
    const auto segments = firestore::splitPath(access.path);
    const std::string& top = segments.front();
    const Op op = access.operation;
    // The role comes from the canvas document with the same id under "canvases", also for
    // "driveCanvases" paths; without a `fieldsOf` lookup there is no role. The lambda defers the
    // lookup to the branches that need it.
    const auto canvasRole = [&] {
        return roleIn(access.fieldsOf ? access.fieldsOf("canvases/" + segments[1]) : nullptr, uid);
    };

    if (top == "canvases" && segments.size() == 2) {
        if (reads(op)) {
            // Reads use the stored document's roles, a create the incoming ones, and updates and
            // deletes need the caller to be owner in the stored document.
            return roleIn(access.existing, uid).has_value();
        }
        if (op == Op::create) {
            return roleIn(access.incoming, uid) == "owner" && listsMember(access.incoming, uid);
        }
        return roleIn(access.existing, uid) == "owner";
    }
    if (top == "canvases" && segments.size() == 4) {
        return canvasChild(access, segments[2], canvasRole());
    }
    if (top == "driveCanvases" && (segments.size() == 2 || segments.size() == 4)) {
        return driveCanvas(access, segments, canvasRole());
    }
    if (top == "canvasAccounts" && segments.size() == 2) {
        // Any signed-in user may read; writes only touch the document named by the caller's own
        // uid.
        return reads(op) || segments[1] == uid;
    }
    if (top == "canvasEmailAccounts" && segments.size() == 2) {
        if (reads(op)) {
            return true;
        }
        // A write needs the document's "uid" to be the caller: the stored one for a delete, the
        // incoming one otherwise.
        return text(op == Op::delete_ ? access.existing : access.incoming, "uid") == uid;
    }
    if (top == "safetyInbox" && segments.size() == 4 && segments[2] == "blocks") {
        return segments[1] == uid;
    }
    if (top == "invitationBlockIndex" && segments.size() == 2) {
        // Any signed-in user may write, but only the field named by their own uid may change.
        return reads(op) || touchesOnly(access.existing, access.incoming, uid);
    }
    return false;
}

}  // namespace quillory::fakes
