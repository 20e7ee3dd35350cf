#pragma once
// A private PulseAudio daemon for one test process: its own runtime folder and socket under a
// temporary folder, the modules the test asks for, and this process's sound clients pointed at it.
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

    // Two null sinks as speakers ("Speaker", "Headphones"), a null sink as the virtual device
    // ("Virtual Audio") and a 440 Hz sine source at 48 kHz as the microphone (the default input).
    static std::vector<std::string> defaultModules();

    // Each entry is "module-name arguments". script: a .pa file the daemon runs at start (optional).
    explicit PulseServer(std::vector<std::string> modules = defaultModules(), const std::string& script = {});
    ~PulseServer();
    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;

    // True when the daemon runs and answers on its socket.
    bool ok() const { return mDaemon.running(); }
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

    // Stops the daemon now (the destructor does it otherwise).
    void stop();

private:
    std::vector<std::string> environment() const;

    TempDir mDir;
    std::string mSocket;
    ChildProcess mDaemon;
    std::optional<ScopedEnv> mServerEnv;
    std::optional<ScopedEnv> mRuntimeEnv;
};

// Estimates the frequency of a mono signal by its rising zero crossings.
double estimateFrequency(const std::vector<float>& samples, unsigned rate);
// Root mean square of the samples.
double rms(const std::vector<float>& samples);

}  // namespace nvtest
