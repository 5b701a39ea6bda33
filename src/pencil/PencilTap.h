#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace quillory {

class PagePort;

// The user default that says what a press of the pen's barrel button does: "eraser" (the
// default when unset), "previous", "palette", "attributes", "context", or "ignore".
inline constexpr const char* kPencilTapActionKey = "quillory.pencil.tapAction";

// The action name the page hears for the preferred action `preference` (the stored value,
// null when unset); none for "ignore" and for any value that is not one of the actions.
std::optional<std::string> pencilTapAction(const nlohmann::json& preference);

// Relays a pen tap to the page as the window event "quillorypenciltap" with {"action": name},
// unless the preferred action is to ignore it.
void forwardPencilTap(PagePort& page, const nlohmann::json& preference);

}  // namespace quillory
