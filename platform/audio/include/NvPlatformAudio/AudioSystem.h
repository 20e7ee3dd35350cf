#pragma once
// The sound server as the system sees it: audio devices (sinks are outputs, sources are inputs), the
// default input and output, aggregate outputs and change events. It talks to PulseAudio, or to
// PipeWire through pipewire-pulse, over one process-wide connection whose event loop runs on its own
// thread ("the sound server thread").
//
// Blocking and threads:
// - Every call below except removeListener and the two static helpers blocks the caller until the
//   server has answered (normally well under a millisecond; at most a few seconds when the server
//   does not answer). Reads are answered from the picture of the devices that the change events keep
//   current: one small round trip makes sure that every change the server made before the call has
//   been seen, and the picture is read again (four requests) only after a change. So a read always
//   sees what was done before it, through this class or by any other client, with one difference
//   between the servers for the default input and output: a default set through this class is seen
//   by every read after the call has returned (the call waits until the server reports it), but
//   another client's choice of a default, and the default the server picks when its default device
//   goes away, are seen once the server has applied them. PulseAudio applies a choice before it
//   answers the client that made it; on PipeWire the session manager applies it a moment later. The
//   listeners' onDefaultInputChanged and onDefaultOutputChanged tell when: every read made after
//   that event sees the new default. Call from any thread
//   except the sound server thread (that is: never from a RecordStream callback); a call made there
//   fails at once.
// - The connection is made on first use and made again after the server went away (for example
//   after a restart of the user's sound server); a call while no server runs fails (nullopt, empty
//   list or a negative status).
// - Listener callbacks run on the main thread (MainQueue), one event after the other, in the order
//   the server reported them. Listeners are held weakly.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include "NvPlatformAudio/NvPlatformAudioExport.h"

namespace nvaudio {

enum class Direction : std::uint8_t { Input, Output };

// How a device is attached, from its properties on the server.
enum class Transport : std::uint8_t { Unknown, BuiltIn, USB, Bluetooth, Aggregate, Virtual };

NVPLATFORMAUDIO_EXPORT const char* transportName(Transport transport);

struct NVPLATFORMAUDIO_EXPORT Port {
    std::string name;
    std::string description;
    bool operator==(const Port&) const = default;
};

// One sink (Output) or source (Input). Monitor sources (a sink's "what is played" source) are not
// devices of their own: an output names its monitor in monitorSource, and a RecordStream opened on an
// output records that monitor.
struct NVPLATFORMAUDIO_EXPORT Device {
    // Unique across inputs and outputs and never 0. A device keeps its id for the life of the
    // process, also when it goes away and comes back under the same name.
    std::uint32_t id = 0;
    Direction direction = Direction::Output;
    std::string uid;   // the sink or source name
    std::string name;  // its description, as shown to the user
    Transport transport = Transport::Unknown;
    std::uint32_t sampleRate = 0;
    std::uint32_t channels = 0;
    std::uint64_t latencyUsec = 0;  // the configured latency, else the current one
    std::string monitorSource;      // outputs: the source that carries what is played into it
    std::vector<Port> ports;
    std::string activePort;  // name of the active port, empty when the device has none
    double volume = 0;       // average over the channels, 1.0 = 100 %
    bool muted = false;
    bool running = false;  // the server is moving audio through it
    std::uint32_t serverIndex = 0;  // the server's own index (changes when the device is made again)
    std::uint32_t ownerModule = 0xFFFFFFFFu;

    bool isInput() const { return direction == Direction::Input; }
    bool isOutput() const { return direction == Direction::Output; }
};

// Events of the sound server. Every callback is optional.
class NVPLATFORMAUDIO_EXPORT AudioSystemListener {
public:
    virtual ~AudioSystemListener() = default;
    // At least one of the lists holds a device.
    virtual void onDeviceListChanged(const std::vector<Device>& added, const std::vector<Device>& removed) {
        (void)added;
        (void)removed;
    }
    virtual void onDefaultInputChanged(const std::optional<Device>& device) { (void)device; }
    virtual void onDefaultOutputChanged(const std::optional<Device>& device) { (void)device; }
    // A device's name, format, latency, ports, volume, mute or running state changed.
    virtual void onDeviceChanged(const Device& before, const Device& after) {
        (void)before;
        (void)after;
    }
};

class NVPLATFORMAUDIO_EXPORT AudioSystem {
public:
    // The process-wide instance (lives for the process).
    static AudioSystem& shared();

    // True when a sound server answers.
    bool isAvailable();
    // "pulseaudio", or PipeWire's "PulseAudio (on PipeWire …)"; empty without a server.
    std::string serverName();

    // Every output, then every input, each in the server's order; nullopt without a server.
    std::optional<std::vector<Device>> devices();
    std::vector<Device> inputDevices();
    std::vector<Device> outputDevices();
    std::optional<Device> deviceById(std::uint32_t id);
    std::optional<Device> deviceByUid(Direction direction, const std::string& uid);

    std::optional<Device> defaultInput();
    std::optional<Device> defaultOutput();
    // Statuses are 0 on success, else a negative libpulse error code (-PA_ERR_*, <pulse/def.h>).
    // -PA_ERR_NOENTITY: an id of the wrong kind or unknown.
    int setDefaultInput(std::uint32_t id);
    int setDefaultOutput(std::uint32_t id);

    // Makes the named port (Device::ports) the device's active one.
    int setActivePort(std::uint32_t id, const std::string& portName);

    // Aggregate outputs: one sink that plays into every listed sink (module-combine-sink). The uid
    // becomes the sink's name and must consist of letters, digits, '.', '_' and '-'; the name is shown
    // to the user. Nothing is left behind when the creation fails (status in *status when given).
    std::optional<Device> createAggregate(const std::string& name, const std::string& uid,
                                          const std::vector<std::string>& sinkUids, int* status = nullptr);
    // Replaces the sink list. The aggregate keeps its id, uid, name, default-output role and the
    // streams playing into it. An empty list is refused (-PA_ERR_INVALID).
    int changeAggregate(std::uint32_t id, const std::vector<std::string>& sinkUids);
    // The sink uids of an aggregate in their order; nullopt when the id is no aggregate.
    std::optional<std::vector<std::string>> aggregateSinks(std::uint32_t id);
    int destroyAggregate(std::uint32_t id);

    // A module of the server: its index, name and arguments as the server reports them.
    struct Module {
        std::uint32_t index = 0;
        std::string name;
        std::string argument;
    };
    // The module that made the device; nullopt when the server made the device itself or there is
    // no such device.
    std::optional<Module> moduleOf(std::uint32_t deviceId);
    // Loads a server module (for example the virtual device's null sink); nullopt when it fails.
    // Only fixed text, checked device names (isValidDeviceName) and moduleProperties() may make up args.
    std::optional<std::uint32_t> loadModule(const std::string& name, const std::string& args);
    int unloadModule(std::uint32_t index);
    // A property list as one module argument value ("sink_properties=" + moduleProperties(...)) that
    // PulseAudio and pipewire-pulse read alike: every value reaches the server unchanged, except that
    // a backslash, " and ' (which the two servers read differently) arrive as ＼ (U+FF3C), ” (U+201D)
    // and ’ (U+2019). Keys must be valid device names; empty when one is not.
    static std::string moduleProperties(const std::vector<std::pair<std::string, std::string>>& properties);
    // Letters, digits, '.', '_' and '-' (what the server accepts as a sink or source name).
    static bool isValidDeviceName(const std::string& name);

    // Listeners (held weakly). addListener blocks until the first picture of the devices has been
    // taken, so that every later change is reported.
    void addListener(const std::shared_ptr<AudioSystemListener>& listener);
    void removeListener(const std::shared_ptr<AudioSystemListener>& listener);

    AudioSystem(const AudioSystem&) = delete;
    AudioSystem& operator=(const AudioSystem&) = delete;

private:
    AudioSystem() = default;
};

}  // namespace nvaudio
