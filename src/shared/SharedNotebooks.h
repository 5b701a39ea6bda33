#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "net/HttpClient.h"

namespace quillory {

struct Config;
class AccountService;
class GoogleDriveStore;

// Shared notebooks: the documents of a notebook that several accounts edit together, kept in
// Cloud Firestore and read and written directly over its REST API with the signed-in account's
// ID token, plus the notebook's Drive folder in its owner's Drive. This is the bridge entry for
// every "shared…" name but "sharedConnect". It checks every id, path and edit the page sends and
// asks for nothing outside the notebook being worked on; the database's security rules remain
// the final word. Every request runs the owner guard again after its reply, so a sign-out
// during a request stops the work it belonged to.
//
// Stateless apart from the kept connections: operations may run on several threads at once.
class SharedNotebooks {
  public:
    // The documents root of the notebooks' database.
    static constexpr std::string_view documents =
        "projects/scribbit-42ec8/databases/(default)/documents";

    SharedNotebooks(const Config& config, AccountService& account, GoogleDriveStore& drive);

    // The process-wide instance, made on the first call.
    static SharedNotebooks& shared(const Config& config);

    // The operation name and the whole request in, the reply out; refusals throw HostError.
    nlohmann::json handle(const std::string& op, const nlohmann::json& request);

    // One request to the database: `path` follows the documents root and begins with "/" or
    // ":". With a body it is a POST of that JSON, else a GET. An ID token refused with 401 is
    // renewed once and the request sent again; any other status than 200 fails with the
    // "Quillory.Shared" error whose code is the status (0 when no HTTP reply came).
    nlohmann::json call(const std::string& path, const std::string& uid,
                        const std::optional<nlohmann::json>& body = std::nullopt,
                        bool refresh = false);
    // The document at `path` (a document path below the root, "/"-separated), or null when it
    // does not exist.
    nlohmann::json optionalDocument(const std::string& path, const std::string& uid);

    // Fails with "Hãy đăng nhập lại tài khoản của sổ chia sẻ." unless `scope` is the account
    // signed in on this device.
    void checkOwner(const std::string& scope) const;

    // --- what the page may send ----------------------------------------------------------------

    // A notebook, item or session id: 1 to 128 of A–Z, a–z, 0–9, "_" and "-".
    static std::string identifier(const nlohmann::json& value);
    // A SHA-256 digest: 64 lower-case hex digits.
    static std::string digest(const nlohmann::json& value);
    // A lower-case email address shorter than 255 bytes; upper case is refused, never folded.
    static std::string emailAddress(const nlohmann::json& value);
    // A document path inside notebook `doc` of one of the shapes the notebook's ops use;
    // canvasAccounts/… and canvasEmailAccounts/… only for reading. Returned unchanged.
    static std::string path(const nlohmann::json& value, const std::string& doc, bool writing);
    // The text of a session description that opens data channels only, or none.
    static std::optional<std::string> dataChannelSDP(const nlohmann::json& value);
    // The element key of an item: SHA-256 hex of page id, NUL, item id.
    static std::string elementKey(std::string_view page, std::string_view item);

    // The commit body of a page edit ("sharedInk", or "sharedText" when `paragraph`) after
    // every check of the request: the item's element and its log entry.
    static nlohmann::json editCommit(const nlohmann::json& request, const std::string& doc,
                                     const std::string& uid, bool paragraph);
    // The "sharedChanges" reply made from a query reply over the elements; the stored strings
    // are moved, not copied.
    static nlohmann::json changesReply(nlohmann::json&& queryReply);

  private:
    // Notebook metadata and management: sharedMeta and the sharedGet … sharedGrant names.
    nlohmann::json meta(const std::string& doc, const std::string& uid);
    nlohmann::json manage(const std::string& op, const nlohmann::json& request,
                          const std::string& doc, const std::string& uid);
    nlohmann::json commitChanges(const nlohmann::json& request, const std::string& doc,
                                 const std::string& uid);
    nlohmann::json folderOperation(const std::string& op, const nlohmann::json& request,
                                   const std::string& doc, const std::string& uid);

    // Page edits: sharedInk, sharedText, sharedChanges.
    nlohmann::json sendEdit(const nlohmann::json& request, const std::string& doc,
                            const std::string& uid, bool paragraph);
    nlohmann::json changes(const nlohmann::json& request, const std::string& doc,
                           const std::string& uid);

    // Live sessions: sharedPresence … sharedCloseSignals.
    nlohmann::json live(const std::string& op, const nlohmann::json& request,
                        const std::string& doc, const std::string& uid);

    // Membership, listing, assets and blocks.
    nlohmann::json status(const std::string& uid);
    nlohmann::json registerAccount(const nlohmann::json& request, const std::string& uid);
    nlohmann::json list(const std::string& uid);
    nlohmann::json asset(const nlohmann::json& request, const std::string& doc,
                         const std::string& uid);
    nlohmann::json block(const std::string& op, const nlohmann::json& request,
                         const std::string& doc, const std::string& uid);

    // POST ":commit" with `writes`.
    nlohmann::json commit(nlohmann::json writes, const std::string& uid);
    // The full resource name of a path below the root.
    static std::string resource(std::string_view path);

    const Config& config_;
    AccountService& account_;
    GoogleDriveStore& drive_;
    HttpClient http_;
    std::string base_;  // the REST address of the documents root
};

}  // namespace quillory
