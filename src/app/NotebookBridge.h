#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>

#include "app/BridgeReply.h"
#include "app/BridgeServices.h"
#include "app/Envelope.h"

namespace quillory {

class NotebookFiles;
class WindowPort;
struct Route;

// The dispatcher of one window: every message the page posts to "notebook" passes the envelope
// check, takes the first matching row of the route table, is refused when that row's
// precondition fails, and is handed to its service on the row's executor. Every message is
// answered exactly once through its BridgeReply. Lives on the main thread.
class NotebookBridge {
public:
    NotebookBridge(std::shared_ptr<WindowPort> window, BridgeServices services);
    ~NotebookBridge();
    NotebookBridge(const NotebookBridge&) = delete;
    NotebookBridge& operator=(const NotebookBridge&) = delete;

    // The platform callback. Returns at once; the reply may come later from another task.
    void receive(const FrameInfo& frame, nlohmann::json body, BridgeReply reply);

    NotebookFiles& files() { return *files_; }
    WindowPort& window() { return *window_; }

private:
    struct SheetState;

    void run(const Route& route, const std::string& op, nlohmann::json body, BridgeReply reply);
    void runGoogleSheet(const std::string& op, nlohmann::json body, BridgeReply reply);
    void runMicrosoftSheet(const std::string& op, nlohmann::json body, BridgeReply reply);
    void runTemplateImport(nlohmann::json body, BridgeReply reply);
    // Runs `call` (the study tools or the reminders) as a task that may ask for consent.
    void runStudyTools(const StudyCall& call, const std::string& op, nlohmann::json body,
                       BridgeReply reply);
    void runAccountCancel(const std::string& op, nlohmann::json body, BridgeReply reply);
    const ServiceCall& serviceFor(const Route& route) const;

    std::shared_ptr<WindowPort> window_;
    BridgeServices services_;
    std::shared_ptr<NotebookFiles> files_;
    std::shared_ptr<WindowHolds> holds_;
    // Shared with tasks in flight so that their main-thread steps outlive a closed window safely.
    std::shared_ptr<SheetState> sheet_;
};

}  // namespace quillory
