/*
 * Turns pen samples into packets and streams them to the page in batches. contact() stamps each
 * phase with the current stroke id and view size and queues it. flush() hands the whole queue to
 * PencilPage::deliver while no batch is in flight, and sends the rest from the completion.
 * updateRegions() keeps the page's drawing rectangles in CSS pixels, with the view size they were
 * measured against. began() scales the touch into CSS pixels and tests it against those rectangles
 * to decide ownership.
 */
#include "pencil/NotebookPencilInput.h"

#include <algorithm>
#include <utility>

namespace quillory {

namespace {

// The finite positive number under `key`, or 0 when it is missing or anything else.
double positiveFinite(const nlohmann::json& body, const char* key) {
    const auto found = body.find(key);
    if (found == body.end()) {
        return 0;
    }
    const auto number = pencil::finiteNumber(*found);
    // Missing, non-numeric, infinite, zero and negative values all come out as 0, which
    // updateRegions() treats as invalid.
    return number && *number > 0 ? *number : 0;
}

const nlohmann::json& member(const nlohmann::json& body, const char* key) {
    // A static null value, so a missing key still yields a reference that outlives the call.
    static const nlohmann::json absent;
    const auto found = body.find(key);
    return found == body.end() ? absent : *found;
}

}  // namespace

nlohmann::json PencilPacket::toJson() const {
    nlohmann::json points = nlohmann::json::array();
    for (const auto& sample : samples) {
        points.push_back({sample[0], sample[1], sample[2], sample[3]});
    }
    return {{"phase", phase},
            {"id", id},
            {"width", width},
            {"height", height},
            {"samples", std::move(points)}};
}

double pencilPressure(const std::optional<double>& reported) {
    // !(x > 0) also catches NaN. Example: 1.3 gives 1, and -0.2 gives 0.5.
    if (!reported || !(*reported > 0)) {
        return 0.5;
    }
    return std::min(*reported, 1.0);
}

NotebookPencilInput::NotebookPencilInput(PencilPage& page, std::function<void()> ringChanged)
    : page_(page),
      hoverPreview_(std::move(ringChanged)),
      self_(std::make_shared<NotebookPencilInput*>(this)) {}

NotebookPencilInput::~NotebookPencilInput() = default;

void NotebookPencilInput::updateRegions(const nlohmann::json& body) {
    // Cleared first, so any invalid input leaves no region, and began() then never claims a
    // contact.
    regions_.clear();
    const auto bounds = page_.viewBounds();
    const double width = body.is_object() ? positiveFinite(body, "width") : 0;
    const double height = body.is_object() ? positiveFinite(body, "height") : 0;
    const auto rows = body.is_object() ? pencil::numberRows(member(body, "regions")) : std::nullopt;
    if (!bounds || width == 0 || height == 0 || !rows) {
        hoverPreview_.leave();
        return;
    }
    viewportWidth_ = width;
    // began() compares these bounds with the current ones, so after a resize no stroke is claimed
    // until the page reports its regions again.
    measuredBounds_ = *bounds;
    hoverPreview_.configure(width, *bounds, member(body, "hoverRegions"),
                            member(body, "hoverColor"));
    const PencilRect page{0, 0, width, height};
    for (const auto& row : *rows) {
        if (row.size() != 4) {
            continue;
        }
        if (const auto rect = pencil::edgesRect(row)) {
            // Example: [-10, 0, 50, 40] on an 800 by 600 page becomes x 0, width 50, height 40.
            const PencilRect clipped = rect->intersection(page);
            if (!clipped.empty()) {
                regions_.push_back(clipped);
            }
        }
    }
}

bool NotebookPencilInput::began(const PencilSample& touch) {
    hoverPreview_.contact(true);
    const auto bounds = page_.viewBounds();
    ownsCanvasContact_ = false;
    if (bounds && !regions_.empty() && measuredBounds_ == *bounds && measuredBounds_.width > 0) {
        // Example: 1000 CSS pixels across a 500-point view gives 2, so a touch at (100, 30) is
        // tested at (200, 60).
        const double cssPerPoint = viewportWidth_ / measuredBounds_.width;
        const PencilPoint css{touch.x * cssPerPoint, touch.y * cssPerPoint};
        ownsCanvasContact_ = std::any_of(regions_.begin(), regions_.end(),
                                         [&](const PencilRect& r) { return r.contains(css); });
    }
    // The new id is taken before the down packet, so every packet of one stroke shares it; the
    // first stroke is 1.
    ++stroke_;
    contact("down", std::span(&touch, 1));
    return ownsCanvasContact_;
}

void NotebookPencilInput::moved(std::span<const PencilSample> samples) {
    contact("move", samples);
}

void NotebookPencilInput::ended(const PencilSample& touch) {
    hoverPreview_.contact(false);
    contact("up", std::span(&touch, 1));
}

void NotebookPencilInput::cancelled(const PencilSample& touch) {
    hoverPreview_.contact(false);
    contact("cancel", std::span(&touch, 1));
}

void NotebookPencilInput::reset() {
    ownsCanvasContact_ = false;
    hoverPreview_.contact(false);
}

void NotebookPencilInput::hover(PencilPoint point) {
    if (const auto bounds = page_.viewBounds()) {
        hoverPreview_.move(point, *bounds);
    } else {
        hoverPreview_.leave();
    }
}

void NotebookPencilInput::hoverEnded() {
    hoverPreview_.leave();
}

void NotebookPencilInput::contact(const char* phase, std::span<const PencilSample> samples) {
    const auto bounds = page_.viewBounds();
    // Without a view, or with an empty size, the packets are dropped rather than queued.
    if (samples.empty() || !bounds || !(bounds->width > 0) || !(bounds->height > 0)) {
        return;
    }
    PencilPacket packet{phase, stroke_, bounds->width, bounds->height, {}};
    packet.samples.reserve(samples.size());
    for (const auto& sample : samples) {
        packet.samples.push_back(
            {sample.x, sample.y, pencilPressure(sample.pressure), sample.time});
    }
    pending_.push_back(std::move(packet));
    flush();
}

void NotebookPencilInput::flush() {
    if (sending_ || pending_.empty()) {
        return;
    }
    // Packets queued while this batch is in flight collect into the next one and keep their order.
    std::vector<PencilPacket> batch = std::exchange(pending_, {});
    sending_ = true;
    // The weak pointer expires with this object, so a late completion does nothing. When deliver()
    // never runs done, sending_ stays set and packets only queue.
    page_.deliver(std::move(batch), [weak = std::weak_ptr<NotebookPencilInput*>(self_)] {
        if (const auto self = weak.lock()) {
            (*self)->sending_ = false;
            (*self)->flush();
        }
    });
}

}  // namespace quillory
