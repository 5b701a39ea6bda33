#pragma once

#include <gst/gst.h>

#include <memory>
#include <string>

namespace quillory::gst {

// Initialises GStreamer once for the process; safe from any thread.
void initialise();

struct ObjectUnref {
    void operator()(gpointer object) const { gst_object_unref(object); }
};
struct MessageUnref {
    void operator()(GstMessage* message) const { gst_message_unref(message); }
};
struct CapsUnref {
    void operator()(GstCaps* caps) const { gst_caps_unref(caps); }
};
struct SampleUnref {
    void operator()(GstSample* sample) const { gst_sample_unref(sample); }
};

using Element = std::unique_ptr<GstElement, ObjectUnref>;
using Bus = std::unique_ptr<GstBus, ObjectUnref>;
using Message = std::unique_ptr<GstMessage, MessageUnref>;
using Caps = std::unique_ptr<GstCaps, CapsUnref>;
using Sample = std::unique_ptr<GstSample, SampleUnref>;

// The text of an error or warning message ("" for other messages).
std::string messageText(GstMessage* message);

}  // namespace quillory::gst
