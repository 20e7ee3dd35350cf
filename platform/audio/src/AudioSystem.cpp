#include "NvPlatformAudio/AudioSystem.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <utility>

#include "Hub.h"
#include "NvCommonLib/NvLog.h"
#include "PulseCore.h"
#include "Snapshot.h"

namespace nvaudio {

using detail::ContextRef;
using detail::Hub;
using detail::PulseCore;
using detail::readSnapshot;
using detail::Snapshot;

const char* transportName(Transport transport) {
    switch (transport) {
        case Transport::BuiltIn: return "built-in";
        case Transport::USB: return "usb";
        case Transport::Bluetooth: return "bluetooth";
        case Transport::Aggregate: return "aggregate";
        case Transport::Virtual: return "virtual";
        case Transport::Unknown: break;
    }
    return "unknown";
}

namespace {

constexpr const char* kCombineModule = "module-combine-sink";

struct Reply {
    bool done = false;
    int success = 0;
    std::uint32_t index = PA_INVALID_INDEX;
};

void onSuccess(pa_context*, int success, void* userdata) {
    auto* r = static_cast<Reply*>(userdata);
    r->success = success;
    r->done = true;
    PulseCore::instance().signal();
}

void onIndex(pa_context*, std::uint32_t index, void* userdata) {
    auto* r = static_cast<Reply*>(userdata);
    r->index = index;
    r->done = true;
    PulseCore::instance().signal();
}

// Lock held. Waits for a success reply: 0 or a negative status.
int waitSuccess(pa_context* ctx, pa_operation* op, Reply& r) {
    if (!PulseCore::instance().waitOperation(op) || !r.success) return detail::contextStatus(ctx);
    return 0;
}

// Lock held. The module the server has at the index (name and argument); nullopt when there is none
// or the server cannot be asked (*asked tells which).
std::optional<detail::RawModule> moduleAt(pa_context* ctx, std::uint32_t index, bool* asked = nullptr) {
    std::optional<detail::RawModule> found;
    auto cb = [](pa_context*, const pa_module_info* info, int eol, void* userdata) {
        if (eol == 0 && info) {
            *static_cast<std::optional<detail::RawModule>*>(userdata) =
                detail::RawModule{info->name ? info->name : "", info->argument ? info->argument : ""};
        }
    };
    const bool ok = PulseCore::instance().waitOperation(pa_context_get_module_info(ctx, index, cb, &found));
    if (asked) *asked = ok;
    return found;
}

bool sameModule(const detail::RawModule& a, const detail::RawModule& b) {
    return a.name == b.name && a.argument == b.argument;
}

// The modules this process loaded, by index, as the server reported them: an index that the server
// has since given to another client's module is not ours to unload (PipeWire hands a freed module
// number to the next module at once).
std::map<std::uint32_t, detail::RawModule>& ownModules() {
    static auto* modules = new std::map<std::uint32_t, detail::RawModule>();  // lives for the process
    return *modules;
}

std::optional<std::uint32_t> load(pa_context* ctx, const std::string& name, const std::string& args) {
    Reply r;
    PulseCore::instance().waitOperation(pa_context_load_module(ctx, name.c_str(), args.c_str(), &onIndex, &r));
    if (!r.done || r.index == PA_INVALID_INDEX) {
        NVLOG_LW("load module %s failed: %s", name.c_str(), pa_strerror(pa_context_errno(ctx)));
        return std::nullopt;
    }
    if (auto made = moduleAt(ctx, r.index)) ownModules()[r.index] = *made;
    return r.index;
}

// The server answers an unload at once but takes the module (and its devices and their names) away
// only on its next turn. This returns once the module is gone, so that a device made right after
// can take the same name. The module is known by its identity (name and argument), not by its
// number alone: a module of the same number that appears meanwhile is another one.
int unload(pa_context* ctx, std::uint32_t index) {
    bool asked = false;
    const auto before = moduleAt(ctx, index, &asked);
    if (!asked) return detail::contextStatus(ctx);
    if (!before) return -PA_ERR_NOENTITY;
    if (auto own = ownModules().find(index); own != ownModules().end()) {
        if (!sameModule(own->second, *before)) {
            NVLOG_LW("module %u is no longer the one loaded here (%s); not unloading it", index, before->name.c_str());
            ownModules().erase(own);
            return -PA_ERR_NOENTITY;
        }
    }
    Reply r;
    const int st = waitSuccess(ctx, pa_context_unload_module(ctx, index, &onSuccess, &r), r);
    if (st != 0) return st;
    ownModules().erase(index);
    auto& core = PulseCore::instance();
    const auto deadline = std::chrono::steady_clock::now() + detail::kReplyTimeout;
    for (;;) {
        const auto now = moduleAt(ctx, index, &asked);
        if (!asked) return detail::contextStatus(ctx);
        if (!now || !sameModule(*now, *before)) return 0;
        if (std::chrono::steady_clock::now() >= deadline) {
            NVLOG_LW("module %u is still there after its unload", index);
            return -PA_ERR_TIMEOUT;
        }
        core.waitUntil([] { return false; }, std::chrono::milliseconds(5));
    }
}

// The streams playing into a sink.
std::vector<std::uint32_t> sinkInputsOf(pa_context* ctx, std::uint32_t sinkIndex) {
    struct Acc {
        std::uint32_t sink;
        std::vector<std::uint32_t> inputs;
    } acc{sinkIndex, {}};
    auto cb = [](pa_context*, const pa_sink_input_info* info, int eol, void* userdata) {
        auto* a = static_cast<Acc*>(userdata);
        if (eol == 0 && info->sink == a->sink) a->inputs.push_back(info->index);
    };
    PulseCore::instance().waitOperation(pa_context_get_sink_input_info_list(ctx, cb, &acc));
    return acc.inputs;
}

std::string joinSinks(const std::vector<std::string>& sinks) {
    std::string out;
    for (const auto& s : sinks) {
        if (!out.empty()) out += ',';
        out += s;
    }
    return out;
}

bool validSinkList(const std::vector<std::string>& sinks) {
    return !sinks.empty() && std::all_of(sinks.begin(), sinks.end(), &AudioSystem::isValidDeviceName);
}

std::string combineArgs(const std::string& uid, const std::vector<std::string>& sinks, const std::string& properties) {
    std::string args = "sink_name=" + uid + " slaves=" + joinSinks(sinks);
    if (!properties.empty()) args += " sink_properties=" + properties;
    return args;
}

std::vector<std::string> splitSinks(const std::string& list) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= list.size()) {
        const std::size_t comma = std::min(list.find(',', start), list.size());
        if (comma > start) out.push_back(list.substr(start, comma - start));
        start = comma + 1;
    }
    return out;
}

// Runs f with the loop locked and the hub in place; fallback when called on the loop thread.
template <class F, class R>
R locked(F&& f, R fallback) {
    Hub::get();
    PulseCore::Lock lk;
    if (!lk.usable()) {
        NVLOG_LE("sound server call made on the sound server thread");
        return fallback;
    }
    return f();
}

}  // namespace

AudioSystem& AudioSystem::shared() {
    static AudioSystem* instance = new AudioSystem();  // lives for the process
    Hub::get();
    return *instance;
}

bool AudioSystem::isAvailable() {
    return locked([] { return PulseCore::instance().readyContext() != nullptr; }, false);
}

std::string AudioSystem::serverName() {
    return locked(
        [] {
            auto s = readSnapshot();
            return s ? s->serverName : std::string();
        },
        std::string());
}

std::optional<std::vector<Device>> AudioSystem::devices() {
    return locked(
        []() -> std::optional<std::vector<Device>> {
            auto s = readSnapshot();
            if (!s) return std::nullopt;
            return s->devices;
        },
        std::optional<std::vector<Device>>());
}

namespace {
std::vector<Device> filtered(Direction direction) {
    std::vector<Device> out;
    if (auto all = AudioSystem::shared().devices()) {
        for (auto& d : *all) {
            if (d.direction == direction) out.push_back(std::move(d));
        }
    }
    return out;
}
}  // namespace

std::vector<Device> AudioSystem::inputDevices() { return filtered(Direction::Input); }
std::vector<Device> AudioSystem::outputDevices() { return filtered(Direction::Output); }

std::optional<Device> AudioSystem::deviceById(std::uint32_t id) {
    return locked(
        [id]() -> std::optional<Device> {
            auto s = readSnapshot();
            if (!s) return std::nullopt;
            const Device* d = s->find(id);
            return d ? std::optional<Device>(*d) : std::nullopt;
        },
        std::optional<Device>());
}

std::optional<Device> AudioSystem::deviceByUid(Direction direction, const std::string& uid) {
    return locked(
        [&]() -> std::optional<Device> {
            auto s = readSnapshot();
            if (!s) return std::nullopt;
            const Device* d = s->find(direction, uid);
            return d ? std::optional<Device>(*d) : std::nullopt;
        },
        std::optional<Device>());
}

namespace {
std::optional<Device> defaultDevice(Direction direction) {
    return locked(
        [direction]() -> std::optional<Device> {
            auto s = readSnapshot();
            if (!s) return std::nullopt;
            const Device* d = s->find(direction == Direction::Output ? s->defaultOutputId : s->defaultInputId);
            return d ? std::optional<Device>(*d) : std::nullopt;
        },
        std::optional<Device>());
}
}  // namespace

std::optional<Device> AudioSystem::defaultInput() { return defaultDevice(Direction::Input); }
std::optional<Device> AudioSystem::defaultOutput() { return defaultDevice(Direction::Output); }

namespace {
// One request about a device that the server answers with success or failure: the device by id,
// which `accepts` must approve (else -PA_ERR_NOENTITY); `send` makes the request.
template <class Accepts, class Send>
int deviceRequest(std::uint32_t id, Accepts accepts, Send send) {
    return locked(
        [&] {
            auto s = readSnapshot();
            if (!s) return -PA_ERR_CONNECTIONREFUSED;
            const Device* d = s->find(id);
            if (!d || !accepts(*d)) return -PA_ERR_NOENTITY;
            const ContextRef ref(PulseCore::instance().currentContext());
            if (!ref) return -PA_ERR_CONNECTIONREFUSED;
            Reply r;
            return waitSuccess(ref.get(), send(ref.get(), *d, &r), r);
        },
        -PA_ERR_BADSTATE);
}

// Lock held. Waits until the server reports the device as its default. PulseAudio changes the
// default before it answers; on PipeWire the session manager applies the choice a moment later, and
// the server's change event then says so.
int confirmDefault(std::uint32_t id, Direction direction) {
    const auto deadline = std::chrono::steady_clock::now() + detail::kReplyTimeout;
    for (;;) {
        const auto s = readSnapshot();
        if (!s) return -PA_ERR_CONNECTIONREFUSED;
        if ((direction == Direction::Output ? s->defaultOutputId : s->defaultInputId) == id) return 0;
        if (!s->find(id)) return -PA_ERR_NOENTITY;
        if (std::chrono::steady_clock::now() >= deadline) {
            NVLOG_LW("the sound server did not make device %u its default", id);
            return -PA_ERR_TIMEOUT;
        }
        PulseCore::instance().waitUntil([] { return false; }, std::chrono::milliseconds(5));
    }
}

int setDefault(std::uint32_t id, Direction direction) {
    const int st = deviceRequest(
        id, [&](const Device& d) { return d.direction == direction; },
        [](pa_context* ctx, const Device& d, Reply* r) {
            return d.isOutput() ? pa_context_set_default_sink(ctx, d.uid.c_str(), &onSuccess, r)
                                : pa_context_set_default_source(ctx, d.uid.c_str(), &onSuccess, r);
        });
    if (st != 0) return st;
    return locked([&] { return confirmDefault(id, direction); }, -PA_ERR_BADSTATE);
}
}  // namespace

int AudioSystem::setDefaultInput(std::uint32_t id) { return setDefault(id, Direction::Input); }
int AudioSystem::setDefaultOutput(std::uint32_t id) { return setDefault(id, Direction::Output); }

int AudioSystem::setActivePort(std::uint32_t id, const std::string& portName) {
    return deviceRequest(
        id,
        [&](const Device& d) {
            return std::any_of(d.ports.begin(), d.ports.end(), [&](const Port& p) { return p.name == portName; });
        },
        [&](pa_context* ctx, const Device& d, Reply* r) {
            return d.isOutput() ? pa_context_set_sink_port_by_name(ctx, d.uid.c_str(), portName.c_str(), &onSuccess, r)
                                : pa_context_set_source_port_by_name(ctx, d.uid.c_str(), portName.c_str(), &onSuccess, r);
        });
}

std::optional<Device> AudioSystem::createAggregate(const std::string& name, const std::string& uid,
                                                   const std::vector<std::string>& sinkUids, int* status) {
    int st = 0;
    auto result = locked(
        [&]() -> std::optional<Device> {
            if (!isValidDeviceName(uid) || !validSinkList(sinkUids)) {
                st = -PA_ERR_INVALID;
                return std::nullopt;
            }
            auto before = readSnapshot();
            if (!before) {
                st = -PA_ERR_CONNECTIONREFUSED;
                return std::nullopt;
            }
            if (before->find(Direction::Output, uid)) {
                st = -PA_ERR_EXIST;
                return std::nullopt;
            }
            const ContextRef ref(PulseCore::instance().currentContext());
            if (!ref) {
                st = -PA_ERR_CONNECTIONREFUSED;
                return std::nullopt;
            }
            pa_context* ctx = ref.get();
            const auto module =
                load(ctx, kCombineModule, combineArgs(uid, sinkUids, moduleProperties({{"device.description", name}})));
            if (!module) {
                // A server that is still there refused the module: PulseAudio says so with
                // MODINITFAILED, pipewire-pulse with the error of the step that failed (often IO).
                st = pa_context_get_state(ctx) == PA_CONTEXT_READY ? -PA_ERR_MODINITFAILED : detail::contextStatus(ctx);
                return std::nullopt;
            }
            auto after = readSnapshot();
            const Device* made = after ? after->find(Direction::Output, uid) : nullptr;
            if (!made || made->ownerModule != *module) {
                // The module came up without the sink we asked for: take it away again.
                NVLOG_LW("aggregate %s did not appear, unloading module %u", uid.c_str(), *module);
                const ContextRef now(PulseCore::instance().currentContext());
                if (now) unload(now.get(), *module);
                st = -PA_ERR_NOENTITY;
                return std::nullopt;
            }
            return *made;
        },
        std::optional<Device>());
    if (!result && st == 0) st = -PA_ERR_BADSTATE;
    if (status) *status = st;
    return result;
}

int AudioSystem::changeAggregate(std::uint32_t id, const std::vector<std::string>& sinkUids) {
    return locked(
        [&] {
            if (!validSinkList(sinkUids)) return -PA_ERR_INVALID;
            auto s = readSnapshot();
            if (!s) return -PA_ERR_CONNECTIONREFUSED;
            const Device* d = s->find(id);
            const detail::RawModule* mod = d ? s->aggregateModule(*d) : nullptr;
            if (!mod) return -PA_ERR_NOENTITY;
            const Device dev = *d;
            const auto oldArgs = mod->argument;
            auto parsed = detail::parseModuleArgs(oldArgs, true);
            const std::string properties = parsed.count("sink_properties") ? parsed["sink_properties"] : "";
            const bool wasDefault = s->defaultOutputId == id;

            const ContextRef ref(PulseCore::instance().currentContext());
            if (!ref) return -PA_ERR_CONNECTIONREFUSED;
            pa_context* ctx = ref.get();

            auto& hub = Hub::get();
            hub.hold();  // the change shows as one step, not as a removal and an addition
            const auto inputs = sinkInputsOf(ctx, dev.serverIndex);
            int st = unload(ctx, dev.ownerModule);
            if (st == 0 && !load(ctx, kCombineModule, combineArgs(dev.uid, sinkUids, properties))) {
                st = detail::contextStatus(ctx);
                NVLOG_LW("aggregate %s: new list refused, restoring the old one", dev.uid.c_str());
                load(ctx, kCombineModule, oldArgs);
            }
            if (wasDefault) {
                Reply r;
                waitSuccess(ctx, pa_context_set_default_sink(ctx, dev.uid.c_str(), &onSuccess, &r), r);
            }
            for (std::uint32_t input : inputs) {
                Reply r;
                waitSuccess(ctx, pa_context_move_sink_input_by_name(ctx, input, dev.uid.c_str(), &onSuccess, &r), r);
            }
            hub.release();
            if (st == 0 && wasDefault) st = confirmDefault(id, Direction::Output);
            return st;
        },
        -PA_ERR_BADSTATE);
}

std::optional<std::vector<std::string>> AudioSystem::aggregateSinks(std::uint32_t id) {
    return locked(
        [id]() -> std::optional<std::vector<std::string>> {
            auto s = readSnapshot();
            const Device* d = s ? s->find(id) : nullptr;
            const detail::RawModule* mod = d ? s->aggregateModule(*d) : nullptr;
            if (!mod) return std::nullopt;
            auto args = detail::parseModuleArgs(mod->argument);
            if (args.count("slaves")) return splitSinks(args["slaves"]);
            return splitSinks(args["sinks"]);
        },
        std::optional<std::vector<std::string>>());
}

int AudioSystem::destroyAggregate(std::uint32_t id) {
    return locked(
        [id] {
            auto s = readSnapshot();
            if (!s) return -PA_ERR_CONNECTIONREFUSED;
            const Device* d = s->find(id);
            if (!d || !s->aggregateModule(*d)) return -PA_ERR_NOENTITY;
            const ContextRef ref(PulseCore::instance().currentContext());
            return ref ? unload(ref.get(), d->ownerModule) : -PA_ERR_CONNECTIONREFUSED;
        },
        -PA_ERR_BADSTATE);
}

std::optional<AudioSystem::Module> AudioSystem::moduleOf(std::uint32_t deviceId) {
    return locked(
        [deviceId]() -> std::optional<Module> {
            auto s = readSnapshot();
            const Device* d = s ? s->find(deviceId) : nullptr;
            if (!d) return std::nullopt;
            const auto it = s->modules.find(d->ownerModule);
            if (it == s->modules.end()) return std::nullopt;
            return Module{it->first, it->second.name, it->second.argument};
        },
        std::optional<Module>());
}

std::optional<std::uint32_t> AudioSystem::loadModule(const std::string& name, const std::string& args) {
    return locked(
        [&]() -> std::optional<std::uint32_t> {
            const ContextRef ctx(PulseCore::instance().readyContext());
            if (!ctx || !isValidDeviceName(name)) return std::nullopt;
            return load(ctx.get(), name, args);
        },
        std::optional<std::uint32_t>());
}

int AudioSystem::unloadModule(std::uint32_t index) {
    return locked(
        [index] {
            const ContextRef ctx(PulseCore::instance().readyContext());
            return ctx ? unload(ctx.get(), index) : -PA_ERR_CONNECTIONREFUSED;
        },
        -PA_ERR_BADSTATE);
}

bool AudioSystem::isValidDeviceName(const std::string& name) {
    if (name.empty() || name.size() > 255) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-';
    });
}

std::string AudioSystem::moduleProperties(const std::vector<std::pair<std::string, std::string>>& properties) {
    // The list goes in '…' and each value in "…". PulseAudio takes a backslash as an escape at both
    // readings, pipewire-pulse keeps it as text: no value may hold a backslash or either quote then.
    // Those three become their typographic look-alikes, which both servers keep as they are.
    std::string list;
    for (const auto& [key, value] : properties) {
        if (!isValidDeviceName(key)) return {};
        if (!list.empty()) list += ' ';
        list += key + "=\"";
        for (char c : value) {
            switch (c) {
                case '\\': list += "\uFF3C"; break;  // fullwidth reverse solidus
                case '"': list += "\u201D"; break;   // right double quotation mark
                case '\'': list += "\u2019"; break;  // right single quotation mark
                default: list += c;
            }
        }
        list += '"';
    }
    return "'" + list + "'";
}

void AudioSystem::addListener(const std::shared_ptr<AudioSystemListener>& listener) {
    auto& hub = Hub::get();
    const bool added = locked(
        [&] {
            PulseCore::instance().readyContext();
            hub.waitBaseline();
            // Still locked: no picture can be published between the baseline and the addition, so
            // the listener hears of every change after it and of none before.
            hub.listeners.add(listener);
            return true;
        },
        false);
    if (!added) hub.listeners.add(listener);
}

void AudioSystem::removeListener(const std::shared_ptr<AudioSystemListener>& listener) {
    Hub::get().listeners.remove(listener);
}

}  // namespace nvaudio
