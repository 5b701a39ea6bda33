/*
 * Exercises a fake calendar API end to end over HTTP. The fixture starts a FakeServer for the API
 * host, attaches a FakeGoogleCalendar whose token lookup reads the fixture's tokens map, points a
 * Config at that server and sends every request through a real HttpClient. call() builds each
 * request, adding the bearer header and a JSON content type, and the tests check status codes,
 * error reasons, headers and bodies. The cases cover etag preconditions and cancelled events,
 * refusals with their error bodies, list paging, filtering and field masks, and the fake's fault
 * knobs.
 */
#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>
#include <tuple>

#include "core/Config.h"
#include "fakes/FakeGoogleCalendar.h"
#include "net/HttpClient.h"

namespace quillory {
namespace {

using namespace std::chrono_literals;
using fakes::FakeGoogleCalendar;
using fakes::FakeServer;
using json = nlohmann::json;

// OAuth scopes given to callers. A caller without the events scope is refused on event endpoints,
// which the list-only token relies on.
constexpr const char* kEvents = "https://www.googleapis.com/auth/calendar.events";
constexpr const char* kList = "https://www.googleapis.com/auth/calendar.calendarlist.readonly";
// A one-hour timed event in UTC that the day windows queried in the tests cover.
constexpr const char* kEvent =
    R"({"summary":"Ôn tập","start":{"dateTime":"2026-12-14T10:00:00Z"},"end":{"dateTime":"2026-12-14T11:00:00Z"}})";

class FakeGoogleCalendarTest : public ::testing::Test {
  protected:
    FakeGoogleCalendarTest() {
        // Lan and Minh hold both scopes. The list-only token maps to Lan's account id but lacks
        // the events scope, so it can read calendar lists and gets 403 on events.
        tokens["ya29.lan"] = {"1001", "lan@example.com", {kEvents, kList}};
        tokens["ya29.minh"] = {"2002", "minh@example.com", {kEvents, kList}};
        tokens["ya29.list-only"] = {"1001", "lan@example.com", {kList}};
    }

    // An empty token sends no Authorization header at all, which the fake answers with reason
    // "required" rather than "authError". A non-empty body is labelled as JSON. Paths are relative
    // to the API's "/calendar/v3/" root and may carry a query.
    HttpResponse call(HttpMethod method, const std::string& pathAndQuery,
                      const std::string& token = "ya29.lan", std::string body = "",
                      HttpHeaders headers = {}) {
        if (!token.empty()) {
            headers.push_back({"Authorization", "Bearer " + token});
        }
        if (!body.empty()) {
            headers.push_back({"Content-Type", "application/json"});
        }
        return client.send({.method = method,
                            .url = server.url("/calendar/v3/" + pathAndQuery),
                            .headers = std::move(headers),
                            .body = std::move(body),
                            .timeout = 20s});
    }
    // Takes the "error" object out of a JSON body; a body that is not JSON makes the parse throw
    // and fails the test.
    static json error(const HttpResponse& response) { return json::parse(response.body)["error"]; }

    // Members are built in declaration order. The server must exist before the calendar registers
    // on it and before config is pointed at it, and client needs the finished config.
    FakeServer server{{std::string(FakeGoogleCalendar::apisHost)}};
    std::map<std::string, FakeGoogleCalendar::Caller> tokens;
    FakeGoogleCalendar calendar{
        server, [this](std::string_view token) -> std::optional<FakeGoogleCalendar::Caller> {
            const auto found = tokens.find(std::string(token));
            if (found == tokens.end()) {
                return std::nullopt;
            }
            return found->second;
        }};
    // applyTo points the defaults at the fake server, so the client's requests for the real API
    // host land on it.
    Config config = [this] {
        Config made = Config::defaults();
        server.applyTo(made);
        return made;
    }();
    HttpClient client{config};
};

TEST_F(FakeGoogleCalendarTest, EventsKeepTheirEtagsAndDeletedOnesStayCancelled) {
    // Inserting through the "primary" alias puts the event on the caller's own calendar, which
    // path later addresses by its email id.
    const HttpResponse inserted =
        call(HttpMethod::post, "calendars/primary/events", "ya29.lan", kEvent);
    ASSERT_EQ(inserted.status, 200) << inserted.body;
    const json event = json::parse(inserted.body);
    EXPECT_EQ(event["kind"], "calendar#event");
    EXPECT_EQ(event["status"], "confirmed");
    EXPECT_EQ(event["organizer"]["email"], "lan@example.com");
    // The ETag header must carry the same value as the body's etag, since later requests echo it
    // in If-Match.
    EXPECT_EQ(inserted.header("ETag"), event["etag"].get<std::string>());
    // "%40" is the encoded "@" of the calendar id, which is the same calendar as "primary" for
    // Lan.
    const std::string path = "calendars/lan%40example.com/events/" + event["id"].get<std::string>();

    // "\"1\"" is an outdated etag, so the patch is refused with 412 and the event stays as it was.
    const HttpResponse stale =
        call(HttpMethod::patch, path, "ya29.lan", R"({"summary":"x"})", {{"If-Match", "\"1\""}});
    EXPECT_EQ(stale.status, 412);
    EXPECT_EQ(error(stale)["errors"][0]["reason"], "conditionNotMet");
    // A patch changes only the fields it names: summary is replaced, a null clears location, start
    // keeps its old value, and the etag moves on.
    const HttpResponse patched =
        call(HttpMethod::patch, path, "ya29.lan", R"({"summary":"Ôn tập Hóa","location":null})",
             {{"If-Match", event["etag"].get<std::string>()}});
    ASSERT_EQ(patched.status, 200) << patched.body;
    const json changed = json::parse(patched.body);
    EXPECT_EQ(changed["summary"], "Ôn tập Hóa");
    EXPECT_NE(changed["etag"], event["etag"]);
    EXPECT_EQ(changed["start"], event["start"]);

    const HttpResponse removed = call(HttpMethod::delete_, path, "ya29.lan", "",
                                      {{"If-Match", changed["etag"].get<std::string>()}});
    EXPECT_EQ(removed.status, 204);
    EXPECT_EQ(removed.body, "");
    // Deleting leaves the event in place as cancelled: a second delete gets 410 and a direct get
    // still returns it.
    EXPECT_EQ(call(HttpMethod::delete_, path).status, 410);
    EXPECT_EQ(json::parse(call(HttpMethod::get, path).body)["status"], "cancelled");
    const std::string window =
        "calendars/primary/events?timeMin=2026-12-14T00%3A00%3A00Z&timeMax=2026-12-15T00%3A00%3A00Z"
        "&singleEvents=true&orderBy=startTime";
    // Window listings hide cancelled events unless showDeleted is set, when the one deleted event
    // comes back.
    EXPECT_EQ(json::parse(call(HttpMethod::get, window).body)["items"], json::array());
    EXPECT_EQ(json::parse(call(HttpMethod::get, window + "&showDeleted=true").body)["items"].size(),
              1u);
    // Another account does not see Lan's calendar at all.
    EXPECT_EQ(call(HttpMethod::get, path, "ya29.minh").status, 404);
}

TEST_F(FakeGoogleCalendarTest, RequestsGoogleRefusesAreRefusedWithItsErrorBodies) {
    json seeded = json::parse(kEvent);
    seeded["id"] = "abcde12345";
    // Seeds an event with a fixed id so the later insert that reuses the id collides as
    // "duplicate".
    calendar.addEvent(calendar.addPrimary("1001", "lan@example.com"), seeded);
    struct Case {
        HttpMethod method;
        std::string path;
        std::string token;
        std::string body;
        int status;
        std::string reason;
    };
    // Each row is one refusal: an unknown token, a missing token, a token without the events
    // scope, timeMin equal to timeMax, orderBy=startTime without singleEvents, a made-up page
    // token, a reused id, an upper-case id, a missing end, an unsupported sendUpdates value, a
    // body that is not JSON, and a calendar the caller cannot reach.
    const std::vector<Case> cases = {
        {HttpMethod::get, "users/me/calendarList", "ya29.unknown", "", 401, "authError"},
        {HttpMethod::get, "users/me/calendarList", "", "", 401, "required"},
        {HttpMethod::get, "calendars/primary/events", "ya29.list-only", "", 403,
         "insufficientPermissions"},
        {HttpMethod::get,
         "calendars/primary/"
         "events?timeMin=2026-12-14T10%3A00%3A00Z&timeMax=2026-12-14T10%3A00%3A00Z",
         "ya29.lan", "", 400, "timeRangeEmpty"},
        {HttpMethod::get, "calendars/primary/events?orderBy=startTime", "ya29.lan", "", 400,
         "badRequest"},
        {HttpMethod::get, "calendars/primary/events?pageToken=made-up", "ya29.lan", "", 400,
         "invalid"},
        {HttpMethod::post, "calendars/primary/events", "ya29.lan", R"({"id":"abcde12345"})", 409,
         "duplicate"},
        {HttpMethod::post, "calendars/primary/events", "ya29.lan",
         R"({"id":"UPPER","start":{"date":"2026-12-14"},"end":{"date":"2026-12-15"}})", 400,
         "invalid"},
        {HttpMethod::post, "calendars/primary/events", "ya29.lan",
         R"({"start":{"date":"2026-12-14"}})", 400, "required"},
        {HttpMethod::post, "calendars/primary/events?sendUpdates=some", "ya29.lan", kEvent, 400,
         "invalid"},
        {HttpMethod::post, "calendars/primary/events", "ya29.lan", "not json", 400, "parseError"},
        {HttpMethod::get, "calendars/nobody%40example.com/events", "ya29.lan", "", 404, "notFound"},
    };
    for (const Case& c : cases) {
        const HttpResponse response = call(c.method, c.path, c.token, c.body);
        EXPECT_EQ(response.status, c.status) << c.path << " " << c.body;
        // Every refusal in the table comes back as JSON, with the status repeated in "code" and a
        // string domain.
        EXPECT_EQ(response.mimeType, "application/json") << c.path;
        const json body = error(response);
        EXPECT_EQ(body["code"], c.status);
        EXPECT_EQ(body["errors"][0]["reason"], c.reason) << c.path << " " << c.body;
        EXPECT_EQ(body["errors"][0]["domain"].is_string(), true);
    }
    // An unauthenticated call also carries the status name and a WWW-Authenticate challenge.
    const HttpResponse refused = call(HttpMethod::get, "users/me/calendarList", "ya29.unknown");
    EXPECT_EQ(error(refused)["status"], "UNAUTHENTICATED");
    EXPECT_EQ(refused.header("WWW-Authenticate"),
              "Bearer realm=\"https://accounts.google.com/\", error=\"invalid_token\"");
    // An unknown path gets an HTML page, not a JSON error.
    EXPECT_EQ(call(HttpMethod::get, "calendars/primary/nothing").mimeType, "text/html");
}

TEST_F(FakeGoogleCalendarTest, ListsArePagedFilteredAndCutToTheFieldsAsked) {
    // Lan ends up with three calendar entries: the primary one, a shared one as writer and one
    // where Lan may only see free/busy.
    calendar.addPrimary("1001", "lan@example.com");
    calendar.addCalendar("a/b#c@group.calendar.google.com", "Lớp 12A1",
                         {{"1001", "writer"}, {"2002", "reader"}});
    calendar.addCalendar("busy@group.calendar.google.com", "Bận", {{"1001", "freeBusyReader"}});
    const auto list = [&](const std::string& query) {
        return json::parse(call(HttpMethod::get, "users/me/calendarList" + query).body);
    };
    const json all = list("");
    // The primary calendar is listed first, then the others in the order they were added.
    ASSERT_EQ(all["items"].size(), 3u);
    EXPECT_EQ(all["items"][0]["primary"], true);
    EXPECT_EQ(all["items"][1]["accessRole"], "writer");
    // minAccessRole=reader drops the free/busy-only entry, which leaves 2 of the 3.
    EXPECT_EQ(list("?minAccessRole=reader")["items"].size(), 2u);
    // fields trims the reply to the named members: here only kind, and below only each item's id.
    EXPECT_EQ(list("?fields=kind"), json({{"kind", "calendar#calendarList"}}));
    EXPECT_EQ(list("?fields=items(id)&minAccessRole=writer"),
              json({{"items",
                     {{{"id", "lan@example.com"}}, {{"id", "a/b#c@group.calendar.google.com"}}}}}));
    // With maxResults=2 the first page holds two entries and a page token. The second page holds
    // the third entry, has no further page token and ends with a sync token.
    const json first = list("?maxResults=2");
    ASSERT_EQ(first["items"].size(), 2u);
    const json second =
        list("?maxResults=2&pageToken=" + first["nextPageToken"].get<std::string>());
    EXPECT_EQ(second["items"][0]["id"], "busy@group.calendar.google.com");
    EXPECT_FALSE(second.contains("nextPageToken"));
    EXPECT_TRUE(second.contains("nextSyncToken"));

    // Events by the time they overlap, in start order, with the id's "/" and "#" encoded.
    const std::string shared = "calendars/a%2Fb%23c%40group.calendar.google.com/events";
    // In UTC, "early" runs from 01:00 to 02:00, "late" from 15:00 to 16:00, and "before" ends
    // exactly at the window's 00:00 start. Ordered by start, "early" coming first means "before"
    // must be left out. With maxResults=1 a page token remains for the rest.
    for (const auto& [summary, start, end] :
         {std::tuple{"late", "2026-12-14T15:00:00Z", "2026-12-14T16:00:00Z"},
          std::tuple{"early", "2026-12-14T08:00:00+07:00", "2026-12-14T09:00:00+07:00"},
          std::tuple{"before", "2026-12-13T22:00:00Z", "2026-12-14T00:00:00Z"}}) {
        const json body = {
            {"summary", summary}, {"start", {{"dateTime", start}}}, {"end", {{"dateTime", end}}}};
        ASSERT_EQ(call(HttpMethod::post, shared, "ya29.lan", body.dump()).status, 200);
    }
    const json events = json::parse(
        call(HttpMethod::get,
             shared + "?timeMin=2026-12-14T00%3A00%3A00Z&timeMax=2026-12-15T00%3A00%3A00Z"
                      "&singleEvents=true&orderBy=startTime&maxResults=1",
             "ya29.minh")
            .body);
    ASSERT_EQ(events["items"].size(), 1u) << events;
    EXPECT_EQ(events["items"][0]["summary"], "early");
    // Minh reads the shared calendar through the reader role granted when it was added, and the
    // listing reports that role.
    EXPECT_EQ(events["accessRole"], "reader");
    EXPECT_TRUE(events.contains("nextPageToken"));
    // A reader may not write.
    const HttpResponse denied = call(HttpMethod::post, shared, "ya29.minh", kEvent);
    EXPECT_EQ(denied.status, 403);
    EXPECT_EQ(error(denied)["errors"][0]["reason"], "requiredAccessLevel");
}

TEST_F(FakeGoogleCalendarTest, KnobsRefuseRedirectHoldAndOversize) {
    // The refusal is one-shot: the next call is served normally.
    calendar.unauthorizedOnce();
    EXPECT_EQ(call(HttpMethod::get, "users/me/calendarList").status, 401);
    EXPECT_EQ(call(HttpMethod::get, "users/me/calendarList").status, 200);

    // The redirect stays in force until it is cleared with nullopt.
    calendar.redirect("https://www.googleapis.com/elsewhere", 301);
    const HttpResponse moved = call(HttpMethod::get, "users/me/calendarList");
    EXPECT_EQ(moved.status, 301);
    EXPECT_EQ(moved.header("Location"), "https://www.googleapis.com/elsewhere");
    calendar.redirect(std::nullopt);

    // Pads the reply to exactly the given size while keeping it a parseable JSON object.
    calendar.oversize(1000);
    const HttpResponse big = call(HttpMethod::get, "users/me/calendarList");
    EXPECT_EQ(big.body.size(), 1000u);
    EXPECT_TRUE(json::parse(big.body).is_object());
    calendar.oversize(std::nullopt);

    // A stall with a duration answers 200 once the duration passes, well inside the client's 20
    // second timeout.
    calendar.stall(true, 50ms);
    EXPECT_EQ(call(HttpMethod::get, "users/me/calendarList").status, 200)
        << "answered after the limit";
    // Without a duration the request is held until release. It runs on another thread so this one
    // can wait until it is held and then let it go.
    calendar.stall(true);
    auto held = std::async(std::launch::async,
                           [&] { return call(HttpMethod::get, "users/me/calendarList").status; });
    ASSERT_TRUE(server.waitForHeld(1));
    server.release();
    EXPECT_EQ(held.get(), 200);
    // Six calendar list calls were made above: the refused one, its retry, the redirected one, the
    // oversized one and the two stalled ones.
    EXPECT_EQ(calendar.calls("calendarList"), 6u);
}

}  // namespace
}  // namespace quillory
