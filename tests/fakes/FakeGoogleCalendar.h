#pragma once

#include <chrono>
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
#include <utility>
#include <variant>
#include <vector>

#include "fakes/FakeServer.h"

namespace quillory::fakes {

class FakeGoogle;

// Google Calendar API v3 as the host's calendar store sees it, stateful, installed on a
// FakeServer that serves www.googleapis.com (the fake Google's own server, usually):
// - GET    /calendar/v3/users/me/calendarList?maxResults&minAccessRole&pageToken&fields
//                                                                        endpoint "calendarList"
// - GET    /calendar/v3/calendars/<calendar>/events?timeMin&timeMax&singleEvents&orderBy
//          &showDeleted&pageToken&maxResults&fields                               "events"
// - GET    /calendar/v3/calendars/<calendar>/events/<event>                       "get"
// - POST   /calendar/v3/calendars/<calendar>/events?sendUpdates                   "insert"
// - PATCH  /calendar/v3/calendars/<calendar>/events/<event>?sendUpdates, If-Match "patch"
// - DELETE /calendar/v3/calendars/<calendar>/events/<event>?sendUpdates, If-Match "delete"
// Path segments are percent-decoded one by one, so ids may hold "/", "@" or "#". Every call
// needs "Authorization: Bearer <access token>" that `lookup` knows (else 401 with Google's
// body) and the scopes Google asks for (calendarList: calendar.calendarlist(.readonly) or
// calendar(.readonly); reading events: calendar.events(.readonly) or calendar(.readonly);
// writing: calendar.events or calendar; else 403). Each Google account has a primary calendar
// (id = its email, also reachable as "primary"), made on its first call; more calendars, shared
// with roles, come from addCalendar(). Events carry ETags; a PATCH or DELETE whose If-Match
// differs gets 412 "conditionNotMet"; DELETE answers 204 and keeps the event as "cancelled"
// (listed only with showDeleted=true; a second DELETE gets 410). Errors have Google's JSON
// form: {"error": {"code", "message", "errors": [{"domain", "reason", "message", …}],
// "status"}}. All-day dates count from midnight UTC, and recurring events are listed as they
// are stored (not expanded into instances).
//
// Knobs (each stays until changed, and may be turned while requests are served). They apply
// to the Calendar endpoints in this order: unauthorizedOnce, override, redirect, stall,
// oversize, then the real behaviour.
class FakeGoogleCalendar {
  public:
    static constexpr std::string_view apisHost = "www.googleapis.com";

    struct Caller {
        std::string subject;
        std::string email;
        std::set<std::string> scopes;  // full scope URIs
    };
    using TokenLookup = std::function<std::optional<Caller>(std::string_view accessToken)>;

    // On the fake Google's server, knowing its access tokens (expired and revoked ones get 401).
    explicit FakeGoogleCalendar(FakeGoogle& google);
    // On `server` (which must serve apisHost and outlive the fake) with `lookup` for tokens; it
    // runs on the server's threads without the fake's lock held.
    FakeGoogleCalendar(FakeServer& server, TokenLookup lookup);
    // Stops the server: its routes lead here.
    ~FakeGoogleCalendar();
    FakeGoogleCalendar(const FakeGoogleCalendar&) = delete;
    FakeGoogleCalendar& operator=(const FakeGoogleCalendar&) = delete;

    // --- arranging state ---------------------------------------------------------------------

    // A calendar `id` named `summary`, in the list of every subject of `roles` with that access
    // role ("owner", "writer", "reader", "freeBusyReader"). Returns the id.
    std::string addCalendar(const std::string& id, const std::string& summary,
                            const std::map<std::string, std::string>& roles);
    // The primary calendar of `subject` ("id" = `email`), made now instead of on its first call.
    std::string addPrimary(const std::string& subject, const std::string& email);
    // Stores `event` (the shape of an insert body; "id" optional) in calendar `calendarId` as
    // an insert would, and returns its id. Throws std::invalid_argument for what an insert
    // would refuse.
    std::string addEvent(const std::string& calendarId, const nlohmann::json& event);
    // The stored resource of an event (cancelled ones too); none when there is none.
    std::optional<nlohmann::json> event(const std::string& calendarId,
                                        const std::string& eventId) const;
    // Every stored event resource of a calendar, in insertion order.
    std::vector<nlohmann::json> events(const std::string& calendarId) const;
    // Pages hold at most `size` entries whatever maxResults asks (none: as asked).
    void setMaxPageSize(std::optional<std::size_t> size);

    // --- knobs ---------------------------------------------------------------------------------

    // The next `count` Calendar requests get 401 with Google's body, whatever their token.
    void unauthorizedOnce(std::size_t count = 1);
    // Answers requests to `endpoint` with `behaviour` until cleared.
    void override(const std::string& endpoint, Behaviour behaviour);
    void clearOverride(const std::string& endpoint);
    // The real behaviour of `endpoint`.
    Behaviour handler(const std::string& endpoint);
    // Every request gets `status` with Location `location` (none: off).
    void redirect(std::optional<std::string> location, int status = 302);
    // While on, each request is held until FakeServer::release(), until `limit` has passed (for
    // people trying the host by hand: long enough for the client to have given up), or until
    // the server stops (then 503), and is then answered as usual.
    void stall(bool on, std::optional<std::chrono::milliseconds> limit = std::nullopt);
    // Every request gets 200 with a JSON object body of exactly `bytes` bytes (at least 64), with
    // a declared length or chunked (none: off).
    void oversize(std::optional<std::uint64_t> bytes, Framing framing = Framing::contentLength);

    // --- checking ------------------------------------------------------------------------------

    // How many requests reached `endpoint` (whatever answered them).
    std::size_t calls(const std::string& endpoint) const;
    // The Calendar requests the server received, in arrival order.
    std::vector<FakeRequest> requests() const;

  private:
    struct Event {
        nlohmann::json resource;
        std::int64_t start = 0;  // milliseconds since 1970
        std::int64_t end = 0;
        std::uint64_t order = 0;
    };
    struct Calendar {
        std::string id;
        std::string summary;
        std::string etag;
        std::map<std::string, std::string> roles;  // subject → access role
        std::optional<std::string> primaryOf;      // the subject whose primary calendar it is
        std::map<std::string, Event> events;       // by id
        std::uint64_t order = 0;
    };
    struct Cursor {
        std::string subject;
        std::string listing;  // what it continues: the endpoint, calendar and parameters
        std::size_t offset = 0;
    };
    struct Route {
        std::string endpoint;
        std::string calendar;  // decoded
        std::string event;     // decoded
    };

    static std::optional<Route> routeOf(const FakeRequest& request);
    void serve(const Route& route, Exchange& exchange);
    void answer(const Route& route, Exchange& exchange);
    std::optional<Caller> authorize(Exchange& exchange, const std::string& endpoint);

    void calendarList(Exchange& exchange, const Caller& caller);
    void listEvents(Exchange& exchange, const Caller& caller, const Route& route);
    void getEvent(Exchange& exchange, const Caller& caller, const Route& route);
    void insertEvent(Exchange& exchange, const Caller& caller, const Route& route);
    void patchEvent(Exchange& exchange, const Caller& caller, const Route& route);
    void deleteEvent(Exchange& exchange, const Caller& caller, const Route& route);
    // The object body of an insert or patch with a valid "sendUpdates"; null once refused.
    static nlohmann::json writeBody(Exchange& exchange);
    // Whether the caller may write to `calendar`; refused with Google's 403 otherwise.
    static bool mayWrite(Exchange& exchange, const Calendar& calendar, const Caller& caller);
    // The event a patch or delete names, checked as Google does (404, 403, 412 for a stale
    // If-Match, 410 once deleted); null once refused. Call with the lock held.
    Event* changeableEvent(Exchange& exchange, const Caller& caller, const Route& route);

    // The calendar `id` ("primary" for the caller's own) if the caller may see it.  mutex_ held
    Calendar* visible(const std::string& id, const Caller& caller);
    Calendar& primaryLocked(const std::string& subject, const std::string& email);
    // Builds a stored event from an insert body; an error body and status when refused.
    std::variant<Event, std::pair<int, nlohmann::json>> makeEvent(
        const Calendar& calendar, const nlohmann::json& body,
        const std::string& creator);           // mutex_ held
    std::string newEtag();                     // mutex_ held
    std::string newToken(std::size_t length);  // mutex_ held
    std::string newEventId();                  // mutex_ held
    // A page of `entries` for `listing`, after `pageToken`; none after answering 400.
    std::optional<std::pair<std::vector<nlohmann::json>, std::string>> page(
        Exchange& exchange, const std::string& subject, const std::string& listing,
        std::vector<nlohmann::json> entries, std::size_t asked);  // mutex_ held

    FakeServer& server_;
    TokenLookup lookup_;
    mutable std::mutex mutex_;
    std::map<std::string, Calendar> calendars_;            // guarded by mutex_, by id
    std::map<std::string, std::string> primaries_;         // guarded by mutex_: subject → id
    std::map<std::string, Cursor> cursors_;                // guarded by mutex_
    std::map<std::string, Behaviour> overrides_;           // guarded by mutex_
    std::map<std::string, std::size_t> calls_;             // guarded by mutex_
    std::size_t unauthorized_ = 0;                         // guarded by mutex_
    std::optional<std::pair<std::string, int>> redirect_;  // guarded by mutex_
    bool stalling_ = false;                                // guarded by mutex_
    std::optional<std::chrono::milliseconds> stallLimit_;  // guarded by mutex_
    std::optional<std::pair<std::uint64_t, Framing>> oversize_;  // guarded by mutex_
    std::optional<std::size_t> maxPageSize_;                     // guarded by mutex_
    std::uint64_t order_ = 0;                                    // guarded by mutex_
    std::uint64_t etagCounter_ = 0;                              // guarded by mutex_
    std::mt19937_64 random_{std::random_device{}()};             // guarded by mutex_
};

// Google's error body for the Calendar API: {"error": {"code", "message", "errors": [{"domain",
// "reason", "message", "location"?, "locationType"?}], "status"?}}.
nlohmann::json calendarErrorBody(int code, const std::string& message, const std::string& reason,
                                 const std::string& domain = "global",
                                 const std::string& location = "",
                                 const std::string& locationType = "");
// What the Calendar API answers with `status` in the common case (400 Bad Request, 401 Invalid
// Credentials, 403 insufficient scopes, 404 Not Found, 409 duplicate, 410 deleted, 412
// conditionNotMet, 429 rate limit, 5xx backend error).
nlohmann::json calendarErrorBody(int status);
// A behaviour answering calendarErrorBody(status) as JSON.
Behaviour calendarError(int status);

}  // namespace quillory::fakes
