#pragma once
// A private sound server for one test process: its own runtime folder and socket under a temporary
// folder, the modules the test asks for, and this process's sound clients pointed at it.
//
// The server is PulseAudio, or PipeWire (pipewire, wireplumber and pipewire-pulse on a private
// session bus) when NV_TEST_SOUND_SERVER is "pipewire". Both speak the PulseAudio protocol, and the
// tests run unchanged on either.
//
// Sources: pipewire-pulse lacks "module-sine-source" and "module-null-source"; on PipeWire they
// become a virtual source (a "module-null-sink" of media.class Audio/Source/Virtual) of the same name.
// A tone reaches it from a pw-cat linked to the source's inputs, which the server asks for audio at
// its own pace and which reads the tone from a pipe that this helper keeps about a second ahead: the
// tone keeps the server's clock however late this process runs, as on PulseAudio (a pipe source, which
// the writer paces, came out off pitch on a loaded machine). Their arguments keep their meaning
// (source_name, rate, frequency, channels, channel_map, description, source_properties), and
// unloading the module removes the source.
//
// Modules are loaded and defaults set over a connection of this helper's own (no pactl per step), and
// a default counts as set when the server's change event reports it.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "nvtest/ChildProcess.h"
#include "nvtest/NvTest.h"

namespace nvtest {

class PulseServer {
public:
    // Sink and source names of the default set of devices.
    static constexpr const char* kSpeaker = "speaker";
    static constexpr const char* kHeadphones = "headphones";
    static constexpr const char* kVirtual = "NuvoroAudioDevice";
    static constexpr const char* kMicrophone = "microphone";
    static constexpr int kMicrophoneHz = 440;
    // The sink whose monitor is the microphone of withFedMicrophone.
    static constexpr const char* kMicrophoneFeed = "micfeed";

    // Two null sinks as speakers ("Speaker", "Headphones"), a null sink as the virtual device
    // ("Virtual Audio") and a 440 Hz sine source at 48 kHz as the microphone (the default input).
    static std::vector<std::string> defaultModules();

    // The modules with the sine source named kMicrophone replaced by a microphone that carries what is
    // played into the sink kMicrophoneFeed (playTone). A sine source hands out its audio in blocks of
    // seconds, not as a microphone does; the feed comes at the server's pace, as a microphone's audio.
    static std::vector<std::string> withFedMicrophone(std::vector<std::string> modules);

    // Which server the tests of this process run on (NV_TEST_SOUND_SERVER).
    static bool usesPipeWire();

    // Each entry is "module-name arguments". script: a .pa file of load-module lines the server runs at
    // start (optional). The first sink and the first source loaded are the defaults.
    explicit PulseServer(std::vector<std::string> modules = defaultModules(), const std::string& script = {});
    ~PulseServer();
    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;

    // True when the server runs and answers on its socket.
    bool ok() const;
    const std::string& socketPath() const { return mSocket; }
    std::string log() const;

    // Runs pactl against this server with the given argument words; its output, or nullopt when it
    // exits with an error.
    std::optional<std::string> pactl(const std::vector<std::string>& args) const;
    // Loads a module; its index.
    std::optional<unsigned> loadModule(const std::string& name, const std::string& args) const;
    bool unloadModule(unsigned index) const;
    // Makes the sink (or source) the default and returns once the server reports it so. On PipeWire
    // the session manager applies a choice a moment later, and two choices made before it has applied
    // the first can come out as no change at all.
    bool setDefaultSink(const std::string& name) const;
    bool setDefaultSource(const std::string& name) const;

    // Plays a sine tone into the sink in real time and waits until it has been played, with a short
    // buffer (100 ms): PulseAudio's monitor of the sink then carries it steadily instead of in
    // seconds-long blocks, and PipeWire keeps its graph's cycles short (a long buffer lets it run the
    // sink in long cycles, and the monitors of two sinks then hand over their audio in turns).
    bool playTone(const std::string& sink, double hz, double seconds, unsigned rate = 48000) const;
    // The same on the server at that address (empty: the one this process's PULSE_SERVER names).
    static bool playToneAt(const std::string& address, const std::string& sink, double hz, double seconds,
                           unsigned rate = 48000);

    // A source made from module-sine-source or module-null-source gets no more audio (PulseAudio:
    // the source is suspended; PipeWire: its tone stream is paused, and the source hands its streams
    // silence). False for another source.
    bool stallSource(const std::string& source) const;

    // Ends every record stream on the server, as the server does when it drops a client's stream;
    // how many it ended, or nullopt when the server could not be asked.
    std::optional<int> killRecordStreams() const;

    // PipeWire: runs the whole processing graph at this rate (0: as it chooses), which changes the
    // rate that its devices report. False on PulseAudio, which has no such switch.
    bool forceGraphRate(unsigned rate) const;

    // Stops the server now (the destructor does it otherwise).
    void stop();
    // Stops the server as a user's session does (SIGTERM) and, after the pause, starts it again with
    // the same devices on the same socket; the tones of its sources play on. The defaults are what the
    // server itself restores (the ones it remembers, where those devices are back). False when it did
    // not come back. Call from the thread that made the server.
    bool restart(std::chrono::milliseconds pause);

    // What a source module becomes on both servers: the module to load instead and what it plays.
    struct PortableModule {
        std::string name;
        std::string args;
        std::string source;  // a source made on PipeWire (empty: loaded as asked)
        unsigned rate = 0;
        unsigned channels = 0;
        double hz = 0;  // 0: silence
    };
    static PortableModule portable(const std::string& name, const std::string& args);

private:
    struct Feeds;

    std::vector<std::string> environment() const;
    bool startPulseAudio(const std::vector<PortableModule>& modules, const std::string& script);
    bool startPipeWire(const std::vector<PortableModule>& modules, const std::string& script);
    bool startDaemon(ChildProcess& child, const std::string& program, const std::vector<std::string>& args);
    void settleDefaults(const std::vector<PortableModule>& modules);
    // Plays the module's tone into its source; false when the stream could not be made and linked.
    bool addFeed(const PortableModule& m, unsigned module) const;
    // pw-link against this server.
    std::optional<std::string> pwLink(const std::vector<std::string>& args) const;

    // Starts the server with the devices of mModules and mScript.
    bool startServer();

    TempDir mDir;
    bool mPipeWire = false;
    std::vector<PortableModule> mModules;
    std::string mScript;
    std::string mSocket;
    // PulseAudio runs as mDaemon; PipeWire as the bus, the server, its session manager and its
    // PulseAudio front (stopped in the reverse order).
    ChildProcess mBus;
    ChildProcess mDaemon;
    ChildProcess mSession;
    ChildProcess mFront;
    bool mStarted = false;
    std::optional<ScopedEnv> mServerEnv;
    std::optional<ScopedEnv> mRuntimeEnv;

    mutable std::mutex mFeedLock;
    mutable std::unique_ptr<Feeds> mFeeds;
};

// Estimates the frequency of a mono signal by its rising zero crossings.
double estimateFrequency(const std::vector<float>& samples, unsigned rate);
// The frequency most of a tone's tenths of a second have: the median of their estimates. A cycle the
// sound server dropped under load (PipeWire does) spoils the tenth it falls in, not the whole
// recording, while bytes that arrive mixed up spoil most tenths.
double toneFrequency(const std::vector<float>& samples, unsigned rate);
// Root mean square of the samples.
double rms(const std::vector<float>& samples);

}  // namespace nvtest
