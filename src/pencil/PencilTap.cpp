/*
 * Turns the stored barrel-button preference into an action name and relays it to the page. Unset
 * means eraser. "ignore", non-string values and unknown names send nothing.
 */
#include "pencil/PencilTap.h"

#include <array>
#include <string_view>

#include "app/WindowPort.h"

namespace quillory {

std::optional<std::string> pencilTapAction(const nlohmann::json& preference) {
    if (preference.is_null()) {
        return "eraser";
    }
    if (!preference.is_string()) {
        return std::nullopt;
    }
    static constexpr std::array<std::string_view, 5> kActions = {"eraser", "previous", "palette",
                                                                 "attributes", "context"};
    // The comparison is exact, so letter case matters: "Eraser" is not an action.
    const auto& name = preference.get_ref<const std::string&>();
    for (const auto action : kActions) {
        if (name == action) {
            return name;
        }
    }
    return std::nullopt;
}

void forwardPencilTap(PagePort& page, const nlohmann::json& preference) {
    if (const auto action = pencilTapAction(preference)) {
        page.dispatchEvent("quillorypenciltap", {{"action", *action}});
    }
}

}  // namespace quillory
