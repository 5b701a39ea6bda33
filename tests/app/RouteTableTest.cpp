/*
 * Checks how messages are routed and screened. routeTable has 25 rows numbered from 1, each
 * holding either both a precondition and its refusal or neither, and its last row matches any op.
 * findRoute returns the first matching row, so unknown or differently cased names fall through to
 * that last row. checkEnvelope accepts only a main-frame message from a file: page whose body is
 * an object with a string "op". Row preconditions are checked through passes(), which uses a
 * request and a FakeWindow whose flags the tests turn off one at a time.
 */
#include "app/RouteTable.h"

#include <gtest/gtest.h>

#include "app/Envelope.h"
#include "app/WindowPort.h"

namespace quillory {
namespace {

TEST(RouteTable, RowsAreNumberedInOrderAndTheLastTakesEverything) {
    const auto table = routeTable();
    ASSERT_EQ(table.size(), 25u);
    for (std::size_t i = 0; i < table.size(); ++i) {
        // Row numbers start at 1 and follow table position, so row n is table[n - 1].
        EXPECT_EQ(table[i].row, static_cast<int>(i) + 1);
        EXPECT_EQ(table[i].precondition == nullptr, table[i].refusal == nullptr)
            << "row " << table[i].row << " needs both a check and its refusal, or neither";
    }
    // The last row is the catch-all that every unmatched op reaches.
    EXPECT_TRUE(table.back().matches("anything at all"));
}

TEST(RouteTable, FirstMatchingRowWins) {
    // Several ops share a row, and row 6 takes four of them. Rows 12 to 15 and 20 appear in no
    // case here.
    const struct {
        const char* op;
        int row;
        Target target;
    } cases[] = {
        {"pencilRegions", 1, Target::windowLocal},
        {"storeImportPDF", 2, Target::templateImport},
        {"accountCancel", 3, Target::accountCancel},
        {"accountLinkMicrosoft", 4, Target::microsoftSheet},
        {"accountReauthMicrosoft", 5, Target::microsoftSheet},
        {"accountGoogle", 6, Target::googleSheet},
        {"sharedConnect", 6, Target::googleSheet},
        {"driveConnect", 6, Target::googleSheet},
        {"calendarGoogleConnect", 6, Target::googleSheet},
        {"sharedList", 7, Target::shared},
        {"shared", 7, Target::shared},
        {"driveList", 8, Target::drive},
        {"aiSetKey", 9, Target::windowLocal},
        {"aiAsk", 10, Target::account},
        {"accountStatus", 10, Target::account},
        {"aiSetKeys", 10, Target::account},
        {"copyText", 11, Target::windowLocal},
        {"calendarGoogleOpen", 16, Target::windowLocal},
        {"calendarGoogleStatus", 17, Target::googleCalendar},
        {"calendarOpen", 18, Target::windowLocal},
        {"calendarStatus", 19, Target::studyTools},
        {"audioStart", 19, Target::studyTools},
        {"reviewTarget", 21, Target::reviews},
        {"compoundRequest", 22, Target::compounds},
        {"export", 23, Target::windowLocal},
        {"shareDocument", 24, Target::windowLocal},
        {"load", 25, Target::files},
        {"pdfOpen", 25, Target::files},
        {"dailyStatus", 25, Target::files},
        {"recognizePageInk", 25, Target::files},
        {"Shared", 25, Target::files},  // names are case-sensitive
        {"", 25, Target::files},
    };
    // Each op is looked up on its own, and both the row number and the target must match.
    for (const auto& c : cases) {
        const Route& route = findRoute(c.op);
        EXPECT_EQ(route.row, c.row) << c.op;
        EXPECT_EQ(route.target, c.target) << c.op;
    }
}

TEST(Envelope, RefusesEveryMalformedMessage) {
    const char* const page = "file:///opt/quillory/Web/index.html";
    const auto op = nlohmann::json{{"op", "load"}};
    // Only this combination is accepted: a main frame, a URL whose scheme equals file when case is
    // ignored, and an object body with a string "op", even an empty one. An array that wraps a
    // valid body, a bare string, null, a number, a missing op and a non-string op are all refused.
    const struct {
        bool mainFrame;
        const char* url;  // nullptr: the frame has no URL
        nlohmann::json body;
        bool accepted;
    } cases[] = {
        {true, page, op, true},
        {true, "FILE:///x/index.html", op, true},  // schemes compare case-insensitively
        {false, page, op, false},                  // embedded frame
        {true, nullptr, op, false},                // frame without a URL
        {true, "https://example.com/", op, false},
        {true, "about:blank", op, false},
        {true, "file", op, false},
        {true, page, nlohmann::json::object(), false},
        {true, page, nlohmann::json::array({op}), false},
        {true, page, "load", false},
        {true, page, nullptr, false},
        {true, page, 42, false},
        {true, page, {{"scope", "guest"}}, false},
        {true, page, {{"op", 1}}, false},
        {true, page, {{"op", nullptr}}, false},
        {true, page, {{"op", {{"name", "load"}}}}, false},
        {true, page, {{"op", ""}}, true},  // a string, so it reaches the last row
    };
    for (const auto& c : cases) {
        FrameInfo frame;
        frame.mainFrame = c.mainFrame;
        // Without a URL the field keeps its default.
        if (c.url != nullptr) {
            frame.url = c.url;
        }
        // Only whether the message is accepted is checked, not what comes back.
        EXPECT_EQ(checkEnvelope(frame, c.body).has_value(), c.accepted)
            << c.body.dump() << " from " << (c.url != nullptr ? c.url : "(no url)");
    }
}

// With the defaults, every precondition tried here passes. Tests turn flags off to see which rows
// then refuse.
class FakeWindow : public WindowPort {
public:
    bool window = true, root = true, presenting = false, pencil = true;
    bool hasWindow() const override { return window; }
    bool hasRootController() const override { return root; }
    bool presentsSomething() const override { return presenting; }
    bool hasPencilInput() const override { return pencil; }
};

// A row with no precondition passes any request. Otherwise the check receives the op, the request
// and the window together.
bool passes(const std::string& op, const nlohmann::json& request, const WindowPort& window) {
    const Route& route = findRoute(op);
    return route.precondition == nullptr || route.precondition({op, request, window});
}

TEST(RouteTable, TemplateRequestArguments) {
    const FakeWindow window;
    const std::string sha(64, 'a');
    // A valid request: a non-guest scope, an id, a 64-character sha256 and a positive byte count.
    const auto base = nlohmann::json{{"op", "storeImportPDF"}, {"scope", "uid1"}, {"id", "t"},
                                     {"sha256", sha}, {"bytes", 1}};
    EXPECT_TRUE(passes("storeImportPDF", base, window));
    const struct {
        const char* key;
        nlohmann::json value;
    } refusals[] = {
        {"scope", "guest"}, {"scope", 7},           {"id", nullptr},
        {"sha256", std::string(63, 'a')},           {"sha256", std::string(65, 'a')},
        {"bytes", 0},       {"bytes", -3},          {"bytes", 1.5},
        {"bytes", "12"},    {"bytes", true},
    };
    for (const auto& r : refusals) {
        // A fresh copy each round, so every refusal comes from its one changed key.
        auto request = base;
        request[r.key] = r.value;
        EXPECT_FALSE(passes("storeImportPDF", request, window)) << r.key << "=" << r.value.dump();
    }
    auto whole = base;
    // An integral float passes where 1.5 fails.
    whole["bytes"] = 2.0;
    EXPECT_TRUE(passes("storeImportPDF", whole, window)) << "2.0 is an integer";
}

TEST(RouteTable, WindowPreconditions) {
    FakeWindow window;
    // The request never changes below, so each change in the result comes from the window flags.
    const auto withScope = nlohmann::json{{"scope", "guest"}, {"provider", "openai"}, {"text", "{}"}};
    EXPECT_TRUE(passes("calendarOpen", withScope, window));
    // A presented sheet refuses calendarOpen and no other op checked here.
    window.presenting = true;
    EXPECT_FALSE(passes("calendarOpen", withScope, window));
    EXPECT_TRUE(passes("dailyFolder", withScope, window)) << "only calendarOpen minds a sheet";
    window.presenting = false;
    // The flags accumulate: root stays off for the rest of the test, and window goes off as well
    // further down.
    window.root = false;
    for (const char* op : {"aiSetKey", "dailyFolder", "calendarOpen", "scanDocument", "export",
                           "exportArchive", "shareDocument"}) {
        EXPECT_FALSE(passes(op, withScope, window)) << op;
    }
    // Rows 4 and 6 still pass without a root controller.
    EXPECT_TRUE(passes("accountGoogle", withScope, window)) << "row 6 needs only a window";
    EXPECT_TRUE(passes("accountLinkMicrosoft", withScope, window));
    window.window = false;
    EXPECT_FALSE(passes("accountGoogle", withScope, window));
    EXPECT_FALSE(passes("accountLinkMicrosoft", withScope, window));
    // Window and root are already off here, so pencilRegions is checked with all three of them
    // missing.
    window.pencil = false;
    EXPECT_FALSE(passes("pencilRegions", withScope, window));
}

}  // namespace
}  // namespace quillory
