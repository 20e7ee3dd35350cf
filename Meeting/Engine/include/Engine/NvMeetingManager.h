#pragma once
// The meeting engine: runs one meeting at a time. A meeting starts the cloud speech session, shows
// the virtual device and routes the computer's sound through an aggregate output (virtual device +
// the real output), starts the recording upload and the dual-source recorder, whose chunks go to
// the speech session, the MP3 encoder and the upload, and connects the virtual device's status
// client. Stop undoes all of it; the speech session ends only after the upload has finished.
//
// The engine also reacts to the audio devices: it keeps the supported-device list, owns the device
// bookkeeping (MeetingDevices: the microphone, speaker, virtual and aggregate devices, and the steps
// of the device check), listens for device changes and sends the device reports.
//
// Threads: every operation runs on the engine's serial work queue ("NvMeetingManager"), which
// exists from construction. A public operation called from another thread is run there and waited
// for; called from the queue (device listeners) it runs at once. The main thread never waits on the
// queue: its reads come from the state the engine publishes, and its commands are posted. The recorder's callbacks run on
// the recorder's queue and touch only the speech session, the encoder and the upload; the upload's
// stop completion and the speech kit's callbacks are moved onto the engine's queue. No lock is held
// while a delegate, listener or completion runs.
//
// A meeting's stop is finished only when the speech session has been stopped after the upload's
// completion; until then the engine is stopping and refuses a new start. Every completion carries
// the generation of its meeting and does nothing for any other meeting.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "AudioCore/AudioDevice.h"
#include "AudioCore/AudioEncoder.h"
#include "AudioCore/DriverXPC.h"
#include "AudioCore/SpecDeviceRecorder.h"
#include "Engine/EngineExport.h"
#include "Engine/MeetingDevices.h"
#include "Engine/SupDeviceModel.h"
#include "NvCommonLib/LmGCDQueue.h"
#include "NvCommonLib/LmGCDTimer.h"
#include "NvCommonLib/Locked.h"
#include "NvDevice/DeviceInfo.h"
#include "NvMeetingKit/NvMeetingKitDelegate.h"
#include "NvMeetingKit/NvMeetingKitTypes.h"

// The microphone's kind in the device-changed report; the raw value is the report's "code".
enum class MicDeviceType { Normal, OwnDevice };
// "21" for Normal, "20" for OwnDevice.
MEETINGENGINE_EXPORT const char* rawValue(MicDeviceType type);
// Nothing for any other text.
MEETINGENGINE_EXPORT std::optional<MicDeviceType> micDeviceTypeFromRaw(const std::string& raw);

// How the engine reports to the device bridge. Called on the engine's queue (onVirtualAudioDetect:
// on the status client's queue).
class MEETINGENGINE_EXPORT DeviceDelegate {
public:
    virtual ~DeviceDelegate() = default;
    // A supported device appeared or vanished.
    virtual void DeviceChange(bool isExist) = 0;
    // A status report of the virtual device's driver.
    virtual void onVirtualAudioDetect(bool hasWriter, bool hasReader) = 0;
    // The virtual device exists or not.
    virtual void VirtualAudioChange(bool isExist) = 0;
};

// What the engine asks of the cloud speech kit. The system's is NvMeetingKit::getInstance().
class MEETINGENGINE_EXPORT MeetingKitPort {
public:
    using Bytes = std::vector<std::uint8_t>;
    virtual ~MeetingKitPort() = default;
    // The meeting's start record as the engine got it.
    virtual bool start(const MeetingStartInfo& start) = 0;
    virtual bool stop() = 0;
    virtual bool pause(RECORDER_STATE_CHANGE_REASON reason) = 0;
    virtual bool resume(RECORDER_STATE_CHANGE_REASON reason) = 0;
    virtual void feedMicASREmptyFrame(bool stopMeeting) = 0;
    // Called on the recorder's queue for every chunk.
    virtual void writeData(Bytes&& pcm, std::int64_t duration) = 0;
    virtual std::int64_t getMeetingDuration() = 0;
    virtual MeetingState getMeetingState() = 0;
    virtual void registerDelegate(const std::shared_ptr<NvMeetingKitDelegate>& delegate) = 0;

    // The port onto NvMeetingKit::getInstance().
    static std::shared_ptr<MeetingKitPort> system();
};

// What the engine asks of the recording upload. The system's is OSSUploader::sharedInstance().
class MEETINGENGINE_EXPORT RecordingUploadPort {
public:
    virtual ~RecordingUploadPort() = default;
    virtual void start(const std::string& objectId) = 0;
    // Called on the recorder's queue for every chunk's MP3 bytes, and once by stop.
    virtual void feedData(const std::string& data) = 0;
    // After feedData: the cause (an errno value) when its bytes were not written whole, else 0.
    virtual int writeError() { return 0; }
    // The completion runs once, on any thread, with whether the upload succeeded.
    virtual void stop(std::function<void(bool success)> completion) = 0;

    static std::shared_ptr<RecordingUploadPort> system();
};

class MEETINGENGINE_EXPORT NvMeetingManager : public NvMeetingKitDelegate,
                                              public std::enable_shared_from_this<NvMeetingManager> {
public:
    using SupportDeviceArray = std::optional<SupportDeviceList>;
    using Devices = std::vector<AudioDevice>;

    // The engine's view of a meeting: mRecorderState plus the stop that waits for the upload.
    enum class MeetingPhase { IDLE, RUNNING, PAUSE, STOPPING };

    // What the engine sends to the page and reads from the auto-test control; the program sets them
    // (the engine cannot link the bridges). Each is optional; they are called with no lock held.
    struct Events {
        // The recorder started; cost in seconds since startRecorder was asked.
        std::function<void(double cost)> evtRecordStart;
        // A recorder or routing failure (code, text).
        std::function<void(std::int64_t errCode, const std::string& errMsg)> evtRecordError;
        // The audio device list changed during a meeting.
        std::function<void()> evtMediaDeviceChanged;
        // Auto-test switches; empty means auto-test mode is off.
        std::function<bool()> isAutoTestMode;
        std::function<bool()> isLocalAudioOn;
        std::function<bool()> isRemoteAudioOn;
    };

    // The parts the engine works with; the shared engine uses the system's.
    struct Collaborators {
        std::shared_ptr<MeetingKitPort> kit;
        std::shared_ptr<RecordingUploadPort> upload;
        SpecDeviceRecorder::HostFactory recorderHosts;
        int driverStatusPort = DriverXPC::DEFAULT_PORT;
        std::chrono::milliseconds driverReconnectDelay = DriverXPC::RECONNECT_DELAY;
        // The wait between tries to build the aggregate output.
        std::chrono::milliseconds buildRetryDelay{500};
        // How long a meeting waits for a sound server that went away (a restart of the user's sound
        // server) before it ends as with a lost device.
        std::chrono::milliseconds soundServerWait{10000};
        static Collaborators system();
    };

    static constexpr std::int64_t DATA_COUNT_PER_SECOND = 64000;  // 16,000 Hz x 2 channels x 2 bytes
    static constexpr const char* SUPPORT_DEVICES_KEY = "SupportDevices";
    static constexpr bool DEBUG_SAVE_MIX_PCM = false;
    static constexpr bool DEBUG_SAVE_MP3 = false;
    static constexpr int BUILD_AGGREGATE_ATTEMPTS = 3;
    static constexpr std::int64_t BUILD_AGGREGATE_FAILED_CODE = 103;

    // The process's engine, made on first use and never freed.
    static NvMeetingManager& shared();
    // An engine of its own (tests, benchmarks), registered as a delegate of its kit.
    static std::shared_ptr<NvMeetingManager> make(Collaborators collaborators);
    // A copy of the engine is the engine.
    NvMeetingManager& mutableCopy() { return *this; }

    ~NvMeetingManager() override;
    NvMeetingManager(const NvMeetingManager&) = delete;
    NvMeetingManager& operator=(const NvMeetingManager&) = delete;

    void setEvents(Events events);

    // ---- soft mute ----
    bool isSoftInMute();
    void setIsSoftInMute(bool mute);
    bool isSoftOutMute();
    void setIsSoftOutMute(bool mute);

    // ---- supported devices (kept in the configuration store under "SupportDevices") ----
    SupportDeviceArray supportDeviceArray();
    // An empty value changes nothing.
    void setSupportDeviceArray(const SupportDeviceArray& list);
    void updateSupportDeviceList(const SupportDeviceArray& list);

    // ---- lifecycle ----
    void addDeviceListeners();
    void create();
    // Starts a meeting from its start record (the record goes on to the kit; objectId names the
    // recording's upload).
    bool start(const MeetingStartInfo& start);
    // As start with a record of these values that names no kind of meeting.
    bool start(const std::string& wss, const std::string& otWss, const std::string& token, const std::string& userId,
               const std::string& deviceId, const std::string& recordId, const std::string& objectId,
               std::int32_t duration, const std::string& language, const std::string& translateLanguage);
    bool stop();
    // Stops a running meeting and waits for the engine's queue; then removes the aggregate and hides
    // the virtual device. Waits at most stopWait for the stop's upload completion and speech stop.
    void destroy(std::chrono::milliseconds stopWait = std::chrono::seconds(10));
    // Waits until no stop is pending (the speech session of the last meeting was stopped); false
    // when the wait ran out.
    bool waitUntilStopped(std::chrono::milliseconds timeout);
    bool resume(RECORDER_STATE_CHANGE_REASON reason);
    bool pause(RECORDER_STATE_CHANGE_REASON reason);
    void setPauseStateDisconnectDevice(std::function<void()> closure);
    void setDeviceDelegate(std::shared_ptr<DeviceDelegate> delegate);
    void createDriverXPC();
    void destroyDriverXPC();

    bool isFirstStart();
    std::int64_t tDuration();
    std::int64_t tFizeSize();
    RecorderState recorderState() const { return mRecorderState.load(); }
    MeetingPhase meetingPhase() const;
    // The meeting being run or stopped; bumped by every accepted start.
    std::uint64_t meetingGeneration() const { return mMeetingGeneration.load(); }

    // ---- recorder and PCM fan-out ----
    void startRecorder();
    // Stops the recorder (waits for it) and then runs the completion on this thread.
    void stopRecorder(const std::function<void()>& completion);

    // ---- device queries (device arrival and removal) ----
    void deviceListAdd(const Devices& added, const Devices& removed);
    void deviceListRemove(const Devices& added, const Devices& removed);
    void btDisconnect();
    void btConnected(const std::string& name);
    SupDeviceModelRef getCurrentSupportDevice();
    std::optional<std::string> getMicDeviceName();
    bool isDeviceConnect();
    std::optional<std::string> bluetoothDeviceName();
    std::optional<std::string> cacheBluetoothDeviceName();

    // ---- detection ----
    std::pair<bool, SupDeviceModelRef> checkSupportDevice(const std::optional<std::string>& name);
    bool isBluetoothDevice(const std::optional<std::string>& name);
    bool isCachedBluetoothDevice(const std::optional<std::string>& name);

    // ---- routing through the aggregate output ----
    void switchAggregateOutputDevice(const std::string& tag);
    void clearAudioAggregate(const std::string& tag);
    // The same queued on the engine's queue: returns at once, and `done` runs on that queue once the
    // routing is cleared (the main thread's form: it never waits for the queue).
    void clearAudioAggregate(const std::string& tag, std::function<void()> done);
    void switchToDefaultInput();
    void switchToDefaultOutput();
    bool changeOutputAudioAggregateSubList(const std::string& tag, const Devices& outputs);
    bool changeAggregateSubList(const std::optional<AudioDevice>& device, const Devices& sublist);
    std::optional<AudioDevice> buildAggregateOutputDevice(const std::string& name, const Devices& outputs);
    void buildAudioAggregate(const std::string& tag);

    // ---- detection ----
    bool isSameDevice(const std::optional<AudioDevice>& a, const std::optional<AudioDevice>& b);
    void checkDevice();
    SupDeviceModelRef findSupportDevice(const std::string& name, const SupportDeviceList& list);
    bool isSupportDevice(const std::string& name);
    bool isBluetoothConnected();
    void clearStaleAggregateDevices(const Devices& outputs);

    // ---- device change handling ----
    void addOutputChangedListener();
    void addInputChangedListener();
    void addDeviceListChangedListener();
    // Listener bodies, on the engine's queue.
    void outputChanged(const std::optional<AudioDevice>& device);
    void inputChanged(const std::optional<AudioDevice>& device);
    void onDeviceListChanged(const Devices& added, const Devices& removed);
    void audioDeviceDidChanged(const Devices& added, const Devices& removed);

    // ---- device-changed report ----
    void sendDeviceChangedToAsr();
    void sendDeviceChangedNotification(const SupDeviceModelRef& device, const std::string& name);
    // The report text for a record (or none) and a microphone name.
    static std::string deviceChangedReport(const SupDeviceModelRef& device, const std::string& name);

    // NvMeetingKitDelegate
    void onConnectWithRoute(std::int64_t route, std::int64_t retryCount, NvWebSocketType type) override;
    // The kit's state changes, heard while the engine pauses or resumes it: why the meeting is paused.
    void onMeetingStateChangeFrom(MeetingState from, MeetingState to, RECORDER_STATE_CHANGE_REASON reason) override;

    // Runs the task on the engine's queue and waits for it (at once when already there).
    void performSync(const std::function<void()>& task);
    // Queues the task on the engine's queue.
    void performAsync(std::function<void()> task);
    // A command without a result: run at once on the queue, posted from the main thread (which never
    // waits on the queue), run there and waited for from any other thread.
    void perform(std::function<void()> task);
    // True on the engine's queue.
    bool isOnQueue();

private:
    explicit NvMeetingManager(Collaborators collaborators);
    friend class NvMeetingManagerTestAccess;

    struct FileCloser {
        void operator()(std::FILE* f) const {
            if (f) std::fclose(f);
        }
    };
    using File = std::unique_ptr<std::FILE, FileCloser>;

    // On the queue.
    bool doStart(const MeetingStartInfo& start);
    bool doStop();
    bool doPause(RECORDER_STATE_CHANGE_REASON reason);
    bool doResume(RECORDER_STATE_CHANGE_REASON reason);
    void routingRestore();
    void onUploadStopped(std::uint64_t generation, bool success);
    struct UserDefaults {
        std::optional<AudioDevice> output;
        std::optional<AudioDevice> input;
    };
    void saveUserDefaults();
    // Read before the routing is taken down: what the user's defaults are to be afterwards.
    UserDefaults defaultsToPutBack();
    void restoreUserDefaults(const UserDefaults& defaults);
    // [virtual device, real output], each when there is one; never the aggregate, never a device twice.
    Devices meetingSubList();
    bool isRealOutput(const AudioDevice& device) const;
    std::optional<AudioDevice> findVirtualDevice();
    // The name of the microphone being recorded (else the detected one, else empty).
    std::string recordedMicName() const;
    SpecDeviceRecorder& recorder();
    AudioEncoder& mp3Encoder();
    void onRecorderInit(bool ok, int deviceStatus, int virtualStatus);
    void onRecorderSideLost(RecorderSide side, int status);
    // On the queue: a side's capture ended and could not be started again. With the sound server
    // gone the meeting waits for it (soundServerWait); with the server there, the side's device
    // decides: back (the server was restarted quickly) or gone for good (a recorder error).
    void onCaptureLost(std::uint64_t generation, RecorderSide side, int status);
    // On the queue: is the sound server back? Then the routing and the capture start again.
    void checkSoundServer(std::uint64_t generation);
    // On the queue: the routing of a meeting made again on a sound server that was restarted (the
    // virtual device, the aggregate output as the default, the microphone recorded before as the
    // default input), and the capture started again if it is still down.
    void recoverAfterSoundServerRestart(const std::string& why);
    // On the queue, for a default-device change: true when it came with a sound server that is
    // coming back (the routing is made again instead of following the server's own defaults).
    bool soundServerComingBack();
    // On the queue: the microphone recorded when the capture was lost, back among the inputs, is
    // made the default input again.
    void restoreMicAfterLoss();
    // On the queue: the sound server did not come back in time: the meeting ends with the recorder
    // error of its lost sides, and what was recorded goes to the upload.
    void giveUpOnSoundServer(std::uint64_t generation);
    // On the recorder's queue: the silent chunks that keep the stream in time across a capture gap.
    void fillCaptureGap(std::int64_t gapMs);
    void onRecorderBuffer(int type, const RecorderChunk& chunk);
    void feedUpload(const std::string& mp3);
    Events events();
    std::shared_ptr<DeviceDelegate> deviceDelegate();

    Collaborators mCollaborators;

    // Fields below are the engine's queue's, except where marked.
    std::atomic<bool> _softInMute{false};
    std::atomic<bool> _softOutMute{false};
    std::unique_ptr<SpecDeviceRecorder> mRecorder;
    std::atomic<RecorderState> mRecorderState{RecorderState::IDLE};
    std::atomic<std::int64_t> mDataCountPerSecound{0};  // read on the recorder's queue
    std::unique_ptr<LmGCDQueue> mGCDQueue;
    std::function<void()> mPauseStateDisconnectDevice;
    Locked<std::shared_ptr<DeviceDelegate>> mDeviceDelegate;
    std::unique_ptr<AudioEncoder> mMp3Encoder;  // fed on the recorder's queue, flushed after the recorder stopped
    // The recorder's queue: the kit's chunk, filled in place (the kit hands back a spare buffer for
    // the next one), and the MP3 bytes for the upload, in storage kept from chunk to chunk.
    std::vector<std::uint8_t> mKitChunk;
    std::string mUploadBytes;
    int mUploadWriteError = 0;  // the cause the page was last told of, 0 while the writes succeed
    File mMixDebugFile;
    File mMp3DebugFile;
    std::unique_ptr<DriverXPC> mDriverXPC;
    MeetingDevices mDevices;
    std::atomic<double> recordMonitorInterval{0.0};  // written by startRecorder, read on the recorder's queue
    SupportDeviceArray _supportDeviceArray;
    std::atomic<bool> _isFirstStart{true};
    std::atomic<std::int64_t> _tDuration{0};
    std::atomic<std::int64_t> _tFizeSize{0};

    // The microphone the recorder was last started on: what the device report names.
    std::optional<AudioDevice> mRecordedMicDev;
    // The user's default devices when the meeting started, put back at its stop.
    std::optional<AudioDevice> mSavedDefaultOutput;
    std::optional<AudioDevice> mSavedDefaultInput;
    // The meeting's number and whether its stop still waits for the upload's completion.
    std::atomic<std::uint64_t> mMeetingGeneration{0};
    std::atomic<bool> mStopping{false};
    std::mutex mStopLock;  // with mStopCv: waits for the end of a stop
    std::condition_variable mStopCv;
    bool mListenersAdded = false;

    Locked<Events> mEvents;  // never held while calling out

    // A capture lost with the sound server: when (steady clock, ms; 0: none), the statuses of the
    // lost sides, and the timer that looks for the server's return.
    std::atomic<std::int64_t> mCaptureLostAt{0};
    std::optional<AudioDevice> mMicAtLoss;  // the microphone recorded when the capture was lost
    // The default output a restarted sound server had picked itself when the routing was made again.
    std::optional<std::string> mFreshServerOutput;
    int mLostDeviceStatus = 0;
    int mLostVirtualStatus = 0;
    std::unique_ptr<LmGCDTimer> mSoundServerWatch;

    // The reason of the kit's current pause (a RECORDER_STATE_CHANGE_REASON), -1 when not paused.
    std::atomic<std::int64_t> mPauseReason{-1};

    // ---- what readers off the queue see ----
    struct Published {
        DEVICE_STATE deviceState = DEVICE_STATE::NONE;
        std::optional<AudioDevice> mic;
        std::optional<std::string> bluetoothName;
        std::optional<std::string> cachedBluetoothName;
        SupportDeviceArray supportDevices;
        std::shared_ptr<CameraInfo> camera;
    };
    // On the queue, after the fields above changed.
    void publish();
    Published published();
    mutable std::mutex mPublishLock;
    Published mPublished;
};
