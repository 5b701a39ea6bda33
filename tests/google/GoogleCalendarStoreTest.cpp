/*
 * Checks how GoogleCalendarStore turns page descriptions into Google Calendar HTTP requests and
 * serves them for the current library. The first tests call its static helpers, makeRequest, key
 * and info, with no fakes at all. The fixture then wires a manual clock, a fake secret store
 * behind AccountVault, a fake Google with two consenting accounts, and that Google's fake
 * Calendar. A connection is made by calling begin for the scope and passing the returned attempt
 * number to connect, with a grant obtained through a sheet that follows Google's redirects; every
 * later call goes through handle. Races are staged by holding a fake's answer, starting a request
 * on another thread, changing the stored grant or login, then releasing the answer.
 */
#include <glib.h>
#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "account/AccountVault.h"
#include "account/FakeSecretStore.h"
#include "core/Config.h"
#include "core/Digest.h"
#include "core/Executors.h"
#include "core/ThrownError.h"
#include "core/Time.h"
#include "fakes/FakeGoogle.h"
#include "fakes/FakeGoogleCalendar.h"
#include "google/FollowingSheet.h"
#include "google/GoogleCalendarStore.h"

namespace quillory {
namespace {

using json = nlohmann::json;
using fakes::FakeGoogle;
using namespace std::chrono_literals;

// Two Google accounts; each account key the store reports is derived from the subject, not from
// the email.
constexpr const char* kSubject = "110248495921238986420";
constexpr const char* kEmail = "lan@example.com";
constexpr const char* kOtherSubject = "220000000000000000002";
constexpr const char* kOtherEmail = "minh@example.com";
// The message thrown for any description makeRequest refuses; tests compare messages exactly, so
// any change to the text breaks them.
constexpr const char* kInvalid = "Yêu cầu Google Calendar không hợp lệ.";
// The message a request gets when the stored connection changed while it was in flight.
constexpr const char* kChanged = "Kết nối Google Calendar đã thay đổi. Hãy mở lại Nguồn lịch.";
// Vietnam's public holidays, as Google names that calendar: an id with "#" and "@".
constexpr const char* kHolidays = "vi.vietnamese#holiday@group.v.calendar.google.com";
// 2026-12-14T10:00:00Z and the widest window after it.
constexpr std::int64_t kFrom = 1'797'242'400'000;
// 3,974,400,000 ms is 46 days, so kFrom + kWidest is 2027-01-29T10:00:00Z, the largest "to" the
// events action accepts.
constexpr std::int64_t kWidest = 3'974'400'000;

// Runs the action, which is expected to throw, and returns the thrown error's message so tests can
// compare the user-facing text.
template <typename Action>
std::string errorOf(Action&& action) {
    return testing::thrownBy(std::forward<Action>(action)).message();
}

std::string headerOf(const HttpRequest& request, std::string_view name) {
    for (const auto& header : request.headers) {
        if (header.name == name) {
            return header.value;
        }
    }
    return "<none>";
}

// Builds a timed event placed by minutes after kFrom; event("Ôn tập", 0, 60) runs from
// 2026-12-14T10:00:00Z to 11:00:00Z.
json event(const std::string& summary, std::int64_t startMinutes, std::int64_t minutes) {
    const auto at = [](std::int64_t offset) {
        return timefmt::formatIso8601(timefmt::fromMillisSince1970(kFrom + offset * 60'000));
    };
    return {{"summary", summary},
            {"start", {{"dateTime", at(startMinutes)}}},
            {"end", {{"dateTime", at(startMinutes + minutes)}}}};
}

// --- building requests ---------------------------------------------------------------------------

TEST(GoogleCalendarRequest, EachActionBuildsItsRequest) {
    const std::string base = "https://www.googleapis.com/calendar/v3/";
    struct Case {
        json description;
        bool probe;
        HttpMethod method;
        std::string url;
        std::string ifMatch;
        std::string body;
    };
    const json body = {{"summary", "Ôn tập Hóa"},
                       {"start", {{"dateTime", "2026-12-14T10:00:00Z"}}},
                       {"end", {{"dateTime", "2026-12-14T11:00:00Z"}}}};
    // Every expected query lists its parameters in alphabetical order, and reserved characters in
    // values are percent-encoded: page token "a b+c/=" becomes a%20b%2Bc%2F%3D, and an empty page
    // token is dropped. Times are rounded down to whole seconds, so from = -1500.5 ms becomes
    // 1969-12-31T23:59:58Z and to = 999.9 ms becomes 1970-01-01T00:00:00Z.
    const std::vector<Case> cases = {
        {{{"action", "sources"}},
         false,
         HttpMethod::get,
         base + "users/me/calendarList?maxResults=250&minAccessRole=reader",
         "<none>",
         ""},
        {{{"action", "sources"}},
         true,
         HttpMethod::get,
         base + "users/me/calendarList?fields=kind&maxResults=1&minAccessRole=reader",
         "<none>",
         ""},
        {{{"action", "sources"}, {"pageToken", "a b+c/="}},
         false,
         HttpMethod::get,
         base +
             "users/me/calendarList?maxResults=250&minAccessRole=reader&pageToken=a%20b%2Bc%2F%3D",
         "<none>",
         ""},
        {{{"action", "sources"}, {"pageToken", ""}},
         false,
         HttpMethod::get,
         base + "users/me/calendarList?maxResults=250&minAccessRole=reader",
         "<none>",
         ""},
        {{{"action", "events"},
          {"remote", kHolidays},
          {"from", kFrom},
          {"to", kFrom + kWidest},
          {"pageToken", "next"}},
         false,
         HttpMethod::get,
         base +
             "calendars/vi.vietnamese%23holiday%40group.v.calendar.google.com/events"
             "?maxResults=250&orderBy=startTime&pageToken=next&showDeleted=false"
             "&singleEvents=true&timeMax=2027-01-29T10%3A00%3A00Z&timeMin=2026-12-14T10%3A00%3A00Z",
         "<none>",
         ""},
        // Fractions of a second are left out; dates before 1970 work the same way.
        {{{"action", "events"}, {"remote", "primary"}, {"from", -1500.5}, {"to", 999.9}},
         false,
         HttpMethod::get,
         base +
             "calendars/primary/events?maxResults=250&orderBy=startTime&showDeleted=false"
             "&singleEvents=true&timeMax=1970-01-01T00%3A00%3A00Z&timeMin=1969-12-31T23%3A59%3A58Z",
         "<none>",
         ""},
        {{{"action", "get"}, {"remote", "primary"}, {"event", "a/b?c"}},
         false,
         HttpMethod::get,
         base + "calendars/primary/events/a%2Fb%3Fc",
         "<none>",
         ""},
        {{{"action", "insert"}, {"remote", "primary"}, {"body", body}},
         false,
         HttpMethod::post,
         base + "calendars/primary/events?sendUpdates=none",
         "<none>",
         body.dump()},
        {{{"action", "patch"},
          {"remote", "primary"},
          {"event", "e1"},
          {"etag", "\"3181161784712000\""},
          {"body", {{"summary", "Đổi giờ"}}}},
         false,
         HttpMethod::patch,
         base + "calendars/primary/events/e1?sendUpdates=none",
         "\"3181161784712000\"",
         R"({"summary":"Đổi giờ"})"},
        {{{"action", "remove"}, {"remote", "primary"}, {"event", "e1"}, {"etag", "\"1\""}},
         false,
         HttpMethod::delete_,
         base + "calendars/primary/events/e1?sendUpdates=none",
         "\"1\"",
         ""},
    };
    // Each built request carries the bearer token, a 35 s timeout and a 12,582,912-byte (12 MiB)
    // body cap. Content-Type is set only when a body is sent, and If-Match only for patch and
    // remove, with the etag copied as given.
    for (const Case& c : cases) {
        const HttpRequest request =
            GoogleCalendarStore::makeRequest(c.description, "ya29.tok", c.probe);
        EXPECT_EQ(request.method, c.method) << c.description;
        EXPECT_EQ(request.url, c.url) << c.description;
        EXPECT_EQ(headerOf(request, "Authorization"), "Bearer ya29.tok");
        EXPECT_EQ(headerOf(request, "If-Match"), c.ifMatch) << c.description;
        EXPECT_EQ(request.body, c.body) << c.description;
        EXPECT_EQ(headerOf(request, "Content-Type"),
                  c.body.empty() ? "<none>" : "application/json");
        EXPECT_EQ(request.timeout, 35s);
        EXPECT_EQ(request.maxBodyBytes, 12'582'912u);
    }
}

TEST(GoogleCalendarRequest, DescriptionsOutsideTheRulesAreRefused) {
    const json body = event("Ôn tập", 0, 60);
    // Returns a copy of the description with one key replaced, so each refused case differs from a
    // passing one in a single field.
    const auto with = [](json description, const char* key, json value) {
        description[key] = std::move(value);
        return description;
    };
    const json events = {
        {"action", "events"}, {"remote", "primary"}, {"from", kFrom}, {"to", kFrom + kWidest}};
    const json patch = {{"action", "patch"},
                        {"remote", "primary"},
                        {"event", "e1"},
                        {"etag", "\"1\""},
                        {"body", body}};
    const json insert = {{"action", "insert"}, {"remote", "primary"}, {"body", body}};
    // A remote id of 1024 characters passes and one of 1025 is refused; page tokens likewise stop
    // at 4096 characters, and etags at 512 including their quotes.
    const std::string longest(1024, 'a');
    // Each pair: a description that passes, and ones just past it.
    const std::vector<std::pair<json, std::vector<json>>> cases = {
        {events,
         {with(events, "to", kFrom + kWidest + 1), with(events, "to", kFrom),
          with(events, "to", kFrom - 1), with(events, "to", "1797242460000"),
          with(events, "from", nullptr), with(events, "from", std::nan("")),
          with(with(events, "from", 2.534023008e14), "to", 2.534023008e14 + 1)}},
        {with(with(events, "from", -2.5340230079e14), "to", -2.5340230079e14 + 1),
         {with(with(events, "from", -2.534023008e14), "to", -2.534023008e14 + 1)}},
        {with(events, "remote", longest),
         {with(events, "remote", longest + "a"), with(events, "remote", ".."),
          with(events, "remote", "."), with(events, "remote", ""), with(events, "remote", 7)}},
        {with(events, "pageToken", std::string(4096, 'p')),
         {with(events, "pageToken", std::string(4097, 'p'))}},
        {{{"action", "get"}, {"remote", "primary"}, {"event", "..x"}},
         {{{"action", "get"}, {"remote", "primary"}},
          {{"action", "get"}, {"remote", "primary"}, {"event", ".."}}}},
        {with(patch, "etag", "\"" + std::string(510, 'e') + "\""),
         {with(patch, "etag", "\"" + std::string(511, 'e') + "\""), with(patch, "etag", "abc"),
          with(patch, "etag", "\"abc"), with(patch, "etag", "W/\"abc\""), with(patch, "etag", 1),
          with(patch, "etag", "\"a\r\nX-Evil: 1\""), with(patch, "etag", "\"a\u200bb\""),
          json{{"action", "patch"}, {"remote", "primary"}, {"event", "e1"}, {"body", body}}}},
        {with(insert, "body", with(body, "extendedProperties", {{"private", {{"q", "1"}}}})),
         {with(insert, "body", with(body, "attendees", json::array({{{"email", "a@b.c"}}}))),
          with(insert, "body", with(body, "summary", "")),
          with(insert, "body", with(body, "summary", 3)),
          with(insert, "body", json{{"start", body["start"]}, {"end", body["end"]}}),
          with(insert, "body", "{}"), json{{"action", "insert"}, {"remote", "primary"}},
          with(patch, "body", json{{"summary", "x"}, {"colorId", "3"}})}},
        {{{"action", "sources"}},
         {json::object(), {{"action", "update"}}, {{"action", 5}}, json::array()}},
    };
    // "to" must be after "from" and at most kWidest later, so kFrom + kWidest passes and one
    // millisecond more fails; times must be numbers, not strings, null or NaN. Etags must be
    // strong, quoted and free of control or invisible characters. Bodies may carry
    // extendedProperties but not attendees or colorId, and inserts need a non-empty string
    // summary.
    for (const auto& [passes, refused] : cases) {
        EXPECT_NO_THROW(GoogleCalendarStore::makeRequest(passes, "t", false)) << passes;
        for (const json& description : refused) {
            EXPECT_EQ(errorOf([&] { GoogleCalendarStore::makeRequest(description, "t", false); }),
                      kInvalid)
                << description;
        }
    }
    // A refusal is a HostError in the "Quillory.Account" domain with code 1.
    const HostError error =
        testing::thrownBy([&] { GoogleCalendarStore::makeRequest(json::object(), "t", false); });
    EXPECT_EQ(error.domain(), "Quillory.Account");
    EXPECT_EQ(error.code(), 1);
}

// The key is the first 32 hex digits of the SHA-256 of the subject, as the connect test also
// computes with sha256Hex; the email plays no part in it. Without a grant, info reports only
// connected false.
TEST(GoogleCalendarRequest, TheAccountKeyIsTheSubjectsDigest) {
    GoogleGrant grant;
    grant.subject = "abc";
    grant.email = "x@example.com";
    EXPECT_EQ(GoogleCalendarStore::key(grant), "ba7816bf8f01cfea414140de5dae2223");
    EXPECT_EQ(GoogleCalendarStore::info(std::nullopt), json({{"connected", false}}));
    EXPECT_EQ(GoogleCalendarStore::info(grant),
              json({{"connected", true},
                    {"account", "ba7816bf8f01cfea414140de5dae2223"},
                    {"email", "x@example.com"}}));
}

// --- the store against the fakes -----------------------------------------------------------------

// The guest library, the fake Google with two consenting accounts and its Calendar, and the store.
class GoogleCalendarStoreTest : public ::testing::Test {
  protected:
    // Installs the clock and secret store process-wide for the store to find. The destructor
    // uninstalls both, so a later test never sees this fixture's instances.
    GoogleCalendarStoreTest() {
        MainThread::claim();
        Clock::install(&clock);
        AccountVault::install(secrets);
        google.addAccount({kSubject, kEmail});
        google.addAccount({kOtherSubject, kOtherEmail});
    }
    ~GoogleCalendarStoreTest() override {
        AccountVault::install(nullptr);
        Clock::install(nullptr);
    }

    template <typename Work>
    auto onWorker(Work work) {
        // Runs the work on another thread and pumps the default GLib main context about every
        // millisecond until the work finishes, so anything it schedules onto the main context runs
        // while this thread waits.
        auto result = std::async(std::launch::async, work);
        while (result.wait_for(0ms) != std::future_status::ready) {
            g_main_context_iteration(nullptr, FALSE);
            std::this_thread::sleep_for(1ms);
        }
        return result.get();
    }

    // A grant from the token endpoint for the calendar scopes, as `email`.
    GoogleGrant grantFor(const std::string& email) {
        // chooseAccount decides which of the two accounts consents on the sheet, and the grant
        // asks for the calendar scopes.
        auto sheet = std::make_shared<FollowingSheet>(config, [] { return true; });
        NativeGoogleBrowser browser(sheet, config);
        google.chooseAccount(email);
        return onWorker([&] { return browser.authorize({.calendar = true}).grant; });
    }

    // Connects `email` for the guest library and returns the account key.
    std::string connect(const std::string& email = kEmail) {
        const GoogleGrant grant = grantFor(email);
        // begin hands out the scope's current attempt number, and connect succeeds only with a
        // number that is still current.
        const std::int64_t attempt = store.begin("guest");
        return store.connect(grant, "guest", attempt)["account"];
    }

    std::optional<GoogleGrant> slot() const {
        // Reads the guest's Google Calendar grant slot directly, without going through the store,
        // so tests see exactly what was written; store_ writes that slot to stage expired or
        // stripped grants.
        return GoogleGrantVault(GoogleGrantVault::googleCalendar, *secrets).read("guest");
    }
    void store_(const GoogleGrant& grant) const {
        GoogleGrantVault(GoogleGrantVault::googleCalendar, *secrets).write(grant, "guest");
    }

    // Every calendar request names the guest scope and the account key it expects; the store
    // refuses a mismatch without sending anything.
    json ask(const std::string& account, json description) {
        description["scope"] = "guest";
        description["account"] = account;
        return store.handle("calendarGoogleRequest", description);
    }
    std::string refusal(const std::string& account, json description) {
        return errorOf([&] { ask(account, std::move(description)); });
    }

    // The widest events window allowed, starting at kFrom.
    static json window(const std::string& remote = "primary") {
        return {{"action", "events"}, {"remote", remote}, {"from", kFrom}, {"to", kFrom + kWidest}};
    }

    // Whole seconds, so grants read back from their stored form compare equal.
    ManualClock clock{std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())};
    std::shared_ptr<testing::FakeSecretStore> secrets =
        std::make_shared<testing::FakeSecretStore>();
    FakeGoogle google;
    fakes::FakeGoogleCalendar calendar{google};
    // Members initialise in declaration order: google comes before calendar and config, which take
    // its endpoints, and store comes last because it is built from config.
    Config config = [this] {
        Config made = Config::defaults();
        google.applyTo(made);
        return made;
    }();
    GoogleCalendarStore store{config};
};

TEST_F(GoogleCalendarStoreTest, ConnectProbesTheListAndKeepsTheStoredRefreshToken) {
    const GoogleGrant grant = grantFor(kEmail);
    ASSERT_TRUE(grant.refresh);
    // begin starts at 0 for the guest scope; any other scope, the empty one included, is refused
    // while no one is signed in.
    EXPECT_EQ(store.begin("guest"), 0);
    EXPECT_EQ(errorOf([&] { store.begin("uidSomeone"); }), "Thư viện đã chuyển tài khoản.");
    EXPECT_EQ(errorOf([&] { store.begin(""); }), "Thư viện đã chuyển tài khoản.");

    // Both calendar scopes are needed.
    GoogleGrant narrow = grant;
    narrow.scopes.erase(googlescope::calendarEvents);
    // Removing only the events scope is enough for the grant to be refused.
    EXPECT_EQ(errorOf([&] { store.connect(narrow, "guest", 0); }),
              "Chưa cấp đủ quyền Google Calendar.");
    // The probe must be answered 200: a refusal, a redirect or a failing network are alike.
    const std::string probeRefused =
        "Google chưa cho phép đọc danh sách lịch. Kiểm tra quyền và việc bật Google Calendar API "
        "cho dự án.";
    calendar.override("calendarList", fakes::calendarError(403));
    EXPECT_EQ(errorOf([&] { store.connect(grant, "guest", 0); }), probeRefused);
    calendar.clearOverride("calendarList");
    calendar.redirect("https://www.googleapis.com/calendar/v3/users/me/calendarList");
    // A redirect back to the same list URL is refused like the 403, because the probe needs a 200
    // and does not follow the redirect.
    EXPECT_EQ(errorOf([&] { store.connect(grant, "guest", 0); }), probeRefused);
    calendar.redirect(std::nullopt);
    // The failed connects wrote nothing to the vault.
    EXPECT_FALSE(slot());

    // Attempt 0 still works here because the failed connects did not advance the counter.
    EXPECT_EQ(store.connect(grant, "guest", 0),
              json({{"connected", true},
                    {"account", sha256Hex(kSubject).substr(0, 32)},
                    {"email", kEmail}}));
    EXPECT_EQ(*slot(), grant);
    // The last Calendar request is the probe, the short calendarList query, sent with the grant's
    // access token.
    const auto probe = calendar.requests().back();
    EXPECT_EQ(probe.target,
              "/calendar/v3/users/me/calendarList?fields=kind&maxResults=1&minAccessRole=reader");
    EXPECT_EQ(probe.header("Authorization"), "Bearer " + grant.access);
    // A connect begun before that one lost the race.
    EXPECT_EQ(errorOf([&] { store.connect(grant, "guest", 0); }), "Kết nối lịch đã thay đổi.");

    // The same Google account again, without a refresh token: the stored one stays.
    GoogleGrant again = grantFor(kEmail);
    again.refresh.reset();
    // Each connect after a successful one needs a fresh attempt number from begin.
    store.connect(again, "guest", store.begin("guest"));
    EXPECT_EQ(slot()->access, again.access);
    EXPECT_EQ(slot()->refresh, grant.refresh);
    // Another account without one has none.
    GoogleGrant other = grantFor(kOtherEmail);
    other.refresh.reset();
    // For a different account, a missing refresh token is stored as missing; the earlier account's
    // token is not carried over.
    EXPECT_EQ(store.connect(other, "guest", store.begin("guest"))["email"], kOtherEmail);
    EXPECT_FALSE(slot()->refresh);
}

TEST_F(GoogleCalendarStoreTest, StatusAndDisconnectNameTheConnectedAccount) {
    const json guest = {{"scope", "guest"}};
    EXPECT_EQ(store.handle("calendarGoogleStatus", guest), json({{"connected", false}}));
    const std::string account = connect();
    EXPECT_EQ(store.handle("calendarGoogleStatus", guest),
              json({{"connected", true}, {"account", account}, {"email", kEmail}}));
    // Disconnect needs the connected account's key; a missing key, a non-string key or a different
    // key is refused.
    for (const json& wrong : {json{{"scope", "guest"}}, json{{"scope", "guest"}, {"account", 5}},
                              json{{"scope", "guest"}, {"account", std::string(32, '0')}}}) {
        EXPECT_EQ(errorOf([&] { store.handle("calendarGoogleDisconnect", wrong); }),
                  "Tài khoản lịch đã thay đổi.")
            << wrong;
    }
    const json disconnect = {{"scope", "guest"}, {"account", account}};
    EXPECT_EQ(store.handle("calendarGoogleDisconnect", disconnect), json({{"connected", false}}));
    EXPECT_FALSE(slot());
    // After a disconnect the key matches nothing, so a repeat disconnect is refused.
    EXPECT_EQ(errorOf([&] { store.handle("calendarGoogleDisconnect", disconnect); }),
              "Tài khoản lịch đã thay đổi.");
    // Each successful connect and disconnect advances the attempt counter by one, so begin now
    // returns 2.
    EXPECT_EQ(store.begin("guest"), 2) << "one connect and one disconnect";
    EXPECT_EQ(errorOf([&] { store.handle("calendarGoogleFrobnicate", guest); }),
              "Thao tác Google Calendar không hợp lệ.");

    // Only the current library's scope is served: once signed in, not the guest's.
    for (const json& notMine : {json::object(), json{{"scope", 1}}, json{{"scope", "uid1"}}}) {
        // The scope must be a string naming the current library; while nobody is signed in, that
        // is "guest" only.
        EXPECT_EQ(errorOf([&] { store.handle("calendarGoogleStatus", notMine); }),
                  "Thư viện đã chuyển tài khoản.")
            << notMine;
    }
    NotebookLogin login;
    login.uid = "uid1";
    login.email = kEmail;
    login.refresh = "refresh";
    login.token = "token";
    login.expires = clock.now() + 1h;
    // Storing a login in the shared AccountVault switches the current library to uid1, whose
    // calendar slot is empty.
    AccountVault::shared().store(login);
    EXPECT_EQ(errorOf([&] { store.handle("calendarGoogleStatus", guest); }),
              "Thư viện đã chuyển tài khoản.");
    EXPECT_EQ(store.handle("calendarGoogleStatus", {{"scope", "uid1"}}),
              json({{"connected", false}}));
}

TEST_F(GoogleCalendarStoreTest, EventsAreListedInsertedPatchedAndRemovedWithTheirEtags) {
    const std::string account = connect();
    calendar.addCalendar(kHolidays, "Ngày lễ ở Việt Nam", {{kSubject, "reader"}});
    calendar.addEvent(kHolidays, {{"summary", "Tết Dương lịch"},
                                  {"start", {{"date", "2027-01-01"}}},
                                  {"end", {{"date", "2027-01-02"}}}});

    // The list holds the primary calendar, whose id is the account email, followed by the holidays
    // calendar the account can read.
    const json sources = ask(account, {{"action", "sources"}});
    EXPECT_EQ(sources["status"], 200);
    ASSERT_EQ(sources["data"]["items"].size(), 2u) << sources;
    EXPECT_EQ(sources["data"]["items"][0]["id"], kEmail);
    EXPECT_EQ(sources["data"]["items"][1]["id"], kHolidays);
    // Pages are followed with the page token the page hands back.
    calendar.setMaxPageSize(1);
    const json first = ask(account, {{"action", "sources"}});
    ASSERT_TRUE(first["data"].contains("nextPageToken")) << first;
    const json second =
        ask(account, {{"action", "sources"}, {"pageToken", first["data"]["nextPageToken"]}});
    EXPECT_EQ(second["data"]["items"][0]["id"], kHolidays);
    calendar.setMaxPageSize(std::nullopt);

    // The id's "#" and "@" travel percent-encoded and Google reads the id back whole.
    const json holidays = ask(account, window(kHolidays));
    ASSERT_EQ(holidays["data"]["items"].size(), 1u) << holidays;
    EXPECT_EQ(holidays["data"]["items"][0]["summary"], "Tết Dương lịch");
    EXPECT_TRUE(calendar.requests().back().target.starts_with(
        "/calendar/v3/calendars/vi.vietnamese%23holiday%40group.v.calendar.google.com/events?"));
    // A reader cannot write there: Google's refusal reaches the page as it is.
    const json readOnly =
        ask(account, {{"action", "insert"}, {"remote", kHolidays}, {"body", event("Học", 0, 60)}});
    // Google's 403 reaches the page as status and body; the store does not turn it into a thrown
    // error.
    EXPECT_EQ(readOnly["status"], 403);
    EXPECT_EQ(readOnly["data"]["error"]["errors"][0]["reason"], "requiredAccessLevel");

    const json inserted =
        ask(account,
            {{"action", "insert"}, {"remote", "primary"}, {"body", event("Ôn tập Hóa", 30, 60)}});
    ASSERT_EQ(inserted["status"], 200) << inserted;
    const std::string id = inserted["data"]["id"];
    const std::string etag = inserted["data"]["etag"];
    // Writes ask Google to send no updates to attendees.
    EXPECT_EQ(calendar.requests().back().param("sendUpdates"), "none");
    EXPECT_EQ(ask(account, window())["data"]["items"][0]["id"], id);
    EXPECT_EQ(
        ask(account, {{"action", "get"}, {"remote", "primary"}, {"event", id}})["data"]["summary"],
        "Ôn tập Hóa");

    const json patched = ask(account, {{"action", "patch"},
                                       {"remote", "primary"},
                                       {"event", id},
                                       {"etag", etag},
                                       {"body", {{"summary", "Ôn tập Hóa học"}}}});
    ASSERT_EQ(patched["status"], 200) << patched;
    // A successful patch gives the event a new etag.
    EXPECT_NE(patched["data"]["etag"], etag);
    EXPECT_EQ(calendar.event(kEmail, id)->at("summary"), "Ôn tập Hóa học");
    // The old etag no longer matches.
    const json stale =
        ask(account, {{"action", "remove"}, {"remote", "primary"}, {"event", id}, {"etag", etag}});
    // The old etag now fails If-Match, and Google's 412 is passed through unchanged.
    EXPECT_EQ(stale["status"], 412);
    EXPECT_EQ(stale["data"]["error"]["errors"][0]["reason"], "conditionNotMet");

    const json removed = ask(account, {{"action", "remove"},
                                       {"remote", "primary"},
                                       {"event", id},
                                       {"etag", patched["data"]["etag"]}});
    // A 204 removal has no body, which reaches the page as an empty object.
    EXPECT_EQ(removed, json({{"status", 204}, {"data", json::object()}}));
    EXPECT_EQ(ask(account, window())["data"]["items"], json::array());
    const json missing =
        ask(account, {{"action", "get"}, {"remote", "nobody@example.com"}, {"event", id}});
    EXPECT_EQ(missing["status"], 404);
    EXPECT_EQ(missing["data"]["error"]["status"], "NOT_FOUND");

    // Refused descriptions send nothing; a request for another account key is refused first.
    const std::size_t sent = calendar.requests().size();
    EXPECT_EQ(refusal(account, {{"action", "patch"},
                                {"remote", "primary"},
                                {"event", id},
                                {"body", {{"summary", "x"}}}}),
              kInvalid);
    EXPECT_EQ(
        refusal(account,
                {{"action", "remove"}, {"remote", "primary"}, {"event", id}, {"etag", "unquoted"}}),
        kInvalid);
    EXPECT_EQ(refusal(account,
                      {{"action", "events"}, {"remote", ".."}, {"from", kFrom}, {"to", kFrom + 1}}),
              kInvalid);
    // A key that does not match the connected account gets its own message.
    EXPECT_EQ(refusal(std::string(32, 'f'), {{"action", "sources"}}),
              "Hãy kết nối lại lịch của đúng tài khoản Google.");
    // None of the refused requests reached Calendar.
    EXPECT_EQ(calendar.requests().size(), sent);
}

TEST_F(GoogleCalendarStoreTest, ARefusedTokenIsRenewedOnceAndThePageSeesTheSecondAnswer) {
    const std::string account = connect();
    const std::string before = slot()->access;
    const std::size_t renewals = google.calls(FakeGoogle::token);

    // The next Calendar request answers 401 once; the store renews the token and repeats the
    // request with the new one.
    calendar.unauthorizedOnce(1);
    const json answer = ask(account, {{"action", "sources"}});
    EXPECT_EQ(answer["status"], 200);
    EXPECT_EQ(answer["data"]["kind"], "calendar#calendarList");
    EXPECT_EQ(google.calls(FakeGoogle::token), renewals + 1);
    const auto requests = calendar.requests();
    ASSERT_GE(requests.size(), 2u);
    // The second-to-last request used the old token, and the last one used the renewed token now
    // in the vault.
    EXPECT_EQ(requests[requests.size() - 2].header("Authorization"), "Bearer " + before);
    EXPECT_EQ(requests.back().header("Authorization"), "Bearer " + slot()->access);
    EXPECT_NE(slot()->access, before);
    EXPECT_TRUE(slot()->refresh) << "the refresh token stays";

    // A second refusal is the page's answer: one renewal, two requests.
    calendar.unauthorizedOnce(2);
    const std::size_t sent = calendar.requests().size();
    const json refused = ask(account, {{"action", "sources"}});
    EXPECT_EQ(refused["status"], 401);
    EXPECT_EQ(refused["data"]["error"]["errors"][0]["reason"], "authError");
    EXPECT_EQ(google.calls(FakeGoogle::token), renewals + 2);
    EXPECT_EQ(calendar.requests().size(), sent + 2);

    // A revoked grant: Google refuses the token, and then the renewal.
    google.revoke(kEmail);
    EXPECT_EQ(refusal(account, {{"action", "sources"}}),
              "Google chưa xác nhận phiên. Hãy kết nối lại.");
}

TEST_F(GoogleCalendarStoreTest, AnExpiringTokenIsRenewedBeforeTheRequest) {
    const std::string account = connect();
    GoogleGrant grant = *slot();
    const std::size_t renewals = google.calls(FakeGoogle::token);

    // With 91 s left the token is used as it is; at 90 s it counts as expiring and is renewed
    // first, so the margin is 90 s inclusive.
    grant.expires = clock.now() + 91s;
    store_(grant);
    EXPECT_EQ(ask(account, {{"action", "sources"}})["status"], 200);
    EXPECT_EQ(google.calls(FakeGoogle::token), renewals);

    grant.expires = clock.now() + 90s;
    store_(grant);
    EXPECT_EQ(ask(account, {{"action", "sources"}})["status"], 200);
    EXPECT_EQ(google.calls(FakeGoogle::token), renewals + 1);
    const GoogleGrant renewed = *slot();
    EXPECT_NE(renewed.access, grant.access);
    EXPECT_EQ(renewed.refresh, grant.refresh) << "Google sent no new refresh token";
    // The new expiry is 3599 s after the manual clock's time, which has not moved.
    EXPECT_EQ(renewed.expires, clock.now() + 3599s);
    EXPECT_EQ(calendar.requests().back().header("Authorization"), "Bearer " + renewed.access);

    // A reply without an access token, and a grant without a refresh token.
    grant = renewed;
    grant.expires = clock.now();
    store_(grant);
    // A token reply with no access_token makes the renewal fail with the renewal error.
    google.override(FakeGoogle::token, fakes::answerJson({{"expires_in", 3599}}));
    EXPECT_EQ(refusal(account, {{"action", "sources"}}),
              "Chưa gia hạn được kết nối Google Calendar.");
    google.clearOverride(FakeGoogle::token);
    // Without a refresh token there is nothing to renew with, so the request fails and the stored
    // grant is left as it was.
    grant.refresh.reset();
    store_(grant);
    EXPECT_EQ(refusal(account, {{"action", "sources"}}),
              "Hãy kết nối lại Google Calendar để gia hạn quyền truy cập.");
    EXPECT_EQ(*slot(), grant) << "nothing was written";
}

TEST_F(GoogleCalendarStoreTest, TwoRequestsWithAnExpiredTokenShareTheFirstRenewal) {
    const std::string account = connect();
    GoogleGrant expired = *slot();
    expired.expires = clock.now();
    store_(expired);
    const std::size_t renewals = google.calls(FakeGoogle::token);
    // The first renewal to arrive waits; the second goes through and is stored first.
    google.override(FakeGoogle::token,
                    fakes::sequence({fakes::stall(google.handler(FakeGoogle::token)),
                                     google.handler(FakeGoogle::token)}));
    // Request a reaches the token endpoint first and is held there.
    auto a = std::async(std::launch::async, [&] { return ask(account, {{"action", "sources"}}); });
    ASSERT_TRUE(google.server().waitForHeld(1));
    // Request b's renewal goes through and is stored, and its Calendar request succeeds while a is
    // still held.
    auto b = std::async(std::launch::async, [&] { return ask(account, {{"action", "sources"}}); });
    EXPECT_EQ(b.get()["status"], 200);
    const std::string stored = slot()->access;
    EXPECT_NE(stored, expired.access);
    // Once released, a's renewal finishes late; the stored token has changed meanwhile, so a uses
    // the stored grant instead of its own result.
    google.server().release();
    EXPECT_EQ(a.get()["status"], 200);

    // The late renewal found the token changed: it used the stored grant and wrote nothing.
    EXPECT_EQ(google.calls(FakeGoogle::token), renewals + 2);
    EXPECT_EQ(slot()->access, stored);
    const auto requests = calendar.requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[requests.size() - 1].header("Authorization"), "Bearer " + stored);
    EXPECT_EQ(requests[requests.size() - 2].header("Authorization"), "Bearer " + stored);
}

TEST_F(GoogleCalendarStoreTest, AConnectionThatChangesDuringARequestFailsIt) {
    const std::string account = connect();
    const json disconnect = {{"scope", "guest"}, {"account", account}};

    // Disconnected while Google holds the answer.
    calendar.stall(true);
    auto pending = std::async(std::launch::async, [&] {
        return refusal(account, {{"action", "sources"}});
    });
    ASSERT_TRUE(google.server().waitForHeld(1));
    EXPECT_EQ(store.handle("calendarGoogleDisconnect", disconnect), json({{"connected", false}}));
    google.server().release();
    EXPECT_EQ(pending.get(), kChanged);
    calendar.stall(false);

    // Connected again (the same account) while a renewal waits at the token endpoint.
    const std::string again = connect();
    ASSERT_EQ(again, account);
    GoogleGrant expired = *slot();
    expired.expires = clock.now();
    store_(expired);
    // This time the renewal is held at the token endpoint. Clearing the override lets grantFor's
    // own token call through while the held renewal still waits.
    google.override(FakeGoogle::token, fakes::stall(google.handler(FakeGoogle::token)));
    pending = std::async(std::launch::async, [&] {
        return refusal(account, {{"action", "sources"}});
    });
    ASSERT_TRUE(google.server().waitForHeld(1));
    google.clearOverride(FakeGoogle::token);
    const GoogleGrant replacement = grantFor(kEmail);
    // Reconnecting replaces the grant, so the released renewal finds a different connection, fails
    // its request and writes nothing.
    store.connect(replacement, "guest", store.begin("guest"));
    google.server().release();
    EXPECT_EQ(pending.get(), kChanged);
    EXPECT_EQ(slot()->access, replacement.access) << "the late renewal wrote nothing";

    // Signing in switches the library while the answer is held.
    calendar.stall(true);
    pending = std::async(std::launch::async, [&] {
        return refusal(account, {{"action", "sources"}});
    });
    ASSERT_TRUE(google.server().waitForHeld(1));
    NotebookLogin login;
    login.uid = "uid1";
    login.email = kEmail;
    login.refresh = "refresh";
    login.token = "token";
    login.expires = clock.now() + 1h;
    // A login stored while the answer is held switches the library, so the held request reports
    // the library switch.
    AccountVault::shared().store(login);
    google.server().release();
    EXPECT_EQ(pending.get(), "Thư viện đã chuyển tài khoản.");
}

TEST_F(GoogleCalendarStoreTest, RepliesCarryTheStatusAndAnObjectOrNothing) {
    const std::string account = connect();
    const json sources = {{"action", "sources"}};
    // Replaces the calendarList answer and then asks for sources.
    const auto answerWith = [&](fakes::Behaviour behaviour) {
        calendar.override("calendarList", std::move(behaviour));
        return ask(account, sources);
    };
    // A 204, or an error status without a JSON object body, gives empty data: HTML on a 503 and an
    // array on a 404 both become {}.
    EXPECT_EQ(answerWith(fakes::answer(204, "")),
              json({{"status", 204}, {"data", json::object()}}));
    EXPECT_EQ(answerWith(fakes::answer(503, "<html>busy</html>", "text/html")),
              json({{"status", 503}, {"data", json::object()}}));
    EXPECT_EQ(answerWith(fakes::calendarError(429))["data"]["error"]["code"], 429);
    EXPECT_EQ(answerWith(fakes::answerJson(json::array(), 404)),
              json({{"status", 404}, {"data", json::object()}}));
    // A 2xx JSON object passes through together with its status.
    EXPECT_EQ(answerWith(fakes::answerJson({{"kind", "x"}}, 201)),
              json({{"status", 201}, {"data", {{"kind", "x"}}}}));
    // A 2xx answer other than 204 must be a JSON object; an array, plain text, an empty body or a
    // JSON string is refused.
    for (const fakes::Behaviour& unreadable :
         {fakes::answerJson(json::array()), fakes::answer(200, "not json"), fakes::answer(200, ""),
          fakes::answerJson("text", 202)}) {
        calendar.override("calendarList", unreadable);
        EXPECT_EQ(refusal(account, sources), "Chưa đọc được phản hồi Google Calendar.");
    }
    calendar.clearOverride("calendarList");

    // Redirects are answers, never followed.
    calendar.redirect("https://evil.example/calendar/v3/users/me/calendarList", 307);
    const std::size_t sent = calendar.requests().size();
    EXPECT_EQ(ask(account, sources), json({{"status", 307}, {"data", json::object()}}));
    EXPECT_EQ(calendar.requests().size(), sent + 1);
    calendar.redirect(std::nullopt);

    // 12 MiB is the most a body may hold, declared or not.
    for (const auto framing : {fakes::Framing::contentLength, fakes::Framing::chunked}) {
        calendar.oversize(12'582'912, framing);
        EXPECT_EQ(ask(account, sources)["status"], 200);
        calendar.oversize(12'582'913, framing);
        EXPECT_EQ(refusal(account, sources), "Google Calendar trả về dữ liệu không hợp lệ.");
    }
    calendar.oversize(std::nullopt);
}

}  // namespace
}  // namespace quillory
