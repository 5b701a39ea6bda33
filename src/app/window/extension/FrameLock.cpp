// quillory-web-extension: loaded by WebKit's web process for the notebook window. The window's
// message signal does not say which frame posted, so the frames are sorted out here, in the web
// process, where they are known: a frame other than the main frame gets no usable message
// handlers of its own.
//
// Every window object of the page's own world is reworked when WebKit makes it, which is before
// any script of the frame's document runs:
// - In a sub-frame, `window.webkit.messageHandlers` becomes a read-only, non-configurable
//   `undefined`, so `webkit.messageHandlers.notebook.postMessage(...)` throws a TypeError.
// - In the main frame it becomes a read-only, non-configurable property holding the real
//   handlers object.
// - In both, the native `messageHandlers` getter is removed from the frame's WebKitNamespace
//   prototype. That getter is the only way to a frame's own handlers: left in any realm, a
//   same-origin sub-frame could call it on its own `webkit` object (`getter.call(webkit)`) and get
//   its handlers back.
// (`window.webkit` itself is already a read-only, non-configurable property.)
//
// A same-origin sub-frame can still call `parent.webkit.messageHandlers.notebook`: that is the
// main frame's handler, and WebKit attributes the message to the main frame.

#include <webkit/webkit-web-process-extension.h>

#include "app/window/GObjectPtr.h"

namespace {

// `window.webkit` is a wrapper WebKit makes on demand, and the collector may drop it while no
// script holds it; the next `window.webkit` would then be a fresh wrapper without the property
// defined here, and with the getter gone from the prototype the main frame would lose its
// handlers. So the window holds its wrapper for as long as the window lives, under a symbol no
// script knows.
constexpr const char* kMainFrameScript = R"((() => {
  const namespace = window.webkit;
  if (namespace === undefined) return;
  const handlers = namespace.messageHandlers;
  Object.defineProperty(namespace, 'messageHandlers',
                        {value: handlers, writable: false, enumerable: true, configurable: false});
  delete Object.getPrototypeOf(namespace).messageHandlers;
  Object.defineProperty(window, Symbol(), {value: namespace});
})();)";

constexpr const char* kSubFrameScript = R"((() => {
  const namespace = window.webkit;
  if (namespace === undefined) return;
  Object.defineProperty(namespace, 'messageHandlers',
                        {value: undefined, writable: false, enumerable: true, configurable: false});
  delete Object.getPrototypeOf(namespace).messageHandlers;
  Object.defineProperty(window, Symbol(), {value: namespace});
})();)";

void onWindowObjectCleared(WebKitScriptWorld* world, WebKitWebPage* /*page*/, WebKitFrame* frame,
                           gpointer /*data*/) {
    const auto context = quillory::GObjectPtr<JSCContext>::adopt(
        webkit_frame_get_js_context_for_script_world(frame, world));
    if (!context) {
        return;
    }
    const char* script =
        webkit_frame_is_main_frame(frame) != FALSE ? kMainFrameScript : kSubFrameScript;
    const auto result =
        quillory::GObjectPtr<JSCValue>::adopt(jsc_context_evaluate(context.get(), script, -1));
    // Nothing to report to: the scripts do not throw on a window WebKit made.
    jsc_context_clear_exception(context.get());
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_process_extension_initialize(
    WebKitWebProcessExtension* /*extension*/) {
    // The handlers live in the page's own world, the default script world.
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                     G_CALLBACK(onWindowObjectCleared), nullptr);
}
