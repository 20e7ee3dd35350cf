#pragma once
// A private sound server for one test process: its own runtime folder and socket under a temporary
// folder, the modules the test asks for, and this process's sound clients pointed at it.
//
// The server is PulseAudio, or PipeWire (pipewire, wireplumber and pipewire-pulse on a private
// session bus) when NV_TEST_SOUND_SERVER is "pipewire". Both speak the PulseAudio protocol, and the
// tests run unchanged on either.
//
// Sources: pipewire-pulse lacks "module-sine-source" and "module-null-source"; on PipeWire they
// become a "module-pipe-source" (which both servers have) that this helper feeds in real time with
// the sine tone or the silence asked for. Their arguments keep their meaning (source_name, rate,
// frequency, channels, description, source_properties). PulseAudio runs its own modules, whose
// sources keep the server's clock exactly (a fed pipe there comes with gaps of silence).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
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

    // Two null sinks as speakers ("Speaker", "Headphones"), a null sink as the virtual device
    // ("Virtual Audio") and a 440 Hz sine source at 48 kHz as the microphone (the default input).
    static std::vector<std::string> defaultModules();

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

    // Plays a sine tone into the sink and waits until it has been played (real time).
    bool playTone(const std::string& sink, double hz, double seconds, unsigned rate = 48000) const;

    // A source made from module-sine-source or module-null-source gets no more audio (PulseAudio:
    // the source is suspended; PipeWire: its pipe is fed no more, and the server hands its streams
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

    // What a source module becomes on both servers: the module to load instead and what to feed it.
    struct PortableModule {
        std::string name;
        std::string args;
        std::string fifo;  // empty: loaded as asked, nothing to feed
        unsigned rate = 0;
        unsigned channels = 0;
        double hz = 0;  // 0: silence
    };
    // folder: where the source's pipe goes.
    static PortableModule portable(const std::string& name, const std::string& args, const std::string& folder);

private:
    struct Feed {
        std::string fifo;
        int fd = -1;
        unsigned rate = 0;
        unsigned channels = 0;
        double hz = 0;
        std::uint64_t written = 0;  // frames of the time since `since` (written or left out)
        std::uint64_t phase = 0;    // frames written
        std::chrono::steady_clock::time_point since;
        std::optional<unsigned> module;
        bool stalled = false;
    };

    std::vector<std::string> environment() const;
    bool startPulseAudio(const std::vector<PortableModule>& modules, const std::string& script);
    bool startPipeWire(const std::vector<PortableModule>& modules, const std::string& script);
    bool startDaemon(ChildProcess& child, const std::string& program, const std::vector<std::string>& args);
    void settleDefaults(const std::vector<PortableModule>& modules);
    void addFeed(const PortableModule& m, std::optional<unsigned> module) const;
    void feedLoop();

    TempDir mDir;
    bool mPipeWire = false;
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
    mutable std::vector<Feed> mFeeds;
    std::atomic<bool> mFeeding{false};
    std::thread mFeeder;
};

// Estimates the frequency of a mono signal by its rising zero crossings.
double estimateFrequency(const std::vector<float>& samples, unsigned rate);
// Root mean square of the samples.
double rms(const std::vector<float>& samples);

}  // namespace nvtest
