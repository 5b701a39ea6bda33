/*
 * Connects a WebKit web view's GTK input to NotebookPencilInput. State is the input's PencilPage:
 * it reads the view's size and calls the page's receive script asynchronously. It also receives
 * the stylus gesture's signals, pen button events and pointer leave, and turns them into
 * PencilSamples. Its `last` marks a stroke in progress: down sets it, motion and up need it, and
 * cancel reports it. The hover ring is drawn on a drawing area added to the overlay and redrawn
 * whenever the input asks. The public methods feed the same State with samples made by the caller.
 * The destructor detaches every handler and widget from the view and overlay if they are still
 * alive.
 */
#include "pencil/PencilGesture.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "app/window/GObjectPtr.h"

namespace quillory {

namespace {

// The optional call does nothing when the page defines no NotePencil; the script parses the
// packets string back into an array.
constexpr const char* kReceiveScript = "globalThis.NotePencil?.receive(JSON.parse(packets))";

// Styluses, not pucks: a mouse or a finger carries no tool or a mouse-like one.
bool isPenTool(GdkDeviceTool* tool) {
    if (tool == nullptr) {
        return false;
    }
    switch (gdk_device_tool_get_tool_type(tool)) {
        case GDK_DEVICE_TOOL_TYPE_MOUSE:
        case GDK_DEVICE_TOOL_TYPE_LENS:
            return false;
        default:
            // Pens, erasers, brushes, pencils, airbrushes, and the tablet tools X11 cannot name.
            return true;
    }
}

// {"packets": "[…]"}: the argument of the receive script. WebKit passes numbers, strings and
// dictionaries to a function call but no arrays, so the batch travels as its JSON text.
GVariant* packetsArgument(const std::vector<PencilPacket>& packets) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& packet : packets) {
        list.push_back(packet.toJson());
    }
    // Compact output; invalid UTF-8 is replaced instead of making dump() throw.
    const std::string text = list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    GVariantBuilder arguments;
    g_variant_builder_init(&arguments, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&arguments, "{sv}", "packets", g_variant_new_string(text.c_str()));
    return g_variant_builder_end(&arguments);
}

}  // namespace

struct PencilGesture::State final : PencilPage {
    GWeakPtr<WebKitWebView> view;
    GWeakPtr<GtkOverlay> overlay;
    GtkWidget* ring = nullptr;              // the overlay's drawing area (owned by the overlay)
    GtkEventController* stylus = nullptr;   // owned by the view
    GtkEventController* buttons = nullptr;  // owned by the view
    GtkEventController* pointer = nullptr;  // owned by the view
    std::function<void()> tap;
    std::optional<PencilSample> last;  // the latest sample of the stroke in progress
    std::unique_ptr<NotebookPencilInput> input;

    // None once the view is destroyed, which makes contact() drop packets.
    std::optional<PencilSize> viewBounds() const override {
        const auto held = view.lock();
        if (!held) {
            return std::nullopt;
        }
        return PencilSize{static_cast<double>(gtk_widget_get_width(GTK_WIDGET(held.get()))),
                          static_cast<double>(gtk_widget_get_height(GTK_WIDGET(held.get())))};
    }

    void deliver(std::vector<PencilPacket> packets, std::function<void()> done) override {
        const auto held = view.lock();
        if (!held) {
            // Returning without calling done leaves the input's batch marked as in flight.
            return;  // nothing more is sent; the input goes with the view
        }
        struct Call {
            GWeakPtr<WebKitWebView> view;
            std::function<void()> done;
        };
        // The call state lives on the heap until the callback takes it into a unique_ptr. It holds
        // its own weak reference to the view, so done never runs after the view is gone, as
        // PencilPage requires.
        auto* call = new Call{{}, std::move(done)};
        call->view.reset(held.get());
        // No world name: the page's own content world.
        webkit_web_view_call_async_javascript_function(
            held.get(), kReceiveScript, -1, packetsArgument(packets), nullptr, nullptr, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                const std::unique_ptr<Call> finished(static_cast<Call*>(data));
                GError* error = nullptr;
                JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                    WEBKIT_WEB_VIEW(source), result, &error);
                // Whatever the page did with the batch, the next one may go.
                if (value != nullptr) {
                    g_object_unref(value);
                }
                if (error != nullptr) {
                    g_error_free(error);
                }
                // The view is checked again because it may have been destroyed while the script
                // ran.
                if (finished->view.lock()) {
                    finished->done();
                }
            },
            call);
    }

    // The sample of the gesture's current event at (x, y).
    PencilSample currentSample(double x, double y) const {
        // The time is the current event's time; pressure stays unset when the device gives no
        // pressure axis.
        PencilSample sample{
            x, y, std::nullopt,
            static_cast<double>(gtk_event_controller_get_current_event_time(stylus))};
        double pressure = 0;
        if (gtk_gesture_stylus_get_axis(GTK_GESTURE_STYLUS(stylus), GDK_AXIS_PRESSURE, &pressure)) {
            sample.pressure = pressure;
        }
        return sample;
    }

    bool fromPen() const {
        return isPenTool(gtk_gesture_stylus_get_device_tool(GTK_GESTURE_STYLUS(stylus)));
    }

    static void onDown(GtkGestureStylus* gesture, double x, double y, gpointer data) {
        auto* self = static_cast<State*>(data);
        // A non-pen device leaves `last` unset, so the motion and up of that contact are ignored
        // too.
        if (!self->fromPen()) {
            return;
        }
        const PencilSample touch = self->currentSample(x, y);
        self->last = touch;
        // Claiming the sequence takes it from the view's other gestures, so the stroke does not
        // also act on the page.
        if (self->input->began(touch)) {
            gtk_gesture_set_state(GTK_GESTURE(gesture), GTK_EVENT_SEQUENCE_CLAIMED);
        }
    }

    static void onMotion(GtkGestureStylus* gesture, double x, double y, gpointer data) {
        auto* self = static_cast<State*>(data);
        // Motion without a stroke started by onDown() is ignored.
        if (!self->last || !self->fromPen()) {
            return;
        }
        std::vector<PencilSample> samples;
        GdkTimeCoord* backlog = nullptr;
        guint count = 0;
        // The backlog holds earlier positions folded into this event. An entry has a pressure only
        // when its flags say so, and the array is allocated for the caller, hence g_free.
        if (gtk_gesture_stylus_get_backlog(gesture, &backlog, &count)) {
            samples.reserve(count + 1);
            for (guint i = 0; i < count; ++i) {
                const GdkTimeCoord& coord = backlog[i];
                PencilSample sample{coord.axes[GDK_AXIS_X], coord.axes[GDK_AXIS_Y], std::nullopt,
                                    static_cast<double>(coord.time)};
                if ((coord.flags & GDK_AXIS_FLAG_PRESSURE) != 0) {
                    sample.pressure = coord.axes[GDK_AXIS_PRESSURE];
                }
                samples.push_back(sample);
            }
            g_free(backlog);
        }
        const PencilSample current = self->currentSample(x, y);
        // The backlog may already end with the current state.
        if (samples.empty() || samples.back().x != current.x || samples.back().y != current.y ||
            samples.back().time != current.time) {
            samples.push_back(current);
        }
        // Kept so that a later cancel reports where the pen last was.
        self->last = current;
        self->input->moved(samples);
    }

    static void onUp(GtkGestureStylus* /*gesture*/, double x, double y, gpointer data) {
        auto* self = static_cast<State*>(data);
        if (!self->last || !self->fromPen()) {
            return;
        }
        const PencilSample touch = self->currentSample(x, y);
        // Cleared before ended(), so a cancel arriving afterwards sends nothing for this stroke.
        self->last.reset();
        self->input->ended(touch);
    }

    static void onProximity(GtkGestureStylus* /*gesture*/, double x, double y, gpointer data) {
        auto* self = static_cast<State*>(data);
        GdkEvent* event = gtk_event_controller_get_current_event(self->stylus);
        // Leaving proximity, or a tool that is not a pen, hides the ring.
        const bool left = event != nullptr && gdk_event_get_event_type(event) == GDK_PROXIMITY_OUT;
        self->hover(left || !self->fromPen() ? std::nullopt
                                             : std::optional<PencilPoint>(PencilPoint{x, y}));
    }

    static void onCancel(GtkGesture* /*gesture*/, GdkEventSequence* /*sequence*/, gpointer data) {
        static_cast<State*>(data)->cancelStroke();
    }

    static void onEnd(GtkGesture* /*gesture*/, GdkEventSequence* /*sequence*/, gpointer data) {
        // reset() ends ownership and the hover contact without sending a packet.
        static_cast<State*>(data)->input->reset();
    }

    static gboolean onButtons(GtkEventControllerLegacy* /*controller*/, GdkEvent* event,
                              gpointer data) {
        const GdkEventType type = gdk_event_get_event_type(event);
        // Events that are not pen button presses or releases go on to the view.
        if ((type != GDK_BUTTON_PRESS && type != GDK_BUTTON_RELEASE) ||
            !isPenTool(gdk_event_get_device_tool(event))) {
            return FALSE;
        }
        const guint button = gdk_button_event_get_button(event);
        // Only the secondary and middle buttons are taken; the primary button's press and release
        // go on as usual.
        if (button != GDK_BUTTON_MIDDLE && button != GDK_BUTTON_SECONDARY) {
            return FALSE;
        }
        if (type == GDK_BUTTON_PRESS) {
            // tap runs once per press; the matching release is swallowed as well.
            static_cast<State*>(data)->tap();
        }
        // Neither the press nor its release reaches the page: no context menu, no paste.
        return TRUE;
    }

    static void onPointerLeave(GtkEventControllerMotion* /*controller*/, gpointer data) {
        static_cast<State*>(data)->input->hoverEnded();
    }

    void hover(std::optional<PencilPoint> point) {
        const auto held = view.lock();
        GtkRoot* root = held ? gtk_widget_get_root(GTK_WIDGET(held.get())) : nullptr;
        // The ring shows only while the view is in an active window; otherwise it is hidden.
        if (!point || root == nullptr || !GTK_IS_WINDOW(root) ||
            !gtk_window_is_active(GTK_WINDOW(root))) {
            input->hoverEnded();
            return;
        }
        input->hover(*point);
    }

    void cancelStroke() {
        // `last` is cleared before cancelled(), so a second cancel for the same stroke sends
        // nothing.
        if (last) {
            const PencilSample touch = *last;
            last.reset();
            input->cancelled(touch);
        }
    }

    static void drawRing(GtkDrawingArea* /*area*/, cairo_t* cairo, int /*width*/, int /*height*/,
                         gpointer data) {
        const auto& ring = static_cast<State*>(data)->input->hoverPreview().ring();
        if (!ring) {
            return;
        }
        // The border lies inside the ring's diameter.
        const double radius = std::max(0.0, (ring->side - ring->borderWidth) / 2);
        cairo_set_source_rgba(cairo, ring->color.red, ring->color.green, ring->color.blue,
                              ring->color.alpha);
        cairo_set_line_width(cairo, ring->borderWidth);
        cairo_new_path(cairo);
        cairo_arc(cairo, ring->center.x, ring->center.y, radius, 0, 2 * M_PI);
        cairo_stroke(cairo);
    }
};

PencilGesture::PencilGesture(WebKitWebView* view, GtkOverlay* overlay, std::function<void()> tap)
    : state_(std::make_shared<State>()) {
    State& state = *state_;
    state.view.reset(view);
    state.overlay.reset(overlay);
    state.tap = std::move(tap);

    state.ring = gtk_drawing_area_new();
    // The ring takes no pointer events and no focus, so input reaches the view beneath it.
    gtk_widget_set_can_target(state.ring, FALSE);
    gtk_widget_set_can_focus(state.ring, FALSE);
    // The draw function gets a raw pointer to State, which lives at least as long as this
    // PencilGesture.
    gtk_drawing_area_set_draw_func(GTK_DRAWING_AREA(state.ring), State::drawRing, &state, nullptr);
    gtk_overlay_add_overlay(overlay, state.ring);

    // The redraw callback captures the widget, not State.
    GtkWidget* ring = state.ring;
    state.input =
        std::make_unique<NotebookPencilInput>(state, [ring] { gtk_widget_queue_draw(ring); });

    GtkGesture* stylus = gtk_gesture_stylus_new();
    state.stylus = GTK_EVENT_CONTROLLER(stylus);
    // Capture phase: the stylus gesture sees events before the web view handles them, which lets
    // onDown() claim a stroke.
    gtk_event_controller_set_propagation_phase(state.stylus, GTK_PHASE_CAPTURE);
    g_signal_connect(stylus, "down", G_CALLBACK(State::onDown), &state);
    g_signal_connect(stylus, "motion", G_CALLBACK(State::onMotion), &state);
    g_signal_connect(stylus, "up", G_CALLBACK(State::onUp), &state);
    g_signal_connect(stylus, "proximity", G_CALLBACK(State::onProximity), &state);
    g_signal_connect(stylus, "cancel", G_CALLBACK(State::onCancel), &state);
    g_signal_connect(stylus, "end", G_CALLBACK(State::onEnd), &state);
    gtk_widget_add_controller(GTK_WIDGET(view), state.stylus);

    state.buttons = gtk_event_controller_legacy_new();
    // Also the capture phase, so pen buttons are swallowed before the page sees them.
    gtk_event_controller_set_propagation_phase(state.buttons, GTK_PHASE_CAPTURE);
    g_signal_connect(state.buttons, "event", G_CALLBACK(State::onButtons), &state);
    gtk_widget_add_controller(GTK_WIDGET(view), state.buttons);

    state.pointer = gtk_event_controller_motion_new();
    g_signal_connect(state.pointer, "leave", G_CALLBACK(State::onPointerLeave), &state);
    gtk_widget_add_controller(GTK_WIDGET(view), state.pointer);
}

PencilGesture::~PencilGesture() {
    State& state = *state_;
    // Only while the view lives; a destroyed view has already dropped its controllers.
    if (const auto view = state.view.lock()) {
        for (GtkEventController* controller : {state.stylus, state.buttons, state.pointer}) {
            // Handlers are disconnected first, because they hold a raw pointer to State, which
            // need not outlive this object.
            g_signal_handlers_disconnect_by_data(controller, &state);
            gtk_widget_remove_controller(GTK_WIDGET(view.get()), controller);
        }
    }
    if (const auto overlay = state.overlay.lock()) {
        gtk_overlay_remove_overlay(overlay.get(), state.ring);
    }
}

NotebookPencilInput& PencilGesture::input() {
    return *state_->input;
}

bool PencilGesture::attached() const {
    return static_cast<bool>(state_->view.lock());
}

// Unlike onDown(), there is no pen check: every sample the caller gives starts a stroke.
bool PencilGesture::down(const PencilSample& touch) {
    state_->last = touch;
    return state_->input->began(touch);
}

void PencilGesture::motion(std::span<const PencilSample> samples) {
    // Motion without a stroke in progress, or with no samples, is ignored.
    if (state_->last && !samples.empty()) {
        state_->last = samples.back();
        state_->input->moved(samples);
    }
}

void PencilGesture::up(const PencilSample& touch) {
    if (state_->last) {
        state_->last.reset();
        state_->input->ended(touch);
        // reset() follows at once here, whereas the GTK path waits for the gesture's end signal.
        state_->input->reset();
    }
}

void PencilGesture::cancel() {
    // The input is reset even when no stroke was in progress.
    state_->cancelStroke();
    state_->input->reset();
}

void PencilGesture::proximity(std::optional<PencilPoint> point) {
    state_->hover(point);
}

// Runs the same tap callback as a pen button press in onButtons().
void PencilGesture::barrelPress() {
    state_->tap();
}

}  // namespace quillory
