// A whole meeting on the private sound server against the cloud stand-in: the real speech kit, the
// real upload, a sine microphone and a tone played into the virtual device, 20 seconds of audio.
#include "EngineTestSupport.h"

#include <cerrno>
#include <sstream>
#include <thread>

#include "../../AudioCore/tests/AudioTestUtil.h"
#include "Model/upload/OSSUploadDB.h"
#include "Model/upload/OSSUploader.h"
#include "Model/store/TovUserInfoManager.h"
#include "NvCloudStandIn/CloudServer.h"
#include "NvCloudStandIn/ObjectStorageService.h"
#include "NvCloudStandIn/SpeechService.h"
#include "NvCloudStandIn/TranslationService.h"
#include "NvMeetingKit/NvMeetingKit.h"
#include "NvPlatformNet/NvNetConfig.h"
#include "nvtest/LogCapture.h"
#include "nvtest/SmallDisk.h"

using namespace enginetest;

namespace {

constexpr double kSystemHz = 1000;
constexpr int kMeetingChunks = 200;  // 20 s

// The real kit, with every chunk the engine hands it kept.
class TappedKit final : public MeetingKitPort {
public:
    bool start(const MeetingStartInfo& start) override { return mKit->start(start); }
    bool stop() override {
        stopped = true;
        return mKit->stop();
    }
    bool pause(RECORDER_STATE_CHANGE_REASON reason) override { return mKit->pause(reason); }
    bool resume(RECORDER_STATE_CHANGE_REASON reason) override { return mKit->resume(reason); }
    void feedMicASREmptyFrame(bool stopMeeting) override { mKit->feedMicASREmptyFrame(stopMeeting); }
    void writeData(Bytes&& pcm, std::int64_t duration) override {
        {
            std::lock_guard lk(mLock);
            mStream.insert(mStream.end(), pcm.begin(), pcm.end());
        }
        mKit->writeData(std::move(pcm), duration);
        ++chunks;
    }
    std::int64_t getMeetingDuration() override { return mKit->getMeetingDuration(); }
    MeetingState getMeetingState() override { return mKit->getMeetingState(); }
    void registerDelegate(const std::shared_ptr<NvMeetingKitDelegate>& delegate) override {
        mKit->registerDelegate(delegate);
    }

    std::string stream() {
        std::lock_guard lk(mLock);
        return std::string(mStream.begin(), mStream.end());
    }

    std::atomic<int> chunks{0};
    std::atomic<bool> stopped{false};

private:
    std::shared_ptr<MeetingKitPort> mKit = MeetingKitPort::system();
    std::mutex mLock;
    Bytes mStream;
};

// An uploader of the test's own (on a table of the test), with every MP3 byte fed to it kept, and
// apart from them the bytes it wrote.
class TappedUpload final : public RecordingUploadPort {
public:
    explicit TappedUpload(OSSUploader& uploader) : mUploader(uploader) {}
    void start(const std::string& objectId) override { mUploader.start(objectId); }
    void feedData(const std::string& data) override {
        mUploader.feedData(data);
        const int error = mUploader.writeError();
        std::lock_guard lk(mLock);
        mMp3 += data;
        if (error == 0) mWritten += data;
        if (error != 0 && mLastError == 0) ++mFailureRuns;
        mLastError = error;
    }
    int writeError() override { return mUploader.writeError(); }
    void stop(std::function<void(bool)> completion) override {
        mUploader.stop([this, completion = std::move(completion)](bool success) {
            result = success ? 1 : 0;
            completion(success);
        });
    }
    std::string mp3() {
        std::lock_guard lk(mLock);
        return mMp3;
    }
    std::string written() {
        std::lock_guard lk(mLock);
        return mWritten;
    }
    // How often the writes started failing.
    int failureRuns() {
        std::lock_guard lk(mLock);
        return mFailureRuns;
    }

    std::atomic<int> result{-1};

private:
    OSSUploader& mUploader;
    std::mutex mLock;
    std::string mMp3;
    std::string mWritten;
    int mLastError = 0;
    int mFailureRuns = 0;
};

class StopWatcher final : public NvMeetingKitDelegate {
public:
    void onMeetingStopWithRoute(std::int64_t) override { ++stops; }
    void onConnectWithRoute(std::int64_t, std::int64_t, NvWebSocketType type) override {
        if (type == NvWebSocketType::ASR) ++connects;
    }
    std::atomic<int> stops{0};
    std::atomic<int> connects{0};
};

class OffsetProvider final : public ReconnectDelegate {
public:
    void requestReConnOffsetInfo(const Callback& callback) override { callback(url, "user-token", 10203); }
    std::string url;
};

class MeetingEndToEndTest : public SoundFixture {
protected:
    MeetingEndToEndTest() : SoundFixture(fedMicrophoneModules()) {}

    void SetUp() override {
        SoundFixture::SetUp();
        if (HasFatalFailure()) return;
        std::string error;
        ASSERT_TRUE(cloud.start({}, &error)) << error;
        env.push_back(std::make_unique<nvtest::ScopedEnv>("CANTORADESK_RESOURCES", resources.path()));
        env.push_back(std::make_unique<nvtest::ScopedEnv>(NvNetConfig::CA_FILE_ENV, cloud.caFile()));
        env.push_back(std::make_unique<nvtest::ScopedEnv>("CANTORADESK_EXTRA_CA_FILE", cloud.caFile()));
        env.push_back(std::make_unique<nvtest::ScopedEnv>("CANTORADESK_HOST_PRORELEASE",
                                                          "127.0.0.1:" + std::to_string(cloud.httpsPort())));
        env.push_back(std::make_unique<nvtest::ScopedEnv>(OSSUploader::ENDPOINT_ENV, cloud.httpsBase()));
        ASSERT_TRUE(TovUserInfoManager::saveUserInfo(nlohmann::json{{"QOLA-VESK-AUTH", "user-token"}, {"userId", 7}}));
        cloud.objectStorage().setUserToken("user-token");
        cloud.speech().setResultInterval(0);

        NvMeetingKit::getInstance().meetingType = NvMeetingType::NORMAL;
        NvMeetingKit::getInstance().registerDelegate(watcher);
        offsets->url = cloud.httpsBase() + SpeechService::OFFSET_PATH;
        NvMeetingKit::getInstance().setReconnectDelegate(offsets);

        upload = std::make_shared<TappedUpload>(uploader());
        uploader().create();
        ASSERT_TRUE(nvtest::runUntil([&] { return uploader().expiration() > 0; }));
        NvMeetingManager::Collaborators c;
        c.kit = kit;
        c.upload = upload;
        engine = EngineLifetime::make(c);
        before = soundState();
    }

    void TearDown() override {
        // The uploader's queued work has run before the stand-in goes.
        drained();
        NvMeetingKit::getInstance().unregisterDelegate(watcher);
    }

    // Returns once the work the uploader queued so far has run (the main loop turns meanwhile).
    void drained() {
        std::atomic<bool> done{false};
        std::thread t([&] {
            uploader().drain();
            done = true;
        });
        nvtest::runUntil([&] { return done.load(); }, std::chrono::seconds(60));
        t.join();
    }

    // Uploaders live to the end of the process: work they queued may still refer to them.
    OSSUploader& uploader() {
        static std::vector<std::pair<std::shared_ptr<OSSUploadDB>, std::unique_ptr<OSSUploader>>> keep;
        if (!mUploader) {
            auto db = std::make_shared<OSSUploadDB>(tableFolder() + "/meeting.db");
            keep.emplace_back(db, std::make_unique<OSSUploader>(*db));
            mUploader = keep.back().second.get();
        }
        return *mUploader;
    }

    virtual std::string tableFolder() { return dir.path(); }

    // 20 seconds of meeting with a tone in the virtual device, until the stop has finished: the upload
    // completed and the kit's end of stream is over.
    void runMeeting() {
        const std::string wss = cloud.wssBase() + SpeechService::STREAM_PATH;
        const std::string otWss = cloud.wssBase() + TranslationService::PATH;
        ASSERT_TRUE(engine->start(wss, otWss, "tok", "user1", "dev1", kRecord, kObject, 0, "cn", "en"));
        std::thread tone([&] { server.playTone(PulseServer::kVirtual, kSystemHz, 22.0); });
        std::thread voice([&] { server.playTone(PulseServer::kMicrophoneFeed, PulseServer::kMicrophoneHz, 22.0); });
        const bool enough = nvtest::runUntil([&] { return kit->chunks >= kMeetingChunks; }, std::chrono::seconds(40));
        EXPECT_TRUE(engine->stop());
        tone.join();
        voice.join();
        ASSERT_TRUE(enough) << kit->chunks << " chunks";
        ASSERT_TRUE(nvtest::runUntil([&] { return watcher->stops > 0; }, std::chrono::seconds(60)));
        EXPECT_EQ(engine->meetingPhase(), NvMeetingManager::MeetingPhase::IDLE);
        engine->performSync([] {});
    }

    // What the speech service holds is the engine's whole stream: 20 s of the two tones.
    void checkSpeech() {
        const std::string held = cloud.speech().heldStream(kRecord);
        const std::string sent = kit->stream();
        EXPECT_EQ(held.size(), sent.size());
        EXPECT_TRUE(held == sent) << "the speech service holds other bytes than the engine sent";
        EXPECT_NEAR(static_cast<double>(held.size()) / 64000.0, 20.0, 0.2);
        // The microphone on channel 0, the system sound on channel 1: second by second through the
        // middle of the meeting (a second that a loaded machine's player starved may be off).
        int micSeconds = 0, systemSeconds = 0;
        std::ostringstream seen;  // each second's pitch and loudness on both channels
        for (int second = 3; second < 18; ++second) {
            const audiotest::Bytes part(held.begin() + second * 64000, held.begin() + (second + 1) * 64000);
            const auto mic = toFloat(audiotest::channel(part, 0));
            const auto system = toFloat(audiotest::channel(part, 1));
            const double micHz = nvtest::estimateFrequency(mic, 16000);
            const double systemHz = nvtest::estimateFrequency(system, 16000);
            micSeconds += std::abs(micHz - PulseServer::kMicrophoneHz) < 10;
            systemSeconds += std::abs(systemHz - kSystemHz) < 15;
            seen << second << ": " << micHz << " Hz " << nvtest::rms(mic) << ", " << systemHz << " Hz "
                 << nvtest::rms(system) << "\n";
        }
        EXPECT_GE(micSeconds, 12) << seen.str();
        EXPECT_GE(systemSeconds, 12) << seen.str();
    }

    // The object store holds every MP3 byte the engine encoded, and it plays as long as the meeting.
    void checkRecording() {
        const std::string key = OSSUploader::formatObjectKey(OSSUploader::reverse(kObject));
        const std::string mp3 = upload->mp3();
        ASSERT_FALSE(mp3.empty());
        EXPECT_TRUE(cloud.objectStorage().object(key) == mp3) << cloud.objectStorage().object(key).size() << " of "
                                                              << mp3.size() << " bytes";
        const auto decoded = audiotest::decodeMp3(audiotest::Bytes(mp3.begin(), mp3.end()));
        EXPECT_EQ(decoded.errors, 0);
        EXPECT_NEAR(decoded.seconds(), static_cast<double>(kit->stream().size()) / 64000.0, 0.2);
        EXPECT_NEAR(decoded.seconds(), 20.0, 0.3);
        EXPECT_TRUE(cloud.objectStorage().problems().empty());
    }

    static constexpr const char* kRecord = "rec-e2e";
    static constexpr const char* kObject = "obj1e2e";

    nvtest::TempDir dir;
    nvtest::TempDir resources;
    CloudServer cloud;
    std::vector<std::unique_ptr<nvtest::ScopedEnv>> env;
    std::shared_ptr<StopWatcher> watcher = std::make_shared<StopWatcher>();
    std::shared_ptr<OffsetProvider> offsets = std::make_shared<OffsetProvider>();
    std::shared_ptr<TappedKit> kit = std::make_shared<TappedKit>();
    OSSUploader* mUploader = nullptr;
    std::shared_ptr<TappedUpload> upload;
    std::shared_ptr<NvMeetingManager> engine;
    SoundState before;
};

TEST_F(MeetingEndToEndTest, TwentySecondMeeting) {
    runMeeting();
    if (HasFatalFailure()) return;
    EXPECT_EQ(upload->result, 1);
    checkSpeech();
    checkRecording();
    EXPECT_EQ(soundState(), before);
    EXPECT_FALSE(aggregateOutput());
}

// The speech socket dropped twice and the object store refusing once: nothing is lost on either path.
TEST_F(MeetingEndToEndTest, DroppedSocketAndFailedUpload) {
    cloud.speech().dropAtBytes({320000, 832000});
    cloud.objectStorage().scriptAppendFaults({ObjectStorageService::Fault::Refuse});
    runMeeting();
    if (HasFatalFailure()) return;
    EXPECT_GE(watcher->connects, 3);
    checkSpeech();
    // The refused part stayed on disk; the leftover upload sends it.
    if (upload->result != 1) {
        EXPECT_EQ(upload->result, 0);
        uploader().historyUpload();
        const std::string key = OSSUploader::formatObjectKey(OSSUploader::reverse(kObject));
        EXPECT_TRUE(nvtest::runUntil([&] { return cloud.objectStorage().object(key).size() == upload->mp3().size(); },
                                     std::chrono::seconds(30)));
    }
    checkRecording();
    EXPECT_EQ(soundState(), before);
}

// The disk of the cache and the tables runs full in the middle of a meeting, is freed, and is full
// again when the meeting stops.
class MeetingFullDiskTest : public MeetingEndToEndTest {
protected:
    void SetUp() override {
        if (!disk.mounted()) GTEST_SKIP() << disk.reason();
        dataHome = std::make_unique<nvtest::ScopedEnv>("XDG_DATA_HOME", disk.path());
        MeetingEndToEndTest::SetUp();
        if (HasFatalFailure()) return;
        NvMeetingManager::Events events;
        events.evtRecordError = [this](std::int64_t code, const std::string&) {
            std::lock_guard lk(errorsLock);
            errors.push_back(code);
        };
        engine->setEvents(events);
    }
    std::string tableFolder() override { return disk.path(); }

    nvtest::SmallDisk disk{4 << 20};
    std::unique_ptr<nvtest::ScopedEnv> dataHome;
    std::mutex errorsLock;
    std::vector<std::int64_t> errors;
};

// What could be written reaches the object once, in order; the page hears of each time the writes
// start failing, and the log says it once with its cause.
TEST_F(MeetingFullDiskTest, RecordingGoesOnAndNothingRepeats) {
    nvtest::LogCapture log;
    const std::string wss = cloud.wssBase() + SpeechService::STREAM_PATH;
    const std::string otWss = cloud.wssBase() + TranslationService::PATH;
    ASSERT_TRUE(engine->start(wss, otWss, "tok", "user1", "dev1", kRecord, kObject, 0, "cn", "en"));
    std::thread tone([&] { server.playTone(PulseServer::kVirtual, kSystemHz, 12.0); });
    std::thread voice([&] { server.playTone(PulseServer::kMicrophoneFeed, PulseServer::kMicrophoneHz, 12.0); });
    auto at = [&](int chunks) { return nvtest::runUntil([&] { return kit->chunks >= chunks; }, std::chrono::seconds(30)); };
    const bool ran = at(20);
    disk.fill();
    at(50);
    disk.free();
    at(70);
    disk.fill();
    at(90);
    EXPECT_TRUE(engine->stop());
    tone.join();
    voice.join();
    ASSERT_TRUE(ran);
    ASSERT_TRUE(nvtest::runUntil([&] { return watcher->stops > 0; }, std::chrono::seconds(60)));
    EXPECT_EQ(upload->result, 1);
    // The part went out while nothing could be stored: it goes once.
    drained();
    drained();
    const std::string key = OSSUploader::formatObjectKey(OSSUploader::reverse(kObject));
    EXPECT_EQ(cloud.objectStorage().appends().size(), 1u);
    disk.free();
    const std::string written = upload->written();
    EXPECT_LT(written.size(), upload->mp3().size());
    EXPECT_TRUE(cloud.objectStorage().object(key) == written)
        << cloud.objectStorage().object(key).size() << " bytes, " << written.size() << " written";
    EXPECT_TRUE(cloud.objectStorage().problems().empty());
    EXPECT_GE(upload->failureRuns(), 1);
    {
        std::lock_guard lk(errorsLock);
        EXPECT_EQ(errors, std::vector<std::int64_t>(static_cast<std::size_t>(upload->failureRuns()), ENOSPC));
    }
    EXPECT_EQ(log.count("OSSUploader feedData: write failed"), static_cast<std::size_t>(upload->failureRuns()));
    // The speech session's cache on the same disk: once for each time it ran full.
    EXPECT_EQ(log.count("websocket Offline CacheData write failed: No space left on device"), 2u) << log.text();
    EXPECT_EQ(engine->meetingPhase(), NvMeetingManager::MeetingPhase::IDLE);
    engine->performSync([] {});
}

}  // namespace
