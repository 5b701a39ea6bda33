/*
 * Turns the page's calendar descriptions into checked Calendar API calls and guards them against
 * connection changes. handle() checks the library owner and reads the stored grant. It answers
 * status and disconnect itself and passes requests to request(), which gets a usable token from
 * access(), builds the call with makeRequest() and sends it. Each owner has a generation number,
 * bumped on connect and disconnect under mutex_. It is read before network waits and compared
 * again afterwards. Vault read-check-write sequences run under the same lock, while HTTP calls and
 * token exchanges run outside it.
 */
#include "google/GoogleCalendarStore.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <set>
#include <utility>
#include <vector>

#include "account/AccountVault.h"
#include "core/Arguments.h"
#include "core/Config.h"
#include "core/Digest.h"
#include "core/HostError.h"
#include "core/Percent.h"
#include "core/Utf8.h"

namespace quillory {

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Messages for the page, each thrown through accountIssue().
constexpr const char* kLibraryChanged = "Thư viện đã chuyển tài khoản.";
constexpr const char* kMissingScopes = "Chưa cấp đủ quyền Google Calendar.";
constexpr const char* kProbeRefused =
    "Google chưa cho phép đọc danh sách lịch. "
    "Kiểm tra quyền và việc bật Google Calendar API cho dự án.";
constexpr const char* kConnectRaced = "Kết nối lịch đã thay đổi.";
constexpr const char* kDisconnectOther = "Tài khoản lịch đã thay đổi.";
constexpr const char* kWrongAccount = "Hãy kết nối lại lịch của đúng tài khoản Google.";
constexpr const char* kConnectionChanged =
    "Kết nối Google Calendar đã thay đổi. Hãy mở lại Nguồn lịch.";
constexpr const char* kReconnect = "Hãy kết nối lại Google Calendar để gia hạn quyền truy cập.";
constexpr const char* kDisconnected = "Google Calendar đã ngắt kết nối.";
constexpr const char* kNotRenewed = "Chưa gia hạn được kết nối Google Calendar.";
constexpr const char* kInvalidRequest = "Yêu cầu Google Calendar không hợp lệ.";
constexpr const char* kInvalidData = "Google Calendar trả về dữ liệu không hợp lệ.";
constexpr const char* kUnreadable = "Chưa đọc được phản hồi Google Calendar.";
constexpr const char* kInvalidOp = "Thao tác Google Calendar không hợp lệ.";
// Timeout applied to every Calendar API request built below.
constexpr auto kCalendarWait = 35s;
// Path segments and page tokens are bounded so that a request line stays reasonable.
constexpr std::size_t kLongestSegment = 1024;
constexpr std::size_t kLongestPageToken = 4096;
// Longest If-Match value accepted, quotes included.
constexpr std::size_t kLongestEtag = 512;
// |from| and |to| stay below the start of the year 10000 (milliseconds since 1970).
constexpr double kLatestMillis = 2.534023008e14;
// The widest "events" window: 46 days.
constexpr double kWidestWindow = 3'974'400'000.0;

// The only top-level keys a patch or insert body may carry. Any other key rejects the whole
// request.
const std::set<std::string, std::less<>> kBodyKeys = {
    "id",  "summary",   "description", "location",          "start",
    "end", "reminders", "recurrence",  "extendedProperties"};

[[noreturn]] void invalidRequest() {
    throw accountIssue(kInvalidRequest);
}

// A fresh handle on the calendar grant slot. Every vault access in this file goes through it.
GoogleGrantVault vault() {
    return GoogleGrantVault(GoogleGrantVault::googleCalendar);
}

// A calendar or event id of the description, ready for the path.
std::string segment(const json& description, std::string_view key) {
    const std::string* value = args::string(description, key);
    // Empty or overlong ids are refused. So are "." and "..", which would act as path steps once
    // placed in the URL.
    if (value == nullptr || value->empty() || value->size() > kLongestSegment || *value == "." ||
        *value == "..") {
        invalidRequest();
    }
    return percent::encoded(*value);
}

// Unicode's control (Cc) and format (Cf) characters.
bool isControl(char32_t c) {
    // Below 0x20 catches C0; 0x7F to 0x9F covers DEL and C1. The table then holds the format
    // ranges, scanned in order.
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
        return true;
    }
    struct Range {
        char32_t first;
        char32_t last;
    };
    static constexpr Range kFormat[] = {
        {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
        {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},
        {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
        {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
        {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
        {0xE0020, 0xE007F},
    };
    for (const Range& range : kFormat) {
        if (c >= range.first && c <= range.last) {
            return true;
        }
    }
    return false;
}

// Milliseconds since 1970 as an internet date-time in UTC, whole seconds ("2026-12-14T10:00:00Z").
std::string isoDateTime(double millis) {
    using namespace std::chrono;
    // Flooring keeps fractions on the earlier side: -1 ms gives "1969-12-31T23:59:59Z", and 1500.7
    // ms gives "1970-01-01T00:00:01Z".
    const sys_time<milliseconds> at{milliseconds(static_cast<std::int64_t>(std::floor(millis)))};
    const auto seconds = floor<std::chrono::seconds>(at);
    const auto days = floor<std::chrono::days>(seconds);
    const year_month_day date{days};
    const hh_mm_ss time{seconds - days};
    char text[48];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ",
                  static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                  static_cast<unsigned>(date.day()), static_cast<int>(time.hours().count()),
                  static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()));
    return text;
}

double boundedMillis(const json& description, std::string_view key) {
    const json* value = args::find(description, key);
    if (value == nullptr || !value->is_number()) {
        invalidRequest();
    }
    const double millis = value->get<double>();
    if (!std::isfinite(millis) || std::fabs(millis) >= kLatestMillis) {
        invalidRequest();
    }
    return millis;
}

std::string ownerOf(const json& request) {
    // A missing scope yields "", which checkOwner() always refuses.
    return args::stringOr(request, "scope", "");
}

}  // namespace

GoogleCalendarStore::GoogleCalendarStore(const Config& config)
    : config_(config),
      apiBase_(config.service("googleApis")),
      http_(config, HttpClient::Connections::kept),
      token_(config) {}

GoogleCalendarStore& GoogleCalendarStore::shared(const Config& config) {
    // A function-local static, so only the first call's config builds it and later arguments are
    // ignored. That config must live for the whole process.
    static GoogleCalendarStore store(config);
    return store;
}

// --- helpers -----------------------------------------------------------------------------------

void GoogleCalendarStore::checkOwner(const std::string& owner) {
    // An empty owner fails even if currentScope() is empty too.
    if (owner.empty() || owner != currentScope()) {
        throw accountIssue(kLibraryChanged);
    }
}

std::string GoogleCalendarStore::key(const GoogleGrant& grant) {
    // The same subject always gives the same key, so reconnecting the same Google account keeps
    // the account value the page holds.
    return sha256Hex(grant.subject).substr(0, 32);
}

json GoogleCalendarStore::info(const std::optional<GoogleGrant>& grant) {
    if (!grant) {
        return {{"connected", false}};
    }
    return {{"connected", true}, {"account", key(*grant)}, {"email", grant->email}};
}

std::int64_t GoogleCalendarStore::generationLocked(const std::string& owner) const {
    const auto found = generations_.find(owner);
    // find() rather than operator[], so a read never inserts an entry and the method can stay
    // const.
    return found == generations_.end() ? 0 : found->second;
}

void GoogleCalendarStore::checkConnectionLocked(const std::string& owner,
                                                const std::string& account,
                                                std::int64_t generation) const {
    // Owner first, then generation, then the stored grant's key. Both of the later mismatches
    // raise the same connection-changed message.
    checkOwner(owner);
    if (generationLocked(owner) != generation) {
        throw accountIssue(kConnectionChanged);
    }
    const auto stored = vault().read(owner);
    if (!stored || key(*stored) != account) {
        throw accountIssue(kConnectionChanged);
    }
}

void GoogleCalendarStore::checkConnection(const std::string& owner, const std::string& account,
                                          std::int64_t generation) const {
    const std::lock_guard lock(mutex_);
    checkConnectionLocked(owner, account, generation);
}

// Only an oversized body becomes a flag, with status left at 0. Transport failures and any other
// exception from the client reach the caller.
GoogleCalendarStore::Answer GoogleCalendarStore::send(const HttpRequest& request) const {
    Answer answer;
    try {
        HttpResponse response = http_.send(request);
        answer.status = response.status;
        answer.body = std::move(response.body);
    } catch (const HttpClient::BodyTooLarge&) {
        answer.tooLarge = true;
    }
    return answer;
}

// --- requests ----------------------------------------------------------------------------------

HttpRequest GoogleCalendarStore::makeRequest(const json& description, const std::string& token,
                                             bool probe, std::string_view apiBase) {
    // The action picks path, method and query. Every field is validated here, so one bad field
    // fails the whole description with invalidRequest().
    const std::string* action = args::string(description, "action");
    if (action == nullptr) {
        invalidRequest();
    }
    HttpRequest request;
    std::string path;
    std::vector<std::pair<std::string, std::string>> query;
    bool paged = false;
    bool conditional = false;
    bool withBody = false;
    if (*action == "sources") {
        path = "users/me/calendarList";
        // The probe asks for one entry and only the kind field, which keeps the check in connect()
        // small. Only its status is used.
        query = {{"maxResults", probe ? "1" : "250"}, {"minAccessRole", "reader"}};
        if (probe) {
            query.emplace_back("fields", "kind");
        }
        paged = true;
    } else if (*action == "events") {
        path = "calendars/" + segment(description, "remote") + "/events";
        const double from = boundedMillis(description, "from");
        const double to = boundedMillis(description, "to");
        // Written as !(from < to) so that an empty or reversed window fails. The span may be at
        // most kWidestWindow.
        if (!(from < to) || to - from > kWidestWindow) {
            invalidRequest();
        }
        query = {{"timeMin", isoDateTime(from)}, {"timeMax", isoDateTime(to)},
                 {"singleEvents", "true"},       {"orderBy", "startTime"},
                 {"maxResults", "250"},          {"showDeleted", "false"}};
        paged = true;
    } else if (*action == "get" || *action == "patch" || *action == "remove") {
        const std::string remote = segment(description, "remote");
        path = "calendars/" + remote + "/events/" + segment(description, "event");
        if (*action == "patch") {
            request.method = HttpMethod::patch;
            conditional = true;
            withBody = true;
        } else if (*action == "remove") {
            request.method = HttpMethod::delete_;
            conditional = true;
        }
        // get keeps the request's default method and has no query. patch and remove add
        // sendUpdates=none, as insert does.
        if (*action != "get") {
            query = {{"sendUpdates", "none"}};
        }
    } else if (*action == "insert") {
        path = "calendars/" + segment(description, "remote") + "/events";
        request.method = HttpMethod::post;
        query = {{"sendUpdates", "none"}};
        withBody = true;
    } else {
        invalidRequest();
    }
    // Page tokens apply only to sources and events, and an empty token counts as none.
    if (paged) {
        if (const std::string* page = args::string(description, "pageToken");
            page != nullptr && !page->empty()) {
            if (page->size() > kLongestPageToken) {
                invalidRequest();
            }
            query.emplace_back("pageToken", *page);
        }
    }
    // Sorting by name makes the URL independent of build order. For events it gives maxResults,
    // orderBy, pageToken, showDeleted, singleEvents, timeMax, timeMin. Names are unique, so an
    // unstable sort is enough.
    std::sort(query.begin(), query.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });

    request.url = std::string(apiBase) + "/calendar/v3/" + path;
    if (!query.empty()) {
        std::string text;
        for (const auto& [name, value] : query) {
            text += (text.empty() ? "" : "&") + percent::encoded(name) + "=" + percent::encoded(value);
        }
        request.url += "?" + text;
    }
    request.timeout = kCalendarWait;
    request.maxBodyBytes = largestReply;
    request.headers.push_back({"Authorization", "Bearer " + token});
    if (conditional) {
        const std::string* etag = args::string(description, "etag");
        // patch and remove must carry a quoted etag of bounded length. No control or format
        // character may reach the If-Match header.
        if (etag == nullptr || !etag->starts_with('"') || !etag->ends_with('"') ||
            etag->size() > kLongestEtag) {
            invalidRequest();
        }
        for (const char32_t c : utf8::decode(*etag)) {
            if (isControl(c)) {
                invalidRequest();
            }
        }
        request.headers.push_back({"If-Match", *etag});
    }
    if (withBody) {
        const json* body = args::find(description, "body");
        if (body == nullptr || !body->is_object()) {
            invalidRequest();
        }
        for (const auto& [name, value] : body->items()) {
            if (!kBodyKeys.contains(name)) {
                invalidRequest();
            }
        }
        // Both patch and insert need a non-empty summary string, even when a patch changes only
        // another field.
        const std::string* summary = args::string(*body, "summary");
        if (summary == nullptr || summary->empty()) {
            invalidRequest();
        }
        // Compact output without ASCII escaping. Invalid UTF-8 in strings is replaced instead of
        // making dump() throw.
        request.body = body->dump(-1, ' ', false, json::error_handler_t::replace);
        request.headers.push_back({"Content-Type", "application/json"});
    }
    return request;
}

// --- connection --------------------------------------------------------------------------------

std::int64_t GoogleCalendarStore::begin(const std::string& owner) {
    // The value returned here is what connect() later expects as attempt.
    const std::lock_guard lock(mutex_);
    checkOwner(owner);
    return generationLocked(owner);
}

json GoogleCalendarStore::connect(const GoogleGrant& grant, const std::string& owner,
                                  std::int64_t attempt) {
    // Checked before the probe, so a stale owner fails without a request. It is checked again
    // under the lock afterwards.
    checkOwner(owner);
    if (!grant.scopes.contains(googlescope::calendarList) ||
        !grant.scopes.contains(googlescope::calendarEvents)) {
        throw accountIssue(kMissingScopes);
    }
    // Google must let the grant read the calendar list; only the status counts.
    int status = 0;
    try {
        status = send(makeRequest({{"action", "sources"}}, grant.access, true, apiBase_)).status;
    } catch (const HostError&) {
        status = 0;
    }
    if (status != 200) {
        throw accountIssue(kProbeRefused);
    }
    const std::lock_guard lock(mutex_);
    checkOwner(owner);
    // A connect or disconnect finished during the probe, so this grant is dropped rather than
    // written over it.
    if (generationLocked(owner) != attempt) {
        throw accountIssue(kConnectRaced);
    }
    const GoogleGrantVault slot = vault();
    const auto existing = slot.read(owner);
    GoogleGrant stored = grant;
    // A new authorization of the same account may arrive without a refresh token; the stored one
    // is kept then. It is never carried over to a different subject.
    if (!stored.refresh && existing && existing->subject == grant.subject) {
        stored.refresh = existing->refresh;
    }
    slot.write(stored, owner);
    // The bump makes every request or renewal started under the old generation fail its next
    // check.
    ++generations_[owner];
    return info(stored);
}

GoogleGrant GoogleCalendarStore::access(const GoogleGrant& grant, const std::string& owner,
                                        std::int64_t generation, bool renew) {
    // With renew set, as after a 401, the token is exchanged even if it still looks fresh.
    if (!renew && GoogleOAuthToken::stillFresh(grant, Clock::current().now())) {
        return grant;
    }
    if (!grant.refresh) {
        throw accountIssue(kReconnect);
    }
    // The exchange is a network call, so it runs before mutex_ is taken.
    const json reply = token_.exchange(
        GoogleOAuthToken::renewalForm(grant, GoogleClientProfile::configuration(config_)));
    const std::lock_guard lock(mutex_);
    checkConnectionLocked(owner, key(grant), generation);
    const GoogleGrantVault slot = vault();
    const auto stored = slot.read(owner);
    if (!stored) {
        throw accountIssue(kDisconnected);
    }
    if (stored->access != grant.access) {
        // Another request renewed it first: its token is as good as this one.
        return *stored;
    }
    const auto renewed = GoogleOAuthToken::renewed(grant, reply, Clock::current().now());
    if (!renewed) {
        throw accountIssue(kNotRenewed);
    }
    // Written only after the connection check passed under this same lock, so a disconnect in
    // between cannot be undone by this write.
    slot.write(*renewed, owner);
    return *renewed;
}

// --- the bridge --------------------------------------------------------------------------------

json GoogleCalendarStore::handle(const std::string& op, const json& request) {
    const std::string owner = ownerOf(request);
    checkOwner(owner);
    // Read outside the lock. Status and request act on this snapshot, while disconnect reads the
    // slot again.
    const std::optional<GoogleGrant> stored = vault().read(owner);
    if (op == "calendarGoogleStatus") {
        return info(stored);
    }
    if (op == "calendarGoogleDisconnect") {
        const std::string* account = args::string(request, "account");
        // The slot is read again under the lock, so that the check and the removal go together.
        const std::lock_guard lock(mutex_);
        const GoogleGrantVault slot = vault();
        const auto current = slot.read(owner);
        // The page must name the key of the stored grant, so a page showing an older account
        // cannot disconnect one connected since.
        if (!current || account == nullptr || *account != key(*current)) {
            throw accountIssue(kDisconnectOther);
        }
        // Writing nullopt clears the slot. The generation bump then fails every request still in
        // flight for this owner.
        slot.write(std::nullopt, owner);
        ++generations_[owner];
        return {{"connected", false}};
    }
    if (op == "calendarGoogleRequest") {
        return this->request(request, owner, stored);
    }
    throw accountIssue(kInvalidOp);
}

json GoogleCalendarStore::request(const json& description, const std::string& owner,
                                  const std::optional<GoogleGrant>& stored) {
    const std::string* account = args::string(description, "account");
    // The page must name the account it was shown. A missing grant or another key fails before any
    // token work.
    if (!stored || account == nullptr || *account != key(*stored)) {
        throw accountIssue(kWrongAccount);
    }
    std::int64_t generation = 0;
    {
        const std::lock_guard lock(mutex_);
        // Taken once. Every later check compares against it, so a reconnect during the request
        // makes the request fail.
        generation = generationLocked(owner);
    }
    GoogleGrant grant = access(*stored, owner, generation, false);
    Answer answer;
    for (bool first = true;; first = false) {
        // Checked both before and after each send, so a reply that arrives after a disconnect or
        // reconnect is not returned.
        checkConnection(owner, *account, generation);
        answer = send(makeRequest(description, grant.access, false, apiBase_));
        checkConnection(owner, *account, generation);
        if (answer.tooLarge) {
            throw accountIssue(kInvalidData);
        }
        // Only the first 401 leads to a forced renewal and one retry. Any other status, or a
        // second 401, goes back to the page.
        if (answer.status != 401 || !first) {
            break;
        }
        // One renewal for a token Google no longer takes; a second refusal goes to the page.
        grant = access(grant, owner, generation, true);
    }
    json data;
    try {
        data = json::parse(answer.body);
    } catch (const json::exception&) {
        data = nullptr;
    }
    const bool success = answer.status >= 200 && answer.status <= 299;
    // A body that fails to parse became null above and so lands here.
    if (!data.is_object()) {
        // A success other than 204 needs a JSON object body. Errors and 204 get an empty object so
        // the page still sees the status: a 404 with an HTML body returns
        // {"status":404,"data":{}}.
        if (success && answer.status != 204) {
            throw accountIssue(kUnreadable);
        }
        data = json::object();
    }
    return {{"status", answer.status}, {"data", std::move(data)}};
}

}  // namespace quillory
