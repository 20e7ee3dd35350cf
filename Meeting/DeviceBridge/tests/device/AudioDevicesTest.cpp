// The page's audio device list and choices on a private sound server, and the repair of the
// virtual device by a restart of the sound server.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "AudioCore/AudioDevice.h"
#include "AudioCore/NvAggregateAudioDevice.h"
#include "DeviceBridgeRig.h"
#include "NvCommonLib/MainQueue.h"
#include "NvMeetingKit/AudioEnv.h"
#include "nvtest/PulseServer.h"

namespace {

using namespace devbridgetest;
using nvtest::PulseServer;

// Built-in speaker and microphone (by their device bus), a USB headset and microphone, the virtual
// device and a combined sink over the two speakers.
std::vector<std::string> soundModules() {
    // The order matters: a remapped source names its master and the combined sink names its
    // slaves, so tone1, tone2 and both speakers stand before the entries that refer to them.
    return {
        "module-null-sink sink_name=speaker sink_properties='device.description=Speaker device.bus=pci'",
        "module-null-sink sink_name=headphones sink_properties='device.description=Headphones device.bus=usb'",
        std::string("module-null-sink sink_name=") + PulseServer::kVirtual +
            " sink_properties='device.description=\"Virtual Audio\"'",
        "module-sine-source source_name=tone1 rate=48000 frequency=440",
        "module-remap-source source_name=builtin_mic master=tone1 source_properties='device.description=\"Built-in Mic\" device.bus=pci'",
        "module-sine-source source_name=tone2 rate=48000 frequency=880",
        "module-remap-source source_name=desk_mic master=tone2 source_properties='device.description=\"Desk Mic\" device.bus=usb'",
        "module-combine-sink sink_name=combined slaves=speaker,headphones sink_properties='device.description=Combined'",
    };
}

// Runs a bridge against a private sound server loaded with soundModules. The tests compare what
// the bridge answers with what AudioDevice reports for the same server.
class AudioDevices : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server.ok()) << server.log(); }

    // Returns the first device with this label, so the labels in soundModules have to stay
    // distinct within each direction.
    static std::optional<AudioDevice> named(const std::vector<AudioDevice>& list, const std::string& name) {
        for (const auto& d : list) {
            if (d.name() == name) return d;
        }
        return std::nullopt;
    }
    // Turns a label into the decimal id text that the page sends as deviceId. A missing device is
    // recorded as a test failure and gives an empty text.
    std::string idOf(bool input, const std::string& name) {
        const auto d = named(input ? AudioDevice::allInputDevices() : AudioDevice::allOutputDevices(), name);
        EXPECT_TRUE(d) << name;
        return d ? std::to_string(d->id()) : "";
    }
    static std::string defaultName(bool input) {
        const auto d = input ? AudioDevice::defaultInputDevice() : AudioDevice::defaultOutputDevice();
        return d ? d->name() : "";
    }

    // Declared before rig, so the server is up before the bridge is built and outlives it on the
    // way down.
    PulseServer server{soundModules()};
    BridgeRig rig;
};

// Builds the expected array from the device layer's own lists and compares it whole with the
// page's answer, so order, missing keys and extra entries all count.
TEST_F(AudioDevices, ListHasEveryDeviceInOrderWithTheNoneEntries) {
    PageDouble::Answer answer;
    rig.bridge->call("getMediaEnumerateDevices", nullptr, answer);
    ASSERT_TRUE(answer.wait());
    const auto list = nlohmann::json::parse(answer.text());

    // What each device must look like; the order is the device layer's (by id).
    struct Want {
        const char* name;
        const char* kind;
        bool builtIn;
        bool supported;
    };
    // Looked up by label. In the outputs below, Headphones alone is supported, because the engine
    // double's isSupportDevice accepts just that name.
    const std::map<std::string, Want> inputs = {
        {"Built-in Mic", {"Built-in Mic", "audioinput", true, false}},
        {"Desk Mic", {"Desk Mic", "audioinput", false, false}},
        {"Virtual Audio", {"Virtual Audio", "virtual", false, false}},
    };
    const std::map<std::string, Want> outputs = {
        {"Speaker", {"Speaker", "audiooutput", true, false}},
        {"Headphones", {"Headphones", "audiooutput", false, true}},
        {"Virtual Audio", {"Virtual Audio", "virtual", false, false}},
        {"Combined", {"Combined", "virtual", false, false}},  // an aggregate is virtual among the outputs
    };
    nlohmann::json expected = nlohmann::json::array();
    // The optional keys are left out when they do not apply, not written as 0 or false: the
    // Speaker entry gets isDefault 1 and no isNvDevice, the Headphones entry the reverse.
    auto add = [&](const AudioDevice& d, const std::map<std::string, Want>& wants, const char* otherKind) {
        nlohmann::json e{{"deviceId", std::to_string(d.id())}, {"label", d.name()}};
        auto it = wants.find(d.name());
        e["kind"] = it != wants.end() ? it->second.kind : otherKind;
        if (it != wants.end() && it->second.builtIn) e["isDefault"] = 1;
        if (it != wants.end() && it->second.supported) e["isNvDevice"] = true;
        expected.push_back(e);
    };
    std::size_t knownInputs = 0, knownOutputs = 0;
    for (const auto& d : AudioDevice::allInputDevices()) {
        knownInputs += inputs.count(d.name());
        add(d, inputs, "virtual");  // the plain tone sources and monitors are virtual devices
    }
    // The two "none" entries carry no deviceId and stand between the inputs and the outputs.
    expected.push_back({{"label", "无"}, {"kind", "audioinput"}});
    expected.push_back({{"label", "无"}, {"kind", "audiooutput"}});
    for (const auto& d : AudioDevice::allOutputDevices()) {
        knownOutputs += outputs.count(d.name());
        add(d, outputs, "audiooutput");
    }
    // The expected array comes from the same device layer as the answer, so a device that this
    // layer failed to list would be absent from both and go unnoticed. Counting the known labels,
    // three inputs and four outputs, catches that.
    EXPECT_EQ(knownInputs, inputs.size());
    EXPECT_EQ(knownOutputs, outputs.size());
    EXPECT_EQ(list, expected);
}

// Sends the page's choices one after another to a single bridge and checks the answer, the engine
// calls in their order and the server's default devices after each.
TEST_F(AudioDevices, ChoosingMicrophoneAndOutput) {
    const std::string deskMic = idOf(true, "Desk Mic");
    const std::string headphones = idOf(false, "Headphones");
    const std::string combined = idOf(false, "Combined");
    // The engine double rebinds its aggregate output as the engine does during a meeting.
    DeviceEngineHooks hooks = DeviceBridge::engineHooks();
    // The original hook is kept and called first, so the switch still shows up in the engine's
    // call list before the default output is moved.
    auto record = hooks.switchAggregateOutputDevice;
    hooks.switchAggregateOutputDevice = [record, combined](const std::string& tag) {
        record(tag);
        AudioHardwareUtil::setOutputDeviceByID(static_cast<std::uint32_t>(std::stoul(combined)));
    };
    DeviceBridge::setEngineHooks(hooks);

    struct Case {
        const char* handler;
        nlohmann::json data;
        bool answer;
        std::vector<std::string> engineCalls;
        std::string defaultInput;   // empty: unchanged
        std::string defaultOutput;  // empty: unchanged
    };
    // For the Headphones choice the bridge unmutes and then asks the engine to rebind
    // AggregateOutput. The hook above answers that by making Combined the default, so the expected
    // default output is Combined and not Headphones.
    const Case cases[] = {
        {"setMediaSourceDevice", {{"label", "无"}, {"kind", "audioinput"}}, true, {"inMute 1"}, "", ""},
        {"setMediaSourceDevice", {{"deviceId", deskMic}, {"label", "Desk Mic"}, {"kind", "audioinput"}}, true,
         {"inMute 0"}, "Desk Mic", ""},
        {"setMediaSinkDevice", {{"label", "无"}, {"kind", "audiooutput"}}, true, {"outMute 1"}, "", ""},
        {"setMediaSinkDevice", {{"deviceId", headphones}, {"label", "Headphones"}, {"kind", "audiooutput"}}, true,
         {"outMute 0", "switch rebind AggregateOutput"}, "", "Combined"},
        // No entry, or an id of no device: nothing changes.
        {"setMediaSourceDevice", {{"deviceId", "abc"}, {"kind", "audioinput"}}, false, {}, "", ""},
        {"setMediaSinkDevice", {{"deviceId", "4000000"}}, false, {}, "", ""},
        {"setMediaSinkDevice", {{"deviceId", "-1"}}, false, {}, "", ""},
        {"setMediaSourceDevice", "abc", false, {}, "", ""},
        {"setMediaSinkDevice", nlohmann::json::array({1}), false, {}, "", ""},
        {"setMediaSinkDevice", nullptr, false, {}, "", ""},
        {"setMediaSourceDevice", nlohmann::json::object(), false, {}, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.handler) + " " + c.data.dump());
        // The defaults are read anew before each case because the cases build on each other: once
        // Desk Mic is chosen, "unchanged" means Desk Mic for the rest of the table.
        const std::string inputBefore = defaultName(true);
        const std::string outputBefore = defaultName(false);
        // Drops what was recorded earlier, such as the "delegate" entry from the rig's
        // registration, so that only this case's calls are compared.
        rig.engine.takeCalls();
        PageDouble::Answer answer;
        rig.bridge->call(c.handler, c.data, answer);
        ASSERT_TRUE(answer.wait());
        EXPECT_EQ(answer.last(), c.answer);
        EXPECT_EQ(rig.engine.takeCalls(), c.engineCalls);
        const std::string wantIn = c.defaultInput.empty() ? inputBefore : c.defaultInput;
        const std::string wantOut = c.defaultOutput.empty() ? outputBefore : c.defaultOutput;
        // Polls rather than reading once, as the sound server may show the new default later than
        // the page gets its answer.
        EXPECT_TRUE(nvtest::runUntil([&] { return defaultName(true) == wantIn && defaultName(false) == wantOut; }))
            << defaultName(true) << " / " << defaultName(false);
    }
}

// Points the shared AudioEnv at a temporary folder and a recording runner, so a repair writes down
// its restart command instead of running it, and the user's consent comes from the agree flag.
class AudioRepair : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.ok()) << server.log();
        AudioEnv::getInstance().setRunner(runner);
        AudioEnv::getInstance().setPlace(AudioEnvPlace{conf.path() + "/", "pulse", ".pa", "systemctl --user restart pulseaudio"});
        // The question list shares the runner's mutex, so a test can read questions and restarts
        // together under one lock. No code may call into the bridge while holding it, or this
        // callback would block.
        DeviceBridge::setAudioRepairConfirmer([this](const std::string& title) {
            std::lock_guard lk(runner->m);
            questions.push_back(title);
            return agree.load();
        });
    }
    // The confirmer captures this fixture and AudioEnv is shared by the whole process, so all
    // three settings are undone before the members are destroyed.
    void TearDown() override {
        DeviceBridge::setAudioRepairConfirmer({});
        AudioEnv::getInstance().setRunner(nullptr);
        AudioEnv::getInstance().setPlace(std::nullopt);
    }
    // Installs a drop-in whose sink is the named one (one the server lists, or one it lacks).
    void setInstalled(bool installed, const std::string& sink = "MissingDevice") {
        // The path follows from the place given in SetUp, so this can be used only after that.
        const std::string path = AudioEnv::getInstance().installedPath();
        if (installed) {
            nvtest::writeFile(path, "load-module module-null-sink sink_name=" + sink +
                                        " sink_properties='device.description=\"Virtual Audio\"'\n");
        } else {
            std::remove(path.c_str());
        }
    }

    nvtest::TempDir conf;
    PulseServer server;
    std::shared_ptr<RecordingRunner> runner = std::make_shared<RecordingRunner>();
    std::vector<std::string> questions;  // under runner->m
    std::atomic<bool> agree{true};
    BridgeRig rig;
};

// Walks the combinations of reported state, installed drop-in and consent. A question needs a
// loss, an installed drop-in and a sink that the server does not list; a restart needs a yes on
// top. The declined case therefore counts one question and no restart.
TEST_F(AudioRepair, OnlyATrulyMissingDeviceRestartsTheSoundServerWhenTheUserAgrees) {
    struct Case {
        const char* name;
        bool isExist;
        bool installed;
        const char* sink;  // the drop-in's sink
        bool agreed;
        std::size_t questions;
        std::size_t restarts;
    };
    const Case cases[] = {
        {"lost, installed, agreed", false, true, "MissingDevice", true, 1, 1},
        {"lost, installed, declined", false, true, "MissingDevice", false, 1, 0},
        {"lost, not installed", false, false, "", true, 0, 0},
        // The maker's device attached and the virtual device there: no question, no restart.
        {"reported lost but listed", false, true, PulseServer::kVirtual, true, 0, 0},
        {"back, installed", true, true, "MissingDevice", true, 0, 0},
        {"back, not installed", true, false, "", true, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // The lock is held just for the reset. The confirmer and the runner take the same
            // mutex, so keeping it across VirtualAudioChange would stall the repair.
            std::lock_guard lk(runner->m);
            runner->lines.clear();
            runner->onMain.clear();
            questions.clear();
        }
        setInstalled(c.installed, c.sink);
        agree = c.agreed;
        rig.bridge->VirtualAudioChange(c.isExist);
        // Without this wait the cases that expect zero restarts could be checked before the repair
        // had decided anything.
        rig.bridge->waitForAudioRepair();
        std::lock_guard lk(runner->m);
        EXPECT_EQ(questions.size(), c.questions);
        for (const auto& q : questions) EXPECT_EQ(q, DeviceBridge::RESTART_AUDIO_TITLE);
        EXPECT_EQ(runner->lines.size(), c.restarts);
        // A restart can take long, so it has to run away from the main thread.
        for (bool main : runner->onMain) EXPECT_FALSE(main);
        EXPECT_TRUE(rig.page.events().empty());
    }
}

TEST_F(AudioRepair, OneRestartAtATime) {
    setInstalled(true);
    // Set before the first loss is reported, so the restart stays open inside runAsUser until
    // release is called.
    runner->hold = true;
    rig.bridge->VirtualAudioChange(false);
    // Waits until the restart is really under way; otherwise the next losses might arrive before
    // it and the test would not show an overlap.
    ASSERT_TRUE(nvtest::runUntil([&] {
        std::lock_guard lk(runner->m);
        return runner->running == 1;
    }));
    // Lost again while the restart runs (from the main thread and from another thread).
    rig.bridge->VirtualAudioChange(false);
    std::thread other([&] { rig.bridge->VirtualAudioChange(false); });
    other.join();
    runner->release();
    rig.bridge->waitForAudioRepair();
    {
        // maxRunning alone would also be 1 if the extra losses had been queued and run in turn.
        // The single recorded line shows that they were dropped.
        std::lock_guard lk(runner->m);
        EXPECT_EQ(runner->lines.size(), 1u);
        EXPECT_EQ(runner->maxRunning, 1);
    }
    // Once it has ended, a later loss restarts again.
    rig.bridge->VirtualAudioChange(false);
    // The hold is off since release, so this second restart passes straight through and brings the
    // total to two.
    rig.bridge->waitForAudioRepair();
    std::lock_guard lk(runner->m);
    EXPECT_EQ(runner->lines.size(), 2u);
}

// Reports both mixed pairs of the two flags and expects neither a restart nor a page event from
// them.
TEST_F(AudioRepair, DriverStatusWithoutWriterOnlyLogs) {
    rig.bridge->onVirtualAudioDetect(false, true);
    rig.bridge->onVirtualAudioDetect(true, false);
    rig.bridge->waitForAudioRepair();
    std::lock_guard lk(runner->m);
    EXPECT_TRUE(runner->lines.empty());
    EXPECT_TRUE(rig.page.events().empty());
}

}  // namespace
