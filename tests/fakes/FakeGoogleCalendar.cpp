#include "fakes/FakeGoogleCalendar.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "core/Base64.h"
#include "core/Percent.h"
#include "core/Time.h"
#include "fakes/FakeGoogle.h"

namespace quillory::fakes {

namespace {

using json = nlohmann::json;

// Every Calendar route starts with this; the constructor registers it on all hosts, and routeOf
// strips it before splitting the rest into segments.
constexpr std::string_view kPrefix = "/calendar/v3/";
constexpr std::string_view kJsonType = "application/json; charset=UTF-8";
// Base WWW-Authenticate value: authorize sends it alone for a missing header, calendarError(401)
// adds error="invalid_token", and scope failures add insufficient_scope with the accepted scopes.
constexpr std::string_view kRealm = "Bearer realm=\"https://accounts.google.com/\"";
constexpr std::string_view kScopePrefix = "https://www.googleapis.com/auth/";

// Scope suffixes, each prefixed with kScopePrefix before matching; a token passes when it holds
// any one scope of its endpoint's set: calendarList uses kListScopes, events and get use
// kReadScopes, insert, patch and delete use kWriteScopes.
const std::set<std::string> kListScopes = {"calendar", "calendar.readonly", "calendar.calendarlist",
                                           "calendar.calendarlist.readonly"};
const std::set<std::string> kReadScopes = {"calendar", "calendar.readonly", "calendar.events",
                                           "calendar.events.readonly"};
const std::set<std::string> kWriteScopes = {"calendar", "calendar.events"};

// What an insert or patch may set; the rest of a resource is the server's.
const std::set<std::string> kWritable = {"summary",
                                         "description",
                                         "location",
                                         "start",
                                         "end",
                                         "reminders",
                                         "recurrence",
                                         "colorId",
                                         "transparency",
                                         "visibility",
                                         "attendees",
                                         "extendedProperties",
                                         "source",
                                         "status",
                                         "guestsCanModify",
                                         "guestsCanInviteOthers",
                                         "guestsCanSeeOtherGuests"};

// Orders ACL roles so checks can compare levels, e.g. writer (3) >= reader (2); any other string
// ranks 0, which visible treats as no access and calendarList refuses as a minAccessRole.
int rank(const std::string& role) {
    if (role == "owner") {
        return 4;
    }
    if (role == "writer") {
        return 3;
    }
    if (role == "reader") {
        return 2;
    }
    if (role == "freeBusyReader") {
        return 1;
    }
    return 0;
}

// Parses a plain non-negative decimal; signs, spaces, empty text and more than 9 digits give none,
// so the value always fits and callers only check for < 1. Example: "250" gives 250, while "-1"
// and "1234567890" give none.
std::optional<std::int64_t> integer(std::string_view text) {
    if (text.empty() || text.size() > 9) {
        return std::nullopt;
    }
    std::int64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + (c - '0');
    }
    return value;
}

// Canonical names for the error's "status" field; codes not listed, such as 410 or 502, map to an
// empty name and calendarErrorBody then leaves the field out.
std::string statusName(int code) {
    switch (code) {
        case 400:
            return "INVALID_ARGUMENT";
        case 401:
            return "UNAUTHENTICATED";
        case 403:
            return "PERMISSION_DENIED";
        case 404:
            return "NOT_FOUND";
        case 409:
            return "ALREADY_EXISTS";
        case 412:
            return "FAILED_PRECONDITION";
        case 429:
            return "RESOURCE_EXHAUSTED";
        case 500:
            return "INTERNAL";
        case 503:
            return "UNAVAILABLE";
        default:
            return "";
    }
}

// Every JSON answer of the fake is dumped here with a one-space indent and the JSON content type.
void replyJson(Exchange& exchange, const json& body, int status = 200,
               const HeaderList& headers = {}) {
    exchange.reply(status, body.dump(1), std::string(kJsonType), headers);
}

void replyError(Exchange& exchange, int code, const json& body, const HeaderList& headers = {}) {
    replyJson(exchange, body, code, headers);
}

// 400 that names the offending query parameter as the error location; used for maxResults,
// minAccessRole, orderBy, pageToken and sendUpdates.
void replyInvalid(Exchange& exchange, const std::string& parameter) {
    replyError(
        exchange, 400,
        calendarErrorBody(400, "Invalid Value", "invalid", "global", parameter, "parameter"));
}

void replyNotFound(Exchange& exchange) {
    replyError(exchange, 404, calendarErrorBody(404));
}

// Google's front end answers paths no API serves with an HTML page.
void replyNoSuchPath(Exchange& exchange) {
    // The requested path is echoed into the page unchanged.
    exchange.reply(404,
                   "<!DOCTYPE html>\n<html lang=en><title>Error 404 (Not Found)!!1</title>"
                   "<p><b>404.</b> <ins>That\xE2\x80\x99s an error.</ins><p>The requested URL "
                   "<code>" +
                       exchange.request.path +
                       "</code> was not found on this server.  <ins>That\xE2\x80\x99s all we "
                       "know.</ins>",
                   "text/html; charset=UTF-8");
}

// --- partial responses ("fields") ---------------------------------------------------------------

// "kind", "items(id,summary),nextPageToken", "items/id", "*".
struct Selection {
    // whole keeps a value untouched; children pick named members, each with its own selection.
    // "items(id,summary)" gives children {items: {id: whole, summary: whole}}.
    bool whole = false;
    std::map<std::string, Selection> children;
};

// Recursive-descent parser for the fields grammar: list = item ("," item)*, and item = name
// followed by "/" item, by "(" list ")", or by nothing.
class SelectionParser {
  public:
    explicit SelectionParser(std::string_view text) : text_(text) {}

    std::optional<Selection> parse() {
        Selection selection;
        // at_ must reach the end of the text, so leftover characters such as an unmatched ")"
        // reject the whole selection.
        if (!list(selection) || at_ != text_.size()) {
            return std::nullopt;
        }
        return selection;
    }

  private:
    bool list(Selection& into) {
        do {
            if (!item(into)) {
                return false;
            }
        } while (take(','));
        return true;
    }
    bool item(Selection& into) {
        const std::size_t start = at_;
        // Names may hold letters, digits, '_' and '*'; a name of exactly "*" marks the enclosing
        // selection whole instead of adding a child.
        while (at_ < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[at_])) != 0 ||
                                      text_[at_] == '_' || text_[at_] == '*')) {
            ++at_;
        }
        const std::string name(text_.substr(start, at_ - start));
        if (name.empty()) {
            return false;
        }
        if (name == "*") {
            into.whole = true;
            return true;
        }
        // operator[] merges repeated names, so "items/id,items/summary" selects both fields under
        // a single items child.
        Selection& child = into.children[name];
        if (take('/')) {
            // "a/b" is shorthand for "a(b)": the one item after the slash becomes a's child.
            return item(child);
        }
        if (take('(')) {
            return list(child) && take(')');
        }
        child.whole = true;
        return true;
    }
    bool take(char c) {
        if (at_ < text_.size() && text_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }

    std::string_view text_;
    std::size_t at_ = 0;
};

// Applies a selection recursively: arrays are filtered element by element, which is how
// "items(id)" reaches each entry; scalars pass through, and object members the selection does not
// name are dropped, as are named members the value lacks.
json selected(const json& value, const Selection& selection) {
    if (selection.whole || selection.children.empty()) {
        return value;
    }
    if (value.is_array()) {
        json out = json::array();
        for (const auto& element : value) {
            out.push_back(selected(element, selection));
        }
        return out;
    }
    if (!value.is_object()) {
        return value;
    }
    json out = json::object();
    for (const auto& [name, child] : selection.children) {
        if (const auto found = value.find(name); found != value.end()) {
            out[name] = selected(*found, child);
        }
    }
    return out;
}

// Applies the request's `fields`; false after answering 400 for a selection that does not parse.
bool applyFields(Exchange& exchange, json& body) {
    const auto fields = exchange.request.param("fields");
    if (!fields) {
        return true;
    }
    // Runs only when the request carries fields; a selection that fails to parse is answered with
    // invalidParameter on "fields".
    const auto selection = SelectionParser(*fields).parse();
    if (!selection) {
        replyError(exchange, 400,
                   calendarErrorBody(400, "Invalid field selection " + *fields, "invalidParameter",
                                     "global", "fields", "parameter"));
        return false;
    }
    body = selected(body, *selection);
    return true;
}

// --- event times --------------------------------------------------------------------------------

struct EventTime {
    // millis is the instant in milliseconds since 1970 UTC; for an all-day value it is midnight
    // UTC of the date.
    std::int64_t millis = 0;
    bool allDay = false;
};

// {"date": "YYYY-MM-DD"} or {"dateTime": RFC 3339, "timeZone"?}; a date-time without an offset
// counts as UTC when a time zone is named.
std::optional<EventTime> eventTime(const json& value) {
    if (!value.is_object()) {
        return std::nullopt;
    }
    // A "date" member wins over "dateTime" when both exist; it must be exactly 10 characters and
    // parse once "T00:00:00Z" is appended.
    if (const auto date = value.find("date"); date != value.end() && date->is_string()) {
        const auto parsed = timefmt::parseIso8601(date->get<std::string>() + "T00:00:00Z");
        if (!parsed || date->get<std::string>().size() != 10) {
            return std::nullopt;
        }
        return EventTime{timefmt::millisSince1970(*parsed), true};
    }
    const auto dateTime = value.find("dateTime");
    if (dateTime == value.end() || !dateTime->is_string()) {
        return std::nullopt;
    }
    std::string text = dateTime->get<std::string>();
    auto parsed = timefmt::parseIso8601(text);
    // A 19-character local time (YYYY-MM-DDTHH:MM:SS, no offset) is accepted only beside a
    // timeZone member and is then read as UTC; the zone's value is never consulted.
    if (!parsed && text.size() == 19 && value.contains("timeZone")) {
        parsed = timefmt::parseIso8601(text + "Z");
    }
    if (!parsed) {
        return std::nullopt;
    }
    return EventTime{timefmt::millisSince1970(*parsed), false};
}

std::string nowText() {
    return timefmt::formatIso8601(Clock::current().now(), timefmt::Fraction::milliseconds);
}

// Ids a client may choose: 5 to 1024 characters of lowercase base32hex (0-9, a-v), the alphabet
// newEventId also draws from.
bool isBase32Hex(const std::string& id) {
    return id.size() >= 5 && id.size() <= 1024 && std::all_of(id.begin(), id.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'v');
           });
}

// An absent parameter passes; a present one must be all, externalOnly or none.
bool sendUpdatesValid(const FakeRequest& request) {
    const auto value = request.param("sendUpdates");
    return !value || *value == "all" || *value == "externalOnly" || *value == "none";
}

}  // namespace

// --- error bodies -------------------------------------------------------------------------------

json calendarErrorBody(int code, const std::string& message, const std::string& reason,
                       const std::string& domain, const std::string& location,
                       const std::string& locationType) {
    // Each error carries exactly one item in "errors"; location and locationType are added only
    // when a location is given.
    json item = {{"domain", domain}, {"reason", reason}, {"message", message}};
    if (!location.empty()) {
        item["location"] = location;
        item["locationType"] = locationType;
    }
    json error = {{"code", code}, {"message", message}, {"errors", json::array({item})}};
    if (const std::string status = statusName(code); !status.empty()) {
        error["status"] = status;
    }
    return {{"error", error}};
}

// Google-like defaults per status. Example: 503 gives "Backend Error" with reason backendError and
// status UNAVAILABLE, 502 gets the same text without a status, and unlisted codes below 500 get
// "HTTP <code>" with reason unknown.
json calendarErrorBody(int status) {
    switch (status) {
        case 400:
            return calendarErrorBody(400, "Bad Request", "badRequest");
        case 401:
            return calendarErrorBody(401, "Invalid Credentials", "authError", "global",
                                     "Authorization", "header");
        case 403:
            return calendarErrorBody(403, "Request had insufficient authentication scopes.",
                                     "insufficientPermissions");
        case 404:
            return calendarErrorBody(404, "Not Found", "notFound");
        case 409:
            return calendarErrorBody(409, "The requested identifier already exists.", "duplicate");
        case 410:
            return calendarErrorBody(410, "Resource has been deleted", "deleted");
        case 412:
            return calendarErrorBody(412, "Precondition Failed", "conditionNotMet", "global",
                                     "If-Match", "header");
        case 429:
            return calendarErrorBody(429, "Rate Limit Exceeded", "rateLimitExceeded",
                                     "usageLimits");
        default:
            if (status >= 500) {
                return calendarErrorBody(status, "Backend Error", "backendError");
            }
            return calendarErrorBody(status, "HTTP " + std::to_string(status), "unknown");
    }
}

// A canned Behaviour for override(); only 401 adds the WWW-Authenticate header with invalid_token.
Behaviour calendarError(int status) {
    HeaderList headers;
    if (status == 401) {
        headers.emplace_back("WWW-Authenticate", std::string(kRealm) + ", error=\"invalid_token\"");
    }
    return answer(status, calendarErrorBody(status).dump(1), std::string(kJsonType), headers);
}

// --- FakeGoogleCalendar -------------------------------------------------------------------------

FakeGoogleCalendar::FakeGoogleCalendar(FakeGoogle& google)
    : FakeGoogleCalendar(google.server(), [&google](std::string_view token) {
          // The lambda keeps a reference to google, so that FakeGoogle must outlive this object;
          // it copies subject, email and scopes into this class's own Caller.
          std::optional<Caller> caller;
          if (const auto who = google.caller(token)) {
              caller = Caller{who->subject, who->email, who->scopes};
          }
          return caller;
      }) {}

FakeGoogleCalendar::FakeGoogleCalendar(FakeServer& server, TokenLookup lookup)
    : server_(server), lookup_(std::move(lookup)) {
    const auto& hosts = server_.hosts();
    if (std::find(hosts.begin(), hosts.end(), apisHost) == hosts.end()) {
        throw std::invalid_argument("FakeGoogleCalendar needs a server for www.googleapis.com");
    }
    // Registered for every host so that Calendar paths on another host, or paths routeOf rejects,
    // get Google's HTML 404 rather than some other answer.
    server_.onPrefix("*", std::string(kPrefix), [this](Exchange& exchange) {
        const auto route = routeOf(exchange.request);
        if (!route || exchange.request.host() != apisHost) {
            replyNoSuchPath(exchange);
            return;
        }
        serve(*route, exchange);
    });
}

FakeGoogleCalendar::~FakeGoogleCalendar() {
    // The registered handler captures this, so the server is stopped before this object's state is
    // destroyed.
    server_.stop();
}

// Maps method and path to an endpoint name. Example: GET .../calendars/primary/events/abc gives
// {"get", "primary", "abc"}, POST .../calendars/x/events gives {"insert", "x", ""}, and a trailing
// slash leaves an empty last segment that is rejected.
std::optional<FakeGoogleCalendar::Route> FakeGoogleCalendar::routeOf(const FakeRequest& request) {
    std::string_view path = request.target;
    path = path.substr(0, path.find('?'));
    if (!path.starts_with(kPrefix)) {
        return std::nullopt;
    }
    path.remove_prefix(kPrefix.size());
    std::vector<std::string> parts;
    while (true) {
        const auto slash = path.find('/');
        // The path is split before decoding, so escaped characters inside a calendar id never
        // create extra segments; a segment that does not decode rejects the route.
        const auto part = percent::decoded(path.substr(0, slash));
        if (!part) {
            return std::nullopt;
        }
        parts.push_back(*part);
        if (slash == std::string_view::npos) {
            break;
        }
        path.remove_prefix(slash + 1);
    }
    const std::string& method = request.method;
    if (parts == std::vector<std::string>{"users", "me", "calendarList"} && method == "GET") {
        return Route{"calendarList", "", ""};
    }
    if (parts.size() < 3 || parts[0] != "calendars" || parts[1].empty() || parts[2] != "events") {
        return std::nullopt;
    }
    if (parts.size() == 3) {
        if (method == "GET") {
            return Route{"events", parts[1], ""};
        }
        if (method == "POST") {
            return Route{"insert", parts[1], ""};
        }
        return std::nullopt;
    }
    if (parts.size() != 4 || parts[3].empty()) {
        return std::nullopt;
    }
    if (method == "GET") {
        return Route{"get", parts[1], parts[3]};
    }
    if (method == "PATCH") {
        return Route{"patch", parts[1], parts[3]};
    }
    if (method == "DELETE") {
        return Route{"delete", parts[1], parts[3]};
    }
    return std::nullopt;
}

// --- knobs
// ----------------------------------------------------------------------------------------

void FakeGoogleCalendar::unauthorizedOnce(std::size_t count) {
    // Sets rather than adds: the next count routed requests get 401 ahead of every other knob, and
    // serve counts it down.
    const std::lock_guard lock(mutex_);
    unauthorized_ = count;
}

// Keys are the route endpoint names: calendarList, events, get, insert, patch and delete.
void FakeGoogleCalendar::override(const std::string& endpoint, Behaviour behaviour) {
    const std::lock_guard lock(mutex_);
    overrides_[endpoint] = std::move(behaviour);
}

void FakeGoogleCalendar::clearOverride(const std::string& endpoint) {
    const std::lock_guard lock(mutex_);
    overrides_.erase(endpoint);
}

Behaviour FakeGoogleCalendar::handler(const std::string& endpoint) {
    // The returned behaviour re-routes the request, forces the endpoint name and runs
    // authorization plus the real endpoint, without serve's counting or knobs, so an override can
    // wrap it without repeating them.
    return [this, endpoint](Exchange& exchange) {
        auto route = routeOf(exchange.request).value_or(Route{});
        route.endpoint = endpoint;
        answer(route, exchange);
    };
}

// None clears the redirect; otherwise routed requests not taken by a forced 401 or an override get
// this status with a Location header until cleared.
void FakeGoogleCalendar::redirect(std::optional<std::string> location, int status) {
    const std::lock_guard lock(mutex_);
    redirect_.reset();
    if (location) {
        redirect_.emplace(std::move(*location), status);
    }
}

// limit is handed to Exchange::hold for each held request; when hold returns false the request is
// answered 503.
void FakeGoogleCalendar::stall(bool on, std::optional<std::chrono::milliseconds> limit) {
    const std::lock_guard lock(mutex_);
    stalling_ = on;
    stallLimit_ = limit;
}

// Sizes below 64 are raised to 64 so the total stays above the length of the JSON shell serve
// pads; none turns the knob off.
void FakeGoogleCalendar::oversize(std::optional<std::uint64_t> bytes, Framing framing) {
    const std::lock_guard lock(mutex_);
    oversize_.reset();
    if (bytes) {
        oversize_.emplace(std::max<std::uint64_t>(*bytes, 64), framing);
    }
}

// Caps each page below what maxResults asks; none leaves maxResults in charge.
void FakeGoogleCalendar::setMaxPageSize(std::optional<std::size_t> size) {
    const std::lock_guard lock(mutex_);
    maxPageSize_ = size;
}

// Counts include requests a knob or an override answered.
std::size_t FakeGoogleCalendar::calls(const std::string& endpoint) const {
    const std::lock_guard lock(mutex_);
    const auto found = calls_.find(endpoint);
    return found == calls_.end() ? 0 : found->second;
}

// Filters the server's recorded requests by path prefix only, so Calendar paths sent to other
// hosts are included too.
std::vector<FakeRequest> FakeGoogleCalendar::requests() const {
    std::vector<FakeRequest> mine;
    for (auto& request : server_.requests()) {
        if (request.path.starts_with(kPrefix)) {
            mine.push_back(std::move(request));
        }
    }
    return mine;
}

// Knob values are copied under the lock and acted on after it is released, so an override or a
// held exchange does not block other requests or knob changes.
void FakeGoogleCalendar::serve(const Route& route, Exchange& exchange) {
    bool unauthorized = false;
    Behaviour replacement;
    std::optional<std::pair<std::string, int>> redirect;
    bool stalling = false;
    std::optional<std::chrono::milliseconds> limit;
    std::optional<std::pair<std::uint64_t, Framing>> oversize;
    {
        const std::lock_guard lock(mutex_);
        ++calls_[route.endpoint];
        // A pending forced 401 is used up even when an override would have answered this request.
        if (unauthorized_ > 0) {
            --unauthorized_;
            unauthorized = true;
        }
        if (const auto found = overrides_.find(route.endpoint); found != overrides_.end()) {
            replacement = found->second;
        }
        redirect = redirect_;
        stalling = stalling_;
        limit = stallLimit_;
        oversize = oversize_;
    }
    // Precedence: forced 401, override, redirect, stall, oversize, then the real endpoint.
    if (unauthorized) {
        calendarError(401)(exchange);
        return;
    }
    if (replacement) {
        replacement(exchange);
        return;
    }
    if (redirect) {
        exchange.reply(redirect->second, "<HTML><BODY>Moved</BODY></HTML>",
                       "text/html; charset=UTF-8", {{"Location", redirect->first}});
        return;
    }
    if (stalling && !exchange.hold(limit)) {
        exchange.reply(503, "Service Unavailable");
        return;
    }
    if (oversize) {
        // nlohmann::json keeps object keys sorted, so "padding" comes last and the dump ends in ""
        // then }. Cutting two characters, adding bytes minus text.size() x's and closing the
        // string makes the body exactly bytes long: for 1000, 50 - 2 + 950 + 2 = 1000.
        const json shell = {{"kind", "calendar#events"}, {"items", json::array()}, {"padding", ""}};
        const std::string text = shell.dump();
        std::string body = text.substr(0, text.size() - 2);
        body.append(oversize->first - text.size(), 'x');
        body += "\"}";
        if (oversize->second == Framing::chunked) {
            chunked(std::move(body), std::string(kJsonType), 64 * 1024)(exchange);
        } else {
            exchange.reply(200, std::move(body), std::string(kJsonType));
        }
        return;
    }
    answer(route, exchange);
}

std::optional<FakeGoogleCalendar::Caller> FakeGoogleCalendar::authorize(
    Exchange& exchange, const std::string& endpoint) {
    const std::optional<std::string> header = exchange.request.header("Authorization");
    std::optional<Caller> caller;
    // Only "Bearer " followed by a non-empty token is looked up; any other scheme leaves caller
    // empty and ends in the invalid_token 401 below.
    if (header && header->starts_with("Bearer ") && header->size() > 7) {
        caller = lookup_(header->substr(7));
    }
    // A missing or empty header gets "Login Required" with the bare realm, unlike a header whose
    // token is unknown.
    if (!header || header->empty()) {
        replyError(exchange, 401,
                   calendarErrorBody(401, "Login Required.", "required", "global", "Authorization",
                                     "header"),
                   {{"WWW-Authenticate", std::string(kRealm)}});
        return std::nullopt;
    }
    if (!caller) {
        calendarError(401)(exchange);
        return std::nullopt;
    }
    // std::set keeps the suffixes sorted, so for insert the 403 header lists the prefixed calendar
    // scope before the prefixed calendar.events scope.
    const std::set<std::string>& accepted = endpoint == "calendarList" ? kListScopes
                                            : endpoint == "events" || endpoint == "get"
                                                ? kReadScopes
                                                : kWriteScopes;
    const bool allowed = std::any_of(accepted.begin(), accepted.end(), [&](const std::string& s) {
        return caller->scopes.contains(std::string(kScopePrefix) + s);
    });
    if (!allowed) {
        std::string scopes;
        for (const auto& scope : accepted) {
            scopes += (scopes.empty() ? "" : " ") + std::string(kScopePrefix) + scope;
        }
        replyError(
            exchange, 403, calendarErrorBody(403),
            {{"WWW-Authenticate",
              std::string(kRealm) + ", error=\"insufficient_scope\", scope=\"" + scopes + "\""}});
        return std::nullopt;
    }
    return caller;
}

void FakeGoogleCalendar::answer(const Route& route, Exchange& exchange) {
    // Authorization runs first, so a request that fails it never creates a primary calendar.
    const auto caller = authorize(exchange, route.endpoint);
    if (!caller) {
        return;
    }
    {
        // The caller's primary calendar is created on first authorized use, so "primary" and the
        // calendar list always find it.
        const std::lock_guard lock(mutex_);
        primaryLocked(caller->subject, caller->email);
    }
    if (route.endpoint == "calendarList") {
        calendarList(exchange, *caller);
    } else if (route.endpoint == "events") {
        listEvents(exchange, *caller, route);
    } else if (route.endpoint == "get") {
        getEvent(exchange, *caller, route);
    } else if (route.endpoint == "insert") {
        insertEvent(exchange, *caller, route);
    } else if (route.endpoint == "patch") {
        patchEvent(exchange, *caller, route);
    } else if (route.endpoint == "delete") {
        deleteEvent(exchange, *caller, route);
    } else {
        // Reached only through handler() with a name outside the six endpoints routeOf produces.
        replyNoSuchPath(exchange);
    }
}

// --- state
// ----------------------------------------------------------------------------------------

std::string FakeGoogleCalendar::newEtag() {
    // Google's event ETags are quoted microsecond counts.
    return "\"" + std::to_string(3'481'000'000'000'000ULL + (++etagCounter_) * 1'000) + "\"";
}

// Random tokens over a 64-symbol URL-safe alphabet, used for page cursors and sync tokens.
std::string FakeGoogleCalendar::newToken(std::size_t length) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string token;
    for (std::size_t i = 0; i < length; ++i) {
        token.push_back(kAlphabet[random_() % 64]);
    }
    return token;
}

// 26 base32hex characters, so generated ids pass isBase32Hex; makeEvent retries on a collision.
std::string FakeGoogleCalendar::newEventId() {
    static constexpr char kAlphabet[] = "0123456789abcdefghijklmnopqrstuv";
    std::string id;
    for (int i = 0; i < 26; ++i) {
        id.push_back(kAlphabet[random_() % 32]);
    }
    return id;
}

// Expects mutex_ held. The first call for a subject claims the calendar whose id is the email,
// creating it or taking over one addCalendar made (its events stay, the subject becomes owner,
// summary and etag are reset); later calls find it by subject even when another email is passed.
FakeGoogleCalendar::Calendar& FakeGoogleCalendar::primaryLocked(const std::string& subject,
                                                                const std::string& email) {
    if (const auto known = primaries_.find(subject); known != primaries_.end()) {
        return calendars_.at(known->second);
    }
    Calendar& calendar = calendars_[email];
    calendar.id = email;
    calendar.summary = email;
    calendar.etag = newEtag();
    calendar.roles[subject] = "owner";
    calendar.primaryOf = subject;
    calendar.order = ++order_;
    primaries_[subject] = email;
    return calendar;
}

// Locking wrapper that returns the primary calendar's id, which is the email given on the
// subject's first call.
std::string FakeGoogleCalendar::addPrimary(const std::string& subject, const std::string& email) {
    const std::lock_guard lock(mutex_);
    return primaryLocked(subject, email).id;
}

// An existing calendar with this id keeps its events but gets new summary, roles and etag, and a
// new order that moves it after all others in the calendar list.
std::string FakeGoogleCalendar::addCalendar(const std::string& id, const std::string& summary,
                                            const std::map<std::string, std::string>& roles) {
    const std::lock_guard lock(mutex_);
    Calendar& calendar = calendars_[id];
    calendar.id = id;
    calendar.summary = summary;
    calendar.etag = newEtag();
    calendar.roles = roles;
    calendar.order = ++order_;
    return id;
}

// Seeds an event as if it were inserted, with the calendar id as creator; anything makeEvent would
// refuse with a 4xx throws invalid_argument carrying that error body.
std::string FakeGoogleCalendar::addEvent(const std::string& calendarId, const json& event) {
    const std::lock_guard lock(mutex_);
    const auto found = calendars_.find(calendarId);
    if (found == calendars_.end()) {
        throw std::invalid_argument("no calendar " + calendarId);
    }
    auto made = makeEvent(found->second, event, calendarId);
    if (auto* refused = std::get_if<1>(&made)) {
        throw std::invalid_argument(refused->second.dump());
    }
    Event stored = std::get<0>(std::move(made));
    const std::string id = stored.resource["id"];
    found->second.events[id] = std::move(stored);
    return id;
}

// Returns a copy of the stored resource, so later changes to the fake do not show in it.
std::optional<json> FakeGoogleCalendar::event(const std::string& calendarId,
                                              const std::string& eventId) const {
    const std::lock_guard lock(mutex_);
    const auto calendar = calendars_.find(calendarId);
    if (calendar == calendars_.end()) {
        return std::nullopt;
    }
    const auto found = calendar->second.events.find(eventId);
    if (found == calendar->second.events.end()) {
        return std::nullopt;
    }
    return found->second.resource;
}

// Sorted by order, the counter shared with calendars, so the vector follows creation order;
// cancelled events are included.
std::vector<json> FakeGoogleCalendar::events(const std::string& calendarId) const {
    const std::lock_guard lock(mutex_);
    std::vector<const Event*> stored;
    if (const auto calendar = calendars_.find(calendarId); calendar != calendars_.end()) {
        for (const auto& [id, event] : calendar->second.events) {
            stored.push_back(&event);
        }
    }
    std::sort(stored.begin(), stored.end(),
              [](const Event* a, const Event* b) { return a->order < b->order; });
    std::vector<json> out;
    for (const Event* event : stored) {
        out.push_back(event->resource);
    }
    return out;
}

// Expects mutex_ held. Resolves "primary" to the caller's own primary, creating it if needed, and
// hides calendars where the caller has no role or an unranked one, so those answer 404 rather than
// 403.
FakeGoogleCalendar::Calendar* FakeGoogleCalendar::visible(const std::string& id,
                                                          const Caller& caller) {
    const std::string real = id == "primary" ? primaryLocked(caller.subject, caller.email).id : id;
    const auto found = calendars_.find(real);
    if (found == calendars_.end()) {
        return nullptr;
    }
    const auto role = found->second.roles.find(caller.subject);
    if (role == found->second.roles.end() || rank(role->second) == 0) {
        return nullptr;
    }
    return &found->second;
}

// Builds a new event without storing it, returning either the Event or the status and error body
// to answer with.
std::variant<FakeGoogleCalendar::Event, std::pair<int, json>> FakeGoogleCalendar::makeEvent(
    const Calendar& calendar, const json& body, const std::string& creator) {
    const auto refuse = [](int code, json error) {
        return std::pair<int, json>(code, std::move(error));
    };
    std::string id;
    if (const auto chosen = body.find("id"); chosen != body.end()) {
        if (!chosen->is_string() || !isBase32Hex(chosen->get<std::string>())) {
            return refuse(400, calendarErrorBody(400, "Invalid resource id value.", "invalid"));
        }
        id = chosen->get<std::string>();
        // Cancelled events stay in the map, so reusing a deleted id also yields 409.
        if (calendar.events.contains(id)) {
            return refuse(409, calendarErrorBody(409));
        }
    } else {
        do {
            id = newEventId();
        } while (calendar.events.contains(id));
    }
    const std::string now = nowText();
    json resource = {{"kind", "calendar#event"},
                     {"etag", newEtag()},
                     {"id", id},
                     {"status", "confirmed"},
                     {"htmlLink", "https://www.google.com/calendar/event?eid=" +
                                      base64::encode(id + " " + calendar.id)},
                     {"created", now},
                     {"updated", now},
                     {"creator", {{"email", creator}, {"self", true}}},
                     {"organizer", {{"email", calendar.id}, {"self", true}}},
                     {"iCalUID", id + "@google.com"},
                     {"sequence", 0},
                     {"reminders", {{"useDefault", true}}},
                     {"eventType", "default"}};
    // Server fields are set first and then overwritten by writable body members, so a client may
    // replace status or reminders but never id, etag, created or creator; other keys are dropped.
    for (const auto& [name, value] : body.items()) {
        if (kWritable.contains(name)) {
            resource[name] = value;
        }
    }
    if (!resource.contains("start")) {
        return refuse(400, calendarErrorBody(400, "Missing start time.", "required"));
    }
    if (!resource.contains("end")) {
        return refuse(400, calendarErrorBody(400, "Missing end time.", "required"));
    }
    const auto start = eventTime(resource["start"]);
    const auto end = eventTime(resource["end"]);
    if (!start || !end) {
        return refuse(400, calendarErrorBody(400, "Bad Request", "badRequest"));
    }
    if (start->allDay != end->allDay) {
        return refuse(400,
                      calendarErrorBody(
                          400, "Start and end times must either both be date or both be dateTime.",
                          "invalid"));
    }
    // Timed events may have zero length; an all-day event whose end date equals its start date is
    // refused, while one ending on the next date is accepted.
    if (end->millis < start->millis || (start->allDay && end->millis == start->millis)) {
        return refuse(400, calendarErrorBody(400, "The specified time range is empty.",
                                             "timeRangeEmpty", "calendar"));
    }
    Event event;
    event.resource = std::move(resource);
    event.start = start->millis;
    event.end = end->millis;
    // order comes from the counter calendars also use and is taken only once the event is valid.
    event.order = ++order_;
    return event;
}

// Expects mutex_ held. A page token maps to a cursor of subject, listing key and offset, and is
// refused with 400 when unknown or minted for another caller or listing. Example: 5 entries with
// page size 2 give entries 0-1 and a token at offset 2, then 2-3 and a token at 4, then entry 4
// with an empty token.
std::optional<std::pair<std::vector<json>, std::string>> FakeGoogleCalendar::page(
    Exchange& exchange, const std::string& subject, const std::string& listing,
    std::vector<json> entries, std::size_t asked) {
    std::size_t offset = 0;
    if (const auto token = exchange.request.param("pageToken")) {
        const auto cursor = cursors_.find(*token);
        if (cursor == cursors_.end() || cursor->second.subject != subject ||
            cursor->second.listing != listing) {
            replyInvalid(exchange, "pageToken");
            return std::nullopt;
        }
        offset = cursor->second.offset;
    }
    // The current request's maxResults sets the size, not the one that minted the token;
    // maxPageSize_ can only shrink it.
    const std::size_t size = std::min(asked, maxPageSize_.value_or(asked));
    std::vector<json> shown;
    for (std::size_t i = offset; i < entries.size() && shown.size() < size; ++i) {
        shown.push_back(std::move(entries[i]));
    }
    std::string next;
    if (offset + shown.size() < entries.size()) {
        next = newToken(48);
        // Cursors are never removed, so a token can be replayed and gives the same offset again.
        cursors_[next] = Cursor{subject, listing, offset + shown.size()};
    }
    return std::pair(std::move(shown), next);
}

// --- endpoints
// -------------------------------------------------------------------------------------

void FakeGoogleCalendar::calendarList(Exchange& exchange, const Caller& caller) {
    const FakeRequest& request = exchange.request;
    // Defaults to 100 entries; larger requests are capped at 250.
    std::size_t asked = 100;
    if (const auto text = request.param("maxResults")) {
        const auto value = integer(*text);
        if (!value || *value < 1) {
            replyInvalid(exchange, "maxResults");
            return;
        }
        asked = static_cast<std::size_t>(std::min<std::int64_t>(*value, 250));
    }
    int least = 0;
    // Unknown role names rank 0 and are refused; without the parameter every role of rank 1 or
    // more is listed.
    if (const auto role = request.param("minAccessRole")) {
        least = rank(*role);
        if (least == 0) {
            replyInvalid(exchange, "minAccessRole");
            return;
        }
    }
    json body;
    {
        const std::lock_guard lock(mutex_);
        std::vector<const Calendar*> mine;
        for (auto& [id, calendar] : calendars_) {
            const auto role = calendar.roles.find(caller.subject);
            if (role != calendar.roles.end() && rank(role->second) > 0 &&
                rank(role->second) >= least) {
                mine.push_back(&calendar);
            }
        }
        // The caller's primary calendar comes first, the rest in the order they were added or last
        // re-added through addCalendar.
        std::sort(mine.begin(), mine.end(), [&](const Calendar* a, const Calendar* b) {
            const bool aPrimary = a->primaryOf == caller.subject;
            const bool bPrimary = b->primaryOf == caller.subject;
            return aPrimary != bPrimary ? aPrimary : a->order < b->order;
        });
        std::vector<json> entries;
        for (const Calendar* calendar : mine) {
            json entry = {{"kind", "calendar#calendarListEntry"},
                          {"etag", calendar->etag},
                          {"id", calendar->id},
                          {"summary", calendar->summary},
                          {"timeZone", "UTC"},
                          {"colorId", "14"},
                          {"backgroundColor", "#9fe1e7"},
                          {"foregroundColor", "#000000"},
                          {"selected", true},
                          {"accessRole", calendar->roles.at(caller.subject)},
                          {"defaultReminders", json::array()},
                          {"conferenceProperties",
                           {{"allowedConferenceSolutionTypes", json::array({"hangoutsMeet"})}}}};
            if (calendar->primaryOf == caller.subject) {
                entry["primary"] = true;
                entry["defaultReminders"] = json::array({{{"method", "popup"}, {"minutes", 10}}});
            }
            entries.push_back(std::move(entry));
        }
        // The listing key carries minAccessRole's rank, so a page token is refused if the filter
        // changes between pages.
        const std::string listing = "calendarList?" + std::to_string(least);
        auto shown = page(exchange, caller.subject, listing, std::move(entries), asked);
        if (!shown) {
            return;
        }
        body = {{"kind", "calendar#calendarList"}, {"etag", newEtag()}};
        if (shown->second.empty()) {
            // The empty token marks the last page; sync tokens are random and not stored.
            body["nextSyncToken"] = "CP" + newToken(30);
        } else {
            body["nextPageToken"] = shown->second;
        }
        body["items"] = std::move(shown->first);
    }
    // fields is applied after the lock is released and to the whole reply, so "items(id)" trims
    // each entry.
    if (applyFields(exchange, body)) {
        replyJson(exchange, body);
    }
}

void FakeGoogleCalendar::listEvents(Exchange& exchange, const Caller& caller, const Route& route) {
    const FakeRequest& request = exchange.request;
    std::optional<std::int64_t> from;
    std::optional<std::int64_t> to;
    // Both bounds parse the same way; the conditional picks which optional receives the millis.
    for (const char* name : {"timeMin", "timeMax"}) {
        if (const auto text = request.param(name)) {
            const auto parsed = timefmt::parseIso8601(*text);
            if (!parsed) {
                replyError(exchange, 400, calendarErrorBody(400));
                return;
            }
            (std::string_view(name) == "timeMin" ? from : to) = timefmt::millisSince1970(*parsed);
        }
    }
    // An equal or reversed range is refused, with timeMax as the location.
    if (from && to && *from >= *to) {
        replyError(exchange, 400,
                   calendarErrorBody(400, "The specified time range is empty.", "timeRangeEmpty",
                                     "calendar", "timeMax", "parameter"));
        return;
    }
    // Only the literal "true" counts; singleEvents matters here only for whether orderBy=startTime
    // is allowed.
    const bool single = request.param("singleEvents") == "true";
    const auto orderBy = request.param("orderBy");
    // orderBy=updated is accepted and sorts like no orderBy, by insertion order; startTime also
    // needs singleEvents=true.
    if (orderBy && *orderBy != "startTime" && *orderBy != "updated") {
        replyInvalid(exchange, "orderBy");
        return;
    }
    if (orderBy == "startTime" && !single) {
        replyError(exchange, 400,
                   calendarErrorBody(400,
                                     "The requested ordering is not available for the particular "
                                     "query.",
                                     "badRequest"));
        return;
    }
    const bool showDeleted = request.param("showDeleted") == "true";
    // Defaults to 250 entries; larger requests are capped at 2500.
    std::size_t asked = 250;
    if (const auto text = request.param("maxResults")) {
        const auto value = integer(*text);
        if (!value || *value < 1) {
            replyInvalid(exchange, "maxResults");
            return;
        }
        asked = static_cast<std::size_t>(std::min<std::int64_t>(*value, 2500));
    }
    json body;
    {
        const std::lock_guard lock(mutex_);
        Calendar* calendar = visible(route.calendar, caller);
        if (calendar == nullptr) {
            replyNotFound(exchange);
            return;
        }
        // at() holds because visible only returns calendars where the caller has a role.
        const std::string role = calendar->roles.at(caller.subject);
        std::vector<const Event*> matching;
        for (const auto& [id, event] : calendar->events) {
            const bool cancelled = event.resource.value("status", "") == "cancelled";
            // Overlap test with exclusive bounds: an event is kept when end > timeMin and start <
            // timeMax. Example: an event from 10:00 to 11:00 is dropped for timeMin 11:00 but kept
            // for timeMin 10:59.
            if ((cancelled && !showDeleted) || (from && event.end <= *from) ||
                (to && event.start >= *to)) {
                continue;
            }
            matching.push_back(&event);
        }
        // Ties in start time, and every comparison without orderBy=startTime, fall back to
        // insertion order.
        std::sort(matching.begin(), matching.end(), [&](const Event* a, const Event* b) {
            if (orderBy == "startTime" && a->start != b->start) {
                return a->start < b->start;
            }
            return a->order < b->order;
        });
        std::vector<json> entries;
        for (const Event* event : matching) {
            // freeBusyReader sees only kind, etag, id, status, start and end of each event.
            if (role == "freeBusyReader") {
                entries.push_back({{"kind", "calendar#event"},
                                   {"etag", event->resource["etag"]},
                                   {"id", event->resource["id"]},
                                   {"status", event->resource["status"]},
                                   {"start", event->resource["start"]},
                                   {"end", event->resource["end"]}});
            } else {
                entries.push_back(event->resource);
            }
        }
        // Page tokens are tied to calendar id, timeMin, timeMax and showDeleted; orderBy,
        // singleEvents and maxResults are not part of the key.
        const std::string listing =
            "events/" + calendar->id + "?" + request.param("timeMin").value_or("") + "&" +
            request.param("timeMax").value_or("") + "&" + (showDeleted ? "deleted" : "");
        auto shown = page(exchange, caller.subject, listing, std::move(entries), asked);
        if (!shown) {
            return;
        }
        // Default reminders appear only for a calendar that is someone's primary.
        body = {{"kind", "calendar#events"},
                {"etag", newEtag()},
                {"summary", calendar->summary},
                {"description", ""},
                {"updated", nowText()},
                {"timeZone", "UTC"},
                {"accessRole", role},
                {"defaultReminders", calendar->primaryOf
                                         ? json::array({{{"method", "popup"}, {"minutes", 10}}})
                                         : json::array()}};
        if (shown->second.empty()) {
            body["nextSyncToken"] = "CP" + newToken(30);
        } else {
            body["nextPageToken"] = shown->second;
        }
        body["items"] = std::move(shown->first);
    }
    if (applyFields(exchange, body)) {
        replyJson(exchange, body);
    }
}

void FakeGoogleCalendar::getEvent(Exchange& exchange, const Caller& caller, const Route& route) {
    json resource;
    {
        const std::lock_guard lock(mutex_);
        Calendar* calendar = visible(route.calendar, caller);
        // freeBusyReader ranks below reader and gets 404 rather than 403; cancelled events are
        // still returned here.
        if (calendar == nullptr || rank(calendar->roles.at(caller.subject)) < rank("reader")) {
            replyNotFound(exchange);
            return;
        }
        const auto found = calendar->events.find(route.event);
        if (found == calendar->events.end()) {
            replyNotFound(exchange);
            return;
        }
        resource = found->second.resource;
    }
    if (applyFields(exchange, resource)) {
        replyJson(exchange, resource, 200, {{"ETag", resource["etag"].get<std::string>()}});
    }
}

// Returns null after replying with an error, and callers stop on is_null(); a body that is JSON
// null is refused too, so null never stands for a valid body. sendUpdates is checked before the
// body is parsed.
json FakeGoogleCalendar::writeBody(Exchange& exchange) {
    if (!sendUpdatesValid(exchange.request)) {
        replyInvalid(exchange, "sendUpdates");
        return nullptr;
    }
    json body;
    try {
        body = exchange.request.json();
    } catch (const json::exception&) {
        body = nullptr;
    }
    if (!body.is_object()) {
        replyError(exchange, 400, calendarErrorBody(400, "Parse Error", "parseError"));
        return nullptr;
    }
    return body;
}

// Expects a caller with a role on the calendar, which visible guarantees; anything below writer
// gets 403 requiredAccessLevel.
bool FakeGoogleCalendar::mayWrite(Exchange& exchange, const Calendar& calendar,
                                  const Caller& caller) {
    if (rank(calendar.roles.at(caller.subject)) >= rank("writer")) {
        return true;
    }
    replyError(exchange, 403,
               calendarErrorBody(403, "You need to have writer access to this calendar.",
                                 "requiredAccessLevel", "calendar"));
    return false;
}

// Check order decides the status: a missing calendar or event, or less than reader, gives 404;
// reader gives 403; a mismatched If-Match gives 412; an already cancelled event gives 410 even
// with a matching ETag.
FakeGoogleCalendar::Event* FakeGoogleCalendar::changeableEvent(Exchange& exchange,
                                                               const Caller& caller,
                                                               const Route& route) {
    Calendar* calendar = visible(route.calendar, caller);
    if (calendar == nullptr) {
        replyNotFound(exchange);
        return nullptr;
    }
    const auto found = calendar->events.find(route.event);
    if (found == calendar->events.end() ||
        rank(calendar->roles.at(caller.subject)) < rank("reader")) {
        replyNotFound(exchange);
        return nullptr;
    }
    if (!mayWrite(exchange, *calendar, caller)) {
        return nullptr;
    }
    Event& event = found->second;
    const auto ifMatch = exchange.request.header("If-Match");
    // "*" matches any event; otherwise the header must equal the stored etag including its quotes.
    if (ifMatch && *ifMatch != "*" && *ifMatch != event.resource.value("etag", "")) {
        replyError(exchange, 412, calendarErrorBody(412));
        return nullptr;
    }
    if (event.resource.value("status", "") == "cancelled") {
        replyError(exchange, 410, calendarErrorBody(410));
        return nullptr;
    }
    return &event;
}

void FakeGoogleCalendar::insertEvent(Exchange& exchange, const Caller& caller, const Route& route) {
    // The body is checked before the lock is taken, so a malformed request never touches state.
    const json body = writeBody(exchange);
    if (body.is_null()) {
        return;
    }
    json resource;
    {
        const std::lock_guard lock(mutex_);
        Calendar* calendar = visible(route.calendar, caller);
        if (calendar == nullptr) {
            replyNotFound(exchange);
            return;
        }
        if (!mayWrite(exchange, *calendar, caller)) {
            return;
        }
        // The caller's email becomes the creator.
        auto made = makeEvent(*calendar, body, caller.email);
        if (auto* refused = std::get_if<1>(&made)) {
            replyError(exchange, refused->first, refused->second);
            return;
        }
        Event event = std::get<0>(std::move(made));
        resource = event.resource;
        calendar->events[resource["id"].get<std::string>()] = std::move(event);
    }
    if (applyFields(exchange, resource)) {
        replyJson(exchange, resource, 200, {{"ETag", resource["etag"].get<std::string>()}});
    }
}

void FakeGoogleCalendar::patchEvent(Exchange& exchange, const Caller& caller, const Route& route) {
    const json patch = writeBody(exchange);
    if (patch.is_null()) {
        return;
    }
    json resource;
    {
        const std::lock_guard lock(mutex_);
        Event* found = changeableEvent(exchange, caller, route);
        if (found == nullptr) {
            return;
        }
        Event& event = *found;
        // Only writable members of the patch are applied, as a JSON merge patch on a copy: nested
        // objects merge and null removes a member, and the stored event changes only after every
        // check passes.
        json changed = event.resource;
        json writable = json::object();
        for (const auto& [name, value] : patch.items()) {
            if (kWritable.contains(name)) {
                writable[name] = value;
            }
        }
        changed.merge_patch(writable);
        // Merging nests too: patching {"start":{"dateTime":...}} onto an all-day start keeps its
        // "date", and eventTime reads "date" first, so the event stays all-day unless the patch
        // also sets "date" to null.
        const auto start = eventTime(changed.value("start", json()));
        const auto end = eventTime(changed.value("end", json()));
        if (!start || !end) {
            replyError(exchange, 400, calendarErrorBody(400));
            return;
        }
        if (start->allDay != end->allDay) {
            replyError(exchange, 400,
                       calendarErrorBody(
                           400, "Start and end times must either both be date or both be dateTime.",
                           "invalid"));
            return;
        }
        if (end->millis < start->millis || (start->allDay && end->millis == start->millis)) {
            replyError(exchange, 400,
                       calendarErrorBody(400, "The specified time range is empty.",
                                         "timeRangeEmpty", "calendar"));
            return;
        }
        // sequence rises only when the start or end instant changes; other edits just get a new
        // etag and updated time.
        if (start->millis != event.start || end->millis != event.end) {
            changed["sequence"] = changed.value("sequence", 0) + 1;
        }
        changed["etag"] = newEtag();
        changed["updated"] = nowText();
        event.resource = std::move(changed);
        event.start = start->millis;
        event.end = end->millis;
        resource = event.resource;
    }
    if (applyFields(exchange, resource)) {
        replyJson(exchange, resource, 200, {{"ETag", resource["etag"].get<std::string>()}});
    }
}

// Deletion is soft: the event keeps its id and stays in the map as cancelled, visible to
// showDeleted listings; a second delete or a patch then gets 410, and inserting the same id gets
// 409.
void FakeGoogleCalendar::deleteEvent(Exchange& exchange, const Caller& caller, const Route& route) {
    if (!sendUpdatesValid(exchange.request)) {
        replyInvalid(exchange, "sendUpdates");
        return;
    }
    // The lock is held to the end because the event is changed in place.
    const std::lock_guard lock(mutex_);
    Event* found = changeableEvent(exchange, caller, route);
    if (found == nullptr) {
        return;
    }
    Event& event = *found;
    event.resource["status"] = "cancelled";
    event.resource["etag"] = newEtag();
    event.resource["updated"] = nowText();
    // Answers 204; nothing is written to the body here.
    exchange.response.status = 204;
}

}  // namespace quillory::fakes
