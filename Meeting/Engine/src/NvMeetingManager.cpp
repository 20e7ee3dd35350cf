#include "Engine/NvMeetingManager.h"

#include <memory>
#include <system_error>
#include <utility>

#include "AudioCore/CAPlayThrough.h"
#include "AudioCore/Driver.h"
#include "Model/store/NvStoreUtil.h"
#include "Model/upload/OSSUploader.h"
#include "NvAudioDeviceKit/AudioUtils.h"
#include "NvCommonLib/MainQueue.h"
#include "NvCommonLib/NvLog.h"
#include "NvMeetingKit/NvMeetingKit.h"
#include "NvPlatformAudio/AudioSystem.h"

namespace {

double nowSeconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::int64_t steadyMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// How often a meeting that lost its sound server asks whether it is back.
constexpr std::int64_t SOUND_SERVER_POLL_MS = 250;

class SystemMeetingKit final : public MeetingKitPort {
public:
    bool start(const MeetingStartInfo& start) override { return kit().start(start); }
    bool stop() override { return kit().stop(); }
    bool pause(RECORDER_STATE_CHANGE_REASON reason) override { return kit().pause(reason); }
    bool resume(RECORDER_STATE_CHANGE_REASON reason) override { return kit().resume(reason); }
    void feedMicASREmptyFrame(bool stopMeeting) override { kit().feedMicASREmptyFrame(stopMeeting); }
    void writeData(Bytes&& pcm, std::int64_t duration) override { kit().writeData(std::move(pcm), duration); }
    std::int64_t getMeetingDuration() override { return kit().getMeetingDuration(); }
    MeetingState getMeetingState() override { return kit().getMeetingState(); }
    void registerDelegate(const std::shared_ptr<NvMeetingKitDelegate>& delegate) override {
        kit().registerDelegate(delegate);
    }

private:
    static NvMeetingKit& kit() { return NvMeetingKit::getInstance(); }
};

class SystemUpload final : public RecordingUploadPort {
public:
    void start(const std::string& objectId) override { OSSUploader::sharedInstance().start(objectId); }
    void feedData(const std::string& data) override { OSSUploader::sharedInstance().feedData(data); }
    int writeError() override { return OSSUploader::sharedInstance().writeError(); }
    void stop(std::function<void(bool)> completion) override {
        OSSUploader::sharedInstance().stop(std::move(completion));
    }
};

}  // namespace

const char* rawValue(MicDeviceType type) { return type == MicDeviceType::OwnDevice ? "20" : "21"; }

std::optional<MicDeviceType> micDeviceTypeFromRaw(const std::string& raw) {
    if (raw == "21") return MicDeviceType::Normal;
    if (raw == "20") return MicDeviceType::OwnDevice;
    return std::nullopt;
}

std::shared_ptr<MeetingKitPort> MeetingKitPort::system() { return std::make_shared<SystemMeetingKit>(); }
std::shared_ptr<RecordingUploadPort> RecordingUploadPort::system() { return std::make_shared<SystemUpload>(); }

NvMeetingManager::Collaborators NvMeetingManager::Collaborators::system() {
    Collaborators c;
    c.kit = MeetingKitPort::system();
    c.upload = RecordingUploadPort::system();
    c.recorderHosts = &SoundServerPlayThroughHost::make;
    return c;
}

// ---------------------------------------------------------------------------------------------------
// Construction, queue

NvMeetingManager::NvMeetingManager(Collaborators collaborators)
    : mCollaborators(std::move(collaborators)),
      mGCDQueue(std::make_unique<LmGCDQueue>("NvMeetingManager")),
      mDriverXPC(std::make_unique<DriverXPC>(mCollaborators.driverStatusPort, mCollaborators.driverReconnectDelay)) {
    if (!mCollaborators.kit) mCollaborators.kit = MeetingKitPort::system();
    if (!mCollaborators.upload) mCollaborators.upload = RecordingUploadPort::system();
    if (!mCollaborators.recorderHosts) mCollaborators.recorderHosts = &SoundServerPlayThroughHost::make;
}

NvMeetingManager::~NvMeetingManager() {
    // The status client and the recorder stop their own threads. Work already queued refers to this
    // engine's members: it runs to its end before they go (the queue's worker would otherwise run it
    // afterwards). When the last reference drops on the queue itself, nothing queued behind it refers
    // to the engine but weakly: a task posted from the main thread holds the engine until it ran.
    mDriverXPC->disconnect();
    if (mSoundServerWatch) mSoundServerWatch->stopGCDTimer();
    if (!isOnQueue()) mGCDQueue->dispatch_sync([] {});
    mGCDQueue.reset();
    mRecorder.reset();
}

std::shared_ptr<NvMeetingManager> NvMeetingManager::make(Collaborators collaborators) {
    std::shared_ptr<NvMeetingManager> engine(new NvMeetingManager(std::move(collaborators)));
    engine->mCollaborators.kit->registerDelegate(engine);
    return engine;
}

NvMeetingManager& NvMeetingManager::shared() {
    // Never destroyed (its threads and the kit's delegate list outlive the static objects at exit):
    // the owner is built in storage of its own and never torn down.
    using Owner = std::shared_ptr<NvMeetingManager>;
    alignas(Owner) static unsigned char storage[sizeof(Owner)];
    static Owner* const instance = std::construct_at(reinterpret_cast<Owner*>(storage), make(Collaborators::system()));
    return **instance;
}

bool NvMeetingManager::isOnQueue() { return mGCDQueue->isCurrentSerial(); }

void NvMeetingManager::performSync(const std::function<void()>& task) {
    if (isOnQueue()) {
        task();
    } else {
        mGCDQueue->dispatch_sync(task);
    }
}

void NvMeetingManager::performAsync(std::function<void()> task) { mGCDQueue->dispatch_async(std::move(task)); }

void NvMeetingManager::perform(std::function<void()> task) {
    if (isOnQueue()) {
        task();
    } else if (MainQueue::isMainThread()) {
        performAsync([self = weak_from_this().lock(), task = std::move(task)] { task(); });
    } else {
        mGCDQueue->dispatch_sync(task);
    }
}

void NvMeetingManager::publish() {
    Published p;
    p.deviceState = mDevices.mDeviceState.value_or(DEVICE_STATE::NONE);
    p.mic = mDevices.mMicDev;
    p.bluetoothName = mDevices.mBluetoothDeviceName;
    p.cachedBluetoothName = mDevices.mCacheBluetoothDeviceName;
    p.supportDevices = _supportDeviceArray;
    p.camera = mDevices.cameraInfo;
    std::lock_guard lock(mPublishLock);
    mPublished = std::move(p);
}

NvMeetingManager::Published NvMeetingManager::published() {
    std::lock_guard lock(mPublishLock);
    return mPublished;
}

void NvMeetingManager::setEvents(Events events) { mEvents.set(std::move(events)); }

NvMeetingManager::Events NvMeetingManager::events() { return mEvents.get(); }

std::shared_ptr<DeviceDelegate> NvMeetingManager::deviceDelegate() { return mDeviceDelegate.get(); }

// ---------------------------------------------------------------------------------------------------
// Fields

bool NvMeetingManager::isSoftInMute() { return _softInMute; }

void NvMeetingManager::setIsSoftInMute(bool mute) {
    _softInMute = mute;
    perform([this, mute] { recorder().setIsSoftInMute(mute); });
}

bool NvMeetingManager::isSoftOutMute() { return _softOutMute; }

void NvMeetingManager::setIsSoftOutMute(bool mute) {
    _softOutMute = mute;
    perform([this, mute] { recorder().setIsSoftOutMute(mute); });
}

bool NvMeetingManager::isFirstStart() { return _isFirstStart; }

std::int64_t NvMeetingManager::tDuration() { return _tDuration; }

std::int64_t NvMeetingManager::tFizeSize() { return _tFizeSize; }

NvMeetingManager::MeetingPhase NvMeetingManager::meetingPhase() const {
    if (mStopping) return MeetingPhase::STOPPING;
    switch (mRecorderState.load()) {
        case RecorderState::RUNNING:
            return MeetingPhase::RUNNING;
        case RecorderState::PAUSE:
            return MeetingPhase::PAUSE;
        case RecorderState::IDLE:
            break;
    }
    return MeetingPhase::IDLE;
}

SpecDeviceRecorder& NvMeetingManager::recorder() {
    if (!mRecorder) {
        // Every host the recorder makes tells the engine when its side's capture is lost.
        std::weak_ptr<NvMeetingManager> weak = weak_from_this();
        auto make = mCollaborators.recorderHosts;
        mRecorder = std::make_unique<SpecDeviceRecorder>([make, weak](RecorderSide side) {
            auto host = make(side);
            if (host) {
                host->SetLostBlock([weak, side](int status) {
                    if (auto self = weak.lock()) self->onRecorderSideLost(side, status);
                });
            }
            return host;
        });
    }
    return *mRecorder;
}

AudioEncoder& NvMeetingManager::mp3Encoder() {
    if (!mMp3Encoder) {
        mMp3Encoder = std::make_unique<AudioEncoder>();
        mMp3Encoder->createWithSamplete(16000, 1);
    }
    return *mMp3Encoder;
}

NvMeetingManager::SupportDeviceArray NvMeetingManager::supportDeviceArray() {
    const auto fromStore = [] {
        SupportDeviceArray list;
        const auto stored = NvStoreUtil::getConfigInfoValue(SUPPORT_DEVICES_KEY);
        if (stored && stored->is_string()) list = supportDeviceListFromJson(stored->get<std::string>());
        return list;
    };
    if (!isOnQueue()) {
        // Off the queue: what the engine published, else the store itself.
        if (auto list = published().supportDevices) return list;
        return fromStore();
    }
    if (!_supportDeviceArray) {
        _supportDeviceArray = fromStore();
        if (_supportDeviceArray) publish();
    }
    return _supportDeviceArray;
}

void NvMeetingManager::setSupportDeviceArray(const SupportDeviceArray& list) {
    if (!list) return;
    {
        // Readers see the new list at once, whatever the queue is busy with.
        std::lock_guard lock(mPublishLock);
        mPublished.supportDevices = list;
    }
    perform([this, list] {
        _supportDeviceArray = list;
        publish();
        if (!NvStoreUtil::setConfigInfoVaule(supportDeviceListToJson(*list), SUPPORT_DEVICES_KEY)) {
            NvLog::w("NvMeetingManager, the supported-device list could not be stored");
        }
    });
}

void NvMeetingManager::updateSupportDeviceList(const SupportDeviceArray& list) {
    if (!list) return;
    setSupportDeviceArray(list);
    perform([this] { checkDevice(); });
}

void NvMeetingManager::setPauseStateDisconnectDevice(std::function<void()> closure) {
    perform([this, closure = std::move(closure)]() mutable { mPauseStateDisconnectDevice = std::move(closure); });
}

void NvMeetingManager::setDeviceDelegate(std::shared_ptr<DeviceDelegate> delegate) {
    mDeviceDelegate.set(std::move(delegate));
}

// ---------------------------------------------------------------------------------------------------
// Lifecycle

void NvMeetingManager::addDeviceListeners() {
    perform([this] {
        if (mListenersAdded) return;  // a second create must not register every listener twice
        mListenersAdded = true;
        addOutputChangedListener();
        addInputChangedListener();
        addDeviceListChangedListener();
    });
}

void NvMeetingManager::create() {
    NvLog::i("NvMeetingManager, create");
    perform([this] { checkDevice(); });
    addDeviceListeners();
}

bool NvMeetingManager::start(const std::string& wss, const std::string& otWss, const std::string& token,
                             const std::string& userId, const std::string& deviceId, const std::string& recordId,
                             const std::string& objectId, std::int32_t duration, const std::string& language,
                             const std::string& translateLanguage) {
    return start(meetingStartOf(wss, otWss, token, userId, deviceId, recordId, objectId, duration, language, translateLanguage));
}

bool NvMeetingManager::start(const MeetingStartInfo& start) {
    bool ret = false;
    performSync([&] { ret = doStart(start); });
    return ret;
}

bool NvMeetingManager::doStart(const MeetingStartInfo& start) {
    if (mRecorderState != RecorderState::IDLE) return false;
    if (mStopping) {
        // The last meeting's speech session is stopped only after its upload completed.
        NvLog::w("NvMeetingManager, start refused: the last meeting is still stopping");
        return false;
    }
    mRecorderState = RecorderState::RUNNING;
    ++mMeetingGeneration;
    mCaptureLostAt = 0;
    mLostDeviceStatus = mLostVirtualStatus = 0;
    mMicAtLoss.reset();
    mFreshServerOutput.reset();
    _tDuration = 0;
    _tFizeSize = 0;

    const bool ret = mCollaborators.kit->start(start);
    NvLog::i(std::string("NvMeetingManager, start ret = ") + boolText(ret) + ", isFirstStart = " +
             boolText(_isFirstStart));

    if (_isFirstStart) {
        _isFirstStart = false;
        checkDevice();
        if (mDevices.mOutputAggregateDev_Old) {
            AudioDevice::destoryAggregateDevice(*mDevices.mOutputAggregateDev_Old);
            mDevices.mOutputAggregateDev_Old.reset();
        }
    }

    saveUserDefaults();
    Driver::setShown(true);
    if (!findVirtualDevice()) NvLog::w("NvMeetingManager, no virtual device: the system sound is not recorded");

    if (!mDevices.mOutputAggregateDev) {
        buildAudioAggregate("start");
    } else {
        changeOutputAudioAggregateSubList("start", meetingSubList());
    }
    switchAggregateOutputDevice("start");

    mDataCountPerSecound = DATA_COUNT_PER_SECOND;
    mCollaborators.upload->start(start.objectId);
    startRecorder();
    createDriverXPC();
    return ret;
}

bool NvMeetingManager::stop() {
    bool ret = false;
    performSync([&] { ret = doStop(); });
    return ret;
}

bool NvMeetingManager::doStop() {
    if (mRecorderState == RecorderState::IDLE) return false;
    {
        std::lock_guard lock(mStopLock);
        mStopping = true;
    }
    mRecorderState = RecorderState::IDLE;
    mPauseStateDisconnectDevice = nullptr;
    if (mSoundServerWatch) mSoundServerWatch->stopGCDTimer();
    mCaptureLostAt = 0;
    destroyDriverXPC();

    const std::uint64_t generation = mMeetingGeneration;
    stopRecorder([this, generation] {
        // The routing is put back after everything already queued.
        std::weak_ptr<NvMeetingManager> weak = weak_from_this();
        performAsync([weak] {
            if (auto self = weak.lock()) self->routingRestore();
        });

        if (auto mp3 = mp3Encoder().flush()) {
            feedUpload(std::string(mp3->begin(), mp3->end()));
            if (DEBUG_SAVE_MP3 && mMp3DebugFile) {
                std::fseek(mMp3DebugFile.get(), 0, SEEK_END);
                std::fwrite(mp3->data(), 1, mp3->size(), mMp3DebugFile.get());
            }
        }
        mMixDebugFile.reset();
        mMp3DebugFile.reset();

        mCollaborators.upload->stop([weak, generation](bool success) {
            auto self = weak.lock();
            if (!self) return;
            self->performAsync([weak, generation, success] {
                if (auto engine = weak.lock()) engine->onUploadStopped(generation, success);
            });
        });
    });
    NvLog::i("NvMeetingManager, stop. ");
    return true;
}

void NvMeetingManager::onUploadStopped(std::uint64_t generation, bool success) {
    if (generation != mMeetingGeneration || !mStopping) {
        NvLog::w("NvMeetingManager, a completed upload of an earlier meeting is ignored");
        return;
    }
    const bool ret = mCollaborators.kit->stop();
    const std::int64_t duration = mCollaborators.kit->getMeetingDuration();
    NvLog::i(std::string("NvMeetingManager, ---stop. ret = ") + boolText(ret) + ", duration = " +
             std::to_string(duration) + ", upload success = " + boolText(success));
    {
        std::lock_guard lock(mStopLock);
        mStopping = false;
    }
    mStopCv.notify_all();
}

bool NvMeetingManager::waitUntilStopped(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mStopLock);
    return mStopCv.wait_for(lock, timeout, [&] { return !mStopping.load(); });
}

void NvMeetingManager::routingRestore() {
    const UserDefaults userDefaults = defaultsToPutBack();
    if (auto output = AudioDevice::defaultOutputDevice()) {
        Devices real;
        if (isRealOutput(*output)) real.push_back(*output);
        // With the aggregate itself as the default there is nothing to re-point to: it goes below.
        if (!real.empty()) changeOutputAudioAggregateSubList("remove-virtual", real);
    }
    Driver::setShown(false);
    clearAudioAggregate("stop");
    restoreUserDefaults(userDefaults);
    NvLog::i("NvMeetingManager, Driver & AudioAggregate exec end.");
}

bool NvMeetingManager::pause(RECORDER_STATE_CHANGE_REASON reason) {
    bool ret = false;
    performSync([&] { ret = doPause(reason); });
    return ret;
}

bool NvMeetingManager::doPause(RECORDER_STATE_CHANGE_REASON reason) {
    if (mRecorderState != RecorderState::RUNNING) return false;
    mRecorderState = RecorderState::PAUSE;
    NvLog::i("NvMeetingManager ---pause");
    stopRecorder([this] { mCollaborators.kit->feedMicASREmptyFrame(false); });
    return mCollaborators.kit->pause(reason);
}

bool NvMeetingManager::resume(RECORDER_STATE_CHANGE_REASON reason) {
    bool ret = false;
    performSync([&] { ret = doResume(reason); });
    return ret;
}

bool NvMeetingManager::doResume(RECORDER_STATE_CHANGE_REASON reason) {
    if (mRecorderState != RecorderState::PAUSE) return false;
    mRecorderState = RecorderState::RUNNING;
    NvLog::i("NvMeetingManager +++resume");
    startRecorder();
    return mCollaborators.kit->resume(reason);
}

void NvMeetingManager::destroy(std::chrono::milliseconds stopWait) {
    NvLog::i("NvMeetingManager, ---destroy");
    performSync([&] { doStop(); });
    // The stop's routing restore and whatever else was queued run first.
    performSync([&] {
        const UserDefaults userDefaults = defaultsToPutBack();
        clearAudioAggregate("destroy");
        if (Driver::isShown()) Driver::setShown(false);
        restoreUserDefaults(userDefaults);  // the clear picked a real device; the user's own come back
    });
    if (!waitUntilStopped(stopWait)) NvLog::w("NvMeetingManager, destroy: the upload has not completed yet");
}

void NvMeetingManager::createDriverXPC() {
    NvLog::i("NvMeetingManager createDriverXPC");
    std::weak_ptr<NvMeetingManager> weak = weak_from_this();
    mDriverXPC->connect([weak](bool hasWriter, bool hasReader) {
        NvLog::i(std::string("NvMeetingManager DriverXPC Update, hasWriter = ") + boolText(hasWriter) +
                 ", hasReader = " + boolText(hasReader));
        auto self = weak.lock();
        if (!self) return;
        if (auto delegate = self->deviceDelegate()) delegate->onVirtualAudioDetect(hasWriter, hasReader);
    });
}

void NvMeetingManager::destroyDriverXPC() {
    NvLog::i("NvMeetingManager destroyDriverXPC");
    mDriverXPC->disconnect();
}

// ---------------------------------------------------------------------------------------------------
// Recorder and PCM fan-out

void NvMeetingManager::startRecorder() {
    if (!isOnQueue()) {
        performSync([&] { startRecorder(); });
        return;
    }
    const auto mic = AudioDevice::defaultInputDevice();
    AudioDeviceInfo micInfo(mic ? mic->id() : 0, mic ? mic->name() : std::string(), true);
    AudioDeviceInfo virtualInfo(mDevices.mVirtualDev ? mDevices.mVirtualDev->id() : 0, mDevices.mVirtualDev ? mDevices.mVirtualDev->name() : std::string(),
                                true);
    virtualInfo.enable = !(virtualInfo.deviceName.empty() && virtualInfo.deviceId == 0);

    const auto ev = events();
    if (ev.isAutoTestMode && ev.isAutoTestMode()) micInfo.enable = ev.isLocalAudioOn && ev.isLocalAudioOn();
    if (ev.isAutoTestMode && ev.isAutoTestMode()) virtualInfo.enable = ev.isRemoteAudioOn && ev.isRemoteAudioOn();

    NvLog::i("NvMeetingManager, +++start recorder. micId = " + micInfo.description() +
             ", virtualId = " + virtualInfo.description());
    mRecordedMicDev = micInfo.enable ? mic : std::nullopt;
    recordMonitorInterval = nowSeconds();
    mp3Encoder();  // made here so that the recorder's queue only ever feeds it

    std::weak_ptr<NvMeetingManager> weak = weak_from_this();
    recorder().startRecorderWithDevice(
        micInfo, virtualInfo,
        [weak](bool ok, int deviceStatus, int virtualStatus) {
            if (auto self = weak.lock()) {
                self->onRecorderInit(ok, deviceStatus, virtualStatus);
            }
        },
        [weak](int type, const RecorderChunk& chunk) {
            if (auto self = weak.lock()) self->onRecorderBuffer(type, chunk);
        },
        [](const std::string& text) { NvLog::i(text); });
}

void NvMeetingManager::stopRecorder(const std::function<void()>& completion) {
    if (!isOnQueue()) {
        performSync([&] { stopRecorder(completion); });
        return;
    }
    const bool ret = recorder().stopRecorder();
    NvLog::i(std::string("NvMeetingManager, stop recorder. ret = ") + boolText(ret));
    if (completion) completion();
}

void NvMeetingManager::onRecorderInit(bool ok, int deviceStatus, int virtualStatus) {
    const auto ev = events();
    if (ok) {
        // Capture is back after the sound server went away: the time it was away goes into the
        // recording as silence, before the first chunk of this run.
        if (const std::int64_t lostAt = mCaptureLostAt.exchange(0); lostAt != 0) fillCaptureGap(steadyMs() - lostAt);
        const double cost = nowSeconds() - recordMonitorInterval.load();
        if (ev.evtRecordStart) ev.evtRecordStart(cost);
    } else {
        const std::string msg =
            "device: " + std::to_string(deviceStatus) + " - virtual: " + std::to_string(virtualStatus);
        if (ev.evtRecordError) ev.evtRecordError(deviceStatus, msg);
    }
}

void NvMeetingManager::onRecorderSideLost(RecorderSide side, int status) {
    // The recorder could not start a failed capture again: the sound server went away (it may be
    // restarting) or the side's device is gone. The engine's queue sorts out which.
    NvLog::w(std::string("NvMeetingManager, recorder side lost: ") + (side == RecorderSide::DEVICE ? "device" : "virtual") +
             ", status = " + std::to_string(status));
    std::weak_ptr<NvMeetingManager> weak = weak_from_this();
    const std::uint64_t generation = mMeetingGeneration;
    performAsync([weak, generation, side, status] {
        if (auto self = weak.lock()) self->onCaptureLost(generation, side, status);
    });
}

void NvMeetingManager::onCaptureLost(std::uint64_t generation, RecorderSide side, int status) {
    if (generation != mMeetingGeneration || mRecorderState.load() != RecorderState::RUNNING) return;
    (side == RecorderSide::DEVICE ? mLostDeviceStatus : mLostVirtualStatus) = status;
    if (nvaudio::AudioSystem::shared().isAvailable()) {
        const std::optional<AudioDevice>& recorded = side == RecorderSide::DEVICE ? mRecordedMicDev : mDevices.mVirtualDev;
        if (recorded && AudioDevice::lookup(recorded->id())) {
            // The server is back already (it was restarted in a moment): so is the side's device.
            if (mCaptureLostAt == 0) {
                mCaptureLostAt = steadyMs();
                mMicAtLoss = mRecordedMicDev;
            }
            recoverAfterSoundServerRestart("the sound server is back");
            return;
        }
        // The device itself is gone: that side records nothing more, which the owner hears as a
        // recorder error.
        const int deviceStatus = side == RecorderSide::DEVICE ? status : 0;
        const int virtualStatus = side == RecorderSide::VIRTUAL ? status : 0;
        const std::string msg = "device: " + std::to_string(deviceStatus) + " - virtual: " + std::to_string(virtualStatus);
        NvLog::e("NvMeetingManager, recorder side lost: " + msg);
        const auto ev = events();
        if (ev.evtRecordError) ev.evtRecordError(status, msg);
        return;
    }
    // No sound server: wait for its return, a while.
    if (mCaptureLostAt == 0) {
        mCaptureLostAt = steadyMs();
        mMicAtLoss = mRecordedMicDev;
    }
    if (!mSoundServerWatch) mSoundServerWatch = std::make_unique<LmGCDTimer>();
    if (mSoundServerWatch->isRunning()) return;
    NvLog::w("NvMeetingManager, the sound server is gone: waiting for it");
    std::weak_ptr<NvMeetingManager> weak = weak_from_this();
    auto onEngine = [weak, generation](void (NvMeetingManager::*step)(std::uint64_t)) {
        if (auto self = weak.lock()) {
            self->performAsync([weak, generation, step] {
                if (auto engine = weak.lock()) ((*engine).*step)(generation);
            });
        }
    };
    mSoundServerWatch->startGCDTimer(
        mCollaborators.soundServerWait.count(), SOUND_SERVER_POLL_MS,
        [onEngine] { onEngine(&NvMeetingManager::giveUpOnSoundServer); },
        [onEngine](std::int64_t) { onEngine(&NvMeetingManager::checkSoundServer); });
}

void NvMeetingManager::checkSoundServer(std::uint64_t generation) {
    if (generation != mMeetingGeneration || mCaptureLostAt == 0 || mRecorderState.load() == RecorderState::IDLE) return;
    if (!nvaudio::AudioSystem::shared().isAvailable()) return;
    recoverAfterSoundServerRestart("the sound server is back");
}

void NvMeetingManager::recoverAfterSoundServerRestart(const std::string& why) {
    if (mSoundServerWatch) mSoundServerWatch->stopGCDTimer();
    NvLog::i("NvMeetingManager, " + why + ": the routing and the capture start again");
    const std::string tag = "sound-server-back";
    mFreshServerOutput.reset();
    if (const auto current = AudioDevice::defaultOutputDevice(); current && isRealOutput(*current)) {
        if (!mSavedDefaultOutput || current->uid() != mSavedDefaultOutput->uid()) mFreshServerOutput = current->uid();
    }
    checkDevice();
    Driver::setShown(true);
    // A server that started afresh has its own defaults: the user's output and the microphone
    // recorded before are the meeting's again.
    Devices list = meetingSubList();
    if (mSavedDefaultOutput) {
        const auto outputs = AudioDevice::allOutputDevices();
        for (const auto& d : outputs) {
            if (d.uid() == mSavedDefaultOutput->uid() && isRealOutput(d)) {
                if (!list.empty() && isRealOutput(list.back())) list.pop_back();
                list.push_back(d);
                break;
            }
        }
    }
    if (mDevices.mOutputAggregateDev) {
        changeOutputAudioAggregateSubList(tag, list);
    } else {
        mDevices.mOutputAggregateDev = buildAggregateOutputDevice(Driver::productSpeakerName, list);
    }
    switchAggregateOutputDevice(tag);
    restoreMicAfterLoss();
    // Capture that is still down starts again (a default-input change may have started it already).
    if (mRecorderState.load() == RecorderState::RUNNING && mCaptureLostAt != 0) {
        stopRecorder({});
        startRecorder();
    }
    mLostDeviceStatus = mLostVirtualStatus = 0;
}

void NvMeetingManager::restoreMicAfterLoss() {
    // The server brings its devices back one by one: a microphone not back yet is made the default
    // input when it is (the default-input listener then records it).
    if (!mMicAtLoss || mRecorderState.load() == RecorderState::IDLE) return;
    for (const auto& d : AudioDevice::allInputDevices()) {
        if (d.uid() != mMicAtLoss->uid()) continue;
        mMicAtLoss.reset();
        const auto current = AudioDevice::defaultInputDevice();
        if (current && current->uid() == d.uid()) return;
        NvLog::i("NvMeetingManager, the microphone recorded before is the default input again: " + d.description());
        if (!d.setAsDefaultInputDevice()) NvLog::e("NvMeetingManager, the microphone could not be made the default input");
        return;
    }
}

bool NvMeetingManager::soundServerComingBack() {
    if (mCaptureLostAt == 0 || mRecorderState.load() == RecorderState::IDLE) return false;
    if (nvaudio::AudioSystem::shared().isAvailable()) recoverAfterSoundServerRestart("the sound server is back");
    return true;
}

void NvMeetingManager::giveUpOnSoundServer(std::uint64_t generation) {
    if (generation != mMeetingGeneration || mCaptureLostAt == 0 || mRecorderState.load() == RecorderState::IDLE) return;
    if (nvaudio::AudioSystem::shared().isAvailable()) {
        recoverAfterSoundServerRestart("the sound server is back at last");
        return;
    }
    const int deviceStatus = mLostDeviceStatus;
    const int virtualStatus = mLostVirtualStatus;
    const std::string msg = "device: " + std::to_string(deviceStatus) + " - virtual: " + std::to_string(virtualStatus);
    NvLog::e("NvMeetingManager, the sound server did not come back: the meeting ends, " + msg);
    const auto ev = events();
    if (ev.evtRecordError) ev.evtRecordError(deviceStatus != 0 ? deviceStatus : virtualStatus, msg);
    doStop();
}

void NvMeetingManager::fillCaptureGap(std::int64_t gapMs) {
    const std::int64_t chunks = (gapMs + 50) / 100;
    NvLog::i("NvMeetingManager, " + std::to_string(gapMs) + " ms without capture go into the recording as silence");
    RecorderChunk::Bytes merged;
    for (std::int64_t i = 0; i < chunks; ++i) {
        const RecorderChunk silence(nullptr, RecorderChunkPairer::BUFFER_SIZE, nullptr, RecorderChunkPairer::BUFFER_SIZE, merged);
        onRecorderBuffer(SpecDeviceRecorder::BUFFER_TYPE_MERGED, silence);
    }
}

void NvMeetingManager::onRecorderBuffer(int type, const RecorderChunk& chunk) {
    // The recorder's queue: the encoder exists (startRecorder made it) and is flushed only after
    // the recorder has stopped, so it is never used from two threads at once.
    // The kit keeps a chunk of its own (it travels on to the main thread): the two sides are merged
    // straight into it. The kit takes it by move and leaves a spare buffer of its own in its place,
    // which the next chunk fills (no zero-fill when it has the size already). The encoder mixes its
    // mono input straight from the sides and writes the MP3 bytes for the upload into a string kept
    // from chunk to chunk.
    mKitChunk.resize(chunk.size());
    chunk.mergeInto(mKitChunk.data());
    const auto perSecond = mDataCountPerSecound.load();
    const auto duration = perSecond > 0 ? static_cast<std::int64_t>(AudioUtils::calDurationByData(
                                              &mKitChunk, static_cast<std::uint64_t>(perSecond)))
                                        : 0;
    mCollaborators.kit->writeData(std::move(mKitChunk), duration);
    if (mMp3Encoder->feedInto(static_cast<std::uint8_t>(type), chunk, mUploadBytes)) feedUpload(mUploadBytes);
}

// The recorder's queue, or the stop once the recorder has stopped. MP3 bytes that could not be
// written (the disk is full) are lost to the recording: the page hears of it once, when the writes
// start failing (the upload logs the cause), and again only after they have succeeded meanwhile.
void NvMeetingManager::feedUpload(const std::string& mp3) {
    mCollaborators.upload->feedData(mp3);
    const int error = mCollaborators.upload->writeError();
    if (error == mUploadWriteError) return;
    mUploadWriteError = error;
    if (error == 0) return;
    const auto ev = events();
    if (ev.evtRecordError) {
        ev.evtRecordError(error, "recording not written: " + std::error_code(error, std::generic_category()).message());
    }
}

