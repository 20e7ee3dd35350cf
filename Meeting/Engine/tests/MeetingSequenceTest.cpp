// The meeting lifecycle on a private sound server, with a speech kit double and an upload whose
// completion the test releases: the states, what is asked of the kit and when, and the routing.
#include "EngineTestSupport.h"

#include <filesystem>
#include <future>
#include <thread>

#include "NvCommonLib/NvNotificationCenter.h"

using namespace enginetest;
using Phase = NvMeetingManager::MeetingPhase;

namespace {

enum class Op { Start, Stop, Pause, Resume, ReleaseUpload, RepeatOldCompletion, Destroy };

struct Step {
    Op op;
    bool answer;   // what the operation returns (ReleaseUpload: that there was a completion to release)
    Phase after;   // the engine's phase once the step has been taken
};

struct SequenceCase {
    const char* name;
    bool kitAccepts;
    bool uploadCompletesAtOnce;
    std::vector<Step> steps;
    std::vector<std::string> journal;
};

void PrintTo(const SequenceCase& c, std::ostream* os) { *os << c.name; }

const char* opName(Op op) {
    static const char* names[] = {"start", "stop", "pause", "resume", "release", "repeat", "destroy"};
    return names[static_cast<int>(op)];
}

class MeetingSequenceTest : public SoundFixture, public ::testing::WithParamInterface<SequenceCase> {
protected:
    void SetUp() override {
        SoundFixture::SetUp();
        if (HasFatalFailure()) return;
        NvMeetingManager::Collaborators c;
        c.kit = kit;
        c.upload = upload;
        c.buildRetryDelay = std::chrono::milliseconds(10);
        engine = EngineLifetime::make(c);
        before = soundState();
    }

    bool run(const Step& step) {
        switch (step.op) {
            case Op::Start:
                return engine->start("wss", "otWss", "token", "user", "device", "record", "obj1", 0, "cn", "en");
            case Op::Stop: {
                const bool stopped = engine->stop();
                // An upload that completes at once lets the stop finish on the engine's queue.
                if (upload->autoComplete) engine->performSync([] {});
                return stopped;
            }
            case Op::Pause:
                return engine->pause(RECORDER_STATE_CHANGE_REASON::REASON_USER);
            case Op::Resume:
                return engine->resume(RECORDER_STATE_CHANGE_REASON::REASON_USER);
            case Op::ReleaseUpload: {
                const bool released = upload->release(true);
                if (released) nvtest::runUntil([&] { return engine->meetingPhase() != Phase::STOPPING; });
                return released;
            }
            case Op::RepeatOldCompletion: {
                const bool repeated = upload->repeatFirst(true);
                engine->performSync([] {});  // what it queued has run
                return repeated;
            }
            case Op::Destroy:
                engine->destroy();
                return true;
        }
        return false;
    }

    Journal journal;
    std::shared_ptr<RecordingKit> kit = std::make_shared<RecordingKit>(journal);
    std::shared_ptr<HeldUpload> upload = std::make_shared<HeldUpload>(journal);
    std::shared_ptr<NvMeetingManager> engine;
    SoundState before;
};

TEST_P(MeetingSequenceTest, StatesAndCalls) {
    const auto& c = GetParam();
    kit->startAnswer = c.kitAccepts;
    upload->autoComplete = c.uploadCompletesAtOnce;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        const Step& step = c.steps[i];
        EXPECT_EQ(run(step), step.answer) << "step " << i << " " << opName(step.op);
        EXPECT_EQ(static_cast<int>(engine->meetingPhase()), static_cast<int>(step.after))
            << "step " << i << " " << opName(step.op);
        if (step.after == Phase::RUNNING) {
            // The computer's sound goes through the aggregate of the virtual device and the real output.
            EXPECT_EQ(aggregateMembers(), (std::vector<std::string>{PulseServer::kVirtual, PulseServer::kHeadphones}));
            EXPECT_EQ(AudioDevice::defaultOutputDevice()->name(), Driver::productSpeakerName);
            EXPECT_TRUE(Driver::isShown());
        }
        if (step.after == Phase::IDLE && step.op != Op::Start) {
            engine->performSync([] {});  // the queued routing restore
            EXPECT_EQ(soundState(), before) << "step " << i << " " << opName(step.op);
        }
    }
    EXPECT_EQ(journal.entries(), c.journal);
}

const Step kStart{Op::Start, true, Phase::RUNNING};
const Step kStop{Op::Stop, true, Phase::STOPPING};
const Step kRelease{Op::ReleaseUpload, true, Phase::IDLE};

INSTANTIATE_TEST_SUITE_P(
    Meetings, MeetingSequenceTest,
    ::testing::Values(
        SequenceCase{"StartPauseResumeStop", true, false,
                     {kStart, {Op::Pause, true, Phase::PAUSE}, {Op::Resume, true, Phase::RUNNING}, kStop, kRelease},
                     {"kit.start", "upload.start:obj1", "kit.emptyFrame:keep", "kit.pause:0", "kit.resume:0",
                      "upload.stop", "upload.done", "kit.stop"}},
        // The speech session is stopped only after the upload's completion: never by the stop itself.
        SequenceCase{"KitStopWaitsForTheUpload", true, false,
                     {kStart, kStop, {Op::Stop, false, Phase::STOPPING}, kRelease, {Op::Stop, false, Phase::IDLE}},
                     {"kit.start", "upload.start:obj1", "upload.stop", "upload.done", "kit.stop"}},
        // A refusing kit still gets a recorded, routed and uploaded meeting; the caller hears false.
        SequenceCase{"KitRefusesTheStart", false, false,
                     {{Op::Start, false, Phase::RUNNING}, kStop, kRelease},
                     {"kit.start", "upload.start:obj1", "upload.stop", "upload.done", "kit.stop"}},
        SequenceCase{"RefusedOperations", true, true,
                     {{Op::Stop, false, Phase::IDLE},
                      {Op::Pause, false, Phase::IDLE},
                      {Op::Resume, false, Phase::IDLE},
                      kStart,
                      {Op::Start, false, Phase::RUNNING},
                      {Op::Resume, false, Phase::RUNNING},
                      {Op::Pause, true, Phase::PAUSE},
                      {Op::Pause, false, Phase::PAUSE},
                      {Op::Start, false, Phase::PAUSE},
                      {Op::Resume, true, Phase::RUNNING},
                      {Op::Resume, false, Phase::RUNNING},
                      {Op::Stop, true, Phase::IDLE}},
                     {"kit.start", "upload.start:obj1", "kit.emptyFrame:keep", "kit.pause:0", "kit.resume:0",
                      "upload.stop", "upload.done", "kit.stop"}},
        // A start right after a stop waits until the stopped meeting's speech session was stopped.
        SequenceCase{"PauseStopQuickStart", true, false,
                     {kStart, {Op::Pause, true, Phase::PAUSE}, kStop, {Op::Start, false, Phase::STOPPING}, kRelease,
                      kStart, kStop, kRelease},
                     {"kit.start", "upload.start:obj1", "kit.emptyFrame:keep", "kit.pause:0", "upload.stop",
                      "upload.done", "kit.stop", "kit.start", "upload.start:obj1", "upload.stop", "upload.done",
                      "kit.stop"}},
        // The completion of an earlier meeting's upload, coming again, does not stop the next meeting.
        SequenceCase{"OldCompletionLeavesTheNextMeeting", true, false,
                     {kStart, kStop, kRelease, kStart, {Op::RepeatOldCompletion, true, Phase::RUNNING}, kStop,
                      kRelease},
                     {"kit.start", "upload.start:obj1", "upload.stop", "upload.done", "kit.stop", "kit.start",
                      "upload.start:obj1", "upload.stop", "upload.done", "kit.stop"}},
        // Destroy during a meeting: the whole stop, and the routing is back when destroy returns.
        SequenceCase{"DestroyDuringAMeeting", true, true,
                     {kStart, {Op::Destroy, true, Phase::IDLE}, {Op::Destroy, true, Phase::IDLE}},
                     {"kit.start", "upload.start:obj1", "upload.stop", "upload.done", "kit.stop"}}),
    [](const auto& info) { return std::string(info.param.name); });

class MeetingEngineTest : public SoundFixture {
protected:
    std::shared_ptr<NvMeetingManager> makeEngine() {
        NvMeetingManager::Collaborators c;
        c.kit = kit;
        c.upload = upload;
        c.buildRetryDelay = std::chrono::milliseconds(10);
        return EngineLifetime::make(c);
    }

    bool start(NvMeetingManager& engine) {
        return engine.start("wss", "otWss", "token", "user", "device", "record", "obj1", 0, "cn", "en");
    }

    // The recorder errors the engine reports, in errors (under lock).
    void listenForErrors(NvMeetingManager& engine) {
        NvMeetingManager::Events events;
        events.evtRecordError = [this](std::int64_t code, const std::string& msg) {
            std::lock_guard lk(lock);
            errors.emplace_back(code, msg);
        };
        engine.setEvents(events);
    }

    Journal journal;
    std::mutex lock;
    std::vector<std::pair<std::int64_t, std::string>> errors;
    std::shared_ptr<RecordingKit> kit = std::make_shared<RecordingKit>(journal);
    std::shared_ptr<HeldUpload> upload = std::make_shared<HeldUpload>(journal);
};

TEST_F(MeetingEngineTest, ChunksReachKitEncoderAndUpload) {
    upload->autoComplete = true;
    auto engine = makeEngine();
    ASSERT_TRUE(start(*engine));
    ASSERT_TRUE(nvtest::runUntil([&] { return kit->chunks >= 10; }));
    ASSERT_TRUE(engine->stop());
    EXPECT_EQ(kit->bytes, static_cast<std::uint64_t>(kit->chunks) * 6400u);
    EXPECT_EQ(kit->durationMs, static_cast<std::int64_t>(kit->chunks) * 100);
    EXPECT_GT(upload->mp3Bytes, 0u);
}

// The routing of a meeting, whatever the user's output was: the virtual device once, first, then
// a real output; never the aggregate itself.
struct RoutingCase {
    const char* name;
    const char* defaultSink;  // the default output before the meeting; nullptr: keep the headphones
    bool virtualGone;         // the virtual device does not exist at all
    std::vector<std::string> members;
};

void PrintTo(const RoutingCase& c, std::ostream* os) { *os << c.name; }

class MeetingRoutingTest : public MeetingEngineTest, public ::testing::WithParamInterface<RoutingCase> {};

TEST_P(MeetingRoutingTest, SubDevicesAndTheDefaultsAfterwards) {
    const auto& c = GetParam();
    upload->autoComplete = true;
    if (c.virtualGone) {  // hidden, unknown and not kept for a later show: no virtual device at all
        Driver::setVirtualDeviceId(0);
        std::filesystem::remove(Driver::hiddenSinkPath());
    }
    if (c.defaultSink) {
        if (std::string(c.defaultSink) == PulseServer::kVirtual) Driver::setShown(true);
        ASSERT_TRUE(outputByUid(c.defaultSink)->setAsDefaultOutputDevice());
    }
    ASSERT_TRUE(inputByUid(kUsbMic)->setAsDefaultInputDevice());
    const SoundState before = soundState();

    auto engine = makeEngine();
    ASSERT_TRUE(start(*engine));
    EXPECT_EQ(aggregateMembers(), c.members);
    EXPECT_EQ(AudioDevice::defaultOutputDevice()->name(), Driver::productSpeakerName);
    ASSERT_TRUE(nvtest::runUntil([&] { return kit->chunks >= 3; }));
    ASSERT_TRUE(engine->stop());
    engine->performSync([] {});
    EXPECT_FALSE(aggregateOutput());
    SoundState expected = before;
    if (c.defaultSink && std::string(c.defaultSink) == PulseServer::kVirtual) {
        // The virtual device is hidden again outside the meeting; the real output took its place.
        expected.sinks.erase(std::find(expected.sinks.begin(), expected.sinks.end(), PulseServer::kVirtual));
        expected.defaultSink = soundState().defaultSink;
        EXPECT_NE(expected.defaultSink, PulseServer::kVirtual);
    }
    EXPECT_EQ(soundState(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, MeetingRoutingTest,
    ::testing::Values(
        RoutingCase{"Headphones", nullptr, false, {PulseServer::kVirtual, PulseServer::kHeadphones}},
        RoutingCase{"BuiltInSpeaker", PulseServer::kSpeaker, false, {PulseServer::kVirtual, PulseServer::kSpeaker}},
        // The virtual device as the default output is not taken twice: the first real output plays.
        RoutingCase{"VirtualDeviceIsTheDefault", PulseServer::kVirtual, false,
                    {PulseServer::kVirtual, PulseServer::kSpeaker}},
        // Without a virtual device the aggregate plays into the real output alone.
        RoutingCase{"NoVirtualDevice", nullptr, true, {PulseServer::kHeadphones}}),
    [](const auto& info) { return std::string(info.param.name); });

// Defaults chosen during a meeting stay after it; the engine's aggregate gives way to the output it
// played into, and what the user had at the start comes back only where nothing else was chosen.
struct ChosenDuringMeetingCase {
    const char* name;
    const char* output;  // the output the user picks during the meeting; nullptr: none
    const char* input;   // likewise the input
    const char* outputAfter;
    const char* inputAfter;
};

void PrintTo(const ChosenDuringMeetingCase& c, std::ostream* os) { *os << c.name; }

class ChosenDuringMeetingTest : public MeetingEngineTest, public ::testing::WithParamInterface<ChosenDuringMeetingCase> {};

TEST_P(ChosenDuringMeetingTest, TheUsersChoiceStays) {
    const auto& c = GetParam();
    upload->autoComplete = true;
    auto engine = makeEngine();
    engine->addDeviceListeners();
    ASSERT_TRUE(start(*engine));
    ASSERT_EQ(AudioDevice::defaultOutputDevice()->name(), Driver::productSpeakerName);
    if (c.output) {
        ASSERT_TRUE(outputByUid(c.output)->setAsDefaultOutputDevice());
        // The engine plays the meeting into the new output and takes the default back.
        ASSERT_TRUE(nvtest::runUntil([&] {
            const auto def = AudioDevice::defaultOutputDevice();
            return aggregateMembers() == std::vector<std::string>{PulseServer::kVirtual, c.output} && def &&
                   def->name() == Driver::productSpeakerName;
        })) << ::testing::PrintToString(aggregateMembers());
    }
    if (c.input) {
        ASSERT_TRUE(inputByUid(c.input)->setAsDefaultInputDevice());
        engine->performSync([] {});
    }
    ASSERT_TRUE(engine->stop());
    engine->performSync([] {});
    EXPECT_FALSE(aggregateOutput());
    EXPECT_TRUE(nvtest::runUntil([&] {
        const auto s = soundState();
        return s.defaultSink == c.outputAfter && s.defaultSource == c.inputAfter;
    })) << soundState();
    engine->destroy();
    EXPECT_EQ(soundState().defaultSink, c.outputAfter);
    EXPECT_EQ(soundState().defaultSource, c.inputAfter);
}

INSTANTIATE_TEST_SUITE_P(
    Defaults, ChosenDuringMeetingTest,
    ::testing::Values(
        ChosenDuringMeetingCase{"NothingChosen", nullptr, nullptr, PulseServer::kHeadphones, PulseServer::kMicrophone},
        ChosenDuringMeetingCase{"OutputChosen", PulseServer::kSpeaker, nullptr, PulseServer::kSpeaker,
                                PulseServer::kMicrophone},
        ChosenDuringMeetingCase{"InputChosen", nullptr, kUsbMic, PulseServer::kHeadphones, kUsbMic},
        ChosenDuringMeetingCase{"BothChosen", PulseServer::kSpeaker, kUsbMic, PulseServer::kSpeaker, kUsbMic}),
    [](const auto& info) { return std::string(info.param.name); });

// Rebuilt while the aggregate is the default output: the aggregate is never a member of itself.
TEST_F(MeetingEngineTest, RebuildWhileTheAggregateIsTheDefault) {
    upload->autoComplete = true;
    auto engine = makeEngine();
    ASSERT_TRUE(start(*engine));
    ASSERT_EQ(AudioDevice::defaultOutputDevice()->name(), Driver::productSpeakerName);
    engine->buildAudioAggregate("again");
    EXPECT_EQ(aggregateMembers(), (std::vector<std::string>{PulseServer::kVirtual, PulseServer::kHeadphones}));
    ASSERT_TRUE(engine->stop());
    engine->performSync([] {});
    EXPECT_FALSE(aggregateOutput());
    EXPECT_EQ(AudioDevice::defaultOutputDevice()->uid(), std::optional<std::string>(PulseServer::kHeadphones));
}

// Work the main thread hands the engine keeps it alive until it has run: an engine dropped while
// that work waits behind a busy queue is torn down after it, never under it.
TEST_F(MeetingEngineTest, WorkQueuedFromTheMainThreadOutlivesTheLastReference) {
    auto engine = makeEngine();
    std::promise<void> release;
    auto busy = release.get_future().share();
    std::atomic<bool> blocked{false};
    engine->performAsync([&blocked, busy] {
        blocked = true;
        busy.wait();
    });
    ASSERT_TRUE(nvtest::runUntil([&] { return blocked.load(); }));
    auto device = std::make_shared<SupDeviceModel>();
    device->usbName = "Microphone";
    engine->updateSupportDeviceList(SupportDeviceList{device});  // queued behind the busy task
    std::weak_ptr<NvMeetingManager> weak = engine;
    engine.reset();
    const bool alive = !weak.expired();
    release.set_value();
    ASSERT_TRUE(alive) << "the engine went while its queued work had not run";
    EXPECT_TRUE(nvtest::runUntil([&] { return weak.expired(); }));
}

// A failing build or change says so; the page hears of the failed build once.
TEST_F(MeetingEngineTest, RoutingFailuresAreReportedAsFailures) {
    auto engine = makeEngine();
    listenForErrors(*engine);

    const auto speaker = outputByUid(PulseServer::kSpeaker);
    ASSERT_TRUE(speaker);
    ASSERT_TRUE(server.unloadModule(nvaudio::AudioSystem::shared().deviceById(speaker->id())->ownerModule));
    ASSERT_TRUE(nvtest::runUntil([] { return !outputByUid(PulseServer::kSpeaker); }));
    // The device object outlives the sink it named: nothing can be built from it.
    EXPECT_FALSE(engine->changeOutputAudioAggregateSubList("test", {*speaker}));
    EXPECT_FALSE(aggregateOutput());
    {
        std::lock_guard lk(lock);
        EXPECT_EQ(errors, (std::vector<std::pair<std::int64_t, std::string>>{{103, "buildAggregateFailed"}}));
    }
    // No aggregate to remove.
    EXPECT_FALSE(engine->changeOutputAudioAggregateSubList("test", {}));
    // A change of an aggregate that plays into a device that is gone fails too.
    const auto headphones = outputByUid(PulseServer::kHeadphones);
    ASSERT_TRUE(engine->changeOutputAudioAggregateSubList("test", {*headphones}));
    EXPECT_FALSE(engine->changeOutputAudioAggregateSubList("test", {*speaker}));
    EXPECT_TRUE(engine->changeOutputAudioAggregateSubList("test", {}));
    EXPECT_FALSE(aggregateOutput());
}

// A side whose capture ends for good (its device went away during the meeting) is reported as a
// recorder error for that side.
TEST_F(MeetingEngineTest, ALostCaptureSideIsReportedAsARecorderError) {
    upload->autoComplete = true;
    auto engine = makeEngine();
    listenForErrors(*engine);
    ASSERT_TRUE(start(*engine));
    ASSERT_TRUE(nvtest::runUntil([&] { return kit->chunks >= 3; }));

    const auto mic = nvaudio::AudioSystem::shared().deviceByUid(nvaudio::Direction::Input, PulseServer::kMicrophone);
    ASSERT_TRUE(mic);
    ASSERT_TRUE(server.unloadModule(mic->ownerModule));
    ASSERT_TRUE(nvtest::runUntil([&] {
        std::lock_guard lk(lock);
        return !errors.empty();
    }));
    {
        std::lock_guard lk(lock);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_LT(errors[0].first, 0);
        EXPECT_EQ(errors[0].second, "device: " + std::to_string(errors[0].first) + " - virtual: 0");
    }
    ASSERT_TRUE(engine->stop());
}

// Every operation runs on the engine's queue, from whatever thread it is asked.
TEST_F(MeetingEngineTest, OperationsFromManyThreadsKeepOneMeeting) {
    upload->autoComplete = true;
    auto engine = makeEngine();
    std::atomic<int> started{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 3; ++i) {
                if (start(*engine)) ++started;
                engine->pause(RECORDER_STATE_CHANGE_REASON::REASON_USER);
                engine->resume(RECORDER_STATE_CHANGE_REASON::REASON_USER);
                engine->setIsSoftInMute(i % 2 == 0);
                engine->stop();
            }
        });
    }
    for (auto& t : threads) t.join();
    engine->stop();
    engine->performSync([] {});
    EXPECT_GE(started.load(), 1);
    EXPECT_EQ(journal.count("kit.start"), journal.count("kit.stop"));
    EXPECT_EQ(journal.count("upload.start:obj1"), journal.count("upload.done"));
    EXPECT_EQ(engine->meetingPhase(), Phase::IDLE);
    EXPECT_FALSE(aggregateOutput());
}

// The speech service is told of the microphone that is recorded.
class NoticeCatcher final : public NvNotificationObserver {
public:
    void onNotification(const std::string&, const nlohmann::json& userInfo) override {
        std::lock_guard lk(lock);
        notices.push_back(userInfo.value("info", std::string()));
    }
    std::vector<std::string> taken() {
        std::lock_guard lk(lock);
        return std::exchange(notices, {});
    }
    std::mutex lock;
    std::vector<std::string> notices;
};

TEST_F(MeetingEngineTest, DeviceReportNamesTheRecordedMicrophone) {
    upload->autoComplete = true;
    auto catcher = std::make_shared<NoticeCatcher>();
    NvNotificationCenter::defaultCenter().addObserver(catcher, DeviceChangedNotification);
    ASSERT_TRUE(inputByUid(kUsbMic)->setAsDefaultInputDevice());
    const std::string recorded = inputByUid(kUsbMic)->name();
    auto engine = makeEngine();
    ASSERT_TRUE(start(*engine));

    engine->sendDeviceChangedToAsr();
    engine->performSync([] {});  // posted from the main thread
    const nlohmann::json expected = {{"code", "21"}, {"data", {{"deviceName", recorded}}}};
    EXPECT_EQ(catcher->taken(), std::vector<std::string>{expected.dump()});

    engine->setSupportDeviceArray(SupportDeviceList{});
    engine->onConnectWithRoute(0, 0, NvWebSocketType::ASR);
    engine->onConnectWithRoute(0, 0, NvWebSocketType::OT);  // the translation socket: nothing
    engine->performSync([] {});
    EXPECT_EQ(catcher->taken(), std::vector<std::string>{expected.dump()});

    ASSERT_TRUE(engine->pause(RECORDER_STATE_CHANGE_REASON::REASON_USER));
    engine->sendDeviceChangedToAsr();  // not running: nothing
    engine->performSync([] {});
    EXPECT_TRUE(catcher->taken().empty());
    ASSERT_TRUE(engine->stop());
    NvNotificationCenter::defaultCenter().removeObserver(catcher.get());
}

TEST(DeviceReport, TextsAndCodes) {
    auto own = std::make_shared<SupDeviceModel>();
    own->deviceModel = "M1";
    auto noModel = std::make_shared<SupDeviceModel>();
    const struct {
        SupDeviceModelRef device;
        std::string name;
        std::string text;
    } cases[] = {
        {own, "Conference Mic", R"({"code":"20","data":{"deviceModel":"M1","deviceName":"Conference Mic"}})"},
        {noModel, "X", R"({"code":"20","data":{"deviceName":"X"}})"},
        {nullptr, "Built-in", R"({"code":"21","data":{"deviceName":"Built-in"}})"},
        {nullptr, "", R"({"code":"21","data":{"deviceName":""}})"},
        {nullptr, "引号\"", R"({"code":"21","data":{"deviceName":"引号\""}})"},
    };
    for (const auto& c : cases) EXPECT_EQ(NvMeetingManager::deviceChangedReport(c.device, c.name), c.text) << c.name;
    EXPECT_EQ(micDeviceTypeFromRaw("20"), MicDeviceType::OwnDevice);
    EXPECT_EQ(micDeviceTypeFromRaw("21"), MicDeviceType::Normal);
    EXPECT_FALSE(micDeviceTypeFromRaw("22"));
    EXPECT_FALSE(micDeviceTypeFromRaw(""));
}

TEST(SupportDevices, ListTextsBothWays) {
    const auto list = supportDeviceListFromJson(
        R"([{"aliasName":"Osprey 2","usbName":"Cam","usbPid":"12","deviceModel":"O2","isCamera":false},null,7,
            {"aliasName":"Lark","btName":5}])");
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 4u);
    EXPECT_TRUE((*list)[0]->isCamera);  // from the alias, not from the text
    EXPECT_EQ((*list)[0]->usbPid, std::optional<std::string>("12"));
    EXPECT_FALSE((*list)[1]);
    EXPECT_FALSE((*list)[2]);
    EXPECT_FALSE((*list)[3]->isCamera);
    EXPECT_FALSE((*list)[3]->btName);  // not a text
    const auto again = supportDeviceListFromJson(supportDeviceListToJson(*list));
    ASSERT_TRUE(again);
    EXPECT_EQ(supportDeviceListToJson(*again), supportDeviceListToJson(*list));
    EXPECT_FALSE(supportDeviceListFromJson("{}"));
    EXPECT_FALSE(supportDeviceListFromJson("not json"));
    EXPECT_FALSE(supportDeviceListFromJson(""));
}

}  // namespace
