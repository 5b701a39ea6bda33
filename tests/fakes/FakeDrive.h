#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/Time.h"
#include "fakes/FakeServer.h"

namespace quillory::fakes {

// Who an access token belongs to, as the OAuth side of the fakes knows it.
struct DriveCaller {
    std::string subject;  // Google account id ("sub")
    std::string email;
    // Full scope URIs, e.g. "https://www.googleapis.com/auth/drive.appdata".
    std::set<std::string> scopes;
};

// One permission granted on a file (the owner's own is implied and not held here).
struct DrivePermissionView {
    std::string id;
    std::string type;  // "user"
    std::string role;  // "reader", "writer", "commenter"…
    std::string emailAddress;
};

// What the fake holds of one stored file.
struct DriveFileView {
    std::string id;
    std::string name;
    std::string mimeType;
    std::string description;
    std::vector<std::string> parents;
    std::map<std::string, std::string> appProperties;
    std::string bytes;
    std::optional<TimePoint> createdTime;
    bool trashed = false;
    std::vector<DrivePermissionView> permissions;
};

// One resumable upload as the client made it: the session request and the bytes it PUT.
struct DriveUploadRecord {
    std::string uploadId;
    std::string subject;
    nlohmann::json metadata;                    // the session request's JSON body
    std::optional<std::string> declaredType;    // X-Upload-Content-Type
    std::optional<std::string> declaredLength;  // X-Upload-Content-Length, as sent
    std::string bytes;                          // everything PUT to the session so far
    std::size_t puts = 0;                       // requests that reached the session
    std::optional<std::string> fileId;          // once the upload completed
};

// Google Drive API v3 as the host's backup code sees it, over TLS on loopback, installed on a
// FakeServer that serves `apisHost` (and `contentHost`, for downloads sent there):
// - GET  /drive/v3/about?fields=…                                       endpoint "about"
// - GET  /drive/v3/files?spaces=appDataFolder&q=…&fields=…&pageSize=…&pageToken=…   "list"
// - POST /upload/drive/v3/files?uploadType=resumable&fields=…            "create"
//   → 200, Location:
//   https://www.googleapis.com/upload/drive/v3/files?uploadType=resumable&upload_id=…
// - PUT  <that Location> with the bytes (whole, or in Content-Range pieces, or a
//   "bytes */N" status query)                                            "upload"
// - GET  /drive/v3/files/<id>?alt=media                                  "download"
// - GET  /drive/v3/files/<id>?fields=…                                   "get"
// and for files the app keeps in the user's Drive (the "drive" space, scope drive.file), such as
// the folders and archives of shared notebooks:
// - GET  /drive/v3/files/generateIds?space=…&count=…&type=…              "generateIds"
// - POST /drive/v3/files with JSON metadata (no content: folders)        "createFile"
// - GET  /drive/v3/files/<id>/permissions?fields=…&pageSize=…&pageToken=…  "listPermissions"
// - POST /drive/v3/files/<id>/permissions?sendNotificationEmail=…        "createPermission"
// - PATCH /drive/v3/files/<id>/permissions/<permission id>               "updatePermission"
// - DELETE /drive/v3/files/<id>/permissions/<permission id>              "deletePermission"
// A create (either kind) may choose the file's "id"; an id already in use gets 409. Files in
// the drive space are seen by their owner and, for reading, by every user whose email holds a
// permission on the file or on a folder above it; permissions are managed by the owner and by
// writers. Every call needs "Authorization: Bearer <access token>" (the upload session's PUTs
// excepted, as with Google, where the session address is the credential); `lookup` says whose token
// it is. Files are kept per Google account (the caller's subject), in the appDataFolder space or in
// the drive space. Replies and error bodies have Google's wire format ({"error": {"code",
// "message", "errors": [{"message", "domain", "reason", …}], "status"?}}); `fields` selects what a
// reply holds, as it does at Google.
//
// Any endpoint can be told to answer otherwise with override(name, behaviour); handler(name)
// is the real behaviour, so fakes::stall(drive.handler("download")) holds the real answer and
// fakes::sequence({driveError(503), drive.handler("list")}) fails once. Every knob may be
// turned from the test's thread while requests are being served.
class FakeDrive {
  public:
    static constexpr std::string_view apisHost = "www.googleapis.com";
    static constexpr std::string_view contentHost = "content.googleapis.com";
    static constexpr std::string_view appDataScope =
        "https://www.googleapis.com/auth/drive.appdata";
    static constexpr std::string_view driveFileScope = "https://www.googleapis.com/auth/drive.file";
    // Where upload sessions live unless setUploadLocationBase() says otherwise.
    static constexpr std::string_view uploadLocationBase =
        "https://www.googleapis.com/upload/drive/v3/files";

    using TokenLookup = std::function<std::optional<DriveCaller>(std::string_view accessToken)>;

    // Installs the Drive routes on `server`, which must serve apisHost and outlive the fake.
    // `lookup` maps a bearer access token to its caller, none when the token is unknown,
    // expired or revoked (then the call gets 401 with Google's body); it runs on the server's
    // threads, without the fake's lock held.
    FakeDrive(FakeServer& server, TokenLookup lookup);
    // Stops the server (FakeServer::stop()): its routes lead here, and no request may reach a
    // fake that is gone.
    ~FakeDrive();
    FakeDrive(const FakeDrive&) = delete;
    FakeDrive& operator=(const FakeDrive&) = delete;

    // Answers requests to `endpoint` with `behaviour` until cleared.
    void override(const std::string& endpoint, Behaviour behaviour);
    void clearOverride(const std::string& endpoint);
    // The real behaviour of `endpoint`.
    Behaviour handler(const std::string& endpoint);

    // --- arranging state ---------------------------------------------------------------------

    // Stores a file for the Google account `subject` directly and returns its id. `metadata`
    // has the shape of a create request: "name", "mimeType", "description", "parents"
    // (default ["appDataFolder"]), "appProperties", and "trashed". It may also say what the
    // listings report for the file instead of the truth: "size" / "md5Checksum" /
    // "createdTime" as strings, or null to leave the field out. Without `createdTime` the file
    // has none (listings leave it out). An "id" chooses the file's id (it must be free).
    std::string addFile(const std::string& subject, const nlohmann::json& metadata,
                        const std::string& bytes,
                        std::optional<TimePoint> createdTime = Clock::current().now());
    // From now on listings report `value` for `field` of file `id` (a string, or null to leave
    // the field out); e.g. ("size", "999") or ("md5Checksum", nullptr). Throws for an
    // unknown id.
    void reportInListings(const std::string& id, const std::string& field, nlohmann::json value);
    // about reports `email` as the user's address for `subject` (an alias, another account…).
    void setReportedEmail(const std::string& subject, const std::string& email);
    // Grants `email` the `role` on file `id` as a "user" permission and returns its id. Throws
    // for an unknown file.
    std::string addPermission(const std::string& id, const std::string& email,
                              const std::string& role);
    // Moves file `id` to the trash or out of it, as the user would in Drive.
    void setTrashed(const std::string& id, bool trashed);
    // Moves file `id` to other folders, as the user would in Drive.
    void setParents(const std::string& id, std::vector<std::string> parents);

    // --- paging -------------------------------------------------------------------------------

    // Pages hold at most `size` files whatever pageSize asks (none: as asked, default 100).
    void setMaxPageSize(std::optional<std::size_t> size);
    // When on, every page after the first of a listing (files or permissions) comes back with
    // the same nextPageToken and the same entries, for ever.
    void setPageTokenLoop(bool on);

    // --- uploads ------------------------------------------------------------------------------

    // The Location of new upload sessions is `base` + "?uploadType=resumable&upload_id=<id>":
    // another host ("https://uploads.example.com/upload/drive/v3/files"), a path without
    // "/upload/drive/" ("https://www.googleapis.com/drive/v3/files"), plain http… The session
    // is served at the base's path whatever it is.
    void setUploadLocationBase(const std::string& base);

    // --- downloads ----------------------------------------------------------------------------

    enum class Corruption {
        none,
        sameLength,  // one byte changed
        oneShort,    // the last byte left out (and declared so)
        oneExtra,    // one byte more (and declared so)
    };
    // Downloads of every file (or only of `fileId`) send these bytes instead of the stored ones.
    void corruptDownloads(Corruption corruption, std::optional<std::string> fileId = std::nullopt);
    // When set, alt=media on apisHost answers `status` with Location on contentHost, where the
    // same request gets the bytes.
    void redirectDownloadsToContentHost(std::optional<int> status);
    // When set, downloads send their first `offset` bytes, then hold until
    // FakeServer::release() (a stopping server cuts the connection).
    void holdDownloadsAt(std::optional<std::size_t> offset);

    // --- checking -------------------------------------------------------------------------------

    // How many requests reached `endpoint` (overridden ones included).
    std::size_t calls(const std::string& endpoint) const;
    std::vector<DriveFileView> files(const std::string& subject) const;
    // File `id` whoever owns it; none when there is none.
    std::optional<DriveFileView> file(const std::string& id) const;
    std::vector<DriveUploadRecord> uploads() const;
    // The addresses Drive e-mailed about a new permission (sendNotificationEmail not "false").
    std::vector<std::string> notified() const;

  private:
    struct File {
        DriveFileView view;
        std::string owner;
        std::uint64_t order = 0;
        nlohmann::json listed = nlohmann::json::object();  // what listings report instead
        // Digests of view.bytes, worked out on first use (stored bytes never change), so that
        // listing large files stays cheap.
        mutable std::string md5;
        mutable std::string sha256;
    };
    struct Session {
        DriveUploadRecord record;
        std::string fields;  // the create request's selection, for the final answer
        bool complete = false;
    };
    struct PageCursor {
        std::string subject;
        std::string query;  // q and spaces of the listing it continues
        std::size_t offset = 0;
    };

    void serve(const std::string& endpoint, Exchange& exchange);
    void route(const std::string& endpoint, Exchange& exchange);
    // The caller of a valid bearer token, or none after answering 401.
    std::optional<DriveCaller> authorize(Exchange& exchange);

    void about(Exchange& exchange, const DriveCaller& caller);
    void list(Exchange& exchange, const DriveCaller& caller);
    void create(Exchange& exchange, const DriveCaller& caller);
    void upload(Exchange& exchange);
    void get(Exchange& exchange, const DriveCaller& caller, bool media);
    void generateIds(Exchange& exchange, const DriveCaller& caller);
    void createFile(Exchange& exchange, const DriveCaller& caller);
    void permissions(const std::string& endpoint, Exchange& exchange, const DriveCaller& caller);

    enum class Access { none, read, manage };
    // What `caller` may do with `file`: its owner what the scopes allow, others what a permission
    // on it or on a folder above it gives.                                    mutex_ held
    Access accessOf(const File& file, const DriveCaller& caller) const;
    // The first parent of a new file that `caller` may not put files into, or none.  mutex_ held
    std::optional<std::string> unusableParent(const std::vector<std::string>& parents,
                                              const DriveCaller& caller) const;
    // A file made from checked create metadata, stored under its chosen id or a new one.
    File& store(const nlohmann::json& metadata, const std::string& subject,
                const std::string& fallbackType, std::string bytes);  // mutex_ held

    std::string newFileId();                                           // mutex_ held
    std::string newToken(std::size_t length);                          // mutex_ held
    nlohmann::json resource(const File& file, bool forListing) const;  // mutex_ held

    FakeServer& server_;
    TokenLookup lookup_;
    Behaviour dispatch_;  // picks the endpoint of a request; set once by the constructor
    mutable std::mutex mutex_;
    std::map<std::string, Behaviour> overrides_;         // guarded by mutex_
    std::map<std::string, std::size_t> calls_;           // guarded by mutex_
    std::map<std::string, File> files_;                  // guarded by mutex_, by id
    std::map<std::string, Session> sessions_;            // guarded by mutex_, by upload id
    std::vector<std::string> sessionOrder_;              // guarded by mutex_
    std::map<std::string, PageCursor> pageTokens_;       // guarded by mutex_
    std::map<std::string, std::string> reportedEmails_;  // guarded by mutex_
    std::map<std::string, std::string> emails_;          // guarded by mutex_; callers seen
    std::vector<std::string> notified_;                  // guarded by mutex_
    std::set<std::string> uploadPaths_;                  // guarded by mutex_
    std::optional<std::size_t> maxPageSize_;             // guarded by mutex_
    bool pageTokenLoop_ = false;                         // guarded by mutex_
    std::string uploadBase_{uploadLocationBase};         // guarded by mutex_
    std::map<std::string, Corruption> corruptions_;      // guarded by mutex_; "" = all
    std::optional<int> contentRedirect_;                 // guarded by mutex_
    std::optional<std::size_t> downloadHold_;            // guarded by mutex_
    std::uint64_t order_ = 0;                            // guarded by mutex_
    std::mt19937_64 random_{std::random_device{}()};     // guarded by mutex_
};

// Google's error body: {"error": {"code", "message", "errors": [{"message", "domain", "reason",
// "location"?, "locationType"?}], "status"?}}.
struct DriveErrorDetail {
    std::string message;
    std::string reason;
    std::string domain = "global";
    std::string location{};
    std::string locationType{};
    std::string status{};       // "UNAUTHENTICATED", "PERMISSION_DENIED", … or none
    std::string itemMessage{};  // errors[0].message when it differs from message
    nlohmann::json details{};   // "details" ([{"@type": …ErrorInfo, …}]) when not null
};
nlohmann::json driveErrorBody(int code, const DriveErrorDetail& detail);
// What Drive answers with `status` in the common case: 400 Invalid Value, 401 Invalid
// Credentials, 403 insufficient scopes, 404 Not Found, 429 Rate Limit Exceeded, 5xx Backend
// Error / Service Unavailable.
nlohmann::json driveErrorBody(int status);
// A behaviour answering driveErrorBody(status) as JSON, with the headers Google adds
// (WWW-Authenticate for 401/403 of authentication).
Behaviour driveError(int status);
// Drive's per-user rate limit: 403 userRateLimitExceeded.
Behaviour driveUserRateLimit();

}  // namespace quillory::fakes
