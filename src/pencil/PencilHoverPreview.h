#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <vector>

#include "pencil/PencilGeometry.h"

namespace quillory {

// An sRGB colour with components from 0 to 1.
struct PencilColor {
    double red = 0;
    double green = 0;
    double blue = 0;
    double alpha = 1;
    bool operator==(const PencilColor&) const = default;
};

// The ring as it is shown: a circle outline centred on the pen, in web-view points.
struct HoverRing {
    PencilPoint center;
    double side = 0;         // the ring's outer diameter
    double borderWidth = 0;  // drawn inside the diameter
    PencilColor color;
    bool operator==(const HoverRing&) const = default;
};

// The hover ring: while the pen hovers over an area the page declared, a thin ring shows where
// the tip will land and how wide the current tool draws, in the ink colour. The page gives the
// areas in CSS pixels; the ring is drawn in points above the web view, so it follows the pen
// without asking the page. Main thread only.
class PencilHoverPreview {
  public:
    // The largest ring, in CSS pixels; a larger diameter from the page is reduced to it.
    static constexpr double kLargestDiameter = 85;
    // The ring's border, in CSS pixels.
    static constexpr double kBorderWidth = 1.5;

    // `changed` runs after every change of what is shown (the ring appears, moves, changes or
    // hides), so the view can redraw.
    explicit PencilHoverPreview(std::function<void()> changed = {});

    // From the page's regions: the page's CSS width, the web view's bounds size, the hover
    // areas ([left, top, right, bottom, diameter] in CSS pixels; anything else is skipped) and
    // the ink colour (a "#" colour string; anything else turns the ring off).
    void configure(double cssWidth, PencilSize bounds, const nlohmann::json& regions,
                   const nlohmann::json& color);
    // The pen hovers at `point` of a web view whose bounds size is `bounds`.
    void move(PencilPoint point, PencilSize bounds);
    // The pen went away: hide the ring.
    void leave();
    // The pen touches (true) or lifted (false). Touching hides the ring; lifting shows nothing
    // until the next hover update.
    void contact(bool touching);

    // What is shown now; none while hidden.
    const std::optional<HoverRing>& ring() const { return shown_; }

    // "#rgb", "#rgba", "#rrggbb" or "#rrggbbaa" (upper or lower case); none for anything else.
    static std::optional<PencilColor> parseColor(std::string_view text);

  private:
    struct Area {
        PencilRect rect;  // CSS pixels
        double diameter;  // CSS pixels
    };

    void hide();
    void show(HoverRing ring);

    std::function<void()> changed_;
    std::vector<Area> areas_;
    PencilSize viewportSize_;
    double cssPerPoint_ = 0;
    std::optional<PencilColor> inkColor_;
    std::optional<PencilPoint> lastPoint_;
    bool touching_ = false;
    // The ring has been placed over the view once; from then on configuring may redraw it.
    bool placed_ = false;
    std::optional<HoverRing> shown_;
};

}  // namespace quillory
