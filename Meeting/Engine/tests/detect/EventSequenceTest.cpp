// Device events during a meeting, through the whole path: the private sound server's change, the
// event hub, the engine's queue, the device check, routing and the recorder. One table of meeting
// states (none, running, paused by the user, paused because the device went) and events (the
// supported device arriving or leaving, a new default input or output).
#include <gtest/gtest.h>

#include "AudioCore/Driver.h"
#include "DetectTestSupport.h"
#include "Engine/AudioDeviceEvents.h"

using nvaudio::AudioSystem;
using nvaudio::Direction;
using nvtest::PulseServer;

namespace {

enum class Phase { Idle, Running, PausedByUser, PausedByRemoval };
enum class Event { Arrive, Leave, DefaultInput, DefaultOutput };

const char* phaseName(Phase p) {
    switch (p) {
        case Phase::Idle: return "no meeting";
        case Phase::Running: return "running";
        case Phase::PausedByUser: return "paused by the user";
        case Phase::PausedByRemoval: return "paused by a removal";
    }
    return "";
}
const char* eventName(Event e) {
    switch (e) {
        case Event::Arrive: return "arrive";
        case Event::Leave: return "leave";
        case Event::DefaultInput: return "default input";
        case Event::DefaultOutput: return "default output";
    }
    return "";
}

std::vector<std::string> modules() {
    return {
        "module-null-sink " + deviceArgs("sink", PulseServer::kSpeaker, "Speaker", "pci"),
        "module-null-sink " + deviceArgs("sink", PulseServer::kHeadphones, "Headphones", "pci"),
        "module-null-sink " + deviceArgs("sink", PulseServer::kVirtual, Driver::virtualAudioName, "pci"),
        std::string("module-sine-source source_name=") + PulseServer::kMicrophone + " rate=48000 frequency=440",
        "module-null-source " + sourceArgs("headset", "Headset Mic"),
    };
}

constexpr const char* kSupported = R"([{"usbName":"Cantora M1","deviceModel":"M1"}])";

class EventSequenceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.ok()) << server.log();
        engine = makeEngine(kit);
        engine->setDeviceDelegate(delegate);
        engine->setSupportDeviceArray(supportDeviceListFromJson(kSupported));
    }
    void TearDown() override {
        if (engine) engine->destroy(std::chrono::seconds(10));
    }

    void startMeeting() {
        ASSERT_TRUE(engine->start("wss://speech.invalid", "wss://translate.invalid", "token", "user", "device",
                                  "record", "object", 0, "en", ""));
        ASSERT_EQ(engine->recorderState(), RecorderState::RUNNING);
    }

    // Waits until the engine has handled every event queued so far, plus the hub event that the
    // matcher picks out (queued behind the engine's own listener, which was registered first).
    template <class Trigger>
    void listEventHandled(const std::string& name, bool added, Trigger trigger) {
        auto done = std::make_shared<std::atomic<bool>>(false);
        std::weak_ptr<NvMeetingManager> weak = engine;
        auto handle = AudioDeviceEvents::shared().deviceListChangedEvent()->on([=](const ListChangedDevices& l) {
            for (const auto& d : added ? l.added : l.removed) {
                if (d.name() != name || d.hasInput()) continue;
                if (auto e = weak.lock()) e->performAsync([done] { *done = true; });
            }
        });
        trigger();
        ASSERT_TRUE(nvtest::runUntil([&] { return done->load(); })) << name;
    }
    template <class Trigger>
    void defaultEventHandled(AudioDeviceEventType type, const std::string& name, Trigger trigger) {
        auto done = std::make_shared<std::atomic<bool>>(false);
        std::weak_ptr<NvMeetingManager> weak = engine;
        auto handle = AudioDeviceEvents::addListener(type, false, [=](const AudioDevice& d) {
            if (d.name() != name) return;
            if (auto e = weak.lock()) e->performAsync([done] { *done = true; });
        });
        trigger();
        ASSERT_TRUE(nvtest::runUntil([&] { return done->load(); })) << name;
    }
    // Every device-list event the server reported so far has reached the hub's listeners: a marker
    // device comes and goes, and its removal is the last of them. It goes once the hub has seen it
    // come (a device that comes and goes between two looks at the list changes nothing).
    void flushHubEvents() {
        if (!AudioDeviceEvents::shared().isSubscribed()) return;
        ASSERT_TRUE(AudioSystem::shared().isAvailable());  // connected to this test's server
        const std::string uid = "marker" + std::to_string(++mMarkers);
        auto came = std::make_shared<std::atomic<bool>>(false);
        auto gone = std::make_shared<std::atomic<bool>>(false);
        auto handle = AudioDeviceEvents::shared().deviceListChangedEvent()->on([=](const ListChangedDevices& l) {
            for (const auto& d : l.added) {
                if (d.uid() == uid) *came = true;
            }
            for (const auto& d : l.removed) {
                if (d.uid() == uid) *gone = true;
            }
        });
        const auto module = server.loadModule("module-null-sink", "sink_name=" + uid);
        ASSERT_TRUE(module);
        ASSERT_TRUE(nvtest::runUntil([&] { return came->load(); }));
        ASSERT_TRUE(server.unloadModule(*module));
        ASSERT_TRUE(nvtest::runUntil([&] { return gone->load(); }));
    }
    std::string defaultOutputName() {
        const auto d = AudioDevice::defaultOutputDevice();
        return d ? d->name() : "";
    }
    // Lets the events the meeting's own set-up caused (the aggregate coming) pass first.
    void drain() {
        nvtest::spinFor(std::chrono::milliseconds(100));
        auto done = std::make_shared<std::atomic<bool>>(false);
        engine->performAsync([done] { *done = true; });
        ASSERT_TRUE(nvtest::runUntil([&] { return done->load(); }));
    }

    nvtest::ScopedUserDirs dirs;
    PulseServer server{modules()};
    std::shared_ptr<KitDouble> kit = std::make_shared<KitDouble>();
    std::shared_ptr<DelegateDouble> delegate = std::make_shared<DelegateDouble>();
    std::shared_ptr<NvMeetingManager> engine;
    int mMarkers = 0;
};

struct SequenceCase {
    Phase phase;
    Event event;
    RecorderState after;
    int deviceResumes;     // resumes with the device reason
    bool recorderStarted;  // the recorder was started again
    std::optional<bool> aggregateIsDefault;  // checked when set
};

TEST_F(EventSequenceTest, StatesAndEvents) {
    const std::vector<SequenceCase> cases = {
        {Phase::Running, Event::Arrive, RecorderState::RUNNING, 0, false, {}},
        {Phase::PausedByUser, Event::Arrive, RecorderState::PAUSE, 0, false, true},
        {Phase::PausedByRemoval, Event::Arrive, RecorderState::RUNNING, 1, true, true},
        {Phase::Running, Event::Leave, RecorderState::RUNNING, 0, false, {}},
        {Phase::PausedByUser, Event::Leave, RecorderState::PAUSE, 0, false, {}},
        {Phase::Running, Event::DefaultInput, RecorderState::RUNNING, 0, true, {}},
        {Phase::PausedByUser, Event::DefaultInput, RecorderState::PAUSE, 0, false, {}},
        {Phase::PausedByRemoval, Event::DefaultInput, RecorderState::PAUSE, 0, false, {}},
        {Phase::Running, Event::DefaultOutput, RecorderState::RUNNING, 0, false, true},
        {Phase::PausedByUser, Event::DefaultOutput, RecorderState::PAUSE, 0, false, true},
        {Phase::Idle, Event::DefaultOutput, RecorderState::IDLE, 0, false, false},
        {Phase::Idle, Event::Arrive, RecorderState::IDLE, 0, false, false},
    };
    for (const SequenceCase& c : cases) {
        SCOPED_TRACE(std::string(phaseName(c.phase)) + ", " + eventName(c.event));
        // A fresh engine and the user's own defaults for every case.
        if (engine) engine->destroy(std::chrono::seconds(10));
        engine = makeEngine(kit = std::make_shared<KitDouble>());
        engine->setDeviceDelegate(delegate);
        engine->setSupportDeviceArray(supportDeviceListFromJson(kSupported));
        // Confirmed before the case's own change is made: the event it waits for needs a change.
        ASSERT_TRUE(server.setDefaultSink(PulseServer::kSpeaker));
        ASSERT_TRUE(server.setDefaultSource(PulseServer::kMicrophone));

        std::unique_ptr<PluggedDevice> m1;
        if (c.event != Event::Arrive) {
            m1 = std::make_unique<PluggedDevice>(server, "m1", "Cantora M1");
            ASSERT_TRUE(m1->ok());
        }
        // What happened before this case reaches nobody: the new engine starts from here.
        flushHubEvents();
        engine->create();
        if (c.phase != Phase::Idle) startMeeting();
        if (c.phase == Phase::PausedByUser) {
            ASSERT_TRUE(engine->pause(RECORDER_STATE_CHANGE_REASON::REASON_USER));
        }
        if (c.phase == Phase::PausedByRemoval) {
            ASSERT_TRUE(engine->pause(RECORDER_STATE_CHANGE_REASON::REASON_DEVICE_DISCONNECT));
        }
        if (c.phase == Phase::Idle && c.aggregateIsDefault) {
            // An aggregate of the engine's name exists outside a meeting (made after start-up).
            // (The virtual device is hidden outside a meeting: it plays into the two speakers.)
            ASSERT_TRUE(AudioSystem::shared().createAggregate(Driver::productSpeakerName, "agg.idle",
                                                              {PulseServer::kHeadphones, PulseServer::kSpeaker}));
        }
        drain();
        NvMeetingManagerTestAccess::forgetRecorderStart(*engine);

        switch (c.event) {
            case Event::Arrive:
                listEventHandled("Cantora M1", true, [&] {
                    m1 = std::make_unique<PluggedDevice>(server, "m1", "Cantora M1");
                    ASSERT_TRUE(m1->ok());
                });
                break;
            case Event::Leave: listEventHandled("Cantora M1", false, [&] { m1->unplug(); }); break;
            case Event::DefaultInput:
                defaultEventHandled(AudioDeviceEventType::inputChanged, "Headset Mic",
                                    [&] { ASSERT_TRUE(server.pactl({"set-default-source", "headset"})); });
                break;
            case Event::DefaultOutput:
                defaultEventHandled(AudioDeviceEventType::outputChanged, "Headphones",
                                    [&] { ASSERT_TRUE(server.pactl({"set-default-sink", PulseServer::kHeadphones})); });
                break;
        }
        // Whatever the handler queued (the engine's own default changes included) has run.
        drain();

        EXPECT_EQ(engine->recorderState(), c.after);
        EXPECT_EQ(kit->deviceResumes.load(), c.deviceResumes);
        EXPECT_EQ(NvMeetingManagerTestAccess::recorderStarted(*engine), c.recorderStarted);
        if (c.aggregateIsDefault) {
            EXPECT_EQ(defaultOutputName() == Driver::productSpeakerName, *c.aggregateIsDefault) << defaultOutputName();
        }
        if (c.phase != Phase::Idle) {
            ASSERT_TRUE(engine->stop());
        }
        engine->waitUntilStopped(std::chrono::seconds(10));
        m1.reset();
    }
}

// The supported device is plugged in and pulled during a running meeting: the engine re-routes the
// computer's sound through [virtual device, the device's speaker] and back, the page and the device
// bridge hear of it, and the meeting goes on.
TEST_F(EventSequenceTest, HotPlugDuringARunningMeetingReroutes) {
    auto pageEvents = std::make_shared<std::atomic<int>>(0);
    NvMeetingManager::Events ev;
    ev.evtMediaDeviceChanged = [pageEvents] { ++*pageEvents; };
    engine->setEvents(ev);
    flushHubEvents();
    engine->create();
    startMeeting();
    flushHubEvents();
    drain();
    const auto aggregate = AudioDevice::defaultOutputDevice();
    ASSERT_TRUE(aggregate);
    ASSERT_EQ(aggregate->name(), Driver::productSpeakerName);

    std::unique_ptr<PluggedDevice> m1;
    listEventHandled("Cantora M1", true, [&] {
        m1 = std::make_unique<PluggedDevice>(server, "m1", "Cantora M1");
        ASSERT_TRUE(m1->ok());
    });
    ASSERT_TRUE(engine->isDeviceConnect());
    EXPECT_EQ(engine->getMicDeviceName().value_or(""), "Cantora M1");
    // The user picks the device's speaker: the aggregate plays into it and stays the default output.
    defaultEventHandled(AudioDeviceEventType::outputChanged, "Cantora M1",
                        [&] { ASSERT_TRUE(server.pactl({"set-default-sink", "m1"})); });
    drain();
    EXPECT_EQ(defaultOutputName(), Driver::productSpeakerName);
    EXPECT_EQ(AudioSystem::shared().aggregateSinks(aggregate->id()),
              (std::vector<std::string>{PulseServer::kVirtual, "m1"}));

    listEventHandled("Cantora M1", false, [&] { m1->unplug(); });
    drain();
    EXPECT_FALSE(engine->isDeviceConnect());
    EXPECT_EQ(engine->recorderState(), RecorderState::RUNNING);
    {
        std::lock_guard lk(delegate->lock);
        ASSERT_FALSE(delegate->deviceChanges.empty());
        EXPECT_FALSE(delegate->deviceChanges.back());  // the speaker went with the device
    }
    EXPECT_GT(pageEvents->load(), 0);
    // The device's aggregate went with it; the server fell back to another output, which the engine
    // routes through a new aggregate, so the computer's sound is still recorded.
    flushHubEvents();
    drain();
    EXPECT_EQ(defaultOutputName(), Driver::productSpeakerName);
    const auto now = AudioDevice::defaultOutputDevice();
    ASSERT_TRUE(now);
    const auto sinks = AudioSystem::shared().aggregateSinks(now->id());
    ASSERT_TRUE(sinks);
    ASSERT_EQ(sinks->size(), 2u);
    EXPECT_EQ((*sinks)[0], PulseServer::kVirtual);
    EXPECT_NE((*sinks)[1], "m1");
    ASSERT_TRUE(engine->stop());
}

}  // namespace
