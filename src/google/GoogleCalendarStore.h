#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "google/GoogleGrant.h"
#include "google/GoogleOAuth.h"
#include "net/HttpClient.h"

namespace quillory {

struct Config;

// The page's way to the user's Google calendars (Calendar API v3). The page says what it wants in
// a few high-level actions; this store holds the grant in the secret store (one per library
// owner), keeps its access token fresh, builds each HTTP request from the narrow, checked
// description, sends it, and hands back the status and the JSON body. No token ever leaves the
// store except towards Google.
//
// Every connect and disconnect bumps the owner's generation (kept in memory). A request, a
// renewal or a connect remembers the generation it started with and checks it again after each
// network wait, so it never acts on a connection that changed meanwhile. Thread-safe; the lock
// is never held across the network.
class GoogleCalendarStore {
  public:
    // Google's published API host, for makeRequest() without a configuration.
    static constexpr std::string_view defaultApiBase = "https://www.googleapis.com";
    // The largest reply body accepted.
    static constexpr std::uint64_t largestReply = 12'582'912;

    explicit GoogleCalendarStore(const Config& config);

    // The process-wide store, made on the first call.
    static GoogleCalendarStore& shared(const Config& config);

    // The owner's current generation, after checkOwner(). Taken before the sign-in sheet opens.
    std::int64_t begin(const std::string& owner);
    // Stores `grant` (from an authorization with the calendar scopes) for `owner` once Google has
    // let it read the calendar list, unless a connect or disconnect happened since begin()
    // returned `attempt`. Returns info() of what was stored.
    nlohmann::json connect(const GoogleGrant& grant, const std::string& owner,
                           std::int64_t attempt);
    // The bridge entry for "calendarGoogleStatus", "calendarGoogleDisconnect" and
    // "calendarGoogleRequest".
    nlohmann::json handle(const std::string& op, const nlohmann::json& request);

    // The HTTP request for a request description ("action", "remote", "event", "from", "to",
    // "pageToken", "etag", "body"), with `token` as the bearer token; `probe` asks for the
    // smallest calendar list. Throws "Yêu cầu Google Calendar không hợp lệ." for a description
    // that does not pass. `apiBase` is the API host without a trailing slash.
    static HttpRequest makeRequest(const nlohmann::json& description, const std::string& token,
                                   bool probe, std::string_view apiBase = defaultApiBase);

    // `grant` with a usable access token: as it is while it expires more than 90 seconds from
    // now (unless `renew`), else renewed with its refresh token. The renewal is stored only when
    // the connection is still the one of `generation`; when another renewal got there first, the
    // stored grant is returned instead.
    GoogleGrant access(const GoogleGrant& grant, const std::string& owner, std::int64_t generation,
                       bool renew);
    // Fails with "Kết nối Google Calendar đã thay đổi. Hãy mở lại Nguồn lịch." unless `owner` is
    // still the current library, at `generation`, with a stored grant whose key is `account`.
    void checkConnection(const std::string& owner, const std::string& account,
                         std::int64_t generation) const;
    // Fails with "Thư viện đã chuyển tài khoản." unless `owner` is the current library scope (the
    // signed-in uid, or "guest").
    static void checkOwner(const std::string& owner);
    // What the page knows the Google account by: the first 16 bytes of the SHA-256 of its subject,
    // in lower-case hexadecimal.
    static std::string key(const GoogleGrant& grant);
    // {"connected": false}, or {"connected": true, "account": key, "email"}.
    static nlohmann::json info(const std::optional<GoogleGrant>& grant);

  private:
    struct Answer {
        int status = 0;
        std::string body;
        bool tooLarge = false;
    };
    Answer send(const HttpRequest& request) const;
    nlohmann::json request(const nlohmann::json& description, const std::string& owner,
                           const std::optional<GoogleGrant>& stored);
    std::int64_t generationLocked(const std::string& owner) const;  // mutex_ held
    void checkConnectionLocked(const std::string& owner, const std::string& account,
                               std::int64_t generation) const;  // mutex_ held

    const Config& config_;
    std::string apiBase_;
    HttpClient http_;
    GoogleOAuthToken token_;
    // Also serialises each read-check-write of the vault slots.
    mutable std::mutex mutex_;
    std::map<std::string, std::int64_t> generations_;  // guarded by mutex_; missing = 0
};

}  // namespace quillory
