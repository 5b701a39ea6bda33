#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "google/GoogleGrant.h"
#include "google/GoogleOAuth.h"
#include "net/HttpClient.h"

namespace quillory {

struct Config;
class AccountService;

// The one way to Google Drive API v3. Every operation is tied to the signed-in library owner:
// the owner guard runs first and again after every network wait, before anything is written,
// so a sign-out or account switch during a request stops it. Two connections per owner: the
// private one (the hidden app-data folder: library backups and sync) and the sharing one (files
// the app creates, for shared notebooks). Redirects are never followed; the bearer token goes
// only to the two Google APIs hosts. Thread-safe; no lock is held across the network.
class GoogleDriveStore {
  public:
    // `account` supplies the signed-in identity for the sharing connection.
    GoogleDriveStore(const Config& config, AccountService& account);

    // The process-wide store, made on the first call.
    static GoogleDriveStore& shared(const Config& config);

    // Fails with "Hãy đăng nhập đúng tài khoản Quillory." unless `owner` is the signed-in
    // account's uid.
    void guardOwner(const std::string& owner) const;
    // The Drive API address of `path` with `query` (sorted by key).
    std::string address(const std::string& path,
                        const std::map<std::string, std::string>& query = {}) const;

    struct Fetched {
        std::string body;
        HttpResponse response;
    };
    // One authenticated request to an allowed host; a status outside 200–299 fails with the
    // Drive status error (its code is the status, 0 when there was no HTTP reply).
    // `payload` is sent from where it lies.
    Fetched fetch(const std::string& url, const std::string& token, HttpMethod method,
                  std::string_view payload = {}, const HttpHeaders& headers = {}) const;

    // A usable grant of the owner's slot, renewed when it expires within 90 seconds.
    GoogleGrant access(const std::string& owner, bool sharing);
    // Stores a fresh grant for `owner`'s slot after checking it; {"connected": true, "email"}.
    nlohmann::json connect(const GoogleGrant& grant, const std::string& owner, bool sharing);
    // The email of the sharing connection, none when there is none.
    std::optional<std::string> sharedEmail(const std::string& owner);

    // --- shared notebooks: the sharing connection's files ------------------------------------
    // Each of these is safe to repeat with the same ids: Drive's 409 for an id that is taken is
    // accepted when the stored file is the one asked for.

    // A new Drive file id for the sharing connection.
    std::string allocateSharedID(const std::string& owner);
    // Creates folder `file` named after the first 160 characters of `title`, inside `parent`
    // when given.
    void sharedFolder(const std::string& owner, const std::string& file,
                      const std::optional<std::string>& parent, const std::string& title);
    // Stores `bytes` as archive `file` in `folder`; `digest` is their SHA-256 hex and names the
    // file. Takes the owner's upload lock, like library backups.
    void putSharedArchive(const std::string& owner, const std::string& file,
                          const std::string& folder, const std::string& digest,
                          std::string_view bytes);
    // The verified bytes of a shared file: exactly `size` bytes (1 to 200 MiB) whose SHA-256
    // hex is `digest`. Streamed through a private temporary file that never outlives the call.
    std::string sharedAsset(const std::string& owner, const std::string& file, std::int64_t size,
                            const std::string& digest);
    // Gives `email` the `role` ("reader", "writer") on `folder`, or takes its permission away
    // ("none"). Drive sends no notification e-mail; the owner's own permission is never touched.
    void grantSharedFolder(const std::string& owner, const std::string& folder,
                           const std::string& email, const std::string& role);

    // The bridge entry for the "drive…" names.
    nlohmann::json handle(const std::string& op, const nlohmann::json& request);

    // Owners with a library backup upload in flight.
    bool busy(const std::string& owner) const;

    // The owner tag of the files this host creates: SHA-256 hex of the owner.
    static std::string ownerTag(const std::string& owner);

  private:
    // Every app-data file carrying the owner's tag (its chat tag when `chat`), page by page.
    std::vector<nlohmann::json> files(const std::string& owner, const std::string& token,
                                      bool chat);
    // A new file through a resumable upload: the session, then one PUT of `content`. One upload
    // per owner at a time.
    nlohmann::json uploadNew(const nlohmann::json& metadata, std::string_view content,
                             const std::string& owner, const std::string& token,
                             const std::string& contentType);
    nlohmann::json backupOperation(const std::string& op, const nlohmann::json& request,
                                   const std::string& owner);
    // The bytes of file `id` (alt=media), at most `most`; a longer body fails with `tooLong`.
    std::string download(const std::string& id, const std::string& token, std::uint64_t most,
                         const char* tooLong) const;
    // A Drive reply that must be a JSON object ("Phản hồi Drive không hợp lệ."); text that is not
    // JSON throws the parser's error.
    static nlohmann::json replyObject(const std::string& body);
    static bool sameEmail(const std::string& a, const std::string& b);

    const Config& config_;
    AccountService& account_;
    HttpClient http_;
    GoogleOAuthToken token_;
    std::string root_;
    std::set<std::string> allowedHosts_;
    std::string userinfo_;
    std::string uploadEndpoint_;
    mutable std::mutex mutex_;
    std::set<std::string> busy_;  // guarded by mutex_
};

}  // namespace quillory
