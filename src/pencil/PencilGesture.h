#pragma once

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "pencil/NotebookPencilInput.h"

namespace quillory {

// Pen input on a web view, for the desktop window: a stylus gesture in the capture phase that
// only pen tools reach, barrel-button presses as pen taps, and the hover ring drawn on a
// transparent overlay above the view that never takes input. A stroke that starts on one of the
// page's drawing surfaces claims its events, so the web view neither scrolls nor selects with
// it; any other stroke is left to the web view and still streamed to the page. Main thread only.
class PencilGesture {
  public:
    // Attaches to `view`, which must be the child of `overlay`; the ring's drawing area is added
    // to `overlay`. `tap` runs for each press of a barrel button.
    PencilGesture(WebKitWebView* view, GtkOverlay* overlay, std::function<void()> tap);
    // Removes the gesture, its controllers and the ring from the view.
    ~PencilGesture();
    PencilGesture(const PencilGesture&) = delete;
    PencilGesture& operator=(const PencilGesture&) = delete;

    NotebookPencilInput& input();
    // The web view it is attached to is still alive.
    bool attached() const;

    // What the gesture's signals do with the samples they read from GTK, callable directly so
    // that tests and benchmarks can feed synthetic pen samples through the same path. Returns of
    // down(): whether the stroke owns the contact (the gesture then claims it).
    bool down(const PencilSample& touch);
    void motion(std::span<const PencilSample> samples);
    void up(const PencilSample& touch);
    void cancel();
    // The pen hovers at `point` without touching; none when it left.
    void proximity(std::optional<PencilPoint> point);
    void barrelPress();

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace quillory
