#pragma once
// One picture of the server's devices, defaults and modules, read with four requests.
#include <pulse/pulseaudio.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "NvPlatformAudio/AudioSystem.h"

namespace nvaudio::detail {

struct RawDevice {
    Direction direction = Direction::Output;
    std::uint32_t index = PA_INVALID_INDEX;
    std::string name;
    std::string description;
    std::uint32_t rate = 0;
    std::uint32_t channels = 0;
    std::uint64_t latency = 0;
    std::uint64_t configuredLatency = 0;
    std::string monitorSource;                      // sinks
    std::uint32_t monitorOfSink = PA_INVALID_INDEX;  // sources
    std::vector<Port> ports;
    std::string activePort;
    double volume = 0;
    bool muted = false;
    bool running = false;
    std::uint32_t ownerModule = PA_INVALID_INDEX;
    std::map<std::string, std::string> props;
};

struct RawModule {
    std::string name;
    std::string argument;
};

struct RawSnapshot {
    std::vector<RawDevice> sinks;
    std::vector<RawDevice> sources;
    std::map<std::uint32_t, RawModule> modules;
    std::string defaultSink;
    std::string defaultSource;
    std::string serverName;
};

// Reads a RawSnapshot. The requests start at construction (loop locked); done runs on the loop
// thread when all have answered (never from the constructor: when no request could be sent, it is
// finished and failed at once). Destroying it cancels what is still running.
class Collector {
public:
    using Done = std::function<void(Collector&)>;
    Collector(pa_context* context, Done done);
    ~Collector();
    Collector(const Collector&) = delete;
    Collector& operator=(const Collector&) = delete;

    bool finished() const { return mPending == 0; }
    // A request failed or could not be sent.
    bool failed() const { return mFailed; }
    RawSnapshot raw;

private:
    void track(pa_operation* op);
    void oneDone(bool ok);
    static void onServer(pa_context*, const pa_server_info* info, void* userdata);
    static void onSink(pa_context*, const pa_sink_info* info, int eol, void* userdata);
    static void onSource(pa_context*, const pa_source_info* info, int eol, void* userdata);
    static void onModule(pa_context*, const pa_module_info* info, int eol, void* userdata);

    std::vector<pa_operation*> mOps;
    int mPending = 0;
    bool mFailed = false;
    Done mDone;
};

struct Snapshot {
    std::vector<Device> devices;  // outputs, then inputs
    std::uint32_t defaultOutputId = 0;
    std::uint32_t defaultInputId = 0;
    std::map<std::uint32_t, RawModule> modules;
    std::map<std::string, std::string> monitors;  // monitor source name -> sink name
    std::string defaultSourceName;                // may be a monitor
    std::string serverName;

    const Device* find(std::uint32_t id) const;
    const Device* find(Direction direction, const std::string& uid) const;
    // The aggregate's module, when the device is an aggregate output.
    const RawModule* aggregateModule(const Device& device) const;
};

Snapshot buildSnapshot(const RawSnapshot& raw);
// The device's latency in microseconds: the configured one, else the current one, else (a server that
// reports neither) one cycle of its processing graph.
std::uint64_t deviceLatency(const RawDevice& r);
Transport classifyTransport(const std::map<std::string, std::string>& props, const std::string& moduleName);

// Lock held. The event hub's picture, current as of the call (Hub::picture); nullptr without a
// server or on time-out.
std::shared_ptr<const Snapshot> readSnapshot();

// Module arguments as the server reads them: key=value pairs separated by blanks, a value quoted with
// ' or " (a backslash keeps the next character from ending it).
std::map<std::string, std::string> parseModuleArgs(const std::string& args, bool keepQuotes = false);

}  // namespace nvaudio::detail
