// The meeting bridge's page handlers, its meeting actions and the speech kit's callbacks, driven
// from the stand-in page through the real bridge with a recording engine behind it.
#include <atomic>
#include <filesystem>
#include <mutex>

#include "Model/util/AppUtils.h"
#include "Model/cloud/EnvConfig.h"
#include "Model/store/PrefHelper.h"
#include "Model/util/TovGCDTimerTool.h"
#include "Model/store/TovMeetingInfoManager.h"
#include "NvCommonLib/LmGCDQueue.h"
#include "NvCommonLib/LmPrefManager.h"
#include "NvMeetingKit/NvMeetingKit.h"
#include "PageBridgeFixture.h"
#include "Shell/InputSource.h"
#include "Model/store/SecureStore.h"
#include "Model/store/TovUserInfoManager.h"
#include "nvtest/PrivateBus.h"
#include "nvtest/PulseServer.h"

namespace {

using Json = nlohmann::json;

// The engine and the kit as the bridge sees them: every call recorded, answers scripted.
struct EngineDouble {
    std::mutex lock;
    std::vector<std::string> calls;
    MeetingState state = MeetingState::IDLE;
    std::int64_t duration = 0;
    bool startAnswer = true;
    bool pauseAnswer = true;
    bool resumeAnswer = true;
    bool stopAnswer = true;
    bool muted = false;
    int closes = 0;
    std::string model = "Wren \"2\"";
    std::vector<std::string> lastStart;
    std::optional<NvMeetingType> lastType;

    void record(const std::string& call) {
        std::lock_guard l(lock);
        calls.push_back(call);
    }
    std::vector<std::string> taken() {
        std::lock_guard l(lock);
        return std::exchange(calls, {});
    }
    MeetingServices services() {
        MeetingServices s;
        s.startEngine = [this](const MeetingStartInfo& start) {
            record("start");
            std::lock_guard l(lock);
            lastStart = {start.userId, start.deviceId, start.recordId, start.objectId, start.language, start.translateLanguage};
            lastType = start.type;
            if (startAnswer) state = MeetingState::RUNNING;
            return startAnswer;
        };
        s.stopEngine = [this] {
            record("stop");
            std::lock_guard l(lock);
            const bool was = state != MeetingState::IDLE && stopAnswer;
            state = MeetingState::IDLE;
            return was;
        };
        s.pauseEngine = [this](RECORDER_STATE_CHANGE_REASON) {
            record("pause");
            std::lock_guard l(lock);
            if (!pauseAnswer || state != MeetingState::RUNNING) return false;
            state = MeetingState::PAUSE;
            return true;
        };
        s.resumeEngine = [this](RECORDER_STATE_CHANGE_REASON) {
            record("resume");
            std::lock_guard l(lock);
            if (!resumeAnswer || state != MeetingState::PAUSE) return false;
            state = MeetingState::RUNNING;
            return true;
        };
        s.destroyEngine = [this] { record("destroy"); };
        s.isDeviceConnect = [] { return true; };
        s.deviceModel = [this] {
            std::lock_guard l(lock);
            return model;
        };
        s.updateSupportDeviceList = [this](const std::optional<Json>& list) { record(list ? "list " + list->dump() : "list none"); };
        s.setSoftInMute = [this](bool mute) {
            record(mute ? "mute" : "unmute");
        };
        s.setPauseStateDisconnectDevice = [](std::function<void()>) {};
        s.meetingState = [this] {
            std::lock_guard l(lock);
            return state;
        };
        s.meetingDuration = [this] {
            std::lock_guard l(lock);
            return duration;
        };
        s.showFloatWindow = [this] { record("show"); };
        s.hideFloatWindow = [this] { record("hide"); };
        s.switchScreenIndex = [this](std::int64_t i) { record("screen " + std::to_string(i)); };
        s.screenCount = [] { return std::int64_t{2}; };
        s.screenIndex = [] { return std::int64_t{1}; };
        s.syncLightState = [](int) {};
        s.isCascaded = [] { return false; };
        s.announceLaunch = [this] { record("launch"); };
        s.closeApplication = [this] { record("close"); };
        s.isAutoTestMode = [] { return false; };
        return s;
    }
};

class MeetingHandlers : public PageBridgeFixture {
protected:
    void SetUp() override {
        PageBridgeFixture::SetUp();
        MeetingBridge::setServices(engine.services());
        openWithBridges();
        NvMeetingKit::getInstance().meetingType = NvMeetingType::NORMAL;
        PrefHelper::setMeetingStartCount(1);
    }
    void TearDown() override {
        TovGCDTimerTool::shared().cancelTimer(MeetingBridge::PAUSE_TIMER_NAME);
        MeetingBridge::setServices(MeetingServices{});
        PageBridgeFixture::TearDown();
    }
    void signIn() { ASSERT_TRUE(call("sendUserInfo", R"({"userId": 7, "mobile": "138", "QOLA-VESK-AUTH": "tok"})", false).is_null()); }
    // Pushes a marker after the meeting's work queue has run what it holds and waits for it on the
    // page: every event pushed before it has arrived by then. Returns the marker's index in events().
    std::size_t pushMarker() {
        meeting->optQueue()->dispatch_sync([] {});
        const std::string title = "marker " + std::to_string(++markers);
        MeetingBridge::evtTips(title, "");
        std::size_t at = 0;
        EXPECT_TRUE(nvtest::runUntil([&] {
            const auto all = events();
            for (at = 0; at < all.size(); ++at) {
                if (all[at].is_object() && all[at].value("event", "") == "tips" && all[at]["data"].value("title", "") == title) return true;
            }
            return false;
        }));
        return at;
    }
    int markers = 0;

    EngineDouble engine;
};

TEST_F(MeetingHandlers, StartPayloadsAreCheckedBeforeAnythingChanges) {
    signIn();
    struct Case {
        std::string payload;
        Json answer;
        bool engineCalled;
        std::string target;  // the target language the engine gets
        std::optional<NvMeetingType> type = std::nullopt;  // the kind in the start record
    };
    const std::vector<Case> cases = {
        {R"({"objectId":"o1","recordId":77,"type":1,"translateLang":"off"})", true, true, "en", NvMeetingType::TRANSLATE},
        {R"({"objectId":"o2","recordId":78,"type":0})", true, true, "", NvMeetingType::NORMAL},
        {R"({"objectId":"o3","recordId":79})", true, true, ""},
        {R"({"objectId":"o3b","recordId":79,"type":3})", true, true, ""},
        {R"({"objectId":"o4"})", false, false, ""},
        {R"({"objectId":"o5","recordId":77.5})", false, false, ""},
        {R"({"objectId":"o6","recordId":9223372036854775808})", false, false, ""},
        {R"({"objectId":7,"recordId":80})", false, false, ""},
        {R"("x")", false, false, ""},
    };
    for (const auto& c : cases) {
        engine.taken();
        {
            std::lock_guard l(engine.lock);
            engine.state = MeetingState::IDLE;
        }
        TovMeetingInfoManager::removeMeetingInfo();
        EXPECT_EQ(call("startMeeting", c.payload), c.answer) << c.payload;
        const auto calls = engine.taken();
        EXPECT_EQ(!calls.empty() && calls[0] == "start", c.engineCalled) << c.payload;
        if (c.engineCalled) {
            std::lock_guard l(engine.lock);
            EXPECT_EQ(engine.lastStart[0], "7");
            EXPECT_EQ(engine.lastStart[1].size(), 36u);
            EXPECT_EQ(engine.lastStart[1].rfind("mac_", 0), 0u);
            EXPECT_EQ(engine.lastStart[5], c.target) << c.payload;
            EXPECT_EQ(engine.lastType, c.type) << c.payload;
        } else {
            EXPECT_EQ(TovMeetingInfoManager::getMeetingInfo(), "") << "a refused start stores nothing: " << c.payload;
        }
        // The kind travels in the record; the bridge writes none onto the speech kit.
        EXPECT_EQ(NvMeetingKit::getInstance().meetingType.load(), NvMeetingType::NORMAL) << c.payload;
    }
    // The device id is made once.
    std::string first;
    {
        std::lock_guard l(engine.lock);
        first = engine.lastStart[1];
        engine.state = MeetingState::IDLE;
    }
    call("startMeeting", R"({"objectId":"o9","recordId":90})");
    std::lock_guard l(engine.lock);
    EXPECT_EQ(engine.lastStart[1], first);
}

TEST_F(MeetingHandlers, StartIsRefusedUnlessIdleAndAnswersTheEnginesResult) {
    signIn();
    struct Case {
        MeetingState state;
        bool engineAnswer;
        Json answer;
    };
    for (const auto& c : {Case{MeetingState::RUNNING, true, false}, Case{MeetingState::PAUSE, true, false},
                          Case{MeetingState::IDLE, false, false}, Case{MeetingState::IDLE, true, true}}) {
        {
            std::lock_guard l(engine.lock);
            engine.state = c.state;
            engine.startAnswer = c.engineAnswer;
        }
        EXPECT_EQ(call("startMeeting", R"({"objectId":"o","recordId":5})"), c.answer) << static_cast<int>(c.state);
    }
}

// The microphone check on a private sound server: without an input the start is refused before
// anything changes, and the page shows why.
TEST_F(MeetingHandlers, WithoutAMicrophoneTheStartIsRefusedWithTheTip) {
    signIn();
    // What a user of this desktop can do: connect a microphone, or choose an input in the sound settings.
    const std::string tip = "未找到可用的麦克风，请连接麦克风，或在系统的【设置-声音-输入】中选择并启用输入设备后再试";
    auto tipsShown = [&] {
        std::size_t n = 0;
        for (const auto& e : eventsNamed("tips")) n += e["data"]["subtitle"] == tip ? 1 : 0;
        return n;
    };
    for (bool microphone : {false, true}) {
        SCOPED_TRACE(microphone ? "a microphone" : "only an output's monitor");
        nvtest::PulseServer server(microphone ? nvtest::PulseServer::defaultModules()
                                              : std::vector<std::string>{"module-null-sink sink_name=speaker"});
        ASSERT_TRUE(server.ok()) << server.log();
        auto services = engine.services();
        services.hasMicrophone = [] { return InputSource::checkMicrophonePermission(); };
        MeetingBridge::setServices(services);
        {
            std::lock_guard l(engine.lock);
            engine.state = MeetingState::IDLE;
        }
        TovMeetingInfoManager::removeMeetingInfo();
        engine.taken();
        const std::size_t tipsBefore = tipsShown();
        EXPECT_EQ(call("startMeeting", R"({"objectId":"o","recordId":31})"), microphone);
        const auto calls = engine.taken();
        EXPECT_EQ(!calls.empty() && calls[0] == "start", microphone);
        EXPECT_EQ(TovMeetingInfoManager::getMeetingInfo().empty(), !microphone);
        if (!microphone) {
            EXPECT_TRUE(nvtest::runUntil([&] { return tipsShown() == tipsBefore + 1; }));
        } else {
            EXPECT_EQ(tipsShown(), tipsBefore);
        }
    }
}

TEST_F(MeetingHandlers, SmallHandlersAnswerAsThePageExpects) {
    signIn();
    struct Case {
        std::string handler;
        std::string data;
        Json answer;  // null: no answer
        std::vector<std::string> calls;
    };
    const std::vector<Case> cases = {
        {"setMute", R"({"source":"mic","data":true})", true, {"mute"}},
        {"setMute", R"({"data":false})", false, {"unmute"}},
        {"setMute", R"({"source":"mic"})", nullptr, {}},
        {"setMute", R"("x")", nullptr, {}},
        {"setSupportDeviceList", R"([{"deviceModel":"Wren"}])", nullptr, {R"(list [{"deviceModel":"Wren"}])"}},
        {"setSupportDeviceList", R"({"deviceModel":"Wren"})", nullptr, {"list none"}},
        {"getScreenInfo", "null", R"({"platform": "mac", "count": 2, "selectIndex":"1"})", {}},
        {"sendScreenInfo", R"({"selectIndex": 1})", true, {"screen 1"}},
        {"sendScreenInfo", R"({"selectIndex": 1e300})", true, {"screen -1"}},
        {"sendScreenInfo", R"({"selectIndex": "1"})", true, {}},
        {"showFloatWindow", "true", R"({"translateOn": true})", {"show"}},
        {"showFloatWindow", R"("yes")", nullptr, {}},
        {"getMeetingState", "null", R"({"isDeviceConnect": true, "deviceModel": "Wren \"2\"", "recordId": ""})", {}},
    };
    PrefHelper::setTransOn(true);
    for (const auto& c : cases) {
        engine.taken();
        EXPECT_EQ(call(c.handler, c.data, !c.answer.is_null()), c.answer) << c.handler << " " << c.data;
        EXPECT_EQ(call("printLog", "'handled after the call above'"), Json(true));
        EXPECT_EQ(engine.taken(), c.calls) << c.handler << " " << c.data;
    }
    // The recording form, once a meeting has a record id; its text is valid JSON.
    {
        std::lock_guard l(engine.lock);
        engine.duration = 75900;
    }
    NvMeetingKit::getInstance().meetingType = NvMeetingType::TRANSLATE;
    call("startMeeting", R"({"objectId":"o","recordId":1234,"type":1,"translateLang":"zh"})");
    const Json state = call("getMeetingState", "null");
    EXPECT_EQ(state, R"({"isDeviceConnect": true, "deviceModel": "Wren \"2\"", "recordId": 1234, "isRecording": true, "time": 75, "type": 1 })");
    EXPECT_FALSE(Json::parse(state.get<std::string>(), nullptr, false).is_discarded());
}

TEST_F(MeetingHandlers, CommandsRunInOrderOnTheWorkQueueAndARefusedPauseStartsNoTimer) {
    signIn();
    engine.taken();
    // Four commands at once from the page.
    webtest::runScript(view(), R"(standIn.call("startMeeting", {"objectId":"o","recordId":1});
                                 standIn.call("pauseMeeting", null); standIn.call("resumeMeeting", null);
                                 standIn.call("stopMeeting", null); return 1;)");
    ASSERT_TRUE(nvtest::runUntil([&] {
        std::lock_guard l(engine.lock);
        return engine.calls.size() >= 4;
    }));
    EXPECT_EQ(engine.taken(), (std::vector<std::string>{"start", "pause", "resume", "stop"}));

    {
        std::lock_guard l(engine.lock);
        engine.state = MeetingState::IDLE;
    }
    EXPECT_EQ(call("pauseMeeting", "null"), false);
    EXPECT_FALSE(TovGCDTimerTool::shared().timerExists(MeetingBridge::PAUSE_TIMER_NAME));
}

TEST_F(MeetingHandlers, PauseTimeOutAsksThePageAndThenStopsTheMeetingItself) {
    signIn();
    LmPrefManager::setObject(Json(0.2), "meetingStopGraceSeconds");
    ASSERT_EQ(call("startMeeting", R"({"objectId":"o","recordId":11})"), true);
    ASSERT_EQ(call("pauseMeeting", "null"), true);
    TovGCDTimerTool::shared().cancelTimer(MeetingBridge::PAUSE_TIMER_NAME);  // the ticks are driven here
    engine.taken();
    meeting->pauseCount = 0;
    for (int i = 0; i < 1801; ++i) meeting->pauseTick();
    ASSERT_TRUE(waitForEventsNamed("stopMeeting", 1));
    const auto stops = eventsNamed("stopMeeting");
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(stops[0]["data"]["reason"], 7);
    // The page does nothing: the bridge stops the meeting after the grace time.
    ASSERT_TRUE(nvtest::runUntil([&] {
        std::lock_guard l(engine.lock);
        return std::find(engine.calls.begin(), engine.calls.end(), "stop") != engine.calls.end();
    }));
    EXPECT_FALSE(meeting->recordId());
    LmPrefManager::removeKey("meetingStopGraceSeconds");
}

TEST_F(MeetingHandlers, LogoutClearsTheUserAndToggleEnvSwitchesThenCloses) {
    signIn();
    EXPECT_EQ(meeting->userId(), "7");
    EXPECT_EQ(call("logOut", "null", false), nullptr);
    EXPECT_FALSE(meeting->userId());
    EXPECT_FALSE(meeting->mobile());
    EXPECT_EQ(call("getUserInfo", "null"), "{}");
    EXPECT_EQ(call("startMeeting", R"({"objectId":"o","recordId":2})"), false);

    // The installed configuration the switch writes a user copy of.
    std::filesystem::create_directories(dirs.root() + "/resources/Config");
    std::filesystem::copy_file(nvtest::sourceDir() + "/data/resources/Config/ConfigInfo.plist",
                               dirs.root() + "/resources/Config/ConfigInfo.plist", std::filesystem::copy_options::overwrite_existing);
    struct Case {
        NvEnvironment from, to;
    };
    for (const auto& c : {Case{NvEnvironment::GrayRelease, NvEnvironment::ProRelease}, Case{NvEnvironment::ProRelease, NvEnvironment::GrayRelease},
                          Case{NvEnvironment::Beta, NvEnvironment::DevBeta}, Case{NvEnvironment::DevBeta, NvEnvironment::Beta}}) {
        ASSERT_TRUE(EnvConfig::setCurrentEnvironment(c.from));
        engine.taken();
        call("toggleEnv", "null", false);
        ASSERT_TRUE(nvtest::runUntil([&] { return EnvConfig::currentEnvironment() == c.to; }));
        EXPECT_EQ(engine.taken(), std::vector<std::string>{"close"});
    }
    EnvConfig::setCurrentEnvironment(NvEnvironment::ProRelease);
}

TEST_F(MeetingHandlers, KitCallbacksBecomePageEvents) {
    signIn();
    ASSERT_EQ(call("startMeeting", R"({"objectId":"o","recordId":21})"), true);
    double wall = 1000.0;
    MeetingBridge::setWallClock([&] { return wall; });
    const std::size_t before = events().size();

    meeting->onConnect(0, 0, NvWebSocketType::OT);   // the translation socket: nothing
    meeting->onConnect(0, 0, NvWebSocketType::ASR);  // first connect
    meeting->onConnect(0, 3, NvWebSocketType::ASR);  // a reconnect
    meeting->onDisConnect(0, NvWebSocketType::ASR);
    meeting->onDisConnect(0, NvWebSocketType::ASR);  // a second loss is not told again
    meeting->onMeetingStateChange(MeetingState::RUNNING, MeetingState::PAUSE, RECORDER_STATE_CHANGE_REASON::REASON_DEVICE_DISCONNECT);
    meeting->onMeetingStateChange(MeetingState::RUNNING, MeetingState::PAUSE, RECORDER_STATE_CHANGE_REASON::REASON_USER);
    meeting->onMeetingStateChange(MeetingState::PAUSE, MeetingState::RUNNING, RECORDER_STATE_CHANGE_REASON::REASON_DEVICE_DISCONNECT);
    meeting->onError(201725, "");  // running: the page is asked to stop (7)
    {
        std::lock_guard l(engine.lock);
        engine.state = MeetingState::PAUSE;
    }
    meeting->onError(201725, "");  // paused: nothing
    meeting->onReconnectFailed(0);  // stop (3)
    ASSERT_TRUE(nvtest::runUntil([&] { return eventsNamed("stopMeeting").size() >= 2; }));
    const std::size_t marker = pushMarker();  // anything more would have come before it

    std::vector<std::string> seen;
    const auto all = events();
    for (std::size_t i = before; i < marker; ++i) {
        const auto& e = all[i];
        if (!e.is_object()) continue;
        std::string name = e.value("event", "");
        if (name == "monitor") name += " " + e["data"].value("event", "");
        if (e.contains("data") && e["data"].is_object() && e["data"].contains("reason")) name += " " + e["data"]["reason"].dump();
        seen.push_back(name);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"monitor evt_asrsw_connect", "monitor evt_asrsw_connect", "monitor evt_asrsw_reconnect",
                                              "asr_disconnect", "pauseMeeting 2", "resumeMeeting 2", "stopMeeting 7", "stopMeeting 3"}));
    MeetingBridge::setWallClock({});
}

TEST_F(MeetingHandlers, DurationsAroundTheMaximumAndTheFiveSecondGuard) {
    signIn();
    ASSERT_EQ(call("startMeeting", R"({"objectId":"o","recordId":31})"), true);
    double wall = 5000.0;
    MeetingBridge::setWallClock([&] { return wall; });
    auto stopsNow = [&] { return eventsNamed("stopMeeting").size(); };
    meeting->onMeetingDurationUpdate(MeetingBridge::MEETING_MAX_DURATION - 1000);
    meeting->onMeetingDurationUpdate(MeetingBridge::MEETING_MAX_DURATION);  // asks to stop (2)
    meeting->optQueue()->dispatch_sync([] {});
    ASSERT_TRUE(nvtest::runUntil([&] { return stopsNow() == 1; }));
    wall += 1.0;
    meeting->onMeetingDurationUpdate(MeetingBridge::MEETING_MAX_DURATION + 1000);  // within 5 s: held back
    pushMarker();
    EXPECT_EQ(stopsNow(), 1u);
    wall += 5.0;
    meeting->onMeetingDurationUpdate(MeetingBridge::MEETING_MAX_DURATION + 6000);  // asked again
    meeting->optQueue()->dispatch_sync([] {});
    ASSERT_TRUE(nvtest::runUntil([&] { return stopsNow() == 2; }));
    EXPECT_EQ(eventsNamed("stopMeeting")[1]["data"]["reason"], 2);
    EXPECT_EQ(TovMeetingInfoManager::getMeetingDuration(), MeetingBridge::MEETING_MAX_DURATION + 6000);
    MeetingBridge::setWallClock({});
}

TEST_F(MeetingHandlers, ReconnectOffsetLifeCycleAndTermination) {
    std::string url, auth;
    std::int64_t version = -1;
    MeetingBridge::requestReConnOffsetInfo([&](const std::string& u, const std::string& a, std::int64_t v) {
        url = u;
        auth = a;
        version = v;
    });
    EXPECT_EQ(url, "https://" + EnvConfig::getHostUrl() + "/asr/getRecordVoiceStatisticsInfo");
    EXPECT_EQ(auth, "");
    EXPECT_EQ(version, AppUtils::getVersionCode());

    signIn();
    {
        std::lock_guard l(engine.lock);
        engine.state = MeetingState::RUNNING;
        engine.duration = 12300;
    }
    const auto syncs = eventsNamed("syncTime").size();
    meeting->onApplicationActive(true);
    ASSERT_TRUE(waitForEventsNamed("syncTime", syncs + 1));
    EXPECT_EQ(eventsNamed("syncTime").back()["data"]["time"], 11);
    {
        std::lock_guard l(engine.lock);
        engine.state = MeetingState::PAUSE;
    }
    meeting->onApplicationActive(true);
    pushMarker();
    EXPECT_EQ(eventsNamed("syncTime").size(), syncs + 1);
    engine.taken();
    meeting->onApplicationWillTerminate();
    EXPECT_EQ(engine.taken(), std::vector<std::string>{"destroy"});
}

// The desktop's Secret Service answers 3 s late while the store decides where secrets are kept. (The
// bus is this process's session bus before anything connects to one.)
// The bus and the service stay for the life of the test's process, as the process's session bus does.
// The bus starts no accessibility bus: the toolkit's accessibility bridge stays off.
nvtest::SecretServiceStandIn& keyringOnTheSessionBus(std::optional<std::chrono::milliseconds> answerAfter) {
    static const nvtest::ScopedEnv noAccessibilityBridge("NO_AT_BRIDGE", "1");
    static auto* bus = new nvtest::PrivateBus(nvtest::PrivateBus::Kind::Session);
    static auto* keyring = new nvtest::SecretServiceStandIn(*bus, answerAfter);
    return *keyring;
}

class WithALateKeyring : public MeetingHandlers {
protected:
    nvtest::SecretServiceStandIn& keyring = keyringOnTheSessionBus(std::chrono::milliseconds(3000));
};

// The page's "getUserInfo" is not answered while the store waits on the service (the handler returned,
// the main loop turns); its answer comes once the store has read the record, exactly once.
TEST_F(WithALateKeyring, GetUserInfoIsAnsweredOnceWhenTheStoreHasTheRecord) {
    ASSERT_TRUE(keyring.ok());
    SecureStore::prepare();
    ASSERT_TRUE(nvtest::runUntil([&] { return keyring.calls() > 0; }));
    std::vector<std::string> answers;
    TovUserInfoManager::getUserInfoStr([&](const std::string& text) { answers.push_back(text); });
    const int index = startCall("getUserInfo", "null");
    EXPECT_TRUE(answerOf(index).is_null()) << "answered before the store had read the record";
    ASSERT_TRUE(nvtest::runUntil([&] { return answerOf(index).is_object(); }, std::chrono::seconds(30)));
    EXPECT_EQ(answerOf(index)["data"], "{}");
    EXPECT_EQ(answers, std::vector<std::string>{"{}"});
    // Signed in meanwhile: later requests are answered at once with the record.
    signIn();
    EXPECT_EQ(nlohmann::json::parse(call("getUserInfo", "null").get<std::string>())["userId"], 7);
    nvtest::spinFor(std::chrono::milliseconds(100));
    EXPECT_EQ(answers.size(), 1u);
    SecureStore::flush();
}

// The desktop's Secret Service never answers (the store gives up on it after its own time limit).
class WithAHungKeyring : public MeetingHandlers {
protected:
    nvtest::SecretServiceStandIn& keyring = keyringOnTheSessionBus(std::nullopt);
};

// A start reports the meeting an earlier run left over, and keeping its token waits on the store: the
// speech kit's end of a meeting, on the main thread, does not wait for that report.
// Disabled: the case's premise, the work queue held by the leftover's report 300 ms after the start,
// holds in some runs and not in others (the queue is seen free within 300 ms). It stays here, to be
// enabled again once the case holds the queue by an event rather than by timing.
TEST_F(WithAHungKeyring, DISABLED_TheEndOfAMeetingDoesNotWaitForALeftoverReport) {
    ASSERT_TRUE(keyring.ok());
    signIn();
    ASSERT_TRUE(TovMeetingInfoManager::saveMeetingInfo(Json{{"objectId", "o0"}, {"recordId", "1"}}));
    ASSERT_TRUE(TovMeetingInfoManager::saveMeetingDuration(1000));
    SecureStore::prepare();
    ASSERT_TRUE(nvtest::runUntil([&] { return keyring.calls() > 0; }));
    const int start = startCall("startMeeting", R"({"objectId":"o","recordId":2})");
    // The work queue is held by the leftover's report (the fixture shows the condition).
    auto reached = std::make_shared<std::atomic<bool>>(false);
    meeting->optQueue()->dispatch_async([reached] { *reached = true; });
    nvtest::spinFor(std::chrono::milliseconds(300));
    ASSERT_FALSE(reached->load());
    const auto before = std::chrono::steady_clock::now();
    meeting->onMeetingStop(0, NvMeetingKit::getInstance().sessionGeneration());
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(100));
    ASSERT_TRUE(nvtest::runUntil([&] { return answerOf(start).is_object(); }, std::chrono::seconds(30)));
    ASSERT_TRUE(nvtest::runUntil([&] { return reached->load(); }));
    SecureStore::flush();
}

}  // namespace
