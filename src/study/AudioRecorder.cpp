/*
 * Records audio from a GStreamer source description into an already open file as AAC in fragmented
 * MP4, and measures how long such files are. The constructor builds source, audioconvert,
 * audioresample, a 24 kHz mono filter, avenc_aac, mp4mux with one-second fragments and an fdsink
 * on the file's descriptor, and throws the caller's notStarted message unless the pipeline reaches
 * PLAYING within five seconds with no error on its bus. stop sends end-of-stream, waits for it or
 * an error, tears the pipeline down, then syncs and closes the file and syncs its folder; a second
 * stop, as the destructor makes, does nothing. mediaDuration walks the MP4 boxes itself and asks a
 * GstDiscoverer only when the fragments give no length.
 */
#include "study/AudioRecorder.h"

#include <gst/pbutils/pbutils.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>

#include "core/Files.h"
#include "core/HostError.h"

namespace quillory {

namespace {

// How long the constructor waits for the pipeline to settle in PLAYING; a change still
// asynchronous after 5 s counts as not started.
constexpr GstClockTime kStartLimit = 5 * GST_SECOND;

HostError gstreamerError(std::string text) {
    return platformError("GStreamer", std::move(text));
}

// Fails with the factory's name when the element is not available, for example when no plugin
// provides avenc_aac.
GstElement* make(const char* factory) {
    GstElement* element = gst_element_factory_make(factory, nullptr);
    if (element == nullptr) {
        throw gstreamerError(std::string("No GStreamer element \"") + factory + "\" is installed.");
    }
    return element;
}

// The first error the bus holds, "" when there is none.
std::string pendingError(GstElement* pipeline) {
    // Pops only error messages and leaves others on the bus; the body returns at once, so at most
    // one is taken, and an error without text still gives the non-empty "error" that callers test.
    gst::Bus bus(gst_element_get_bus(pipeline));
    while (gst::Message message{gst_bus_pop_filtered(bus.get(), GST_MESSAGE_ERROR)}) {
        std::string text = gst::messageText(message.get());
        return text.empty() ? "error" : text;
    }
    return {};
}

// --- fragmented MP4 ------------------------------------------------------------------------

struct Reader {
    // Big-endian reads over the bytes; u32 and u64 check nothing, so callers test has() first.
    std::string_view bytes;

    bool has(std::size_t at, std::size_t size) const {
        // Written as size <= size() - at so that at + size cannot overflow; with 10 bytes, has(8,
        // 2) is true and has(8, 3) false.
        return at <= bytes.size() && size <= bytes.size() - at;
    }
    std::uint32_t u32(std::size_t at) const {
        const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + at);
        return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
               (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
    }
    std::uint64_t u64(std::size_t at) const {
        return (std::uint64_t{u32(at)} << 32) | u32(at + 4);
    }
};

struct Box {
    // Views the four type bytes in place.
    std::string_view type;
    std::size_t body = 0;  // offset of the contents
    std::size_t end = 0;   // offset just past the box
    bool complete = false;  // the whole box lies within the bytes
};

// Calls `visit` for each box in [from, to); stops at a box that runs past the bytes (reported
// once, incomplete) or a malformed header.
template <typename Visit>
void eachBox(const Reader& in, std::size_t from, std::size_t to, Visit&& visit) {
    std::size_t at = from;
    while (at < to && in.has(at, 8)) {
        // Size 1 means a 64-bit size follows the type; 0 means the box runs to the end of the
        // range. Example: 00 00 00 10 then "mdat" is a 16-byte box with 8 bytes of contents.
        std::uint64_t size = in.u32(at);
        std::size_t header = 8;
        if (size == 1) {
            if (!in.has(at + 8, 8)) {
                return;
            }
            size = in.u64(at + 8);
            header = 16;
        } else if (size == 0) {
            size = to - at;
        }
        // A size smaller than its own header cannot be stepped over, so the walk ends there.
        if (size < header) {
            return;
        }
        Box box{in.bytes.substr(at + 4, 4), at + header, 0, false};
        // A box larger than what is left is still visited, with end clamped to `to` and complete
        // false, and the walk stops after it.
        box.complete = size <= to - at;
        box.end = box.complete ? at + static_cast<std::size_t>(size) : to;
        visit(box);
        if (!box.complete) {
            return;
        }
        at = box.end;
    }
}

struct Track {
    std::uint32_t timescale = 0;
    std::uint32_t defaultDuration = 0;  // from trex
    std::uint64_t end = 0;              // decode time just past the last complete fragment
};

// The tracks' time scales and default durations from the movie box.
void readMovie(const Reader& in, const Box& moov, std::map<std::uint32_t, Track>& tracks) {
    eachBox(in, moov.body, moov.end, [&](const Box& box) {
        if (box.type == "trak") {
            std::optional<std::uint32_t> id;
            std::uint32_t timescale = 0;
            eachBox(in, box.body, box.end, [&](const Box& part) {
                if (part.type == "tkhd" && in.has(part.body, 24)) {
                    // The track id follows the creation and modification times, which are 64-bit
                    // in version 1: offset 20 from the full-box header instead of 12; mdhd places
                    // its timescale the same way.
                    id = in.u32(part.body + (in.bytes[part.body] == 1 ? 20 : 12));
                } else if (part.type == "mdia") {
                    eachBox(in, part.body, part.end, [&](const Box& media) {
                        if (media.type == "mdhd" && in.has(media.body, 24)) {
                            timescale = in.u32(media.body + (in.bytes[media.body] == 1 ? 20 : 12));
                        }
                    });
                }
            });
            // A trak without tkhd is ignored; one without mdhd keeps timescale 0, which keeps it
            // out of the final result.
            if (id) {
                tracks[*id].timescale = timescale;
            }
        } else if (box.type == "mvex") {
            eachBox(in, box.body, box.end, [&](const Box& part) {
                if (part.type == "trex" && in.has(part.body, 16)) {
                    // trex holds the track id at +4 and the default sample duration at +12, after
                    // the full-box header and the sample description index; an entry is made even
                    // if no trak named that id.
                    tracks[in.u32(part.body + 4)].defaultDuration = in.u32(part.body + 12);
                }
            });
        }
    });
}

// Adds one movie fragment's samples to its tracks.
void readFragment(const Reader& in, const Box& moof, std::map<std::uint32_t, Track>& tracks) {
    eachBox(in, moof.body, moof.end, [&](const Box& traf) {
        if (traf.type != "traf") {
            return;
        }
        Track* track = nullptr;
        std::uint32_t defaultDuration = 0;
        std::optional<std::uint64_t> baseTime;
        std::uint64_t total = 0;
        eachBox(in, traf.body, traf.end, [&](const Box& part) {
            if (part.type == "tfhd" && in.has(part.body, 8)) {
                // Optional tfhd fields come in flag order: 0x1 adds an 8-byte base data offset and
                // 0x2 a 4-byte description index before the default duration that 0x8 announces.
                const std::uint32_t flags = in.u32(part.body) & 0xFFFFFF;
                // A track id the movie box did not list gets a new entry with timescale 0 and
                // default duration 0.
                track = &tracks[in.u32(part.body + 4)];
                defaultDuration = track->defaultDuration;
                std::size_t at = part.body + 8;
                at += (flags & 0x1) != 0 ? 8 : 0;
                at += (flags & 0x2) != 0 ? 4 : 0;
                if ((flags & 0x8) != 0 && in.has(at, 4)) {
                    defaultDuration = in.u32(at);
                }
            } else if (part.type == "tfdt" && in.has(part.body, 8)) {
                // Version 1 of tfdt stores a 64-bit base decode time, version 0 a 32-bit one.
                baseTime = in.bytes[part.body] == 1 && in.has(part.body, 12)
                               ? in.u64(part.body + 4)
                               : in.u32(part.body + 4);
            } else if (part.type == "trun" && in.has(part.body, 8)) {
                // 0x1 adds a data offset and 0x4 first-sample flags; 0x100, 0x200, 0x400 and 0x800
                // each add a 4-byte field per sample, duration first. Example: flags 0x301 give a
                // stride of 8.
                const std::uint32_t flags = in.u32(part.body) & 0xFFFFFF;
                const std::uint32_t count = in.u32(part.body + 4);
                std::size_t at = part.body + 8;
                at += (flags & 0x1) != 0 ? 4 : 0;
                at += (flags & 0x4) != 0 ? 4 : 0;
                if ((flags & 0x100) == 0) {
                    // Without per-sample durations each sample lasts the default: 47 samples of
                    // 1024 ticks add 48128.
                    total += std::uint64_t{count} * defaultDuration;
                    return;
                }
                const std::size_t stride = 4 * (1 + ((flags & 0x200) != 0 ? 1 : 0) +
                                                ((flags & 0x400) != 0 ? 1 : 0) +
                                                ((flags & 0x800) != 0 ? 1 : 0));
                // Stops at the end of the trun as well as the bytes, so a count larger than the
                // records present reads only those present.
                for (std::uint32_t i = 0; i < count && in.has(at, 4) && at + 4 <= part.end;
                     ++i, at += stride) {
                    total += in.u32(at);
                }
            }
        });
        if (track != nullptr) {
            // Without tfdt the fragment continues from the track's previous end; a base time of
            // 48000 plus 48128 ticks ends the track at 96128, about 4.005 s at a timescale of
            // 24000.
            track->end = baseTime.value_or(track->end) + total;
        }
    });
}

// Seconds of audio in the complete fragments of a fragmented MP4; none when it has none.
std::optional<double> fragmentsDuration(std::string_view bytes) {
    const Reader in{bytes};
    std::map<std::uint32_t, Track> tracks;
    std::optional<Box> fragment;  // a movie fragment waiting for its media data
    bool any = false;
    eachBox(in, 0, bytes.size(), [&](const Box& box) {
        // Only a whole movie box is read; one cut short leaves the tracks without time scales.
        if (box.type == "moov" && box.complete) {
            readMovie(in, box, tracks);
        } else if (box.type == "moof") {
            // A movie fragment is kept only when whole; every mdat clears it, so a fragment counts
            // at most once.
            fragment = box.complete ? std::optional<Box>(box) : std::nullopt;
        } else if (box.type == "mdat") {
            // A fragment counts once its samples are all in the file.
            if (fragment && box.complete) {
                readFragment(in, *fragment, tracks);
                any = true;
            }
            fragment.reset();
        }
    });
    // No counted fragment gives none, and mediaDuration then asks the player.
    if (!any) {
        return std::nullopt;
    }
    double longest = 0;
    // The longest track wins; tracks with timescale 0 are skipped, so the result can be 0 even
    // with counted fragments.
    for (const auto& [id, track] : tracks) {
        if (track.timescale > 0) {
            longest = std::max(longest, static_cast<double>(track.end) / track.timescale);
        }
    }
    return longest;
}

// The discoverer and its info are both GObjects, so one deleter serves both.
struct DiscovererUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};

// What a player reports for the file: its duration in seconds, 0 when it holds no audio.
double playerDuration(const std::filesystem::path& file) {
    gst::initialise();
    GError* error = nullptr;
    std::unique_ptr<GstDiscoverer, DiscovererUnref> discoverer(
        gst_discoverer_new(10 * GST_SECOND, &error));
    if (!discoverer) {
        std::string text = error != nullptr ? error->message : "discoverer";
        g_clear_error(&error);
        throw gstreamerError(std::move(text));
    }
    // The discoverer takes a URI, so the path is turned into one; the same GError is reused after
    // each clear.
    gchar* uri = g_filename_to_uri(file.c_str(), nullptr, &error);
    if (uri == nullptr) {
        std::string text = error != nullptr ? error->message : "uri";
        g_clear_error(&error);
        throw gstreamerError(std::move(text));
    }
    std::unique_ptr<GstDiscovererInfo, DiscovererUnref> info(
        gst_discoverer_discover_uri(discoverer.get(), uri, &error));
    g_free(uri);
    // A result other than OK fails even when GLib set no message, in which case a fixed text is
    // used.
    if (!info || gst_discoverer_info_get_result(info.get()) != GST_DISCOVERER_OK) {
        std::string text = error != nullptr && error->message != nullptr
                               ? error->message
                               : "The file cannot be read as audio.";
        g_clear_error(&error);
        throw gstreamerError(std::move(text));
    }
    g_clear_error(&error);
    GList* streams = gst_discoverer_info_get_audio_streams(info.get());
    // Only whether an audio stream exists matters; the list is freed at once.
    const bool audio = streams != nullptr;
    gst_discoverer_stream_info_list_free(streams);
    if (!audio) {
        return 0;
    }
    const GstClockTime duration = gst_discoverer_info_get_duration(info.get());
    // An unknown duration reads as 0 instead of failing.
    return GST_CLOCK_TIME_IS_VALID(duration) ? static_cast<double>(duration) / GST_SECOND : 0;
}

}  // namespace

AudioRecorder::AudioRecorder(const std::string& source, FileHandle file,
                             std::filesystem::path path, const char* notStarted)
    : file_(std::move(file)), path_(std::move(path)) {
    gst::initialise();
    GError* error = nullptr;
    // The description may name several elements; TRUE ghosts their unlinked pads so the bin links
    // like one element, and a partial bin returned with an error is sunk and released.
    GstElement* input = gst_parse_bin_from_description(source.c_str(), TRUE, &error);
    if (error != nullptr) {
        std::string text = error->message != nullptr ? error->message : "audioSource";
        g_clear_error(&error);
        if (input != nullptr) {
            gst_object_unref(gst_object_ref_sink(input));
        }
        throw gstreamerError(std::move(text));
    }
    pipeline_.reset(gst_pipeline_new("recording"));
    gst_bin_add(GST_BIN(pipeline_.get()), input);

    GstElement* convert = make("audioconvert");
    gst_bin_add(GST_BIN(pipeline_.get()), convert);
    GstElement* resample = make("audioresample");
    gst_bin_add(GST_BIN(pipeline_.get()), resample);
    GstElement* format = make("capsfilter");
    gst_bin_add(GST_BIN(pipeline_.get()), format);
    // Every recording is converted to 24 kHz mono before the encoder, which is set to 48 kb/s.
    gst::Caps caps(gst_caps_from_string("audio/x-raw,rate=24000,channels=1"));
    g_object_set(format, "caps", caps.get(), nullptr);
    GstElement* encoder = make("avenc_aac");
    gst_bin_add(GST_BIN(pipeline_.get()), encoder);
    g_object_set(encoder, "bitrate", 48'000, nullptr);
    GstElement* muxer = make("mp4mux");
    gst_bin_add(GST_BIN(pipeline_.get()), muxer);
    // fragment-duration is in milliseconds: a fragment about every second, so a file cut off
    // mid-recording keeps all but its last second in a form fragmentsDuration can measure.
    g_object_set(muxer, "fragment-duration", 1000U, nullptr);
    GstElement* sink = make("fdsink");
    gst_bin_add(GST_BIN(pipeline_.get()), sink);
    // sync FALSE writes data as it arrives instead of pacing it by the clock; file_ keeps the
    // descriptor, and stop closes it.
    g_object_set(sink, "fd", file_.get(), "sync", FALSE, nullptr);

    if (!gst_element_link_many(input, convert, resample, format, encoder, muxer, sink, nullptr)) {
        throw studyIssue(notStarted);
    }
    // A failed change is set back to NULL before throwing; an asynchronous one is waited for next.
    if (gst_element_set_state(pipeline_.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
        throw studyIssue(notStarted);
    }
    GstState state = GST_STATE_NULL;
    const GstStateChangeReturn reached =
        gst_element_get_state(pipeline_.get(), &state, nullptr, kStartLimit);
    // ASYNC after the wait means the pipeline did not settle within 5 s; an error already on the
    // bus also counts as not started.
    if (reached == GST_STATE_CHANGE_FAILURE || reached == GST_STATE_CHANGE_ASYNC ||
        state != GST_STATE_PLAYING || !pendingError(pipeline_.get()).empty()) {
        gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
        throw studyIssue(notStarted);
    }
}

AudioRecorder::~AudioRecorder() {
    try {
        // Returns at once once the pipeline is gone, so after an explicit stop this does nothing.
        stop();
    } catch (...) {
        // The owner reports a failed stop when it calls stop itself.
    }
}

// The pipeline's position in seconds; 0 before it reports one and after stop.
double AudioRecorder::position() const {
    gint64 at = 0;
    if (pipeline_ && gst_element_query_position(pipeline_.get(), GST_FORMAT_TIME, &at) && at > 0) {
        return static_cast<double>(at) / GST_SECOND;
    }
    return 0;
}

void AudioRecorder::stop(std::chrono::milliseconds limit) {
    if (!pipeline_) {
        return;
    }
    gst_element_send_event(pipeline_.get(), gst_event_new_eos());
    {
        // The end of the stream reaches the sink once the muxer has written its index.
        gst::Bus bus(gst_element_get_bus(pipeline_.get()));
        // Waits up to `limit` for end-of-stream or an error, whichever comes first; the message is
        // dropped, so a timeout, an error and a clean end lead to the same teardown.
        gst::Message done{gst_bus_timed_pop_filtered(
            bus.get(), static_cast<GstClockTime>(limit.count()) * GST_MSECOND,
            static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR))};
    }
    // The file is synced and closed only after the pipeline is down and nothing more is written to
    // it; syncing the folder then makes its entry durable too.
    gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
    pipeline_.reset();
    file_.sync(path_);
    file_.close(path_);
    files::syncFolder(path_.parent_path());
}

double mediaDuration(const std::filesystem::path& file, std::string_view bytes) {
    // A fragmented file (what the recorder writes) states its length in its fragments, which a
    // player reading a file cut off before its index would miss; other files ask the player.
    if (const std::optional<double> fragments = fragmentsDuration(bytes); fragments > 0.0) {
        return *fragments;
    }
    return playerDuration(file);
}

}  // namespace quillory
