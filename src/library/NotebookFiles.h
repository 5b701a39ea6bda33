#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "core/Executors.h"
#include "core/HostError.h"

namespace quillory {

// The library side of one window: the library file, the PDF service and PDF imports. Every
// operation runs on the files queue, so none of them overlap.
class NotebookFiles {
public:
    // The one serial queue "app.quillory.ipad.files", shared by all windows.
    static SerialQueue& work();

    static HostError issue(std::string message) { return filesIssue(std::move(message)); }

    // Serves a request no earlier route took. Runs on work(); throws HostError.
    nlohmann::json perform(const std::string& op, const nlohmann::json& request);
};

}  // namespace quillory
