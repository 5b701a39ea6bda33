#include "library/NotebookFiles.h"

namespace quillory {

SerialQueue& NotebookFiles::work() {
    static auto* queue = new SerialQueue("app.quillory.ipad.files");
    return *queue;
}

nlohmann::json NotebookFiles::perform(const std::string& op, const nlohmann::json& request) {
    (void)request;
    (void)op;
    throw issue("Thao tác chưa được hỗ trợ.");
}

}  // namespace quillory
