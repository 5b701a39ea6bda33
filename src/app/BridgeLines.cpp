#include "app/BridgeLines.h"

#include "app/NotebookBridge.h"
#include "core/JsonText.h"

namespace quillory {

namespace {

bool blank(std::string_view line) {
    return line.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// Reads "frame"; false when it is present but malformed.
bool readFrame(const nlohmann::json& line, const std::string& startPageUrl, FrameInfo& frame) {
    frame = FrameInfo{true, startPageUrl};
    const auto found = line.find("frame");
    if (found == line.end()) {
        return true;
    }
    if (!found->is_object()) {
        return false;
    }
    if (const auto main = found->find("main"); main != found->end()) {
        if (!main->is_boolean()) {
            return false;
        }
        frame.mainFrame = main->get<bool>();
    }
    frame.url.reset();
    if (const auto url = found->find("url"); url != found->end() && !url->is_null()) {
        if (!url->is_string()) {
            return false;
        }
        frame.url = url->get<std::string>();
    }
    return true;
}

// Replacement characters rather than an exception for text a service got from outside.
std::string compact(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

BridgeLines::BridgeLines(NotebookBridge& bridge, Writer writer, std::string startPageUrl)
    : bridge_(bridge), writer_(std::move(writer)), startPageUrl_(std::move(startPageUrl)) {}

void BridgeLines::writePair(const std::string& firstKey, const nlohmann::json& first,
                            const std::string& secondKey, const nlohmann::json* second) {
    // Keys in protocol order ("seq" first), which a sorted JSON object would not keep.
    std::string line = "{" + compact(firstKey) + ":" + compact(first);
    if (second != nullptr) {
        line += "," + compact(secondKey) + ":" + compact(*second);
    }
    line += "}";
    writer_(line);
}

void BridgeLines::dispatchEvent(const std::string& name, const nlohmann::json& detail) {
    writePair("event", name, "detail", detail.is_null() ? nullptr : &detail);
}

void BridgeLines::receiveLine(std::string_view text) {
    std::string line;
    line.reserve(text.size() + LineJson::padding);
    line.assign(text);
    receiveLine(std::move(line));
}

void BridgeLines::receiveLine(std::string&& text) {
    if (blank(text)) {
        return;
    }
    const auto refuse = [this](const nlohmann::json& seq, const char* message) {
        const nlohmann::json error = message;
        writePair("seq", seq, "error", &error);
    };
    LineJson::pad(text);
    std::optional<nlohmann::json> fast = json_.read(text);
    nlohmann::json line;
    if (fast) {
        line = std::move(*fast);
    } else {
        // Whatever the fast reader would not take, nlohmann's parser judges.
        if (jsontext::nestedDeeperThan(text, kMaxDepth)) {
            refuse(nullptr, lineText::tooDeep);
            return;
        }
        line = nlohmann::json::parse(text, nullptr, false);
        if (line.is_discarded()) {
            refuse(nullptr, lineText::notJson);
            return;
        }
    }
    if (!line.is_object()) {
        refuse(nullptr, lineText::notObject);
        return;
    }
    nlohmann::json seq = line.contains("seq") ? line["seq"] : nlohmann::json(nullptr);
    FrameInfo frame;
    if (!readFrame(line, startPageUrl_, frame)) {
        refuse(seq, lineText::badFrame);
        return;
    }
    nlohmann::json body = line.contains("request") ? std::move(line["request"]) : nlohmann::json();

    ++owed_;
    BridgeReply reply([this, seq = std::move(seq)](BridgeOutcome outcome) {
        if (outcome.error) {
            const nlohmann::json error = *outcome.error;
            writePair("seq", seq, "error", &error);
        } else {
            writePair("seq", seq, "result", &outcome.result);
        }
        if (--owed_ == 0 && idle_) {
            idle_();
        }
    });
    bridge_.receive(frame, std::move(body), std::move(reply));
}

}  // namespace quillory
