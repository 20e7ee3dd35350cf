#pragma once
// What the device tests of the engine share: a speech kit double that changes state and tells its
// delegate as the real kit does, an upload double, a look at the engine's device fields, and audio
// devices on the private sound server named like the maker's devices.
#include <atomic>
#include <mutex>

#include "Engine/NvMeetingManager.h"
#include "../EngineLifetime.h"
#include "NvPlatformAudio/AudioSystem.h"
#include "nvtest/NvTest.h"
#include "nvtest/PulseServer.h"

// The speech kit as the engine sees it, without the cloud.
class KitDouble final : public MeetingKitPort {
public:
    bool start(const MeetingStartInfo&) override {
        return change(MeetingState::IDLE, MeetingState::RUNNING, RECORDER_STATE_CHANGE_REASON::REASON_USER);
    }
    bool stop() override {
        std::lock_guard lk(mLock);
        mState = MeetingState::IDLE;
        return true;
    }
    bool pause(RECORDER_STATE_CHANGE_REASON reason) override {
        return change(MeetingState::RUNNING, MeetingState::PAUSE, reason);
    }
    bool resume(RECORDER_STATE_CHANGE_REASON reason) override {
        const bool ok = change(MeetingState::PAUSE, MeetingState::RUNNING, reason);
        if (ok && reason == RECORDER_STATE_CHANGE_REASON::REASON_DEVICE_DISCONNECT) ++deviceResumes;
        return ok;
    }
    void feedMicASREmptyFrame(bool) override {}
    void writeData(Bytes&&, std::int64_t) override {}
    std::int64_t getMeetingDuration() override { return 0; }
    MeetingState getMeetingState() override {
        std::lock_guard lk(mLock);
        return mState;
    }
    void registerDelegate(const std::shared_ptr<NvMeetingKitDelegate>& delegate) override {
        std::lock_guard lk(mLock);
        mDelegate = delegate;
    }

    std::atomic<int> deviceResumes{0};

private:
    // Like the kit: the state moves only from `from`, and the delegate hears of it on this thread.
    bool change(MeetingState from, MeetingState to, RECORDER_STATE_CHANGE_REASON reason) {
        std::shared_ptr<NvMeetingKitDelegate> delegate;
        {
            std::lock_guard lk(mLock);
            if (mState != from) return false;
            mState = to;
            delegate = mDelegate.lock();
        }
        if (delegate) delegate->onMeetingStateChangeFrom(from, to, reason);
        return true;
    }

    std::mutex mLock;
    MeetingState mState = MeetingState::IDLE;
    std::weak_ptr<NvMeetingKitDelegate> mDelegate;
};

class UploadDouble final : public RecordingUploadPort {
public:
    void start(const std::string&) override {}
    void feedData(const std::string&) override {}
    void stop(std::function<void(bool)> completion) override {
        if (completion) completion(true);
    }
};

// Records what the engine tells the device bridge.
class DelegateDouble final : public DeviceDelegate {
public:
    void DeviceChange(bool isExist) override {
        std::lock_guard lk(lock);
        deviceChanges.push_back(isExist);
    }
    void onVirtualAudioDetect(bool, bool) override {}
    void VirtualAudioChange(bool isExist) override {
        std::lock_guard lk(lock);
        virtualChanges.push_back(isExist);
    }
    std::size_t deviceChangeCount() {
        std::lock_guard lk(lock);
        return deviceChanges.size();
    }

    std::mutex lock;
    std::vector<bool> deviceChanges;
    std::vector<bool> virtualChanges;
};

// The engine's device fields, read on its queue.
class NvMeetingManagerTestAccess {
public:
    struct Fields {
        std::optional<AudioDevice> mic, speaker, virtualDev, aggregate, oldAggregate;
        DEVICE_STATE state = DEVICE_STATE::NONE;
        CameraInfo camera;
    };
    static Fields fields(NvMeetingManager& engine) {
        Fields f;
        engine.performSync([&] {
            f.mic = engine.mDevices.mMicDev;
            f.speaker = engine.mDevices.mSpeakerDev;
            f.virtualDev = engine.mDevices.mVirtualDev;
            f.aggregate = engine.mDevices.mOutputAggregateDev;
            f.oldAggregate = engine.mDevices.mOutputAggregateDev_Old;
            f.state = engine.mDevices.mDeviceState.value_or(DEVICE_STATE::NONE);
            if (engine.mDevices.cameraInfo) f.camera = *engine.mDevices.cameraInfo;
        });
        return f;
    }
    // Forgets which microphone the recorder was last started on, so that a new start shows.
    static void forgetRecorderStart(NvMeetingManager& engine) {
        engine.performSync([&] { engine.mRecordedMicDev.reset(); });
    }
    static bool recorderStarted(NvMeetingManager& engine) {
        bool started = false;
        engine.performSync([&] { started = engine.mRecordedMicDev.has_value(); });
        return started;
    }
};

inline std::string nameOf(const std::optional<AudioDevice>& d) { return d ? d->name() : std::string("-"); }

// Module arguments for a device with a description (any text) on a given bus ("usb", "pci", ...).
inline std::string deviceArgs(const std::string& kind, const std::string& uid, const std::string& description,
                              const std::string& bus = "usb") {
    return kind + "_name=" + uid + " " + kind + "_properties=" +
           nvaudio::AudioSystem::moduleProperties({{"device.description", description}, {"device.bus", bus}});
}

// Module arguments for a microphone (a null source takes a description, no property list).
inline std::string sourceArgs(const std::string& uid, const std::string& description) {
    return "source_name=" + uid + " description='" + description + "'";
}

// A supported device plugged in: its microphone (a source) and its speaker (a sink).
class PluggedDevice {
public:
    PluggedDevice(const nvtest::PulseServer& server, const std::string& uid, const std::string& description,
                  bool mic = true, bool speaker = true)
        : mServer(server) {
        if (mic) mModules.push_back(server.loadModule("module-null-source", sourceArgs(uid + "_mic", description)));
        if (speaker) mModules.push_back(server.loadModule("module-null-sink", deviceArgs("sink", uid, description)));
    }
    ~PluggedDevice() { unplug(); }
    PluggedDevice(const PluggedDevice&) = delete;
    PluggedDevice& operator=(const PluggedDevice&) = delete;

    bool ok() const {
        for (const auto& m : mModules) {
            if (!m) return false;
        }
        return true;
    }
    void unplug() {
        for (const auto& m : mModules) {
            if (m) mServer.unloadModule(*m);
        }
        mModules.clear();
    }

private:
    const nvtest::PulseServer& mServer;
    std::vector<std::optional<unsigned>> mModules;
};

inline std::shared_ptr<NvMeetingManager> makeEngine(const std::shared_ptr<KitDouble>& kit) {
    NvMeetingManager::Collaborators c = NvMeetingManager::Collaborators::system();
    c.kit = kit;
    c.upload = std::make_shared<UploadDouble>();
    c.driverReconnectDelay = std::chrono::milliseconds(50);
    return enginetest::EngineLifetime::make(std::move(c));
}
