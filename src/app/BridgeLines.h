#pragma once

#include <cstddef>
#include <functional>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

#include "app/LineJson.h"
#include "app/WindowPort.h"

namespace quillory {

class NotebookBridge;

// The JSON-lines face of the dispatcher used by quillory-bridge: each input line
// {"seq": S, "request": BODY, "frame": {"main": bool, "url": "…"}} becomes one output line
// {"seq": S, "result": VALUE} or {"seq": S, "error": "…"}, written when the request completes.
// Without "frame" a request comes from the main frame of the start page. A line that is not a
// JSON object gets {"seq": null, "error": "…"}. Runs on the main thread.
class BridgeLines final : public PagePort {
  public:
    // Receives each output line (without its newline) as pieces to be written one after the
    // other: a long plain string in a reply comes as a piece of its own, never copied.
    using Writer = std::function<void(std::span<const std::string_view> line)>;

    // The pieces of a line joined (tests and tools that want the whole line).
    static std::string joined(std::span<const std::string_view> line);

    BridgeLines(NotebookBridge& bridge, Writer writer, std::string startPageUrl);

    void receiveLine(std::string_view line);
    // The same for a line the caller gives up; read in place when it has room for
    // LineJson::padding after its characters (see LineJson::pad), so a large line isn't copied.
    void receiveLine(std::string&& line);
    // Replies still owed.
    std::size_t owed() const { return owed_; }
    // Called each time the last owed reply has been written.
    void onIdle(std::function<void()> callback) { idle_ = std::move(callback); }

    // Window events come out as {"event": name} or {"event": name, "detail": …}.
    void dispatchEvent(const std::string& name, const nlohmann::json& detail) override;
    // What the desktop would have been asked: {"system": …, …}, keys in the order given.
    void writeSystem(const nlohmann::ordered_json& line);

    // Input nested deeper than this is refused.
    static constexpr int kMaxDepth = 512;

  private:
    // Writes {firstKey: first, secondKey: second} (the second pair only when given).
    void writePair(const std::string& firstKey, const nlohmann::json& first,
                   const std::string& secondKey, const nlohmann::json* second);

    NotebookBridge& bridge_;
    Writer writer_;
    LineJson json_{kMaxDepth};
    std::string startPageUrl_;
    std::size_t owed_ = 0;
    std::function<void()> idle_;
};

// Texts of the line protocol itself.
namespace lineText {
inline constexpr const char* notJson = "Dòng vào không phải JSON hợp lệ.";
inline constexpr const char* notObject = "Dòng vào phải là một đối tượng JSON.";
inline constexpr const char* tooDeep = "Dòng vào lồng nhau quá sâu.";
inline constexpr const char* badFrame = "\"frame\" phải là {\"main\": true|false, \"url\": \"…\"}.";
}  // namespace lineText

}  // namespace quillory
