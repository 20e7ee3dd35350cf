#pragma once
// The virtual audio device: a null sink of the sound server ("Virtual Audio") whose monitor carries
// the computer's own sound. Its custom properties map onto the sound server: shown is whether the
// sink exists (showing loads it again, hiding unloads it), the version is the one written in the
// device's configuration drop-in, and the name is the sink's description. The sound server outlives
// the application, so any process must be able to show the device again, also one that never saw
// it: hiding keeps the sink's module arguments in the user's state folder first, and showing loads
// the sink with them, else with the installed drop-in's name and description. A sink whose
// arguments could not be loaded again as they are (or that the server made itself) is never hidden.
//
// Threads: Driver is class-wide state with no thread of its own. The engine calls it on its queue
// ("NvMeetingManager": the device check, start and stop of a meeting show, hide and set the id) and
// the device bridge on the main thread (the set-up window sets the id and reads the version); the
// queries may be called from any thread. sVirtualDeviceId is an atomic read and written without the
// lock; sLock guards what is remembered (the known sink and the cached version, in remembered()), and
// is held only while they are read or written, never across a call to the sound server. Showing and
// hiding are not serialised with each other: callers keep them on one thread (the engine's queue).
#include "AudioCore/AudioCoreExport.h"
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "AudioCore/AudioDevice.h"

using AudioObjectPropertySelector = std::uint32_t;

// The first four bytes of the text as a big-endian number ("vrsn" gives 'vrsn'); 0 for a shorter text.
MEETINGAUDIOCORE_EXPORT AudioObjectPropertySelector selectorFromText(std::string_view text);
// The four bytes in big-endian order; bytes that are not printable ASCII become '?'.
MEETINGAUDIOCORE_EXPORT std::string selectorToText(AudioObjectPropertySelector selector);

struct MEETINGAUDIOCORE_EXPORT AudioObjectPropertyAddress {
    AudioObjectPropertySelector mSelector = 0;
    std::uint32_t mScope = 0;
    std::uint32_t mElement = 0;
};

struct MEETINGAUDIOCORE_EXPORT EQMDeviceCustomProperties {
    AudioObjectPropertySelector version = selectorFromText("vrsn");
    AudioObjectPropertySelector shown = selectorFromText("shwn");
    AudioObjectPropertySelector latency = selectorFromText("cltc");
    AudioObjectPropertySelector name = selectorFromText("sname");  // 'snam': four bytes are read
};

struct MEETINGAUDIOCORE_EXPORT EQMDeviceCustomAddresses {
    static constexpr std::uint32_t kScopeGlobal = 0x676C6F62;  // 'glob'
    explicit EQMDeviceCustomAddresses(const EQMDeviceCustomProperties& p)
        : version{p.version, kScopeGlobal, 0}, shown{p.shown, kScopeGlobal, 0}, latency{p.latency, kScopeGlobal, 0},
          name{p.name, kScopeGlobal, 0} {}
    AudioObjectPropertyAddress version;
    AudioObjectPropertyAddress shown;
    AudioObjectPropertyAddress latency;
    AudioObjectPropertyAddress name;
};

namespace EQMDeviceCustom {
MEETINGAUDIOCORE_EXPORT const EQMDeviceCustomProperties& properties();
MEETINGAUDIOCORE_EXPORT EQMDeviceCustomAddresses& addresses();
inline constexpr double supportedSampleRates[] = {44100, 48000, 88200, 96000, 176400, 192000};
}  // namespace EQMDeviceCustom

inline constexpr const char* kAppBundleIdentifier = "com.nuvoro.tarn";
inline constexpr const char* kDriverBundleIdentifier = "audio.nuvoro.device";
inline constexpr float kSilenceDecibels = -96.0f;
inline constexpr float kMaxDecibels = 0.0f;

class MEETINGAUDIOCORE_EXPORT Driver {
public:
    Driver() = delete;

    static inline const std::string virtualAudioName = AudioDevice::VIRTUAL_DEVICE_NAME;
    static inline const std::string productSpeakerName = "Cantora转写扬声器";
    static inline const std::string makerSpeakerName = "nuvoro 转写扬声器";

    static std::uint32_t virtualDeviceId();
    static void setVirtualDeviceId(std::uint32_t id);
    // The device with virtualDeviceId while it exists (a hidden device does not).
    static std::optional<AudioDevice> virtualDevice();

    // Shows (loads the hidden sink, else the drop-in's, when it is not there; the device keeps its
    // id) or hides (unloads) the device. Without a device that is known, kept as hidden or named by a
    // drop-in: the warning "Driver Shown INVALID!!!" and nothing else.
    static void setShown(bool shown);
    static bool isShown();
    static bool hidden() { return !isShown(); }
    static void setHidden(bool hidden) { setShown(!hidden); }
    // The version line of the device's drop-in (the installed one, else the one shipped); empty without
    // a device or a readable version. Kept once read.
    static std::string getVersion();
    // Gives the device another name (its description); empty: the usual name.
    static void reName(const std::string& name = "");

    // The version line a drop-in carries ("# version: 1.0.0"); nullopt without one.
    static std::optional<std::string> versionOfDropIn(const std::string& text);

    // The sink a drop-in makes: its name and description.
    struct SinkOfDropIn {
        std::string uid;
        std::string description;
        bool operator==(const SinkOfDropIn&) const = default;
    };
    // nullopt when the text loads no null sink with a name.
    static std::optional<SinkOfDropIn> sinkOfDropIn(const std::string& text);
    // The sink of the installed drop-in.
    static std::optional<SinkOfDropIn> dropInSink();
    // Whether the sound server's drop-in is installed and names the device's sink: the device is
    // there to be shown even while it is hidden.
    static bool isInstalled();
    // Whether a hidden device can be shown by this process, also one that never saw it: the drop-in
    // is installed, or the state folder keeps the sink that was hidden.
    static bool canBeShown();

    // The arguments of a null sink that this program can load again to make the same sink on either
    // sound server: a sink name and a property list.
    struct SinkArguments {
        std::string uid;
        std::vector<std::pair<std::string, std::string>> properties;
        bool operator==(const SinkArguments&) const = default;
        // The module arguments, in the one form this program writes:
        // sink_name=<uid> sink_properties='<key>="<value>" ...' (the list only when there is one).
        std::string text() const;
    };
    // Reads module arguments as the sound server has them: nullopt unless they are "sink_name" with a
    // device name and at most "sink_properties", whose keys are device names and whose values are not
    // empty and hold no quote, backslash or control character. Each value may be bare or quoted with
    // ' or ".
    static std::optional<SinkArguments> sinkArgumentsOf(const std::string& moduleArguments);
    // The file that keeps the sink this program hid, so that a later launch can load it again as it
    // was: <state folder>/hidden-virtual-device. It holds SinkArguments::text() and nothing else;
    // anything else found there is ignored.
    static std::string hiddenSinkPath();

private:
    // The device's sink name for virtualDeviceId, remembered while it is hidden; else the drop-in's.
    static std::optional<std::string> knownUid();
    // The device: by virtualDeviceId, else the listed sink of the known name (whose id is taken).
    static std::optional<AudioDevice> resolveDevice(const std::optional<std::string>& uid);
    static int loadSink(const SinkArguments& sink);
    static int loadSink(const std::string& uid, const std::string& description);
    // Loads the sink of that name again: as it was hidden, else as the drop-in makes it.
    static int showSink(const std::string& uid);
    // Unloads the device's sink once its arguments are kept in hiddenSinkPath(); a sink that could not
    // be loaded again as it is stays.
    static int hideSink(std::uint32_t deviceId);
    // The sink kept in hiddenSinkPath(), when the file holds exactly what this program writes there.
    static std::optional<SinkArguments> hiddenSink();

    // What the process remembers under sLock. It lives for the process: the engine's queue may still
    // ask while the static objects are destroyed at exit.
    struct Remembered {
        std::string version;
        std::uint32_t knownId = 0;
        std::string knownUid;
    };
    static Remembered& remembered();

    static inline std::atomic<std::uint32_t> sVirtualDeviceId{0};
    static inline std::mutex sLock;
};
