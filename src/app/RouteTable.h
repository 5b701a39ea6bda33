#pragma once

#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillory {

class WindowPort;

// Where a route's work runs: synchronously on the main thread inside the callback, as a task
// off the main thread whose reply comes back to it, or on the files queue.
enum class Runs { inlineOnMain, task, filesQueue };

// Who serves a route.
enum class Target {
    windowLocal,     // the bridge itself, with the window
    templateImport,  // template download, then PDF import
    accountCancel,   // the account service, then the open Google sheet is cancelled
    account,
    googleSheet,     // the one-at-a-time Google sheet flows
    microsoftSheet,  // the Microsoft sign-in flows, which may hold the Google sheet for a proof
    shared,
    drive,
    droppedImage,
    googleCalendar,
    studyTools,
    reviews,
    compounds,
    files,           // NotebookFiles.perform
};

// What a row's precondition may look at.
struct RouteContext {
    const std::string& op;
    const nlohmann::json& request;
    const WindowPort& window;
};

struct Route {
    enum class Match { exact, prefix };

    int row;
    Match match;
    std::vector<std::string_view> names;  // exact names, or prefixes; empty matches anything
    bool (*precondition)(const RouteContext&);  // nullptr: the dispatcher checks nothing
    const char* refusal;                        // the reply when the precondition fails
    Runs runs;
    Target target;

    bool matches(std::string_view op) const;
};

// The ordered route table; the first row whose names match the operation takes the request.
std::span<const Route> routeTable();
const Route& findRoute(std::string_view op);

// The refusal of "storeImportPDF" when its arguments are not a signed-in template request.
inline constexpr const char* kTemplateRequestRefusal = "Yêu cầu tải mẫu không hợp lệ.";

}  // namespace quillory
