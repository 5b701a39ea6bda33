/*
 * Decodes an audio file with GStreamer into bounded mono chunks, resamples each chunk to 16 kHz
 * signed 16-bit PCM, and feeds it to a PocketSphinx decoder. AudioChunks builds a uridecodebin,
 * audioconvert and appsink pipeline and prerolls it to learn the rate and channel count; next()
 * then fills chunks from pending_, which pull() extends with each decoded buffer, averaged over
 * its channel planes. recognitionPcm converts one chunk, and SpeechRecogniser::recognise decodes
 * it under a mutex, checking a stop flag every quarter second. SpeechTranscriber loads one
 * recogniser per language on first request under its own mutex and keeps it.
 */
#include "study/SpeechTranscriber.h"

#include <gst/app/gstappsink.h>
#include <gst/audio/audio.h>
#include <pocketsphinx.h>
#include <sphinxbase/err.h>

#include <algorithm>
#include <cmath>
#include <new>

#include "core/HostError.h"
#include "study/Gstreamer.h"

namespace quillory {

namespace {

// Decoded audio is read at its own rate up to this, in 1 to 8 channels.
constexpr int kHighestRate = 384'000;
// These limits are checked twice: against the decoder's own output in throwIfFormatUnread, and
// against the converted preroll caps in the constructor.
constexpr int kMostChannels = 8;
// A chunk holds at most this many bytes of float samples over all channels, and 45 seconds.
constexpr std::uint64_t kChunkBytes = 16'777'216;
// Together with kChunkBytes this sets chunkFrames_. For example, stereo at 48 kHz gives
// min(16777216 / 8, 48000 × 45) = min(2097152, 2160000) = 2097152 frames, about 43.7 seconds. Mono
// at 44.1 kHz gives min(4194304, 1984500) = 1984500 frames.
constexpr std::uint64_t kChunkSeconds = 45;
// The recogniser takes a quarter of a second of audio between two looks at the stop flag.
constexpr std::size_t kBlock = SpeechRecogniser::kRate / 4;
// How long the opening of a file may wait for GStreamer to find and preroll its audio.
constexpr GstClockTime kPrerollLimit = 30 * GST_SECOND;
// Each pull attempt waits this long before it checks for end of stream and posted errors, so a
// failed pipeline is noticed within about this time instead of blocking in the pull.
constexpr GstClockTime kPullWait = 100 * GST_MSECOND;

// Both helpers tag the message with the platform whose call failed.
HostError gstreamerError(std::string message) {
    return platformError("GStreamer", std::move(message));
}

HostError sphinxError(std::string message) {
    return platformError("PocketSphinx", std::move(message));
}

}  // namespace

// ---- SpeechRecogniser ----------------------------------------------------------------------

struct SpeechRecogniser::Decoder {
    // Set only by load() with a non-null decoder, and freed with ps_free in ~SpeechRecogniser.
    ps_decoder_t* ps = nullptr;
};

std::unique_ptr<SpeechRecogniser> SpeechRecogniser::load(const Config::SpeechModel& model) {
    static std::once_flag quiet;
    // The decoder logs every step of its work to standard error; the host keeps it quiet.
    std::call_once(quiet, [] { err_set_logfp(nullptr); });
    // The strings stay alive as locals because cmd_ln_init receives pointers into them.
    const std::string hmm = model.hmm.string();
    const std::string lm = model.lm.string();
    const std::string dict = model.dict.string();
    // The option list is name/value pairs ending with nullptr.
    cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-lm", lm.c_str(),
                                   "-dict", dict.c_str(), nullptr);
    // Every failure returns nullptr rather than throwing, so SpeechTranscriber::recogniser can try
    // the load again on a later call.
    if (config == nullptr) {
        return nullptr;
    }
    ps_decoder_t* ps = ps_init(config);
    // The config is freed on both paths, including the one where ps_init failed.
    cmd_ln_free_r(config);
    if (ps == nullptr) {
        return nullptr;
    }
    // The constructor is private, so load() is the only way to get a recogniser, always with a
    // live decoder.
    return std::unique_ptr<SpeechRecogniser>(new SpeechRecogniser(new Decoder{ps}));
}

SpeechRecogniser::SpeechRecogniser(Decoder* decoder) : decoder_(decoder) {}

SpeechRecogniser::~SpeechRecogniser() {
    // decoder_ is never null here, because load() creates it only after ps_init succeeds.
    ps_free(decoder_->ps);
    delete decoder_;
}

std::string SpeechRecogniser::recognise(std::span<const std::int16_t> pcm,
                                        const std::atomic<bool>& stop) {
    // The mutex serialises callers: a decoder holds one utterance at a time, so two transcriptions
    // in the same language wait for each other.
    std::lock_guard lock(mutex_);
    ps_decoder_t* ps = decoder_->ps;
    if (ps_start_utt(ps) < 0) {
        throw sphinxError("The speech decoder could not start an utterance.");
    }
    bool stopped = false;
    // With kBlock = 4000 samples, 10 s of 16 kHz audio (160000 samples) goes in as 40 blocks. The
    // stop flag is read before each block.
    for (std::size_t at = 0; at < pcm.size(); at += kBlock) {
        if (stop.load()) {
            stopped = true;
            break;
        }
        // Only the last block can be short, for example 1000 samples when 161000 samples are
        // given.
        const std::size_t count = std::min(kBlock, pcm.size() - at);
        // The utterance is ended before the throw, so the next call can start a new one.
        if (ps_process_raw(ps, pcm.data() + at, count, FALSE, FALSE) < 0) {
            ps_end_utt(ps);
            throw sphinxError("The speech decoder could not process the audio.");
        }
    }
    // The utterance is ended on the stop path too; otherwise the next ps_start_utt would find one
    // still open.
    if (ps_end_utt(ps) < 0) {
        throw sphinxError("The speech decoder could not end the utterance.");
    }
    if (stopped) {
        return {};
    }
    // The hypothesis may be null when nothing was recognised; that is treated as empty text.
    const char* hypothesis = ps_get_hyp(ps, nullptr);
    std::string text = hypothesis != nullptr ? hypothesis : "";
    // Leading and trailing spaces are trimmed; empty or all-space text gives "".
    const auto first = text.find_first_not_of(' ');
    if (first == std::string::npos) {
        return {};
    }
    text.erase(0, first);
    // find_last_not_of cannot return npos here, because the check above found a non-space
    // character.
    text.erase(text.find_last_not_of(' ') + 1);
    return text;
}

// ---- AudioChunks ---------------------------------------------------------------------------

struct AudioChunks::Pipeline {
    // Owns the whole bin. ~Pipeline sets it to NULL before this member releases it.
    gst::Element pipeline;
    GstAppSink* sink = nullptr;  // owned by the pipeline
    gst::Bus bus;
    GstAudioInfo info{};
    GstCaps* infoCaps = nullptr;  // the caps `info` was read from (a pointer to compare only)
    // The rate and channels of the decoder's output, before conversion: a format the converter
    // refuses (too many channels, say) is reported as a format outside the limits.
    std::atomic<int> decodedRate{0};
    // These are atomic because padAdded runs on a GStreamer streaming thread while the constructor
    // reads them.
    std::atomic<int> decodedChannels{0};

    // Connected to uridecodebin's pad-added signal. It records the rate and channels of the first
    // structure of each new audio pad; non-audio pads are ignored. When the pad has no current
    // caps yet, it falls back to querying the caps the pad can produce.
    static void padAdded(GstElement*, GstPad* pad, gpointer self) {
        gst::Caps caps(gst_pad_get_current_caps(pad));
        if (!caps) {
            caps.reset(gst_pad_query_caps(pad, nullptr));
        }
        if (!caps || gst_caps_get_size(caps.get()) == 0) {
            return;
        }
        const GstStructure* format = gst_caps_get_structure(caps.get(), 0);
        if (!g_str_has_prefix(gst_structure_get_name(format), "audio/")) {
            return;
        }
        int rate = 0;
        int channels = 0;
        // When either field is missing, the stored values stay 0, which throwIfFormatUnread treats
        // as unknown.
        if (gst_structure_get_int(format, "rate", &rate) &&
            gst_structure_get_int(format, "channels", &channels)) {
            static_cast<Pipeline*>(self)->decodedRate.store(rate);
            static_cast<Pipeline*>(self)->decodedChannels.store(channels);
        }
    }

    // Throws only when padAdded saw a rate, so a failure is blamed on the format rather than on
    // GStreamer's message. For example, 12 channels at 48 kHz gives badFormat.
    void throwIfFormatUnread() const {
        const int rate = decodedRate.load();
        const int channels = decodedChannels.load();
        if (rate != 0 && (rate > kHighestRate || channels < 1 || channels > kMostChannels)) {
            throw studyIssue(speechtext::badFormat);
        }
    }

    // Setting the pipeline to NULL stops its streaming threads before the elements and this
    // struct, which padAdded points to, are destroyed.
    ~Pipeline() {
        if (pipeline) {
            gst_element_set_state(pipeline.get(), GST_STATE_NULL);
        }
    }

    // Throws the pipeline's error when one was posted; waits up to `wait` for one.
    void throwPostedError(GstClockTime wait) {
        // A wait of 0 only looks at what is already queued; only error messages are taken.
        gst::Message message(gst_bus_timed_pop_filtered(bus.get(), wait, GST_MESSAGE_ERROR));
        if (message) {
            std::string text = gst::messageText(message.get());
            throw gstreamerError(text.empty() ? "The audio could not be decoded." : text);
        }
    }
};

AudioChunks::AudioChunks(const std::filesystem::path& file)
    : pipeline_(std::make_unique<Pipeline>()) {
    // Called before any other GStreamer call in this class.
    gst::initialise();
    GError* error = nullptr;
    // The description is constant; the file reaches the pipeline only as a property.
    pipeline_->pipeline.reset(
        gst_parse_launch("uridecodebin name=source ! audioconvert ! appsink name=sink", &error));
    // Any error from parsing the description is fatal, even if an element was returned.
    if (error != nullptr) {
        std::string text = error->message != nullptr ? error->message : "";
        g_error_free(error);
        throw gstreamerError(text);
    }
    GstElement* pipeline = pipeline_->pipeline.get();
    // uridecodebin takes a URI, so the path is converted to a file URI.
    gchar* uri = gst_filename_to_uri(file.c_str(), &error);
    if (uri == nullptr) {
        std::string text = error != nullptr && error->message != nullptr ? error->message : "";
        if (error != nullptr) {
            g_error_free(error);
        }
        throw gstreamerError(text);
    }
    {
        // The local reference from gst_bin_get_by_name is released at the end of the block; the
        // bin keeps its own.
        gst::Element source(gst_bin_get_by_name(GST_BIN(pipeline), "source"));
        g_object_set(source.get(), "uri", uri, nullptr);
        g_free(uri);
        // The signal receives the Pipeline itself, which lives as long as the pipeline element it
        // owns.
        g_signal_connect(source.get(), "pad-added", G_CALLBACK(&Pipeline::padAdded),
                         pipeline_.get());
    }
    gst::Element sink(gst_bin_get_by_name(GST_BIN(pipeline), "sink"));
    pipeline_->sink = GST_APP_SINK(sink.get());
    // Float non-interleaved output puts each channel in its own plane, which pull() reads directly
    // as float arrays.
    gst::Caps caps(gst_caps_from_string("audio/x-raw,format=F32LE,layout=non-interleaved"));
    gst_app_sink_set_caps(pipeline_->sink, caps.get());
    // A few buffers ahead at most: the file is pulled as the chunks are recognised.
    gst_app_sink_set_max_buffers(pipeline_->sink, 8);
    // With drop off, a full queue of 8 buffers makes the decoder wait instead of losing audio.
    gst_app_sink_set_drop(pipeline_->sink, FALSE);
    // sync is off so that buffers arrive as fast as they are decoded, not at playback speed.
    g_object_set(sink.get(), "sync", FALSE, nullptr);
    pipeline_->bus.reset(gst_element_get_bus(pipeline));

    // On failure the format check comes first, then any posted error, then a generic message.
    if (gst_element_set_state(pipeline, GST_STATE_PAUSED) == GST_STATE_CHANGE_FAILURE) {
        pipeline_->throwIfFormatUnread();
        pipeline_->throwPostedError(0);
        throw gstreamerError("The audio could not be decoded.");
    }
    // Preroll: the first decoded buffer shows the format the file is read in.
    gst::Message message(gst_bus_timed_pop_filtered(
        pipeline_->bus.get(), kPrerollLimit,
        static_cast<GstMessageType>(GST_MESSAGE_ASYNC_DONE | GST_MESSAGE_ERROR)));
    // No preroll and no error within 30 seconds means the file is reported as unreadable.
    if (!message) {
        throw studyIssue(speechtext::unreadable);
    }
    if (GST_MESSAGE_TYPE(message.get()) == GST_MESSAGE_ERROR) {
        // An error here may come from the converter refusing the decoded format, which
        // throwIfFormatUnread reports as badFormat.
        pipeline_->throwIfFormatUnread();
        std::string text = gst::messageText(message.get());
        throw gstreamerError(text.empty() ? "The audio could not be decoded." : text);
    }
    // The try-pull uses a zero wait because ASYNC_DONE means the preroll sample, if any, is
    // already there.
    gst::Sample preroll(gst_app_sink_try_pull_preroll(pipeline_->sink, 0));
    GstAudioInfo info;
    if (!preroll || gst_sample_get_caps(preroll.get()) == nullptr ||
        !gst_audio_info_from_caps(&info, gst_sample_get_caps(preroll.get()))) {
        // Nothing decoded before the end: an empty recording.
        if (gst_app_sink_is_eos(pipeline_->sink)) {
            // rate_ stays 0, so next() and pull() return false at once: an empty recording yields
            // no chunks.
            return;
        }
        throw studyIssue(speechtext::unreadable);
    }
    rate_ = GST_AUDIO_INFO_RATE(&info);
    channels_ = GST_AUDIO_INFO_CHANNELS(&info);
    if (rate_ <= 0 || rate_ > kHighestRate || channels_ < 1 || channels_ > kMostChannels) {
        throw studyIssue(speechtext::badFormat);
    }
    // Four bytes per float sample. See kChunkSeconds for worked values.
    chunkFrames_ = std::min(kChunkBytes / (static_cast<std::uint64_t>(channels_) * 4),
                            static_cast<std::uint64_t>(rate_) * kChunkSeconds);
    // PLAYING starts the flow into the appsink, which the max-buffers limit of 8 throttles.
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        pipeline_->throwPostedError(0);
        throw gstreamerError("The audio could not be decoded.");
    }
}

AudioChunks::~AudioChunks() = default;

bool AudioChunks::pull() {
    // This is the empty-recording case left by the constructor.
    if (rate_ == 0) {
        return false;
    }
    GstAppSink* sink = pipeline_->sink;
    gst::Sample sample;
    // Waits in kPullWait slices. Between slices it returns false at end of stream and throws any
    // posted error; otherwise it keeps waiting.
    while (!sample) {
        sample.reset(gst_app_sink_try_pull_sample(sink, kPullWait));
        if (sample) {
            break;
        }
        if (gst_app_sink_is_eos(sink)) {
            return false;
        }
        pipeline_->throwPostedError(0);
    }
    GstCaps* caps = gst_sample_get_caps(sample.get());
    GstBuffer* buffer = gst_sample_get_buffer(sample.get());
    // A sample without caps or a buffer adds nothing but returns true, so next() keeps pulling.
    if (caps == nullptr || buffer == nullptr) {
        return true;
    }
    // The audio info is parsed again only when the caps pointer changes; the pointer is compared,
    // never dereferenced.
    if (caps != pipeline_->infoCaps) {
        if (!gst_audio_info_from_caps(&pipeline_->info, caps) ||
            GST_AUDIO_INFO_CHANNELS(&pipeline_->info) < 1) {
            throw studyIssue(speechtext::unreadable);
        }
        pipeline_->infoCaps = caps;
    }
    GstAudioBuffer audio;
    // Mapping with the parsed info gives one plane per channel, each holding audio.n_samples
    // floats.
    if (!gst_audio_buffer_map(&audio, &pipeline_->info, buffer, GST_MAP_READ)) {
        throw studyIssue(speechtext::unreadable);
    }
    const std::size_t frames = audio.n_samples;
    const int planes = audio.n_planes;
    // Drop what the chunks have taken before growing.
    if (pendingAt_ > 0) {
        pending_.erase(pending_.begin(),
                       pending_.begin() + static_cast<std::ptrdiff_t>(pendingAt_));
        pendingAt_ = 0;
    }
    const std::size_t at = pending_.size();
    try {
        // An allocation failure unmaps the buffer before it is reported as unreadable.
        pending_.resize(at + frames, 0.0f);
    } catch (const std::bad_alloc&) {
        gst_audio_buffer_unmap(&audio);
        throw studyIssue(speechtext::unreadable);
    }
    // resize filled the new frames with 0, so adding each plane times 1/planes averages the
    // channels. For example, stereo samples 0.6 and 0.2 give 0.3 + 0.1 = 0.4.
    const float scale = 1.0f / static_cast<float>(planes);
    for (int plane = 0; plane < planes; ++plane) {
        const auto* samples = static_cast<const float*>(audio.planes[plane]);
        float* out = pending_.data() + at;
        for (std::size_t i = 0; i < frames; ++i) {
            out[i] += samples[i] * scale;
        }
    }
    gst_audio_buffer_unmap(&audio);
    return true;
}

bool AudioChunks::next(Chunk& chunk) {
    // firstFrame is set even when no chunk follows.
    chunk.firstFrame = position_;
    chunk.mono.clear();
    if (rate_ == 0) {
        return false;
    }
    try {
        // A whole chunk is reserved up front, so the inserts below do not reallocate.
        chunk.mono.reserve(static_cast<std::size_t>(chunkFrames_));
    } catch (const std::bad_alloc&) {
        throw studyIssue(speechtext::unreadable);
    }
    while (chunk.mono.size() < chunkFrames_) {
        // pull() is called only once pending_ is used up; when it reports the end, the chunk keeps
        // whatever it holds.
        if (pendingAt_ == pending_.size() && !pull()) {
            break;
        }
        // Takes what is pending, up to the room left. For example, 1500 pending frames and 1000
        // frames of room give 1000; the other 500 wait for the next chunk.
        const std::size_t take =
            std::min(pending_.size() - pendingAt_,
                     static_cast<std::size_t>(chunkFrames_) - chunk.mono.size());
        chunk.mono.insert(chunk.mono.end(),
                          pending_.begin() + static_cast<std::ptrdiff_t>(pendingAt_),
                          pending_.begin() + static_cast<std::ptrdiff_t>(pendingAt_ + take));
        pendingAt_ += take;
    }
    // position_ counts frames at the file's rate, so each chunk's firstFrame is the total of all
    // earlier chunks.
    position_ += chunk.mono.size();
    // Returns false only when the file ended with nothing taken into this chunk.
    return !chunk.mono.empty();
}

std::vector<std::int16_t> recognitionPcm(std::span<const float> mono, int rate) {
    gst::initialise();
    GstAudioInfo in;
    GstAudioInfo out;
    gst_audio_info_set_format(&in, GST_AUDIO_FORMAT_F32, rate, 1, nullptr);
    gst_audio_info_set_format(&out, GST_AUDIO_FORMAT_S16, SpeechRecogniser::kRate, 1, nullptr);
    const std::unique_ptr<GstAudioConverter, decltype(&gst_audio_converter_free)> converter(
        gst_audio_converter_new(GST_AUDIO_CONVERTER_FLAG_NONE, &in, &out, nullptr),
        &gst_audio_converter_free);
    // A converter that cannot be built for these formats counts as an unsupported format.
    if (!converter) {
        throw studyIssue(speechtext::badFormat);
    }
    std::vector<std::int16_t> pcm;
    const auto convert = [&](const float* samples, gsize frames) {
        // The output grows by exactly the number of frames the converter says this input will
        // produce.
        const gsize made = gst_audio_converter_get_out_frames(converter.get(), frames);
        const std::size_t at = pcm.size();
        pcm.resize(at + made);
        // The cast only meets the API's pointer type; the input is read from.
        gpointer input[1] = {const_cast<float*>(samples)};
        gpointer output[1] = {pcm.data() + at};
        if (!gst_audio_converter_samples(converter.get(), GST_AUDIO_CONVERTER_FLAG_NONE,
                                         samples != nullptr ? input : nullptr, frames, output,
                                         made)) {
            throw studyIssue(speechtext::unreadable);
        }
    };
    try {
        convert(mono.data(), mono.size());
        // The resampler holds back its latency: silence pushes the end of the chunk out.
        if (const gsize latency = gst_audio_converter_get_max_latency(converter.get());
            latency > 0) {
            convert(nullptr, latency);
        }
    } catch (const std::bad_alloc&) {
        throw studyIssue(speechtext::unreadable);
    }
    return pcm;
}

// ---- SpeechTranscriber ---------------------------------------------------------------------

SpeechTranscriber::SpeechTranscriber(std::map<std::string, Config::SpeechModel, std::less<>> models,
                                     std::chrono::milliseconds timeout)
    : models_(std::move(models)), timeout_(timeout) {}

SpeechTranscriber::~SpeechTranscriber() = default;

// Checks only the configured models; whether a model actually loads is found out by recogniser().
bool SpeechTranscriber::hasModel(std::string_view language) const {
    return models_.find(language) != models_.end();
}

SpeechRecogniser* SpeechTranscriber::recogniser(std::string_view language) {
    // models_ is not changed after construction, so it is read without the lock.
    const auto model = models_.find(language);
    if (model == models_.end()) {
        return nullptr;
    }
    // Loading happens under the lock, so two threads asking for the same language cannot both load
    // it.
    std::lock_guard lock(mutex_);
    auto found = recognisers_.find(language);
    if (found == recognisers_.end()) {
        // A model that cannot be loaded is tried again next time: it may have been installed
        // meanwhile.
        std::unique_ptr<SpeechRecogniser> loaded = SpeechRecogniser::load(model->second);
        if (!loaded) {
            return nullptr;
        }
        // The key is copied into a std::string because the lookup used a string_view.
        found = recognisers_.emplace(std::string(language), std::move(loaded)).first;
    }
    // Entries are never removed in this code, so the pointer stays valid while the transcriber
    // lives.
    return found->second.get();
}

}  // namespace quillory
