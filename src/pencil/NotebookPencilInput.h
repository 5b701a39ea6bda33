#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <vector>

#include "pencil/PencilGeometry.h"
#include "pencil/PencilHoverPreview.h"

namespace quillory {

// One pen sample as the device reported it: the position in the web view in points, the
// pressure from 0 to 1 when the device reports one, and the time in milliseconds.
struct PencilSample {
    double x = 0;
    double y = 0;
    std::optional<double> pressure;
    double time = 0;
};

// One packet the page's canvas receives: a phase of stroke `id` with its samples, each
// [x, y, pressure, time].
struct PencilPacket {
    const char* phase = "";  // "down", "move", "up" or "cancel"
    std::int64_t id = 0;
    double width = 0;  // the web view's bounds, in points, when the packet was made
    double height = 0;
    std::vector<std::array<double, 4>> samples;

    nlohmann::json toJson() const;
};

// Where the packets go: the web view and its page. Main thread only.
class PencilPage {
  public:
    virtual ~PencilPage() = default;
    // The web view's bounds size in points; none when there is no web view.
    virtual std::optional<PencilSize> viewBounds() const = 0;
    // Runs globalThis.NotePencil?.receive(packets) in the page with this batch. `done` runs on
    // the main thread once the call completed, whether it succeeded or not, unless the web view
    // is gone by then.
    virtual void deliver(std::vector<PencilPacket> packets, std::function<void()> done) = 0;
};

// Pen strokes captured natively and streamed to the page's canvas in batches, with the hover
// ring. The page says where its drawing surfaces are ("pencilRegions"); a stroke that starts on
// one of them owns the contact, so the web view neither scrolls nor selects with it. At most
// one batch is in flight: packets made meanwhile wait and go out together, in order, when it
// completes. Platform-neutral: the window feeds it plain samples. Main thread only.
class NotebookPencilInput {
  public:
    // `ringChanged` runs whenever the hover ring must be redrawn.
    explicit NotebookPencilInput(PencilPage& page, std::function<void()> ringChanged = {});
    ~NotebookPencilInput();
    NotebookPencilInput(const NotebookPencilInput&) = delete;
    NotebookPencilInput& operator=(const NotebookPencilInput&) = delete;

    // "pencilRegions": {"width", "height" (CSS pixels), "regions": [[l, t, r, b], …],
    // "hoverRegions": [[l, t, r, b, diameter], …], "hoverColor": "#…"}. Invalid input empties
    // the regions and hides the ring; it is never an error.
    void updateRegions(const nlohmann::json& body);

    // A stroke begins with `touch`. Returns whether it owns the contact (it began inside a
    // drawing surface): the caller then keeps the web view from handling it.
    bool began(const PencilSample& touch);
    // The pen moved: every sample since the last packet, oldest first (at least one).
    void moved(std::span<const PencilSample> samples);
    void ended(const PencilSample& touch);
    void cancelled(const PencilSample& touch);
    // The gesture is over, whichever way it ended.
    void reset();

    // The pen hovers at `point`, in contact or not with the window being active.
    void hover(PencilPoint point);
    // The pen left, or the window stopped being active.
    void hoverEnded();

    // Sends the waiting packets unless a batch is in flight.
    void flush();

    bool ownsCanvasContact() const { return ownsCanvasContact_; }
    std::int64_t stroke() const { return stroke_; }
    const std::vector<PencilRect>& regions() const { return regions_; }
    const PencilHoverPreview& hoverPreview() const { return hoverPreview_; }

  private:
    void contact(const char* phase, std::span<const PencilSample> samples);

    PencilPage& page_;
    std::int64_t stroke_ = 0;
    std::vector<PencilPacket> pending_;
    bool sending_ = false;
    std::vector<PencilRect> regions_;
    double viewportWidth_ = 0;
    PencilSize measuredBounds_;
    bool ownsCanvasContact_ = false;
    PencilHoverPreview hoverPreview_;
    // Completions of batches in flight reach this object only while it lives.
    std::shared_ptr<NotebookPencilInput*> self_;
};

// The pressure the page receives: the reported value capped at 1, or 0.5 when the device
// reports none or a value that is not positive.
double pencilPressure(const std::optional<double>& reported);

}  // namespace quillory
