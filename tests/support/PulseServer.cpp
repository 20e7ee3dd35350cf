#include "nvtest/PulseServer.h"

#include <pulse/error.h>
#include <pulse/simple.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>

#include "NvCommonLib/Script.h"

namespace nvtest {

std::vector<std::string> PulseServer::defaultModules() {
    return {
        std::string("module-null-sink sink_name=") + kSpeaker + " sink_properties=device.description=Speaker",
        std::string("module-null-sink sink_name=") + kHeadphones + " sink_properties=device.description=Headphones",
        std::string("module-null-sink sink_name=") + kVirtual + " sink_properties='device.description=\"Virtual Audio\"'",
        std::string("module-sine-source source_name=") + kMicrophone + " rate=48000 frequency=" +
            std::to_string(kMicrophoneHz),
    };
}

std::vector<std::string> PulseServer::environment() const {
    // The daemon keeps to its own folders and never looks for a bus or a display.
    auto env = ChildProcess::environmentWithout(
        {"HOME=", "XDG_CONFIG_HOME=", "XDG_RUNTIME_DIR=", "PULSE_", "DBUS_SESSION_BUS_ADDRESS=", "DISPLAY="});
    const std::string& d = mDir.path();
    env.push_back("HOME=" + d + "/home");
    env.push_back("XDG_CONFIG_HOME=" + d + "/config");
    env.push_back("XDG_RUNTIME_DIR=" + d);
    env.push_back("PULSE_RUNTIME_PATH=" + d + "/runtime");
    env.push_back("PULSE_STATE_PATH=" + d + "/state");
    env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + d + "/no-bus");
    return env;
}

PulseServer::PulseServer(std::vector<std::string> modules, const std::string& script) {
    const std::string& d = mDir.path();
    for (const char* sub : {"/home", "/config", "/runtime", "/state"}) std::filesystem::create_directories(d + sub);
    mSocket = d + "/native";
    std::vector<std::string> argv = {"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                                     "--realtime=no", "--high-priority=no", "--log-target=file:" + d + "/pulse.log"};
    if (!script.empty()) argv.push_back("--file=" + script);
    for (const auto& m : modules) argv.push_back("--load=" + m);
    // Last, so that a socket that answers means every module above is in place.
    argv.push_back("--load=module-native-protocol-unix auth-anonymous=1 socket=" + mSocket);

    if (!mDaemon.start(argv, environment(), d) || !mDaemon.waitForSocket(mSocket)) return;
    mServerEnv.emplace("PULSE_SERVER", "unix:" + mSocket);
    mRuntimeEnv.emplace("PULSE_RUNTIME_PATH", d + "/runtime");
}

PulseServer::~PulseServer() { stop(); }

void PulseServer::stop() { mDaemon.stop(); }

std::string PulseServer::log() const { return readFile(mDir.path() + "/pulse.log"); }

std::optional<std::string> PulseServer::pactl(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {"pactl", "--server=unix:" + mSocket};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto r = Script::exec(argv);
    if (!r.succeeded()) return std::nullopt;
    return r.output;
}

std::optional<unsigned> PulseServer::loadModule(const std::string& name, const std::string& args) const {
    auto out = pactl({"load-module", name, args});
    if (!out) return std::nullopt;
    return static_cast<unsigned>(std::stoul(*out));
}

bool PulseServer::unloadModule(unsigned index) const {
    return pactl({"unload-module", std::to_string(index)}).has_value();
}

bool PulseServer::playTone(const std::string& sink, double hz, double seconds, unsigned rate) const {
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, rate, 1};
    int error = 0;
    const std::string server = "unix:" + mSocket;
    pa_simple* s = pa_simple_new(server.c_str(), "nvtest", PA_STREAM_PLAYBACK, sink.c_str(), "tone", &spec, nullptr,
                                 nullptr, &error);
    if (!s) return false;
    const auto frames = static_cast<std::size_t>(seconds * rate);
    std::vector<float> buf(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        buf[i] = static_cast<float>(0.5 * std::sin(2.0 * M_PI * hz * static_cast<double>(i) / rate));
    }
    const bool ok = pa_simple_write(s, buf.data(), buf.size() * sizeof(float), &error) == 0 &&
                    pa_simple_drain(s, &error) == 0;
    pa_simple_free(s);
    return ok;
}

double estimateFrequency(const std::vector<float>& samples, unsigned rate) {
    if (samples.size() < 2) return 0;
    std::size_t first = 0, last = 0, crossings = 0;
    for (std::size_t i = 1; i < samples.size(); ++i) {
        if (samples[i - 1] < 0 && samples[i] >= 0) {
            if (crossings == 0) first = i;
            last = i;
            ++crossings;
        }
    }
    if (crossings < 2) return 0;
    return static_cast<double>(crossings - 1) * rate / static_cast<double>(last - first);
}

double rms(const std::vector<float>& samples) {
    if (samples.empty()) return 0;
    double sum = 0;
    for (float v : samples) sum += static_cast<double>(v) * v;
    return std::sqrt(sum / static_cast<double>(samples.size()));
}

}  // namespace nvtest
