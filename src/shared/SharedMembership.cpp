// Membership of shared notebooks: the collaboration identity an account registers, the list of
// notebooks it belongs to, the download of a notebook's files from its owner's Drive, and the
// members a user has blocked.

#include <utility>

#include "account/AccountService.h"
#include "core/Arguments.h"
#include "core/Base64.h"
#include "google/GoogleDriveStore.h"
#include "shared/FirestoreValues.h"
#include "shared/SharedNotebooks.h"
#include "shared/internal/SharedCommon.h"

namespace quillory {

namespace {

using json = nlohmann::json;
using sharednotes::issue;

// Answers the membership requests that handle routes here, each for the uid that handle has
// already checked against the signed-in account. Registration puts the Google account's shared
// email into two lookup documents in one commit. Listing runs a single members query and reduces
// each hit to an id, title and role. An asset download checks the asset document's hash, size and
// file id before Drive serves the bytes. Blocking reads or flips one block document together with
// the caller's entry in the member's invitation index.
constexpr const char* kRulesAndAccount = "Cần xác nhận quy tắc và đúng tài khoản Google.";
constexpr const char* kUnreadableList = "Không đọc được danh sách sổ cộng tác.";
constexpr const char* kAssetNotFound = "Không tìm thấy tệp Drive của sổ.";
constexpr const char* kNotMember = "Thành viên không còn trong sổ.";
constexpr const char* kInvalidState = "Trạng thái không hợp lệ.";

}  // namespace

json SharedNotebooks::status(const std::string& uid) {
    return {{"connected", drive_.sharedEmail(uid).has_value()}};
}

json SharedNotebooks::registerAccount(const json& request, const std::string& uid) {
    // No token refresh is forced. Drive is only asked for the shared email when "accepted" is
    // exactly true and the login is verified, so any other request reaches the throw below.
    const NotebookLogin login = account_.current(uid, false);
    const std::optional<std::string> shared =
        args::boolean(request, "accepted") == std::optional(true) && login.verified
            ? drive_.sharedEmail(uid)
            : std::nullopt;
    const std::string email = shared ? sharednotes::lowerCase(*shared) : std::string();
    // Both sides are lowercased before comparing. The email becomes a document id after
    // "canvasEmailAccounts/", so a '/' would add a path level. The 255 limit matches emailAddress.
    if (!shared || email != sharednotes::lowerCase(login.email) ||
        email.find('/') != std::string::npos || email.size() >= 255) {
        throw issue(kRulesAndAccount);
    }
    // Both lookups together: uid → email, and email → uid for invitations. Registering again
    // overwrites both.
    json writes = json::array();
    writes.push_back(firestore::updateWrite(resource("canvasAccounts/" + uid),
                                            {{"email", firestore::stringValue(email)}}));
    writes.push_back(firestore::updateWrite(resource("canvasEmailAccounts/" + email),
                                            {{"uid", firestore::stringValue(uid)}}));
    commit(std::move(writes), uid);
    // The reply is the JSON value true; nothing from the commit reply is passed back.
    return true;
}

json SharedNotebooks::list(const std::string& uid) {
    json reply =
        call(":runQuery", uid,
             firestore::queryBody("canvases", firestore::FieldFilter{"members", "ARRAY_CONTAINS",
                                                                     firestore::stringValue(uid)}));
    // runQuery answers with an array of results, so an object here, such as an error body, counts
    // as unreadable.
    if (!reply.is_array()) {
        throw issue(kUnreadableList);
    }
    json notebooks = json::array();
    for (const json& result : reply) {
        const json* document = args::find(result, "document");
        // Results without a document are skipped. A document that lacks a title or a valid role
        // for uid makes listing throw, and that fails the whole list.
        if (document != nullptr && document->is_object()) {
            notebooks.push_back(sharednotes::listing(*document, uid));
        }
    }
    return notebooks;
}

json SharedNotebooks::asset(const json& request, const std::string& doc, const std::string& uid) {
    // The digest is 64 lowercase hex characters, so it can go into the path without encoding.
    const std::string hash = digest(sharednotes::argument(request, "hash"));
    // This uses call, not optionalDocument, so a missing asset arrives as an HTTP 404 error.
    const json document = call("/driveCanvases/" + doc + "/assets/" + hash, uid);
    const json* fields = args::find(document, "fields");
    const std::string* storedHash =
        fields != nullptr ? firestore::stringField(*fields, "hash") : nullptr;
    const std::string* sizeText =
        fields != nullptr ? firestore::integerField(*fields, "size") : nullptr;
    const std::string* file =
        fields != nullptr ? firestore::stringField(*fields, "fileId") : nullptr;
    const auto size = sizeText != nullptr ? firestore::parseInteger(*sizeText) : std::nullopt;
    // The stored hash must equal the requested one, and size must parse as an integer, before
    // Drive is asked for anything.
    if (storedHash == nullptr || *storedHash != hash || !size || file == nullptr) {
        throw issue(kAssetNotFound);
    }
    const std::string bytes = drive_.sharedAsset(uid, *file, *size, hash);
    // Confirms the vault's login is still uid after the download and before any bytes are
    // returned.
    checkOwner(uid);
    return base64::encode(bytes);
}

json SharedNotebooks::block(const std::string& op, const json& request, const std::string& doc,
                            const std::string& uid) {
    const std::string member = identifier(sharednotes::argument(request, "member"));
    const json record = meta(doc, uid);
    // Members cannot block themselves. Only uids present in the notebook's roles map can be
    // blocked.
    if (member == uid || !record.at("roles").contains(member)) {
        throw issue(kNotMember);
    }
    const std::string blockPath = "safetyInbox/" + uid + "/blocks/" + member;

    if (op == "sharedBlockStatus") {
        // The status op ends here: optionalDocument gives null on 404, so it answers true only
        // when the block document exists.
        return !optionalDocument(blockPath, uid).is_null();
    }

    const auto blocked = args::boolean(request, "blocked");
    if (!blocked) {
        throw issue(kInvalidState);
    }
    json writes = json::array();
    json index = json::object();
    // Blocking writes an empty document with createdAt set by the server, plus uid: true in the
    // index. Unblocking deletes the block document and leaves the index empty, so the masked field
    // is removed from the member's index.
    if (*blocked) {
        writes.push_back(firestore::updateWrite(resource(blockPath), json::object(),
                                                {.stamped = {"createdAt"}}));
        index[uid] = firestore::booleanValue(true);
    } else {
        writes.push_back(firestore::deleteWrite(resource(blockPath)));
    }
    // The mask names the caller's own entry only: the entries of others stay as they are.
    writes.push_back(firestore::updateWrite(
        resource("invitationBlockIndex/" + member), std::move(index),
        {.mask = std::vector<std::string>{firestore::quotedFieldPath(uid)}}));
    // The block document and the index entry commit together, so they cannot disagree.
    commit(std::move(writes), uid);
    return *blocked;
}

}  // namespace quillory
