/*
 * Records from one source of the sound server and passes the bytes to the callbacks in the
 * options, on the loop thread. start() looks up the source and its rate in a device snapshot,
 * connects a stream and blocks until it is ready or has failed. From then on the static functions
 * of State carry data, moves, suspensions and failure to the owner until stop(). They are given a
 * bare pointer to State, so release() detaches them before it lets the stream go. State is shared
 * between the caller's threads and the loop thread under the PulseCore lock.
 */
#include "NvPlatformAudio/RecordStream.h"

#include <algorithm>
#include <vector>

#include "NvCommonLib/NvLog.h"
#include "PulseCore.h"
#include "Snapshot.h"

namespace nvaudio {

using detail::PulseCore;

// The stream is set from start() until release(), also after it has failed. The other fields
// outlive it and keep the values of the last start.
struct RecordStream::State {
    pa_stream* stream = nullptr;
    RecordOptions options;
    std::uint32_t rate = 0;
    std::uint8_t channels = 0;
    std::size_t frameBytes = 0;
    std::string source;
    std::vector<std::uint8_t> silence;

    static void onState(pa_stream* s, void* userdata) {
        auto* self = static_cast<State*>(userdata);
        PulseCore::instance().signal();
        const pa_stream_state_t st = pa_stream_get_state(s);
        if ((st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED) && self->options.onFailed) {
            // Detached before onFailed is called, so the owner hears of one failure only and gets
            // no data after it.
            pa_stream_set_state_callback(s, nullptr, nullptr);
            pa_stream_set_read_callback(s, nullptr, nullptr);
            const char* why = pa_strerror(pa_context_errno(pa_stream_get_context(s)));
            NVLOG_LW("capture of %s ended: %s", self->source.c_str(), why);
            self->options.onFailed(why);
        }
    }

    static void onRead(pa_stream* s, std::size_t, void* userdata) {
        auto* self = static_cast<State*>(userdata);
        const void* data = nullptr;
        std::size_t n = 0;
        while (pa_stream_readable_size(s) > 0) {
            // A size of 0 means that nothing is buffered, and then nothing may be dropped either.
            // A gap differs: it has a size but no data, and must be dropped like a real fragment.
            if (pa_stream_peek(s, &data, &n) < 0 || n == 0) return;
            if (self->options.onData) {
                if (data) {
                    self->options.onData(static_cast<const std::uint8_t*>(data), n);
                } else {
                    // A gap in the capture: keep the timeline with silence.
                    if (self->silence.size() < n) self->silence.assign(n, 0);
                    self->options.onData(self->silence.data(), n);
                }
            }
            // The data belongs to the stream until this call, so onData must copy what it wants to
            // keep. Dropping also happens without an onData, or the loop would never end.
            pa_stream_drop(s);
        }
    }

    static void onMoved(pa_stream* s, void* userdata) {
        auto* self = static_cast<State*>(userdata);
        // Updated before the owner is told, so onMoved gets the new name.
        if (const char* dev = pa_stream_get_device_name(s)) self->source = dev;
        if (self->options.onMoved) self->options.onMoved(self->source);
    }

    static void onSuspended(pa_stream* s, void* userdata) {
        auto* self = static_cast<State*>(userdata);
        // The call can also return a negative error, which is passed on as not suspended.
        if (self->options.onSuspended) self->options.onSuspended(pa_stream_is_suspended(s) == 1);
    }

    // Lock held.
    void release() {
        if (!stream) return;
        // Detaching comes before the disconnect, whose change of state would otherwise reach
        // onFailed as if a wanted stop were a failure.
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        pa_stream_set_read_callback(stream, nullptr, nullptr);
        pa_stream_set_moved_callback(stream, nullptr, nullptr);
        pa_stream_set_suspended_callback(stream, nullptr, nullptr);
        pa_stream_disconnect(stream);
        pa_stream_unref(stream);
        stream = nullptr;
    }
};

RecordStream::RecordStream() : mState(std::make_shared<State>()) {}

RecordStream::~RecordStream() { stop(); }

namespace {

struct Target {
    std::string source;  // empty: the server's default input
    std::uint32_t rate = 0;
};

// Lock held. Which source to record and its rate.
std::optional<Target> resolve(const detail::Snapshot& s, const RecordOptions& o) {
    // Finds the rate of an input, or of a monitor source by way of the output it listens to. 0
    // means that the name is unknown.
    auto rateOfSource = [&](const std::string& name) -> std::uint32_t {
        if (const Device* d = s.find(Direction::Input, name)) return d->sampleRate;
        auto it = s.monitors.find(name);
        if (it != s.monitors.end()) {
            if (const Device* sink = s.find(Direction::Output, it->second)) return sink->sampleRate;
        }
        return 0;
    };
    // An id takes precedence over a uid. One that is no longer present is an error and does not
    // fall back to the default input.
    if (o.deviceId != 0) {
        const Device* d = s.find(o.deviceId);
        if (!d) return std::nullopt;
        // An output cannot be recorded directly; its monitor source carries what it plays.
        if (d->isOutput()) return Target{d->monitorSource, d->sampleRate};
        return Target{d->uid, d->sampleRate};
    }
    if (!o.deviceUid.empty()) {
        // The uid may name an output, an input or a monitor source itself. An output is replaced
        // by its monitor, the others are used as given.
        if (const Device* sink = s.find(Direction::Output, o.deviceUid)) return Target{sink->monitorSource, sink->sampleRate};
        const std::uint32_t rate = rateOfSource(o.deviceUid);
        if (rate == 0) return std::nullopt;
        return Target{o.deviceUid, rate};
    }
    // The empty name leaves the choice to the server and lets the stream move later; only the rate
    // comes from the present default.
    return Target{{}, rateOfSource(s.defaultSourceName)};
}

void onCorked(pa_stream*, int success, void* userdata) {
    *static_cast<bool*>(userdata) = success != 0;
    PulseCore::instance().signal();
}

}  // namespace

int RecordStream::start(const RecordOptions& options) {
    // Ends an earlier recording first, so its callbacks never run with the new options.
    stop();
    auto& core = PulseCore::instance();
    PulseCore::Lock lk;
    if (!lk.usable()) return -PA_ERR_BADSTATE;
    // Held to the end of start(), as the waits below give up the lock and a reconnect could
    // replace the context.
    const detail::ContextRef ref(core.readyContext());
    if (!ref) return -PA_ERR_CONNECTIONREFUSED;
    pa_context* ctx = ref.get();
    const auto snapshot = detail::readSnapshot();
    if (!snapshot) return detail::contextStatus(ctx);
    const auto target = resolve(*snapshot, options);
    if (!target) return -PA_ERR_NOENTITY;
    if (options.channels == 0 || options.channels > PA_CHANNELS_MAX) return -PA_ERR_INVALID;

    State& st = *mState;
    // The state is filled before connecting because the callbacks read it from then on.
    st.options = options;
    st.source = target->source.empty() ? snapshot->defaultSourceName : target->source;
    pa_sample_spec sampleFormat;
    sampleFormat.format = options.format == SampleFormat::Float32 ? PA_SAMPLE_FLOAT32LE : PA_SAMPLE_S16LE;
    // The caller's rate wins, then the source's own, then 48000. With no rate asked for and a
    // source at 44100, the stream runs at 44100.
    sampleFormat.rate = options.sampleRate ? options.sampleRate : (target->rate ? target->rate : 48000);
    sampleFormat.channels = options.channels;
    if (!pa_sample_spec_valid(&sampleFormat)) return -PA_ERR_INVALID;
    st.rate = sampleFormat.rate;
    st.channels = sampleFormat.channels;
    st.frameBytes = pa_frame_size(&sampleFormat);

    st.stream = pa_stream_new(ctx, options.streamName.c_str(), &sampleFormat, nullptr);
    if (!st.stream) return detail::contextStatus(ctx);
    pa_buffer_attr attr;
    // The value -1 leaves a field to the server; tlength, prebuf and minreq matter only for
    // playback.
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(-1);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    // Sets how much audio comes at a time. At 48000 Hz with two 16-bit channels, 20 ms are 960
    // frames of 4 bytes, so 3840 bytes; a fragmentMs of 0 is raised to 1.
    attr.fragsize = static_cast<std::uint32_t>(
        pa_usec_to_bytes(static_cast<pa_usec_t>(std::max<std::uint32_t>(options.fragmentMs, 1)) * PA_USEC_PER_MSEC, &sampleFormat));
    int flags = PA_STREAM_ADJUST_LATENCY;
    // A stream bound to a chosen device ends with it instead of moving elsewhere.
    if (!target->source.empty()) flags |= PA_STREAM_DONT_MOVE;
    // Set before connecting, so that no change of state is missed.
    pa_stream_set_state_callback(st.stream, &State::onState, &st);
    pa_stream_set_read_callback(st.stream, &State::onRead, &st);
    pa_stream_set_moved_callback(st.stream, &State::onMoved, &st);
    pa_stream_set_suspended_callback(st.stream, &State::onSuspended, &st);
    if (pa_stream_connect_record(st.stream, target->source.empty() ? nullptr : target->source.c_str(), &attr,
                                 static_cast<pa_stream_flags_t>(flags)) < 0) {
        // Read before release(), whose calls on the same context could change its error.
        const int status = detail::contextStatus(ctx);
        st.release();
        return status;
    }
    core.waitUntil([&] {
        const auto s = pa_stream_get_state(st.stream);
        return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
    });
    // Reached on failure and on time-out alike. A time-out need not leave an error in the context,
    // and contextStatus still returns a negative value then.
    if (pa_stream_get_state(st.stream) != PA_STREAM_READY) {
        const int status = detail::contextStatus(ctx);
        NVLOG_LW("capture of %s did not start: %s", st.source.c_str(), pa_strerror(-status));
        st.release();
        return status;
    }
    // Replaces the assumed name with the one the server really connected.
    if (const char* dev = pa_stream_get_device_name(st.stream)) st.source = dev;
    return 0;
}

namespace {
int cork(RecordStream::State& st, bool paused);
}

int RecordStream::pause() { return cork(*mState, true); }
int RecordStream::resume() { return cork(*mState, false); }

namespace {
// Pauses or resumes and waits for the answer. Both the finished operation and the success flag are
// needed, since the server can answer with a refusal.
int cork(RecordStream::State& st, bool paused) {
    PulseCore::Lock lk;
    if (!lk.usable() || !st.stream) return -PA_ERR_BADSTATE;
    bool done = false;
    if (!PulseCore::instance().waitOperation(pa_stream_cork(st.stream, paused ? 1 : 0, &onCorked, &done)) || !done) {
        return detail::contextStatus(pa_stream_get_context(st.stream));
    }
    return 0;
}
}  // namespace

void RecordStream::stop() {
    PulseCore::Lock lk;
    mState->release();
}

bool RecordStream::isRunning() const {
    PulseCore::Lock lk;
    // A paused stream does not count as running, nor does one that is still connecting or has
    // failed.
    return mState->stream && pa_stream_get_state(mState->stream) == PA_STREAM_READY && !pa_stream_is_corked(mState->stream);
}

std::uint32_t RecordStream::sampleRate() const { return mState->rate; }
std::uint8_t RecordStream::channels() const { return mState->channels; }
std::size_t RecordStream::bytesPerFrame() const { return mState->frameBytes; }
std::string RecordStream::sourceName() const {
    // onMoved can change the name on the loop thread, so it is copied under the lock.
    PulseCore::Lock lk;
    return mState->source;
}

}  // namespace nvaudio
