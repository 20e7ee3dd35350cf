/*
 * Turns the sound server's answers into one self-contained Snapshot. A Collector sends four
 * requests and its callbacks fill a RawSnapshot on the loop thread; when the count of open
 * requests falls to zero it signals the core and runs the done callback. buildSnapshot then
 * converts the raw data without further requests, joining each device to the module that owns it,
 * classifying its transport and giving it a lasting id. The id table is the state that outlives a
 * snapshot and has its own lock. parseModuleArgs stands apart and reads a module's argument
 * string.
 */
#include "Snapshot.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>

#include "PulseCore.h"

namespace nvaudio::detail {

namespace {

// Ids stay with a (direction, name) pair for the life of the process, so a device that comes back
// (a server restart, an aggregate made again with a new list) keeps its id; ids are never reused.
std::uint32_t idFor(Direction direction, const std::string& uid) {
    static std::mutex m;
    static auto* table = new std::map<std::pair<Direction, std::string>, std::uint32_t>();  // lives for the process
    // Counting starts at 1, so 0 stays free to mean "no device", as in the default ids of a
    // Snapshot.
    static std::uint32_t next = 1;
    std::lock_guard lk(m);
    // try_emplace leaves an existing entry alone, so a number is used up only by a new pair. A
    // first output "a" gets 1, an input "a" gets 2 because direction is part of the key, and
    // output "a" seen again gets 1.
    auto [it, added] = table->try_emplace({direction, uid}, next);
    if (added) ++next;
    return it->second;
}

const char* kPropKeys[] = {"device.bus", "device.api", "device.form_factor", "device.class", "node.virtual"};

// A template because pa_sink_info and pa_source_info are unrelated structs that share these field
// names. The monitor fields and the running state differ between them, so onSink and onSource fill
// those in. Strings are copied, since info is valid only during the callback.
template <class Info>
RawDevice rawFrom(const Info* info, Direction direction) {
    RawDevice d;
    d.direction = direction;
    d.index = info->index;
    d.name = info->name ? info->name : "";
    d.description = info->description ? info->description : d.name;
    d.rate = info->sample_spec.rate;
    d.channels = info->sample_spec.channels;
    d.latency = info->latency;
    d.configuredLatency = info->configured_latency;
    // The channels are averaged and scaled so that PA_VOLUME_NORM becomes 1.0; half of it gives
    // 0.5, and an amplified device can exceed 1.
    d.volume = static_cast<double>(pa_cvolume_avg(&info->volume)) / PA_VOLUME_NORM;
    d.muted = info->mute != 0;
    d.ownerModule = info->owner_module;
    for (std::uint32_t i = 0; i < info->n_ports; ++i) {
        const auto* p = info->ports[i];
        d.ports.push_back(Port{p->name ? p->name : "", p->description ? p->description : ""});
    }
    if (info->active_port && info->active_port->name) d.activePort = info->active_port->name;
    for (const char* key : kPropKeys) {
        if (const char* v = pa_proplist_gets(info->proplist, key)) d.props[key] = v;
    }
    return d;
}

}  // namespace

// The caller must hold the loop lock: it keeps the callbacks back until all requests are counted.
// Otherwise a quick first answer could bring mPending to zero and report completion early. The
// callbacks get this as a plain pointer, so the object must stay at its address.
Collector::Collector(pa_context* context, Done done) : mDone(std::move(done)) {
    track(pa_context_get_server_info(context, &Collector::onServer, this));
    track(pa_context_get_sink_info_list(context, &Collector::onSink, this));
    track(pa_context_get_source_info_list(context, &Collector::onSource, this));
    track(pa_context_get_module_info_list(context, &Collector::onModule, this));
}

Collector::~Collector() {
    for (pa_operation* op : mOps) {
        // A running request must be cancelled, or its callback would later use a destroyed
        // Collector. The reference is dropped in either case.
        if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_operation_cancel(op);
        pa_operation_unref(op);
    }
}

void Collector::track(pa_operation* op) {
    if (!op) {
        // A request that was not sent gets no answer, so it is not counted; counting it would keep
        // mPending above zero for good.
        mFailed = true;
        return;
    }
    mOps.push_back(op);
    ++mPending;
}

void Collector::oneDone(bool ok) {
    if (!ok) mFailed = true;
    // The failure flag is set before the count drops, so whoever sees finished() can rely on
    // failed(). The done callback comes last.
    if (--mPending == 0) {
        PulseCore::instance().signal();
        if (mDone) mDone(*this);
    }
}

void Collector::onServer(pa_context*, const pa_server_info* info, void* userdata) {
    auto* self = static_cast<Collector*>(userdata);
    if (info) {
        self->raw.defaultSink = info->default_sink_name ? info->default_sink_name : "";
        self->raw.defaultSource = info->default_source_name ? info->default_source_name : "";
        self->raw.serverName = info->server_name ? info->server_name : "";
    }
    self->oneDone(info != nullptr);
}

void Collector::onSink(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
    auto* self = static_cast<Collector*>(userdata);
    // The server calls this once per sink with eol 0, then once more without an info: positive at
    // the end of the list, negative on an error. Only that last call counts as the answer.
    // onSource and onModule work the same way.
    if (eol != 0) return self->oneDone(eol > 0);
    RawDevice d = rawFrom(info, Direction::Output);
    d.monitorSource = info->monitor_source_name ? info->monitor_source_name : "";
    d.running = info->state == PA_SINK_RUNNING;
    self->raw.sinks.push_back(std::move(d));
}

void Collector::onSource(pa_context*, const pa_source_info* info, int eol, void* userdata) {
    auto* self = static_cast<Collector*>(userdata);
    if (eol != 0) return self->oneDone(eol > 0);
    RawDevice d = rawFrom(info, Direction::Input);
    d.monitorOfSink = info->monitor_of_sink;
    d.running = info->state == PA_SOURCE_RUNNING;
    self->raw.sources.push_back(std::move(d));
}

void Collector::onModule(pa_context*, const pa_module_info* info, int eol, void* userdata) {
    auto* self = static_cast<Collector*>(userdata);
    if (eol != 0) return self->oneDone(eol > 0);
    self->raw.modules[info->index] = RawModule{info->name ? info->name : "", info->argument ? info->argument : ""};
}

// The first match wins, and properties come before the list of virtual modules: a null sink with
// device.bus=usb is USB, one without properties is Virtual. A combine sink is an Aggregate
// whatever its properties say.
Transport classifyTransport(const std::map<std::string, std::string>& props, const std::string& moduleName) {
    auto prop = [&](const char* key) {
        auto it = props.find(key);
        return it == props.end() ? std::string() : it->second;
    };
    if (moduleName == "module-combine-sink") return Transport::Aggregate;
    const std::string bus = prop("device.bus");
    const std::string api = prop("device.api");
    if (bus == "bluetooth" || api == "bluez5" || api == "bluez") return Transport::Bluetooth;
    if (bus == "usb") return Transport::USB;
    if (bus == "pci" || bus == "isa" || bus == "platform" || prop("device.form_factor") == "internal") {
        return Transport::BuiltIn;
    }
    static const char* virtualModules[] = {"module-null-sink",   "module-null-source",  "module-sine-source",
                                           "module-virtual-sink", "module-virtual-source", "module-remap-sink",
                                           "module-remap-source", "module-pipe-source",  "module-pipe-sink"};
    for (const char* m : virtualModules) {
        if (moduleName == m) return Transport::Virtual;
    }
    if (prop("device.class") == "abstract" || prop("node.virtual") == "true") return Transport::Virtual;
    return Transport::Unknown;
}

std::uint64_t deviceLatency(const RawDevice& r) {
    if (r.configuredLatency) return r.configuredLatency;
    if (r.latency) return r.latency;
    // pipewire-pulse reports 0 for both: the device then works in the graph's cycles, its own
    // ("node.latency" = frames/rate) or else the server's default of 1024 frames.
    std::uint64_t frames = 1024;
    std::uint64_t rate = r.rate;
    if (auto it = r.props.find("node.latency"); it != r.props.end()) {
        const auto slash = it->second.find('/');
        char* end = nullptr;
        const auto n = std::strtoull(it->second.c_str(), &end, 10);
        const auto d = slash == std::string::npos ? 0 : std::strtoull(it->second.c_str() + slash + 1, nullptr, 10);
        if (n > 0 && d > 0) {
            frames = n;
            rate = d;
        }
    }
    // Multiplying first keeps the precision: 1024 frames at 48000 give 21333 microseconds. A rate
    // of 0 gives 0 instead of a division by zero.
    return rate ? frames * 1000000u / rate : 0;
}

Snapshot buildSnapshot(const RawSnapshot& raw) {
    Snapshot s;
    s.modules = raw.modules;
    s.serverName = raw.serverName;
    s.defaultSourceName = raw.defaultSource;
    auto add = [&](const RawDevice& r) {
        Device d;
        d.direction = r.direction;
        d.uid = r.name;
        d.id = idFor(r.direction, r.name);
        d.name = r.description;
        auto mod = raw.modules.find(r.ownerModule);
        // A device without a known owner gets an empty module name, which matches no module, so
        // its properties alone decide.
        d.transport = classifyTransport(r.props, mod == raw.modules.end() ? std::string() : mod->second.name);
        d.sampleRate = r.rate;
        d.channels = r.channels;
        d.latencyUsec = deviceLatency(r);
        d.monitorSource = r.monitorSource;
        d.ports = r.ports;
        d.activePort = r.activePort;
        d.volume = r.volume;
        d.muted = r.muted;
        d.running = r.running;
        d.serverIndex = r.index;
        d.ownerModule = r.ownerModule;
        s.devices.push_back(std::move(d));
    };
    for (const auto& r : raw.sinks) {
        add(r);
        if (!r.monitorSource.empty()) s.monitors[r.monitorSource] = r.name;
        // add has just appended this device, so back() is the one that matched. With no match the
        // default id stays 0.
        if (r.name == raw.defaultSink) s.defaultOutputId = s.devices.back().id;
    }
    for (const auto& r : raw.sources) {
        // When the default source is a monitor, defaultInputId therefore stays 0 and only
        // defaultSourceName tells which it is.
        if (r.monitorOfSink != PA_INVALID_INDEX) continue;  // part of its sink
        add(r);
        if (r.name == raw.defaultSource) s.defaultInputId = s.devices.back().id;
    }
    return s;
}

// The pointer leads into devices, so it is valid only while this Snapshot lives and its list is
// unchanged.
const Device* Snapshot::find(std::uint32_t id) const {
    for (const auto& d : devices) {
        if (d.id == id) return &d;
    }
    return nullptr;
}

const Device* Snapshot::find(Direction direction, const std::string& uid) const {
    for (const auto& d : devices) {
        // A sink and a source may have the same name, so the name alone does not identify a
        // device.
        if (d.direction == direction && d.uid == uid) return &d;
    }
    return nullptr;
}

const RawModule* Snapshot::aggregateModule(const Device& device) const {
    if (!device.isOutput()) return nullptr;
    auto it = modules.find(device.ownerModule);
    if (it == modules.end() || it->second.name != "module-combine-sink") return nullptr;
    return &it->second;
}

std::map<std::string, std::string> parseModuleArgs(const std::string& args, bool keepQuotes) {
    std::map<std::string, std::string> out;
    std::size_t i = 0;
    const std::size_t n = args.size();
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (i < n) {
        while (i < n && blank(args[i])) ++i;
        const std::size_t keyStart = i;
        while (i < n && args[i] != '=' && !blank(args[i])) ++i;
        // A word that ends without '=' is skipped: "foo a=1" yields only a.
        if (i >= n || args[i] != '=') {
            while (i < n && !blank(args[i])) ++i;
            continue;
        }
        std::string key = args.substr(keyStart, i - keyStart);
        ++i;  // '='
        std::string value;
        if (i < n && (args[i] == '\'' || args[i] == '"')) {
            const char q = args[i];
            const std::size_t start = i;
            ++i;
            while (i < n && args[i] != q) {
                // The backslash stays in the value together with the character after it, so an
                // escaped quote does not end the value but is not unescaped either.
                if (args[i] == '\\' && i + 1 < n) {
                    value += args[i];
                    ++i;
                }
                value += args[i];
                ++i;
            }
            // A missing closing quote makes the value run to the end of the string.
            if (i < n) ++i;  // closing quote
            if (keepQuotes) value = args.substr(start, i - start);
        } else {
            const std::size_t start = i;
            while (i < n && !blank(args[i])) ++i;
            value = args.substr(start, i - start);
        }
        // When a key is repeated, the last value wins.
        out[key] = value;
    }
    return out;
}

}  // namespace nvaudio::detail
