/*
 * Keeps the single hover ring to show by mapping pen points, given in web-view points, onto the
 * page's hover areas, given in CSS pixels. configure supplies the scale, areas and colour. move,
 * leave and contact then show or hide the ring, and each real change runs the changed callback.
 */
#include "pencil/PencilHoverPreview.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

namespace quillory {

PencilHoverPreview::PencilHoverPreview(std::function<void()> changed)
    : changed_(std::move(changed)) {}

void PencilHoverPreview::configure(double cssWidth, PencilSize bounds,
                                   const nlohmann::json& regions, const nlohmann::json& color) {
    viewportSize_ = bounds;
    // A page 1200 CSS pixels wide in a view 800 points wide gives 1.5 per point. A zero width, or
    // a non-finite or negative result, leaves 0, which move treats as off.
    cssPerPoint_ = bounds.width > 0 ? cssWidth / bounds.width : 0;
    if (!std::isfinite(cssPerPoint_) || cssPerPoint_ < 0) {
        cssPerPoint_ = 0;
    }
    areas_.clear();
    if (const auto rows = pencil::numberRows(regions)) {
        for (const auto& row : *rows) {
            if (row.size() != 5) {
                continue;
            }
            const auto rect = pencil::edgesRect(row);
            // Rows need a positive diameter, and a larger one is capped at kLargestDiameter, so
            // 120 becomes 85.
            if (rect && row[4] > 0) {
                areas_.push_back({*rect, std::min(row[4], kLargestDiameter)});
            }
        }
    }
    inkColor_ = color.is_string() ? parseColor(color.get<std::string>()) : std::nullopt;
    // lastPoint_ is set only while a ring is shown, so this re-places a visible ring with the new
    // settings, or hides it when they no longer allow one.
    if (lastPoint_ && placed_) {
        move(*lastPoint_, bounds);
    }
}

void PencilHoverPreview::move(PencilPoint point, PencilSize bounds) {
    if (touching_ || viewportSize_ != bounds || !(cssPerPoint_ > 0) || !inkColor_) {
        lastPoint_.reset();
        hide();
        return;
    }
    // The view's bounds start at its own origin, so the point needs no offset.
    const PencilPoint css{point.x * cssPerPoint_, point.y * cssPerPoint_};
    // The search runs from the back, so where areas overlap, the one listed last wins.
    const auto winner = std::find_if(areas_.rbegin(), areas_.rend(),
                                     [&](const Area& area) { return area.rect.contains(css); });
    if (winner == areas_.rend()) {
        lastPoint_.reset();
        hide();
        return;
    }
    lastPoint_ = point;
    placed_ = true;
    // At 1.5 CSS pixels per point, a 30-pixel diameter gives a 20-point ring with a 1-point
    // border.
    show(
        HoverRing{point, winner->diameter / cssPerPoint_, kBorderWidth / cssPerPoint_, *inkColor_});
}

void PencilHoverPreview::leave() {
    lastPoint_.reset();
    hide();
}

void PencilHoverPreview::contact(bool touching) {
    touching_ = touching;
    if (touching) {
        lastPoint_.reset();
        hide();
    }
}

std::optional<PencilColor> PencilHoverPreview::parseColor(std::string_view text) {
    if (text.empty() || text.front() != '#') {
        return std::nullopt;
    }
    // "#f0a" becomes "ff00aa" and then "ff00aaff", which gives red 1, green 0, blue about 0.67 and
    // alpha 1.
    std::string hex(text.substr(1));
    if (hex.size() == 3 || hex.size() == 4) {
        std::string doubled;
        for (const char c : hex) {
            doubled += c;
            doubled += c;
        }
        hex = std::move(doubled);
    }
    if (hex.size() == 6) {
        hex += "ff";
    }
    if (hex.size() != 8) {
        return std::nullopt;
    }
    std::uint32_t value = 0;
    for (const char c : hex) {
        int digit = 0;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            return std::nullopt;
        }
        value = (value << 4) | static_cast<std::uint32_t>(digit);
    }
    const auto channel = [value](int shift) {
        return ((value >> shift) & 0xffU) / 255.0;
    };
    return PencilColor{channel(24), channel(16), channel(8), channel(0)};
}

// Both helpers run changed_ only when shown_ actually changes, so repeating the same ring causes
// no redraw.
void PencilHoverPreview::hide() {
    if (shown_) {
        shown_.reset();
        if (changed_) {
            changed_();
        }
    }
}

void PencilHoverPreview::show(HoverRing ring) {
    if (shown_ != ring) {
        shown_ = ring;
        if (changed_) {
            changed_();
        }
    }
}

}  // namespace quillory
