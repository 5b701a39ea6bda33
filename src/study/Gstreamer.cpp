/*
 * Runs GStreamer's process-wide setup exactly once, and pulls the readable text out of error and
 * warning bus messages while freeing what the parse hands back.
 */
#include "study/Gstreamer.h"

#include <mutex>

namespace quillory::gst {

void initialise() {
    static std::once_flag once;
    std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

std::string messageText(GstMessage* message) {
    GError* error = nullptr;
    gchar* debug = nullptr;
    switch (GST_MESSAGE_TYPE(message)) {
        case GST_MESSAGE_ERROR: gst_message_parse_error(message, &error, &debug); break;
        case GST_MESSAGE_WARNING: gst_message_parse_warning(message, &error, &debug); break;
        default: return {};
    }
    // A parsed message may carry no GError or no text; both give "".
    std::string text = error != nullptr && error->message != nullptr ? error->message : "";
    if (error != nullptr) {
        g_error_free(error);
    }
    g_free(debug);
    return text;
}

}  // namespace quillory::gst
