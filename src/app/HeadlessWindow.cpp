/*
 * Turns the headless window's clipboard and link requests into system lines for the line callback.
 * When no callback is set, the lines are dropped.
 */
#include "app/WindowPort.h"

namespace quillory {

void HeadlessWindow::writeSystem(const nlohmann::ordered_json& line) const {
    if (lines_) {
        lines_(line);
    }
}

void HeadlessWindow::copyText(const std::string& text) {
    writeSystem({{"system", "clipboard"}, {"text", text}});
}

void HeadlessWindow::openLink(const std::string& url, std::function<void(bool)> done) {
    writeSystem({{"system", "open"}, {"url", url}});
    // The open is reported as done straight away.
    done(true);
}

}  // namespace quillory
