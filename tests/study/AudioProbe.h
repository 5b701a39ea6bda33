/*
 * Reads, through the GStreamer discoverer, what a player would see in an audio file: the
 * container's caps name, the first audio stream's caps text, its sample rate and channel count,
 * and the duration. probeAudio initializes GStreamer, discovers the file's URI with a ten-second
 * timeout and fills an AudioProbe. When discovery fails, error holds the discoverer's message, or
 * "not read" if it gave none, and the numeric fields stay zero.
 */
#pragma once

// What a player learns of an audio file: its container, codec, rate, channels and length.

#include <gst/gst.h>
#include <gst/pbutils/pbutils.h>

#include <filesystem>
#include <string>

namespace quillory::testing {

struct AudioProbe {
    std::string error;      // empty when the file was read
    std::string container;  // caps name, e.g. "video/quicktime"
    std::string codec;      // caps of the audio stream
    int rate = 0;
    int channels = 0;
    double seconds = 0;
};

inline AudioProbe probeAudio(const std::filesystem::path& file) {
    gst_init(nullptr, nullptr);
    AudioProbe probe;
    GError* error = nullptr;
    GstDiscoverer* discoverer = gst_discoverer_new(10 * GST_SECOND, &error);
    gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
    GstDiscovererInfo* info = gst_discoverer_discover_uri(discoverer, uri, &error);
    g_free(uri);
    if (info == nullptr || gst_discoverer_info_get_result(info) != GST_DISCOVERER_OK) {
        probe.error = error != nullptr ? error->message : "not read";
    } else {
        // The discoverer reports duration in nanoseconds; dividing by GST_SECOND gives seconds as
        // a fraction.
        probe.seconds = static_cast<double>(gst_discoverer_info_get_duration(info)) / GST_SECOND;
        GstDiscovererStreamInfo* top = gst_discoverer_info_get_stream_info(info);
        if (GstCaps* caps = gst_discoverer_stream_info_get_caps(top)) {
            // Only the name of the first caps structure is kept, not its fields.
            probe.container = gst_structure_get_name(gst_caps_get_structure(caps, 0));
            gst_caps_unref(caps);
        }
        g_object_unref(top);
        GList* streams = gst_discoverer_info_get_audio_streams(info);
        if (streams != nullptr) {
            // Only the first audio stream is read; a file with no audio stream keeps rate,
            // channels and codec empty.
            auto* audio = static_cast<GstDiscovererAudioInfo*>(streams->data);
            probe.rate = static_cast<int>(gst_discoverer_audio_info_get_sample_rate(audio));
            probe.channels = static_cast<int>(gst_discoverer_audio_info_get_channels(audio));
            if (GstCaps* caps = gst_discoverer_stream_info_get_caps(
                    reinterpret_cast<GstDiscovererStreamInfo*>(audio))) {
                gchar* text = gst_caps_to_string(caps);
                probe.codec = text;
                g_free(text);
                gst_caps_unref(caps);
            }
        }
        gst_discoverer_stream_info_list_free(streams);
    }
    // Cleared on both paths, since discover_uri may set it even when info is returned.
    g_clear_error(&error);
    if (info != nullptr) {
        g_object_unref(info);
    }
    g_object_unref(discoverer);
    return probe;
}

}  // namespace quillory::testing
