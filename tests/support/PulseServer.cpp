/*
 * Runs a private sound server for tests, either PulseAudio or PipeWire with its PulseAudio front,
 * and measures the tones recorded from it. The constructor translates the module lines for the
 * chosen server, starts the daemons, loads the modules and settles the default devices. Later
 * calls reach the server through a short-lived Control connection or through command line tools.
 * On PipeWire the virtual sources have no tone of their own, so addFeed() starts a player for
 * each, and a background thread keeps its pipe full. The free functions at the end estimate
 * frequency and level from samples.
 */
#include "nvtest/PulseServer.h"

#include <fcntl.h>
#include <signal.h>
#include <pulse/error.h>
#include <pulse/pulseaudio.h>
#include <pulse/simple.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>

#include "NvCommonLib/Script.h"

namespace nvtest {

namespace {

using Clock = std::chrono::steady_clock;

// key=value words of a module argument line; a value quoted with ' or " keeps its quotes.
std::vector<std::pair<std::string, std::string>> splitArgs(const std::string& args) {
    // For example rate=48000 name='a b' gives (rate, 48000) and (name, 'a b'), the quotes
    // included, so that a value can be pasted into another argument line unchanged.
    std::vector<std::pair<std::string, std::string>> out;
    std::size_t i = 0;
    while (i < args.size()) {
        while (i < args.size() && std::isspace(static_cast<unsigned char>(args[i]))) ++i;
        if (i >= args.size()) break;
        const std::size_t eq = args.find('=', i);
        // With no further equals sign there is no pair left, and trailing words are dropped.
        if (eq == std::string::npos) break;
        std::string key = args.substr(i, eq - i);
        i = eq + 1;
        const std::size_t start = i;
        if (i < args.size() && (args[i] == '\'' || args[i] == '"')) {
            const char q = args[i];
            const std::size_t end = args.find(q, i + 1);
            // An unclosed quote takes the rest of the line as its value.
            i = end == std::string::npos ? args.size() : end + 1;
        } else {
            while (i < args.size() && !std::isspace(static_cast<unsigned char>(args[i]))) ++i;
        }
        out.emplace_back(std::move(key), args.substr(start, i - start));
    }
    return out;
}

std::string unquoted(const std::string& v) {
    // Strips one pair of matching outer quotes; a lone or mismatched quote stays part of the
    // value.
    if (v.size() >= 2 && (v.front() == '\'' || v.front() == '"') && v.back() == v.front()) return v.substr(1, v.size() - 2);
    return v;
}

std::string argOf(const std::vector<std::pair<std::string, std::string>>& args, const std::string& key) {
    for (const auto& [k, v] : args) {
        // The first of several equal keys wins. A missing key and an empty value both give an
        // empty string, so callers treat them alike and fall back to defaults.
        if (k == key) return unquoted(v);
    }
    return {};
}

// The load-module lines of a .pa script: (module, arguments).
std::vector<std::pair<std::string, std::string>> scriptModules(const std::string& path) {
    std::vector<std::pair<std::string, std::string>> out;
    std::istringstream in(readFile(path));
    std::string line;
    while (std::getline(in, line)) {
        const std::size_t start = line.find_first_not_of(" \t");
        // 12 is the length of "load-module " with its space. Comments, blank lines and other
        // commands fail the comparison and are skipped.
        if (start == std::string::npos || line.compare(start, 12, "load-module ") != 0) continue;
        std::string rest = line.substr(start + 12);
        const std::size_t gap = rest.find(' ');
        // Without a gap, substr(0, npos) takes the whole rest as the name and the arguments are
        // empty.
        out.emplace_back(rest.substr(0, gap), gap == std::string::npos ? std::string() : rest.substr(gap + 1));
    }
    return out;
}

std::pair<std::string, std::string> splitModule(const std::string& line) {
    // Only the first space splits, so the arguments keep their own spaces and quotes.
    const std::size_t gap = line.find(' ');
    return {line.substr(0, gap), gap == std::string::npos ? std::string() : line.substr(gap + 1)};
}

void writeConfig(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << text;
}

// A connection of this helper's own to the server, on a loop that this thread runs while it waits
// for an answer or an event: loads, unloads and defaults without starting pactl for each.
class Control {
public:
    // Leaves the object not ready when the connection fails; the methods that load, unload or set
    // defaults then return failure without touching the server.
    explicit Control(const std::string& socket) {
        mCtx = pa_context_new(pa_mainloop_get_api(mLoop), "nvtest");
        const std::string server = "unix:" + socket;
        // No autospawn: if the private server is gone, the library must not start another one in
        // its place.
        if (!mCtx || pa_context_connect(mCtx, server.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return;
        // Counts events only. setDefault() compares the count before and after to learn that
        // something changed.
        pa_context_set_subscribe_callback(
            mCtx, [](pa_context*, pa_subscription_event_type_t, std::uint32_t, void* self) {
                ++static_cast<Control*>(self)->mServerEvents;
            }, this);
        // Ends on failure as well as on success, since a failed or terminated context is no longer
        // good; the second test tells the two apart.
        mReady = runUntil([&] { return !PA_CONTEXT_IS_GOOD(pa_context_get_state(mCtx)) ||
                                       pa_context_get_state(mCtx) == PA_CONTEXT_READY; }) &&
                 pa_context_get_state(mCtx) == PA_CONTEXT_READY;
        if (mReady) {
            pa_operation* op = pa_context_subscribe(mCtx, PA_SUBSCRIPTION_MASK_SERVER, nullptr, nullptr);
            if (op) pa_operation_unref(op);
        }
    }
    ~Control() {
        // The context goes first because it still uses the loop's API while it disconnects.
        if (mCtx) {
            pa_context_disconnect(mCtx);
            pa_context_unref(mCtx);
        }
        pa_mainloop_free(mLoop);
    }
    Control(const Control&) = delete;
    Control& operator=(const Control&) = delete;

    bool ready() const { return mReady; }
    pa_context* context() const { return mCtx; }

    // Runs the loop, sleeping until something happens, until done() or the time is up.
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        // The deadline is fixed once, so events that wake the loop do not extend the wait. done()
        // is tested before the first poll and again after each dispatch.
        const auto until = Clock::now() + timeout;
        while (!done()) {
            const auto left = std::chrono::duration_cast<std::chrono::microseconds>(until - Clock::now()).count();
            // The remaining time is in microseconds, as prepare expects; the default 10 s is
            // 10,000,000 and fits an int. Negative values must be caught here, because prepare
            // takes a negative timeout as "wait without limit".
            if (left <= 0 || pa_mainloop_prepare(mLoop, static_cast<int>(left)) < 0 || pa_mainloop_poll(mLoop) < 0 ||
                pa_mainloop_dispatch(mLoop) < 0) {
                return false;
            }
        }
        return true;
    }

    // Waits for an operation's answer; its success flag.
    bool finish(pa_operation* op, const int& answer) {
        if (!op) return false;
        // Gives up only this reference; the callback still arrives. The answer starts at -1, and
        // onSuccess() turns it into 1 for success or 0 for a refusal, so anything from 0 up ends
        // the wait.
        pa_operation_unref(op);
        return runUntil([&] { return answer >= 0; }) && answer == 1;
    }

    std::optional<unsigned> load(const std::string& name, const std::string& args) {
        if (!mReady) return std::nullopt;
        struct Answer {
            std::uint32_t index = PA_INVALID_INDEX;
            bool done = false;
        } a;
        pa_operation* op = pa_context_load_module(
            mCtx, name.c_str(), args.c_str(),
            [](pa_context*, std::uint32_t index, void* userdata) {
                auto* answer = static_cast<Answer*>(userdata);
                answer->index = index;
                answer->done = true;
            },
            &a);
        if (!op) return std::nullopt;
        pa_operation_unref(op);
        // The server reports a failed load through the same callback with an invalid index, so
        // both an answer and a valid index are needed.
        if (!runUntil([&] { return a.done; }) || a.index == PA_INVALID_INDEX) return std::nullopt;
        return a.index;
    }

    bool unload(unsigned index) {
        if (!mReady) return false;
        int answer = -1;
        return finish(pa_context_unload_module(mCtx, index, &Control::onSuccess, &answer), answer);
    }

    // Makes the sink (or source) the default and waits until the server reports it so: PipeWire's
    // session manager applies a choice a moment after it was made, and says so by a server event.
    bool setDefault(bool sink, const std::string& name) {
        if (!mReady) return false;
        int answer = -1;
        pa_operation* op = sink ? pa_context_set_default_sink(mCtx, name.c_str(), &Control::onSuccess, &answer)
                                : pa_context_set_default_source(mCtx, name.c_str(), &Control::onSuccess, &answer);
        if (!finish(op, answer)) return false;
        const auto until = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < until) {
            // Read before the query is sent. If the default changes while the query is under way,
            // the count already differs from seen and the wait below ends at once instead of
            // missing the event.
            const int seen = mServerEvents;
            struct Info {
                bool sink = true;
                std::string name;
                bool done = false;
            } info{sink, {}, false};
            pa_operation* q = pa_context_get_server_info(
                mCtx,
                [](pa_context*, const pa_server_info* i, void* userdata) {
                    auto* out = static_cast<Info*>(userdata);
                    out->done = true;
                    // A null info means the query failed. It becomes an empty name, which does not
                    // match and leads to another round.
                    const char* current = !i ? nullptr : out->sink ? i->default_sink_name : i->default_source_name;
                    out->name = current ? current : "";
                },
                &info);
            if (!q) return false;
            pa_operation_unref(q);
            if (!runUntil([&] { return info.done; })) return false;
            if (info.name == name) return true;
            // Not yet: the next server event may bring it.
            if (!runUntil([&] { return mServerEvents != seen; },
                          std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()))) {
                return false;
            }
        }
        return false;
    }

    // Unloads every module of that name.
    bool unloadNamed(const std::string& name) {
        if (!mReady) return false;
        struct Listing {
            const std::string& name;
            std::vector<std::uint32_t> indexes;
            bool done = false;
        } list{name, {}, false};
        pa_operation* op = pa_context_get_module_info_list(
            mCtx,
            [](pa_context*, const pa_module_info* info, int eol, void* userdata) {
                auto* l = static_cast<Listing*>(userdata);
                // A positive eol ends the list and a negative one reports an error; both must end
                // the wait, as no more callbacks follow.
                if (eol != 0) {
                    l->done = true;
                } else if (info && info->name && l->name == info->name) {
                    l->indexes.push_back(info->index);
                }
            },
            &list);
        if (!op) return false;
        pa_operation_unref(op);
        if (!runUntil([&] { return list.done; })) return false;
        bool ok = true;
        // The unloading starts after the listing is complete, since unload() runs the loop itself.
        // It stands left of && so that a failure does not stop the remaining unloads. With no
        // match the result is true.
        for (const std::uint32_t index : list.indexes) ok = unload(index) && ok;
        return ok;
    }

    static void onSuccess(pa_context*, int success, void* userdata) { *static_cast<int*>(userdata) = success ? 1 : 0; }

private:

    // Created by its initializer, so it exists before the constructor body asks for its API.
    pa_mainloop* mLoop = pa_mainloop_new();
    pa_context* mCtx = nullptr;
    bool mReady = false;
    int mServerEvents = 0;
};

}  // namespace

// The tones of the virtual sources on PipeWire. Each is played by a pw-cat that reads it from a pipe
// and that the server asks for audio at its own pace; a thread keeps the pipes full (about a second
// ahead), so a late turn of this process leaves no gap and the tone keeps the server's clock.
struct PulseServer::Feeds {
    // One fed source, tied to the index of its module. A silent source has an entry too, with no
    // pipe and no player.
    struct Tone {
        unsigned module = 0;
        std::string source;
        unsigned rate = 0;
        unsigned channels = 0;
        double hz = 0;
        std::uint64_t phase = 0;  // frames written
        int fd = -1;              // the pipe's end this helper writes
        ChildProcess player;

        ~Tone() { stop(); }
        // May run more than once, as after a stall and again on destruction. The -1 makes fill()
        // skip the tone from then on.
        void stop() {
            player.stop();
            if (fd >= 0) ::close(fd);
            fd = -1;
        }
    };

    std::mutex lock;
    std::vector<std::unique_ptr<Tone>> tones;
    std::atomic<bool> running{true};
    // Declared last on purpose: members are initialized in order, so the lock, the list and the
    // flag exist before the thread starts to use them.
    std::thread filler{[this] { fillLoop(); }};

    ~Feeds() {
        // The thread is joined before the list is walked, so no lock is needed here.
        running = false;
        filler.join();
        // The players end together, not one after the other.
        for (auto& t : tones) {
            // Each player gets its signal first; the Tone destructors that follow then stop
            // players that are already ending.
            if (t->player.running()) ::kill(t->player.pid(), SIGTERM);
        }
    }

    void fillLoop() {
        std::vector<float> buf;
        while (running) {
            {
                // Held for one round of writes and released during the sleep, which gives add(),
                // remove() and stall() their turn.
                std::lock_guard lk(lock);
                for (auto& t : tones) fill(*t, buf);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    // Writes the tone on until the pipe is full; it goes on where it stopped.
    static void fill(Tone& t, std::vector<float>& buf) {
        if (t.fd < 0) return;
        // Writes of at most PIPE_BUF bytes go in whole or not at all: frames stay aligned.
        const std::size_t frames = 4096 / (sizeof(float) * t.channels);
        buf.resize(frames * t.channels);
        while (true) {
            for (std::size_t i = 0; i < frames; ++i) {
                const double cycles = t.hz * static_cast<double>(t.phase + i) / t.rate;
                // Only the fraction of the cycle goes into the sine, so its argument stays below
                // one turn and keeps its precision however long the tone runs. The amplitude is
                // 0.5.
                const auto v = static_cast<float>(0.5 * std::sin(2.0 * M_PI * (cycles - std::floor(cycles))));
                for (unsigned c = 0; c < t.channels; ++c) buf[i * t.channels + c] = v;
            }
            // The phase moves on only after a successful write. A block refused by a full pipe is
            // computed again from the same phase in the next round, so the wave has no jump.
            if (::write(t.fd, buf.data(), buf.size() * sizeof(float)) < 0) return;  // full
            t.phase += frames;
        }
    }

    void add(std::unique_ptr<Tone> t) {
        std::lock_guard lk(lock);
        tones.push_back(std::move(t));
    }

    void remove(unsigned module) {
        std::lock_guard lk(lock);
        // Erasing an entry destroys its Tone, which ends the player and closes the pipe.
        std::erase_if(tones, [&](const auto& t) { return t->module == module; });
    }

    // The tone stops at once: its player ends, and the source hands its streams silence.
    bool stall(const std::string& source) {
        std::lock_guard lk(lock);
        bool found = false;
        for (auto& t : tones) {
            if (t->source != source) continue;
            // The entry stays in the list, so stalling the same source again still reports it as
            // found. It goes when its module is unloaded.
            t->stop();
            found = true;
        }
        return found;
    }
};

std::vector<std::string> PulseServer::defaultModules() {
    // The order counts when this list goes to the constructor: settleDefaults() takes the first
    // sink and the first source, here the speaker and the microphone.
    return {
        std::string("module-null-sink sink_name=") + kSpeaker + " sink_properties=device.description=Speaker",
        std::string("module-null-sink sink_name=") + kHeadphones + " sink_properties=device.description=Headphones",
        std::string("module-null-sink sink_name=") + kVirtual + " sink_properties='device.description=\"Virtual Audio\"'",
        std::string("module-sine-source source_name=") + kMicrophone + " rate=48000 frequency=" +
            std::to_string(kMicrophoneHz),
    };
}

std::vector<std::string> PulseServer::withFedMicrophone(std::vector<std::string> modules) {
    // The trailing space keeps a longer name with the same beginning from matching. It also means
    // that the line to be replaced must have another argument after source_name.
    const std::string microphone = std::string("source_name=") + kMicrophone + " ";
    std::erase_if(modules, [&](const std::string& m) { return m.find(microphone) != std::string::npos; });
    modules.push_back(std::string("module-null-sink sink_name=") + kMicrophoneFeed +
                      " sink_properties=device.description=MicFeed");
    // Follows the sink above because its master, that sink's monitor, must exist when the module
    // loads. Whatever is played into the feed sink comes out of the microphone.
    modules.push_back(std::string("module-remap-source source_name=") + kMicrophone + " master=" + kMicrophoneFeed +
                      ".monitor source_properties=device.description=Microphone");
    return modules;
}

bool PulseServer::usesPipeWire() {
    // Anything but the exact value "pipewire", an unset variable included, selects PulseAudio.
    const char* v = std::getenv("NV_TEST_SOUND_SERVER");
    return v && std::string(v) == "pipewire";
}

PulseServer::PortableModule PulseServer::portable(const std::string& name, const std::string& args) {
    PortableModule m{name, args, {}, 0, 0, 0};
    const bool sine = name == "module-sine-source";
    // Other modules pass unchanged with an empty source. A filled source marks a module that needs
    // a feed, and addFeed() and settleDefaults() both rely on that.
    if (!sine && name != "module-null-source") return m;
    const auto parsed = splitArgs(args);
    m.source = argOf(parsed, "source_name");
    if (m.source.empty()) m.source = sine ? "sine_input" : "source.null";
    const std::string rate = argOf(parsed, "rate");
    const std::string channels = argOf(parsed, "channels");
    // An absent rate takes a default that depends on the kind of source. Text that is not a number
    // makes stoul throw.
    m.rate = rate.empty() ? (sine ? 44100u : 48000u) : static_cast<unsigned>(std::stoul(rate));
    // A sine source is mono whatever its channels argument says; a null source defaults to stereo.
    m.channels = sine ? 1u : (channels.empty() ? 2u : static_cast<unsigned>(std::stoul(channels)));
    if (sine) {
        const std::string hz = argOf(parsed, "frequency");
        m.hz = hz.empty() ? 440.0 : std::stod(hz);
    }
    // The source becomes a null sink with a source's media class. With source_name=mic rate=48000
    // frequency=440, the arguments start as sink_name=mic media.class=Audio/Source/Virtual
    // rate=48000 channels=1.
    m.name = "module-null-sink";
    m.args = "sink_name=" + m.source + " media.class=Audio/Source/Virtual rate=" + std::to_string(m.rate) +
             " channels=" + std::to_string(m.channels);
    std::string properties;
    for (const auto& [k, v] : parsed) {
        // Uses the raw value, quotes included, because it goes straight back into an argument
        // line.
        if (k == "channel_map") m.args += " channel_map=" + v;
        if (k == "source_properties") properties = v;
    }
    if (properties.empty()) {
        std::string description = argOf(parsed, "description");
        if (description.empty()) {
            // The frequency is cut to whole hertz for the text only: 440.5 reads as 440 Hz, while
            // the tone keeps its exact value.
            description = sine ? "Sine source at " + std::to_string(static_cast<int>(m.hz)) + " Hz" : "Null Input";
        }
        properties = "'device.description=\"" + description + "\"'";
    }
    m.args += " sink_properties=" + properties;
    return m;
}

std::vector<std::string> PulseServer::environment() const {
    // The servers keep to their own folders and never look for the session's bus or a display.
    auto env = ChildProcess::environmentWithout({"HOME=", "XDG_CONFIG_HOME=", "XDG_RUNTIME_DIR=", "XDG_STATE_HOME=",
                                                 "PULSE_", "PIPEWIRE_", "DBUS_SESSION_BUS_ADDRESS=", "DISPLAY="});
    const std::string& d = mDir.path();
    env.push_back("HOME=" + d + "/home");
    env.push_back("XDG_CONFIG_HOME=" + d + "/config");
    env.push_back("XDG_STATE_HOME=" + d + "/state");
    env.push_back("XDG_RUNTIME_DIR=" + d);
    env.push_back("PULSE_RUNTIME_PATH=" + d + "/runtime");
    env.push_back("PULSE_STATE_PATH=" + d + "/state");
    // On PipeWire this is the bus that startPipeWire() opens.
    env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + d + (mPipeWire ? "/bus" : "/no-bus"));
    return env;
}

PulseServer::PulseServer(std::vector<std::string> modules, const std::string& script) : mPipeWire(usesPipeWire()) {
    const std::string& d = mDir.path();
    for (const char* sub : {"/home", "/config", "/runtime", "/state"}) std::filesystem::create_directories(d + sub);
    for (const auto& line : modules) {
        const auto [name, args] = splitModule(line);
        // Translated once and kept, so that restart() can load the same modules again.
        mModules.push_back(mPipeWire ? portable(name, args) : PortableModule{name, args, {}, 0, 0, 0});
    }
    mScript = script;
    mStarted = startServer();
    // After a failed start the defaults are left alone and the two variables are not taken over;
    // ok() then reports false.
    if (!mStarted) return;
    settleDefaults(mModules);
    // Only now, with the server running and its defaults settled, are clients in this process
    // pointed at it.
    mServerEnv.emplace("PULSE_SERVER", "unix:" + mSocket);
    mRuntimeEnv.emplace("PULSE_RUNTIME_PATH", d + "/runtime");
}

bool PulseServer::startServer() {
    return mPipeWire ? startPipeWire(mModules, mScript) : startPulseAudio(mModules, mScript);
}

bool PulseServer::restart(std::chrono::milliseconds pause) {
    // The new server uses the same folder and socket path, so an address handed out earlier still
    // fits. Modules added through loadModule() are not in mModules and do not come back.
    stop();
    std::this_thread::sleep_for(pause);
    mStarted = startServer();
    return mStarted;
}

bool PulseServer::startPulseAudio(const std::vector<PortableModule>& modules, const std::string& script) {
    const std::string& d = mDir.path();
    mSocket = d + "/native";
    // -n skips the system's default script, so only the modules given here are loaded. The idle
    // time of -1 keeps the server running while no client is connected.
    std::vector<std::string> argv = {"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                                     "--realtime=no", "--high-priority=no", "--log-target=file:" + d + "/pulse.log"};
    if (!script.empty()) argv.push_back("--file=" + script);
    for (const auto& m : modules) argv.push_back("--load=" + m.name + " " + m.args);
    // Last, so that a socket that answers means every module above is in place.
    argv.push_back("--load=module-native-protocol-unix auth-anonymous=1 socket=" + mSocket);
    return mDaemon.start(argv, environment(), d) && mDaemon.waitForSocket(mSocket);
}

bool PulseServer::startDaemon(ChildProcess& child, const std::string& program, const std::vector<std::string>& args) {
    // Its output goes to the server's log, not to the test's.
    std::string command = "exec " + program;
    for (const auto& a : args) command += " " + a;
    command += " >>\"$0\" 2>&1";
    return child.start({"sh", "-c", command, mDir.path() + "/pulse.log"}, environment(), mDir.path());
}

bool PulseServer::startPipeWire(const std::vector<PortableModule>& modules, const std::string& script) {
    const std::string& d = mDir.path();
    mSocket = d + "/runtime/native";
    // No hardware: the session manager watches no sound cards, cameras or Bluetooth.
    writeConfig(d + "/config/wireplumber/main.lua.d/90-private.lua",
              "alsa_monitor.enabled = false\nv4l2_monitor.enabled = false\nlibcamera_monitor.enabled = false\n");
    writeConfig(d + "/config/wireplumber/bluetooth.lua.d/90-private.lua", "bluez_monitor.enabled = false\n");
    // The bus and the server start together; the session manager and the front need both.
    if (!startDaemon(mBus, "dbus-daemon", {"--session", "--nofork", "--nopidfile", "--address=unix:path=" + d + "/bus"}) ||
        !startDaemon(mDaemon, "pipewire", {}) || !mBus.waitForSocket(d + "/bus") ||
        !mDaemon.waitForSocket(d + "/pipewire-0")) {
        return false;
    }
    if (!startDaemon(mSession, "wireplumber", {})) return false;
    if (!startDaemon(mFront, "pipewire-pulse", {}) || !mFront.waitForSocket(mSocket)) return false;
    Control control(mSocket);
    if (!control.ready()) return false;
    // PulseAudio makes no sink of its own; neither does this one then.
    control.unloadNamed("module-always-sink");
    std::vector<PortableModule> all;
    if (!script.empty()) {
        // Script modules come before the listed ones, the order in which startPulseAudio() passes
        // them too. A listed module may thus refer to a device from the script.
        for (const auto& [name, args] : scriptModules(script)) all.push_back(portable(name, args));
    }
    all.insert(all.end(), modules.begin(), modules.end());
    for (const auto& m : all) {
        const auto index = control.load(m.name, m.args);
        // Each source gets its tone as soon as its module is loaded, and the first failure makes
        // the whole start fail.
        if (!index || !addFeed(m, *index)) return false;
    }
    return true;
}

void PulseServer::settleDefaults(const std::vector<PortableModule>& modules) {
    // The first sink and the first source are the defaults on both servers. PipeWire's session
    // manager applies a choice a moment after it was made: wait until the server reports it.
    std::string sink, source;
    for (const auto& m : modules) {
        const auto args = splitArgs(m.args);
        // Must be tested first: a translated source carries the name module-null-sink and would
        // otherwise be taken for a sink.
        if (!m.source.empty()) {
            if (source.empty()) source = m.source;
        } else if (sink.empty() && m.name.find("-sink") != std::string::npos) {
            sink = argOf(args, "sink_name");
        } else if (source.empty() && m.name.find("-source") != std::string::npos) {
            source = argOf(args, "source_name");
        }
    }
    Control control(mSocket);
    if (!sink.empty()) control.setDefault(true, sink);
    if (!source.empty()) control.setDefault(false, source);
}

PulseServer::~PulseServer() { stop(); }

void PulseServer::stop() {
    {
        std::lock_guard lk(mFeedLock);
        // The players are clients of the server, so they and the filling thread end while it is
        // still there.
        mFeeds.reset();
    }
    // All are told to end at once, then waited for one by one.
    for (ChildProcess* c : {&mFront, &mSession, &mDaemon, &mBus}) {
        if (c->running()) ::kill(c->pid(), SIGTERM);
    }
    mFront.stop();
    mSession.stop();
    mDaemon.stop();
    mBus.stop();
}

bool PulseServer::ok() const {
    // A daemon that died after a good start counts as not ok. The bus, the session manager and the
    // front matter only on PipeWire, as PulseAudio mode never starts them.
    if (!mStarted || !mDaemon.running()) return false;
    return !mPipeWire || (mBus.running() && mSession.running() && mFront.running());
}

std::string PulseServer::log() const { return readFile(mDir.path() + "/pulse.log"); }

std::optional<std::string> PulseServer::pactl(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {"pactl", "--server=unix:" + mSocket};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto r = Script::exec(argv);
    // A failed command gives no value, which differs from a successful one that printed nothing.
    if (!r.succeeded()) return std::nullopt;
    return r.output;
}

bool PulseServer::stallSource(const std::string& source) const {
    // PulseAudio keeps a source that was suspended by hand suspended, also for new streams.
    if (!mPipeWire) return pactl({"suspend-source", source, "1"}).has_value();
    std::lock_guard lk(mFeedLock);
    // False when no feed has that source name, which includes sources that are not translated
    // ones.
    return mFeeds && mFeeds->stall(source);
}

std::optional<int> PulseServer::killRecordStreams() const {
    // Not through pactl, which has no such command.
    Control control(mSocket);
    if (!control.ready()) return std::nullopt;
    struct Listing {
        std::vector<std::uint32_t> indexes;
        bool done = false;
    } list;
    pa_operation* op = pa_context_get_source_output_info_list(
        control.context(),
        [](pa_context*, const pa_source_output_info* info, int eol, void* userdata) {
            auto* l = static_cast<Listing*>(userdata);
            if (eol != 0) {
                l->done = true;
            } else if (info) {
                l->indexes.push_back(info->index);
            }
        },
        &list);
    if (!op) return std::nullopt;
    pa_operation_unref(op);
    // The indexes are collected completely before anything is killed, so the list does not change
    // under the walk.
    if (!control.runUntil([&] { return list.done; })) return std::nullopt;
    int killed = 0;
    for (const std::uint32_t index : list.indexes) {
        int answer = -1;
        op = pa_context_kill_source_output(control.context(), index, &Control::onSuccess, &answer);
        if (!op) return std::nullopt;
        // A refusal, such as for a stream that ended in the meantime, is just not counted: three
        // listed streams with one refused give 2. Only a missing answer, still -1, makes the whole
        // result unknown.
        if (control.finish(op, answer)) ++killed;
        else if (answer < 0) return std::nullopt;
    }
    return killed;
}

bool PulseServer::forceGraphRate(unsigned rate) const {
    // The graph rate is a PipeWire setting, so on PulseAudio nothing is run.
    if (!mPipeWire) return false;
    return Script::exec({"env", "PIPEWIRE_RUNTIME_DIR=" + mDir.path(), "pw-metadata", "-n", "settings", "0",
                         "clock.force-rate", std::to_string(rate)})
        .succeeded();
}

std::optional<unsigned> PulseServer::loadModule(const std::string& name, const std::string& args) const {
    const PortableModule m = mPipeWire ? portable(name, args) : PortableModule{name, args, {}, 0, 0, 0};
    // The temporary connection lives until the end of this statement. The module belongs to the
    // server and stays loaded after the connection closes.
    const auto index = Control(mSocket).load(m.name, m.args);
    if (!index || !addFeed(m, *index)) return std::nullopt;
    return index;
}

bool PulseServer::unloadModule(unsigned index) const {
    // The feed is removed only when the server confirms the unload; otherwise the source is still
    // there and keeps its tone.
    if (!Control(mSocket).unload(index)) return false;
    std::lock_guard lk(mFeedLock);
    if (mFeeds) mFeeds->remove(index);
    return true;
}

bool PulseServer::setDefaultSink(const std::string& name) const { return Control(mSocket).setDefault(true, name); }

bool PulseServer::setDefaultSource(const std::string& name) const { return Control(mSocket).setDefault(false, name); }

std::optional<std::string> PulseServer::pwLink(const std::vector<std::string>& args) const {
    // Goes through env so that the runtime folder is set for the child only and this process keeps
    // its own.
    std::vector<std::string> argv = {"env", "PIPEWIRE_RUNTIME_DIR=" + mDir.path(), "pw-link"};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto r = Script::exec(argv);
    if (!r.succeeded()) return std::nullopt;
    return r.output;
}

bool PulseServer::addFeed(const PortableModule& m, unsigned module) const {
    // Untranslated modules need no feed. In PulseAudio mode that is each of them, so the filling
    // thread is never started there.
    if (m.source.empty()) return true;
    auto tone = std::make_unique<Feeds::Tone>();
    tone->module = module;
    tone->source = m.source;
    tone->rate = m.rate;
    tone->channels = m.channels;
    tone->hz = m.hz;
    {
        std::lock_guard lk(mFeedLock);
        if (!mFeeds) mFeeds = std::make_unique<Feeds>();
    }
    if (m.hz <= 0) {  // silence: the source plays nothing
        // Registered without a pipe, so that stallSource() finds a silent source as well.
        mFeeds->add(std::move(tone));
        return true;
    }
    // The module index makes the node name unique among loaded modules, so the links below pick
    // the right player.
    const std::string node = "nvtest-tone-" + std::to_string(module);
    const std::string fifo = mDir.path() + "/" + node + ".fifo";
    ::unlink(fifo.c_str());  // a server started again may give a module the index of an earlier one
    if (::mkfifo(fifo.c_str(), 0600) < 0) return false;
    // Read and write: never blocks on a missing reader. About a second of the tone fits in.
    tone->fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (tone->fd < 0) return false;
    ::fcntl(tone->fd, F_SETPIPE_SZ, static_cast<int>(m.rate * m.channels * sizeof(float)));
    std::vector<float> buf;
    // Filled before the player starts, so its first read finds audio. No lock is needed, as the
    // thread does not know this tone yet.
    Feeds::fill(*tone, buf);
    // Not linked by the session manager ("--target 0"): linked below to the source's inputs.
    const std::string channelMap = m.channels == 1 ? "MONO" : m.channels == 2 ? "FL,FR" : "";
    std::string command = "exec pw-cat --playback --target 0 --format f32 --rate " + std::to_string(m.rate) +
                          " --channels " + std::to_string(m.channels) +
                          (channelMap.empty() ? "" : " --channel-map " + channelMap) + " -P '{ node.name = \"" + node +
                          "\" }' - <\"$1\" >>\"$0\" 2>&1";
    // The shell receives the log as $0 and the pipe as $1, and opens the pipe as the player's
    // standard input.
    if (!tone->player.start({"sh", "-c", command, mDir.path() + "/pulse.log", fifo}, environment(), mDir.path())) {
        return false;
    }
    // Handed over before the linking, which can take seconds, so that the thread keeps the pipe
    // full meanwhile. From here on the tone belongs to mFeeds.
    mFeeds->add(std::move(tone));
    // The player's outputs to the source's inputs, channel by channel (output_FL to input_FL...).
    // Channels of the map given above are linked by name as soon as the player's ports are there.
    const auto until = Clock::now() + std::chrono::seconds(10);
    std::vector<std::string> pending;
    // "FL,FR" is cut at 2 into FL, then from 3 to the end at 5 into FR; the position becomes 6 and
    // the loop ends.
    for (std::size_t at = 0; at < channelMap.size();) {
        const std::size_t comma = std::min(channelMap.find(',', at), channelMap.size());
        pending.push_back(channelMap.substr(at, comma - at));
        at = comma + 1;
    }
    const auto quickUntil = Clock::now() + std::chrono::seconds(2);
    while (!pending.empty() && Clock::now() < quickUntil) {
        // Each round tries the channels still open and drops those that were linked, so a port
        // that appears late delays only its own channel.
        std::erase_if(pending, [&](const std::string& ch) {
            return pwLink({node + ":output_" + ch, m.source + ":input_" + ch}).has_value();
        });
        if (pending.empty()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Otherwise the ports as the server names them.
    while (Clock::now() < until) {
        const auto outs = pwLink({"-o"});
        const auto ins = pwLink({"-i"});
        std::vector<std::pair<std::string, std::string>> links;
        if (outs && ins) {
            std::istringstream out(*outs);
            std::string port;
            while (std::getline(out, port)) {
                const std::string prefix = node + ":output_";
                // True only for ports that begin with this player's prefix; the rest of the name
                // is the channel.
                if (port.rfind(prefix, 0) != 0) continue;
                const std::string input = m.source + ":input_" + port.substr(prefix.size());
                // The newline closes the name, so input_1 is not found inside input_10.
                if (ins->find(input + "\n") != std::string::npos) links.emplace_back(port, input);
            }
        }
        // Links only when each channel has its pair. With fewer, ports are still appearing and the
        // lookup is repeated after a pause.
        if (links.size() == m.channels) {
            for (const auto& [from, to] : links) {
                // Linked above already, or now.
                if (!pwLink({from, to}) && pwLink({"-l"}).value_or("").find(to) == std::string::npos) return false;
            }
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

bool PulseServer::playTone(const std::string& sink, double hz, double seconds, unsigned rate) const {
    return playToneAt("unix:" + mSocket, sink, hz, seconds, rate);
}

bool PulseServer::playToneAt(const std::string& address, const std::string& sink, double hz, double seconds,
                             unsigned rate) {
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, rate, 1};
    pa_buffer_attr attr;
    attr.maxlength = static_cast<std::uint32_t>(-1);
    // A target buffer of a tenth of a second: at 48000 Hz, 19200 bytes or 4800 mono frames. The
    // fields set to -1 leave the choice to the server.
    attr.tlength = static_cast<std::uint32_t>(rate * sizeof(float) / 10);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(-1);
    int error = 0;
    // An empty address becomes null, which lets the library pick the server, for example from
    // PULSE_SERVER.
    pa_simple* s = pa_simple_new(address.empty() ? nullptr : address.c_str(), "nvtest", PA_STREAM_PLAYBACK, sink.c_str(),
                                 "tone", &spec, nullptr, &attr, &error);
    if (!s) return false;
    const auto frames = static_cast<std::size_t>(seconds * rate);
    std::vector<float> buf(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        buf[i] = static_cast<float>(0.5 * std::sin(2.0 * M_PI * hz * static_cast<double>(i) / rate));
    }
    // The drain waits until the server has played everything, so the call lasts about as long as
    // the tone, and true means it was played to its end.
    const bool ok = pa_simple_write(s, buf.data(), buf.size() * sizeof(float), &error) == 0 &&
                    pa_simple_drain(s, &error) == 0;
    pa_simple_free(s);
    return ok;
}

double estimateFrequency(const std::vector<float>& samples, unsigned rate) {
    if (samples.size() < 2) return 0;
    std::size_t first = 0, last = 0, crossings = 0;
    for (std::size_t i = 1; i < samples.size(); ++i) {
        // A rising crossing goes from below zero to zero or above, so each cycle counts once.
        // Silence made of zeros has none.
        if (samples[i - 1] < 0 && samples[i] >= 0) {
            if (crossings == 0) first = i;
            last = i;
            ++crossings;
        }
    }
    if (crossings < 2) return 0;
    // n crossings enclose n - 1 whole cycles. At a rate of 8000 with crossings at 8, 16 and 24,
    // this is 2 * 8000 / 16 = 1000 Hz. The partial cycles at both ends do not count.
    return static_cast<double>(crossings - 1) * rate / static_cast<double>(last - first);
}

double toneFrequency(const std::vector<float>& samples, unsigned rate) {
    // Windows of a tenth of a second, 4800 samples at 48000 Hz. A gap or a click spoils only the
    // windows it falls into, and the median passes over them while they are few.
    const std::size_t window = rate / 10;
    if (window == 0 || samples.size() < window) return estimateFrequency(samples, rate);
    std::vector<double> estimates;
    // A last window that is not full is left out.
    for (std::size_t at = 0; at + window <= samples.size(); at += window) {
        estimates.push_back(estimateFrequency(std::vector<float>(samples.begin() + static_cast<std::ptrdiff_t>(at),
                                                                 samples.begin() + static_cast<std::ptrdiff_t>(at + window)),
                                              rate));
    }
    // Only the middle element has to be in its sorted place. For an even count it is the upper of
    // the two: 0, 440, 440 and 441 give index 2, which is 440.
    std::nth_element(estimates.begin(), estimates.begin() + static_cast<std::ptrdiff_t>(estimates.size() / 2), estimates.end());
    return estimates[estimates.size() / 2];
}

double rms(const std::vector<float>& samples) {
    if (samples.empty()) return 0;
    double sum = 0;
    // Summed in double, so small squares are not lost in long recordings. A steady sine of
    // amplitude 0.5, as played here, comes out near 0.354.
    for (float v : samples) sum += static_cast<double>(v) * v;
    return std::sqrt(sum / static_cast<double>(samples.size()));
}

}  // namespace nvtest
