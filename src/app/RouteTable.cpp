/*
 * Holds the ordered route table and its lookup: findRoute walks the rows from the top and returns
 * the first whose names match, so row order settles every overlap between exact names and
 * prefixes. The preconditions only read the request's arguments and the window's state through
 * RouteContext. The dispatcher refuses with the row's refusal text when one returns false. The
 * last row has no names and sends every unmatched operation to the files target.
 */
#include "app/RouteTable.h"

#include <algorithm>

#include "app/WindowPort.h"
#include "core/Arguments.h"

namespace quillory {

namespace {

using Match = Route::Match;

// Preconditions the dispatcher tests before routing.

bool pencilInputAttached(const RouteContext& c) { return c.window.hasPencilInput(); }

// Accepts only a scope other than "guest", an id, a sha256 of exactly 64 characters and bytes of
// at least 1. For example, a request with scope "s1", an id, a 64-character sha256 and bytes 0 is
// refused for its byte count. The same request with scope "guest" is refused for its scope.
bool templateRequest(const RouteContext& c) {
    const auto* scope = args::string(c.request, "scope");
    const auto* sha256 = args::string(c.request, "sha256");
    const auto bytes = args::integer(c.request, "bytes");
    return scope != nullptr && *scope != "guest" && args::string(c.request, "id") != nullptr &&
           sha256 != nullptr && args::characterCount(*sha256) == 64 && bytes && *bytes >= 1;
}

// Needs a window and a scope string; the scope's value is not checked here.
bool windowAndScope(const RouteContext& c) {
    return c.window.hasWindow() && args::string(c.request, "scope") != nullptr;
}

bool hasWindow(const RouteContext& c) { return c.window.hasWindow(); }

// A window with a root controller; several checks below build on it.
bool presenter(const RouteContext& c) { return c.window.hasWindow() && c.window.hasRootController(); }

// provider must be exactly "openai" or "anthropic", letter case included.
bool aiKeySource(const RouteContext& c) {
    const auto* provider = args::string(c.request, "provider");
    return presenter(c) && args::string(c.request, "scope") != nullptr && provider != nullptr &&
           (*provider == "openai" || *provider == "anthropic");
}

bool presenterAndScope(const RouteContext& c) {
    return presenter(c) && args::string(c.request, "scope") != nullptr;
}

// Refuses while the window is already presenting something.
bool idlePresenter(const RouteContext& c) { return presenter(c) && !c.window.presentsSomething(); }

bool presenterScopeAndText(const RouteContext& c) {
    return presenter(c) && args::string(c.request, "scope") != nullptr &&
           args::string(c.request, "text") != nullptr;
}

// clang-format off
const std::vector<Route> kRoutes = {
    // row  test on "op"                                                     precondition           refusal                                  runs               served by
    { 1, Match::exact,  {"pencilRegions"},                                   pencilInputAttached,   "Cửa sổ bút đã đóng.",                   Runs::inlineOnMain, Target::windowLocal},
    { 2, Match::exact,  {"storeImportPDF"},                                  templateRequest,       kTemplateRequestRefusal,                 Runs::task,         Target::templateImport},
    { 3, Match::exact,  {"accountCancel"},                                   nullptr,               nullptr,                                 Runs::task,         Target::accountCancel},
    { 4, Match::exact,  {"accountLinkMicrosoft"},                            windowAndScope,        "Không tìm thấy hồ sơ.",                 Runs::task,         Target::microsoftSheet},
    { 5, Match::exact,  {"accountMicrosoft", "accountReauthMicrosoft"},      nullptr,               nullptr,                                 Runs::task,         Target::microsoftSheet},
    { 6, Match::exact,  {"accountGoogle", "accountLinkGoogle", "accountReauthGoogle",
                         "driveConnect", "sharedConnect", "calendarGoogleConnect"},
                                                                             hasWindow,             "Chưa thấy cửa sổ Quillory.",            Runs::task,         Target::googleSheet},
    { 7, Match::prefix, {"shared"},                                          nullptr,               nullptr,                                 Runs::task,         Target::shared},
    { 8, Match::prefix, {"drive"},                                           nullptr,               nullptr,                                 Runs::task,         Target::drive},
    { 9, Match::exact,  {"aiSetKey"},                                        aiKeySource,           "Nguồn AI không hợp lệ.",                Runs::inlineOnMain, Target::windowLocal},
    {10, Match::prefix, {"account", "ai"},                                   nullptr,               nullptr,                                 Runs::task,         Target::account},
    {11, Match::exact,  {"copyText"},                                        nullptr,               nullptr,                                 Runs::inlineOnMain, Target::windowLocal},
    {12, Match::exact,  {"readDroppedImage"},                                nullptr,               nullptr,                                 Runs::task,         Target::droppedImage},
    {13, Match::exact,  {"openPDFWebsite"},                                  nullptr,               nullptr,                                 Runs::inlineOnMain, Target::windowLocal},
    {14, Match::exact,  {"deleteAccountWebsite"},                            nullptr,               nullptr,                                 Runs::inlineOnMain, Target::windowLocal},
    {15, Match::exact,  {"dailyFolder"},                                     presenterAndScope,     "Chưa thể mở trình chọn thư mục.",       Runs::task,         Target::windowLocal},
    {16, Match::exact,  {"calendarGoogleOpen"},                              nullptr,               nullptr,                                 Runs::inlineOnMain, Target::windowLocal},
    {17, Match::prefix, {"calendarGoogle"},                                  nullptr,               nullptr,                                 Runs::task,         Target::googleCalendar},
    {18, Match::exact,  {"calendarOpen"},                                    idlePresenter,         "Đóng cửa sổ khác trước khi mở lịch.",   Runs::task,         Target::windowLocal},
    {19, Match::prefix, {"calendar", "audio"},                               nullptr,               nullptr,                                 Runs::task,         Target::studyTools},
    {20, Match::exact,  {"scanDocument"},                                    presenter,             "Chưa mở được camera.",                  Runs::task,         Target::windowLocal},
    {21, Match::exact,  {"reviewNotifications", "reviewTarget"},             nullptr,               nullptr,                                 Runs::task,         Target::reviews},
    {22, Match::exact,  {"compoundRequest"},                                 nullptr,               nullptr,                                 Runs::task,         Target::compounds},
    {23, Match::exact,  {"export"},                                          presenterScopeAndText, "Thiếu bản sao thư viện.",               Runs::filesQueue,   Target::windowLocal},
    {24, Match::exact,  {"exportArchive", "shareDocument"},                  presenter,             "Chưa mở được bảng chia sẻ.",            Runs::inlineOnMain, Target::windowLocal},
    {25, Match::prefix, {},                                                  nullptr,               nullptr,                                 Runs::filesQueue,   Target::files},
};
// clang-format on

}  // namespace

// An empty list matches anything. Otherwise any one name may match, whole for exact rows and as a
// leading part for prefix rows. So row 10's prefix "ai" takes every operation starting with those
// letters, "ai" itself included.
bool Route::matches(std::string_view op) const {
    if (names.empty()) {
        return true;
    }
    return std::any_of(names.begin(), names.end(), [&](std::string_view name) {
        return match == Match::exact ? op == name : op.starts_with(name);
    });
}

// A view over the static table, valid for the whole program.
std::span<const Route> routeTable() { return kRoutes; }

// The first match wins, so exact rows must stay above the prefixes that would also take them.
// "accountCancel" (row 3) and "accountLinkMicrosoft" (row 4) sit above "account" (row 10), and
// "aiSetKey" (9) above "ai" (10). "sharedConnect" and "calendarGoogleConnect" (6) sit above rows 7
// and 17, "calendarGoogleOpen" (16) above 17, and "calendarOpen" (18) above "calendar" (19).
const Route& findRoute(std::string_view op) {
    for (const Route& route : kRoutes) {
        if (route.matches(op)) {
            return route;
        }
    }
    return kRoutes.back();  // unreachable: the last row matches every name
}

}  // namespace quillory
