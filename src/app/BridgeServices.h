#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "app/BridgeReply.h"
#include "net/HttpClient.h"
#include "study/StudyWindow.h"

namespace quillory {

class NotebookFiles;
class WebAuthSheet;
class WindowPort;

// A service entry point: takes the operation name and the whole request, returns the reply
// value or throws HostError. Called on the executor its route names.
using ServiceCall = std::function<nlohmann::json(const std::string& op, const nlohmann::json& request)>;

// What the bridge of one window holds while one of its sheets is on screen. Main thread only.
struct WindowHolds {
    bool folderPicker = false;  // the backup folder picker of "dailyFolder"
    bool scanner = false;       // the scanner of "scanDocument", until its reply is sent
};

// What an operation served by the bridge itself works with: the window that sent it, that
// window's library files, and what its bridge holds.
struct WindowContext {
    std::shared_ptr<WindowPort> window;
    std::shared_ptr<NotebookFiles> files;
    std::shared_ptr<WindowHolds> holds;
};

// An operation the bridge serves with the window (alerts, pickers, share sheets, the pasteboard).
// Called on the main thread after the route's precondition passed; answers through `reply`,
// possibly later (keep the context's pointers, not references, for later steps).
using WindowCall = std::function<void(const std::string& op, const nlohmann::json& request,
                                      const WindowContext& context, const BridgeReply& reply)>;

// The download step of a template import: the request in, the downloaded PDF out with the
// SHA-256 of the bytes written to it (the bridge removes the file after the import, whatever
// happens). Runs as a task.
using TemplateDownload = std::function<SavedFile(const nlohmann::json& request)>;

// A Google sheet flow: the operation, the request, and the window's web-authentication sheet
// (null when the window has none). Runs as a task; the sheet opens on the main thread.
using GoogleSheetCall =
    std::function<nlohmann::json(const std::string& op, const nlohmann::json& request,
                                 const std::shared_ptr<WebAuthSheet>& sheet)>;

// What a Microsoft sign-in flow may use of its window. Called on the flow's task; each call
// waits for the main thread.
struct MicrosoftSheets {
    // A new sheet for the Microsoft sign-in; null when the window has none.
    std::function<std::shared_ptr<WebAuthSheet>()> sheet;
    // Takes the window's Google-sheet holder for a Google proof and returns the held sheet (null
    // when the window cannot show one); none, without taking it, when another flow holds it.
    std::function<std::optional<std::shared_ptr<WebAuthSheet>>()> holdGoogleSheet;
    // Gives the holder back; once for every sheet holdGoogleSheet returned.
    std::function<void()> releaseGoogleSheet;
};

// A Microsoft sign-in flow: the operation, the request and the window's sheets. Runs as a task.
using MicrosoftSheetCall =
    std::function<nlohmann::json(const std::string& op, const nlohmann::json& request,
                                 const MicrosoftSheets& sheets)>;

// The device calendar and audio operations. Run as a task.
using StudyCall = std::function<nlohmann::json(const std::string& op, const nlohmann::json& request,
                                               const StudyWindow& window)>;

// The services the route table hands requests to. Each slot starts with the answer of a
// service that does not serve the name yet; the host replaces slots as services come in.
struct BridgeServices {
    ServiceCall account;         // names beginning with "account" or "ai"
    ServiceCall drive;           // names beginning with "drive"
    ServiceCall shared;          // names beginning with "shared"
    ServiceCall googleCalendar;  // names beginning with "calendarGoogle"
    StudyCall studyTools;        // device calendar and audio
    StudyCall reviews;           // "reviewNotifications", "reviewTarget" (may ask for consent)
    ServiceCall compounds;       // "compoundRequest"
    ServiceCall droppedImage;    // "readDroppedImage"
    TemplateDownload templateDownload;  // "storeImportPDF", then the window's library imports it
    // The Google sheet flows: runs the steps before, during and after the sheet for `op` with
    // the request's scope ("guest" when absent). Runs as a task while the bridge holds the sheet.
    GoogleSheetCall googleSheet;
    // "accountMicrosoft", "accountReauthMicrosoft", "accountLinkMicrosoft".
    MicrosoftSheetCall microsoftSheet;
    // Operations served with the window, by name: "pencilRegions", "aiSetKey", "copyText",
    // "openPDFWebsite", "deleteAccountWebsite", "dailyFolder", "calendarGoogleOpen",
    // "calendarOpen", "scanDocument", "export", "exportArchive", "shareDocument". A name without
    // an entry is answered "Thao tác chưa được hỗ trợ.".
    std::map<std::string, WindowCall, std::less<>> windowOperations;

    // Every slot answers as the service that owns it answers a name it does not serve.
    static BridgeServices unserved();
};

// Refusals of services for names they do not serve.
namespace unservedText {
inline constexpr const char* files = "Thao tác chưa được hỗ trợ.";
inline constexpr const char* shared = "Thao tác cộng tác chưa được hỗ trợ.";
inline constexpr const char* drive = "Thao tác Drive không hợp lệ.";
inline constexpr const char* account = "Thao tác tài khoản không hợp lệ.";
inline constexpr const char* googleCalendar = "Thao tác Google Calendar không hợp lệ.";
inline constexpr const char* studyTools = "Thao tác không hợp lệ.";
}  // namespace unservedText

}  // namespace quillory
