// The page events of the meeting, statistics, monitoring and playback bridges as the stand-in page
// receives them through the real JavaScript bridge.
#include <cmath>
#include <functional>
#include <thread>

#include "Model/store/PrefHelper.h"
#include "NvDevice/DeviceInfo.h"
#include "NvMeetingKit/AsrResult.h"
#include "NvMeetingKit/OtResult.h"
#include "PageBridgeFixture.h"
#include "WebBridge/JSBridgeManager.h"

namespace {

using Json = nlohmann::json;

class PageEventsTest : public PageBridgeFixture {};

// The senders take a reference, so callers dereference the pointer at once; json must therefore be
// text that fromJson accepts.
std::shared_ptr<OtResult> result(const char* json) { return OtResult::fromJson(json); }

// Events go out one at a time, and the page's list must grow by exactly one after each, so a
// sender that pushes twice or not at all fails at its own case.
TEST_F(PageEventsTest, EverySenderReachesThePageAsTheEventItNames) {
    // A fatal assertion inside a helper only returns from that helper. The wrapper ends this test
    // as well, before a bridge that was never set up is used through the fixture's members.
    ASSERT_NO_FATAL_FAILURE(openWithBridges());
    struct Case {
        const char* what;
        // Deferred, so that building the table sends nothing and the loop decides when each event
        // leaves.
        std::function<void()> send;
        // Compared as a whole, so a surplus or missing member fails. An event without "data"
        // differs from one whose "data" is an empty object: mediaDeviceChanged has none, closeApp
        // has an empty one. The nested braces become objects because each inner list is a pair
        // that starts with a string.
        Json expected;
    };
    // Values are converted on the way. Times lose their fraction toward zero: 59.9 gives 59 and
    // -0.5 gives 0. Costs are multiplied by 1000 and then cut: 1.2345 gives 1234, 0.0009 gives 0,
    // and NaN leaves "cost" out. Ids become numbers, "0042" to 42 and "-9" to -9, while "12a4"
    // leaves the message empty. A message that is not valid UTF-8 is replaced by an empty object,
    // and the event still goes out.
    const std::vector<Case> cases = {
        {"closeApp", [] { MeetingBridge::evtCloseApp([](bool) {}); }, {{"event", "closeApp"}, {"data", Json::object()}}},
        {"stop 1", [] { MeetingBridge::evtStopMeeting(MeetingBridge::STOP_REASON::REASON_USER_STOP, {}); },
         {{"event", "stopMeeting"}, {"data", {{"reason", 1}}}}},
        {"stop 2", [] { MeetingBridge::evtStopMeeting(MeetingBridge::STOP_REASON::REASON_MAX_DURATION, {}); },
         {{"event", "stopMeeting"}, {"data", {{"reason", 2}}}}},
        {"stop 3", [] { MeetingBridge::evtStopMeeting(MeetingBridge::STOP_REASON::REASON_NETWORK_ERROR, {}); },
         {{"event", "stopMeeting"}, {"data", {{"reason", 3}}}}},
        {"stop 5", [] { MeetingBridge::evtStopMeeting(MeetingBridge::STOP_REASON::REASON_CLOSE_APP, {}); },
         {{"event", "stopMeeting"}, {"data", {{"reason", 5}}}}},
        {"stop 7", [] { MeetingBridge::evtStopMeeting(MeetingBridge::STOP_REASON::REASON_PAUSE_TIMEOUT, {}); },
         {{"event", "stopMeeting"}, {"data", {{"reason", 7}}}}},
        {"tips", [] { MeetingBridge::evtTips("提示 \"quoted\"", "back\\slash\nnew line\ttab \x01 end"); },
         {{"event", "tips"}, {"data", {{"title", "提示 \"quoted\""}, {"subtitle", "back\\slash\nnew line\ttab \x01 end"}}}}},
        {"start 0", [] { MeetingBridge::evtStartMeeting(MeetingBridge::START_REASON::REASON_NORMAL, {}, {}); },
         {{"event", "startMeeting"}, {"data", {{"reason", 0}}}}},
        {"start 1", [] { MeetingBridge::evtStartMeeting(MeetingBridge::START_REASON::REASON_HERON_KEY, {}, {}); },
         {{"event", "startMeeting"}, {"data", {{"reason", 1}}}}},
        {"pause 1", [] { MeetingBridge::evtPauseMeeting(MeetingBridge::PAUSE_REASON::REASON_USER_PAUSE); },
         {{"event", "pauseMeeting"}, {"data", {{"reason", 1}}}}},
        {"pause 2", [] { MeetingBridge::evtPauseMeeting(MeetingBridge::PAUSE_REASON::REASON_DEVICE_DISCONN_PAUSE); },
         {{"event", "pauseMeeting"}, {"data", {{"reason", 2}}}}},
        {"resume 1", [] { MeetingBridge::evtResumeMeeting(MeetingBridge::PAUSE_REASON::REASON_USER_PAUSE); },
         {{"event", "resumeMeeting"}, {"data", {{"reason", 1}}}}},
        {"resume 2", [] { MeetingBridge::evtResumeMeeting(MeetingBridge::PAUSE_REASON::REASON_DEVICE_DISCONN_PAUSE); },
         {{"event", "resumeMeeting"}, {"data", {{"reason", 2}}}}},
        {"media", [] { MeetingBridge::evtMediaDeviceChanged(); }, {{"event", "mediaDeviceChanged"}}},
        {"asrtext final", [] { MeetingBridge::evtAsrText(*result(R"({"r":2,"t":"say \"hi\"\\\n","b":10,"e":20,"fr":"en"})")); },
         {{"event", "asrtext"}, {"data", {{"role", 2}, {"text", "say \"hi\"\\\n"}, {"begin", 10}, {"end", 20}}}}},
        {"asrtext interim", [] { MeetingBridge::evtAsrText(*result(R"({"r":1,"v":"partial"})")); },
         {{"event", "asrtext"}, {"data", {{"role", 1}, {"var", "partial"}}}}},
        {"translate", [] { MeetingBridge::evtTranslate(*result(R"({"r":0,"t":"你好","b":1,"e":2,"to":"cn"})"), "ignored"); },
         {{"event", "translate"}, {"data", {{"role", 0}, {"text", "你好"}, {"begin", 1}, {"end", 2}}}}},
        {"float shown", [] { MeetingBridge::evtShowFloatWindow(true, false); },
         {{"event", "showFloatWindow"}, {"data", {{"show", true}, {"translateOn", false}}}}},
        {"float hidden", [] { MeetingBridge::evtShowFloatWindow(false, true); },
         {{"event", "showFloatWindow"}, {"data", {{"show", false}, {"translateOn", true}}}}},
        {"documents", [] { MeetingBridge::evtUpdateDocumentList(); }, {{"event", "updateDocumentList"}}},
        {"network up", [] { MeetingBridge::evtNetwork(true); }, {{"event", "network"}, {"data", {{"state", "connect"}}}}},
        {"network down", [] { MeetingBridge::evtNetwork(false); }, {{"event", "network"}, {"data", {{"state", "disconnect"}}}}},
        {"statistics", [] { MeetingBridge::evtDataStatistics(); }, {{"event", "dataStatistics"}}},
        {"syncTime fraction", [this] { meeting->evtSyncTime(59.9); },
         {{"event", "syncTime"}, {"data", {{"isRecording", false}, {"time", 59}}}}},
        {"syncTime negative fraction", [this] { meeting->evtSyncTime(-0.5); },
         {{"event", "syncTime"}, {"data", {{"isRecording", false}, {"time", 0}}}}},
        {"screen full", [] { DataStatisticsBridge::sendScreenSwitch(true, "77"); },
         {{"event", "dataStatistics"},
          {"data", {{"page", "subCaptions"}, {"category", "Screen"}, {"event", "fullScreen"}, {"message", {{"recordId", "77"}}}}}}},
        {"screen single", [] { DataStatisticsBridge::sendScreenSwitch(false, "a\"b"); },
         {{"event", "dataStatistics"},
          {"data", {{"page", "subCaptions"}, {"category", "Screen"}, {"event", "singleScreen"}, {"message", {{"recordId", "a\"b"}}}}}}},
        {"translation on", [] { DataStatisticsBridge::sendTranslateSwitch(true, "5"); },
         {{"event", "dataStatistics"},
          {"data", {{"page", "subCaptions"}, {"category", "translation"}, {"event", "startTranslate"}, {"message", {{"recordId", "5"}}}}}}},
        {"translation off", [] { DataStatisticsBridge::sendTranslateSwitch(false, ""); },
         {{"event", "dataStatistics"},
          {"data", {{"page", "subCaptions"}, {"category", "translation"}, {"event", "stopTranslate"}, {"message", {{"recordId", ""}}}}}}},
        {"statistics unwritable message", [] { DataStatisticsBridge::sendDataStatistics("p", "c", "e", Json(std::string("\xff\xfe"))); },
         {{"event", "dataStatistics"}, {"data", {{"page", "p"}, {"category", "c"}, {"event", "e"}, {"message", Json::object()}}}}},
        {"monitor start", [] { MonitorBridge::evtAsrswStart("0042"); },
         {{"event", "monitor"}, {"data", {{"module", "asrsw"}, {"event", "evt_asrsw_start"}, {"message", {{"id", 42}}}}}}},
        {"monitor start letters", [] { MonitorBridge::evtAsrswStart("12a4"); },
         {{"event", "monitor"}, {"data", {{"module", "asrsw"}, {"event", "evt_asrsw_start"}, {"message", Json::object()}}}}},
        {"monitor connect", [] { MonitorBridge::evtAsrswConnect("7", 1.2345, true); },
         {{"event", "monitor"},
          {"data", {{"module", "asrsw"}, {"event", "evt_asrsw_connect"}, {"message", {{"id", 7}, {"cost", 1234}, {"first", true}}}}}}},
        {"monitor ready", [] { MonitorBridge::evtAsrswReady("7", 0.0009, false); },
         {{"event", "monitor"},
          {"data", {{"module", "asrsw"}, {"event", "evt_asrsw_ready"}, {"message", {{"id", 7}, {"cost", 0}, {"first", false}}}}}}},
        {"monitor ready NaN", [] { MonitorBridge::evtAsrswReady("7", std::nan(""), true); },
         {{"event", "monitor"},
          {"data", {{"module", "asrsw"}, {"event", "evt_asrsw_ready"}, {"message", {{"id", 7}, {"first", true}}}}}}},
        {"monitor reconnect", [] { MonitorBridge::evtAsrswReconnect("1234", 2); },
         {{"event", "monitor"},
          {"data", {{"module", "asrsw"}, {"event", "evt_asrsw_reconnect"}, {"message", {{"id", 1234}, {"times", 2}}}}}}},
        {"monitor stop", [] { MonitorBridge::evtAsrswStop("-9"); },
         {{"event", "monitor"}, {"data", {{"module", "asrsw"}, {"event", "evt_asrsw_stop"}, {"message", {{"id", -9}}}}}}},
        {"record start", [] { MonitorBridge::evtRecordStart(2.5); },
         {{"event", "monitor"}, {"data", {{"module", "recorder"}, {"event", "evt_record_start"}, {"message", {{"cost", 2500}}}}}}},
        {"record error", [] { MonitorBridge::evtRecordError(103, "buildAggregateFailed"); },
         {{"event", "monitor"},
          {"data", {{"module", "recorder"}, {"event", "evt_record_error"}, {"message", {{"errCode", 103}, {"errMsg", "buildAggregateFailed"}}}}}}},
        {"feedback", [] { MonitorBridge::evtUserFeedback("it \"broke\"\n", "Mac_1_20260101000000.zip"); },
         {{"event", "monitor"},
          {"data", {{"module", "user"}, {"event", "evt_user_feedback"}, {"message", {{"data", "it \"broke\"\n"}, {"file", "Mac_1_20260101000000.zip"}}}}}}},
        {"app close", [] { MonitorBridge::evtUserAppClose(); },
         {{"event", "monitor"}, {"data", {{"module", "user"}, {"event", "evt_user_app_close"}, {"message", {{"data", "device-1"}}}}}}},
        {"player pause", [] { DetailBridge::evtPlayerPause({}); }, {{"event", "evtPlayerPause"}, {"data", Json::object()}}},
        {"player play", [] { DetailBridge::evtPlayerPlay({}); }, {{"event", "evtPlayerPlay"}, {"data", Json::object()}}},
        {"player seek", [] { DetailBridge::evtPlayerSeekTo(1500, {}); }, {{"event", "evtPlayerSeekTo"}, {"data", {{"ts", 1500}}}}},
    };
    // Must be stored before the loop reaches "app close", whose expected data is this id.
    PrefHelper::saveDeviceId("device-1");
    for (std::size_t i = 0; i < cases.size(); ++i) {
        cases[i].send();
        // The page receives asynchronously, so the count is awaited before the list is read.
        // Stopping here on failure matters, because the later indexes assume that all earlier
        // events arrived.
        ASSERT_TRUE(waitForEvents(i + 1)) << cases[i].what;
        const auto got = events();
        // Exactly i + 1, which also catches an extra event from the case before. It has to be
        // fatal, since got[i] below would read past the end of a shorter list.
        ASSERT_EQ(got.size(), i + 1) << cases[i].what;
        EXPECT_EQ(got[i], cases[i].expected) << cases[i].what;
    }
    // Results with no text at all make no event (an empty data member would not parse).
    MeetingBridge::evtAsrText(*OtResult::create());
    MeetingBridge::evtTranslate(*OtResult::create(), "x");
    // A marker that does arrive. Had either empty result above made an event, it would have come
    // first and the count below would be cases.size() + 2 or more.
    MeetingBridge::evtTips("last", "");
    ASSERT_TRUE(waitForEvents(cases.size() + 1));
    EXPECT_EQ(events().back().value("event", ""), "tips");
    EXPECT_EQ(events().size(), cases.size() + 1);
}

// Senders called while no bridge is registered must drop their events, not queue them for later,
// and must leave no callback behind.
TEST_F(PageEventsTest, EventsSentBeforeRegistrationNeverReachThePage) {
    // Opens the page without the bridges, unlike openWithBridges, so the static senders find no
    // instance.
    open();
    ASSERT_TRUE(waitPageReady());
    MeetingBridge::evtTips("early", "dropped");
    MonitorBridge::evtAsrswStart("1");
    DataStatisticsBridge::sendScreenSwitch(true, "1");
    // Would turn true if the callback handed over here survived until the detail bridge exists and
    // the page reports "play".
    bool told = false;
    DetailBridge::evtPlayerPlay([&](const std::string&, std::int64_t) { told = true; });
    // With no meeting bridge there is still an answer, the empty string.
    EXPECT_EQ(MeetingBridge::getRecordId(), "");
    EXPECT_FALSE(MeetingBridge::instance());
    // Only a first look, as an event might still be under way; the count of one after "late"
    // settles it.
    EXPECT_TRUE(events().empty());

    meeting = std::make_shared<MeetingBridge>();
    monitor = std::make_shared<MonitorBridge>();
    statistics = std::make_shared<DataStatisticsBridge>();
    detail = std::make_shared<DetailBridge>();
    // The page is already up, so these bridges have to become usable when they are set, with no
    // reload in between.
    ctrl->bridgeManager()->setPageBridge(PageBridgeSlot::Meeting, meeting);
    ctrl->bridgeManager()->setPageBridge(PageBridgeSlot::Monitor, monitor);
    ctrl->bridgeManager()->setPageBridge(PageBridgeSlot::DataStatistics, statistics);
    ctrl->bridgeManager()->setPageBridge(PageBridgeSlot::Detail, detail);
    EXPECT_EQ(MeetingBridge::instance(), meeting);
    // The callback given before registration was dropped with its event.
    EXPECT_TRUE(call("audioPlayerUpdate", "{status: 'play', time: 3}", false).is_null());
    EXPECT_FALSE(told);
    MeetingBridge::evtTips("late", "sent");
    // The early events would have reached the page before this one.
    ASSERT_TRUE(waitForEvents(1));
    // One and not four: the three early events are gone for good.
    ASSERT_EQ(events().size(), 1u);
    EXPECT_EQ(events()[0]["data"]["title"], "late");
    // The early event's text was still built and logged, so the log shows events that the page did
    // not get.
    EXPECT_TRUE(logText().find("JSBridgeImpl setEvent: {\"event\": \"tips\", \"data\": {\"title\": \"early\"") != std::string::npos);
}

// A report counts only if it is well formed and changes the status or the time, and after "finish"
// only "play" is accepted. The callback is told of accepted reports alone.
TEST_F(PageEventsTest, PlayerReportsFromThePageDriveTheStateMachine) {
    ASSERT_NO_FATAL_FAILURE(openWithBridges());
    struct Case {
        const char* what;
        // JavaScript source text, not JSON: the keys are bare and the quotes single.
        std::vector<const char*> reports;  // data literals the page sends, in order
        // The calls the callback must get, in order; shorter than reports wherever a report is
        // ignored.
        std::vector<std::pair<std::string, std::int64_t>> told;
        std::pair<std::string, std::int64_t> state;
    };
    // In the first case the second (play, 10) equals the current state and is silent, while (play,
    // 11) differs in time and is told. After (finish, 300) the pause and the seek are ignored and
    // (play, 0) is taken. Fractions are cut toward zero, 12.7 to 12 and -3.9 to -3. A missing or
    // mistyped field, or a time such as 1e300 that no 64-bit integer can hold, leaves ("idle", 0).
    // The status may be any string, known or not.
    const std::vector<Case> cases = {
        {"repeat is no change", {"{status: 'play', time: 10}", "{status: 'play', time: 10}", "{status: 'play', time: 11}"},
         {{"play", 10}, {"play", 11}}, {"play", 11}},
        {"after finish only play", {"{status: 'finish', time: 300}", "{status: 'pause', time: 300}", "{status: 'seek', time: 5}", "{status: 'play', time: 0}"},
         {{"finish", 300}, {"play", 0}}, {"play", 0}},
        {"fraction cut", {"{status: 'seek', time: 12.7}", "{status: 'seek', time: -3.9}"}, {{"seek", 12}, {"seek", -3}}, {"seek", -3}},
        {"missing or wrong fields", {"{status: 'pause'}", "{status: 'pause', time: '5'}", "{time: 5}", "{status: 3, time: 5}", "'text'", "[1]", "null",
                                     "{status: 'pause', time: 1e300}"},
         {}, {"idle", 0}},
        {"status change alone", {"{status: 'load', time: 0}", "{status: 'loaded', time: 0}", "{status: 'any text', time: 0}"},
         {{"load", 0}, {"loaded", 0}, {"any text", 0}}, {"any text", 0}},
    };
    for (const auto& c : cases) {
        // A fresh bridge per case: the state starts as ("idle", 0).
        detail = std::make_shared<DetailBridge>();
        ctrl->bridgeManager()->setPageBridge(PageBridgeSlot::Detail, detail);
        std::vector<std::pair<std::string, std::int64_t>> told;
        // Sent for its callback, which is how a listener is installed. It holds told by reference,
        // so the next sender must replace it before the page reports again.
        DetailBridge::evtPlayerSeekTo(0, [&](const std::string& status, std::int64_t time) { told.emplace_back(status, time); });
        // The page gets null for accepted and ignored reports alike, so the result cannot tell
        // them apart.
        for (const char* report : c.reports) EXPECT_TRUE(call("audioPlayerUpdate", report, false).is_null()) << c.what;
        // The callback may run after the call has returned, so its count is awaited before the
        // lists are compared.
        EXPECT_TRUE(nvtest::runUntil([&] { return told.size() >= c.told.size(); })) << c.what;
        EXPECT_EQ(told, c.told) << c.what;
        EXPECT_EQ(std::make_pair(detail->audioState(), detail->progress()), c.state) << c.what;
    }
    // A later sender's callback takes over, also from another thread.
    std::vector<std::string> first;
    std::vector<std::string> second;
    DetailBridge::evtPlayerPause([&](const std::string& s, std::int64_t) { first.push_back(s); });
    call("audioPlayerUpdate", "{status: 'pause', time: 1}", false);
    EXPECT_TRUE(nvtest::runUntil([&] { return !first.empty(); }));
    // Joined before the page reports, so the new callback is certainly in place by then.
    std::thread([&] { DetailBridge::evtPlayerPlay([&](const std::string& s, std::int64_t) { second.push_back(s); }); }).join();
    // Differs from the state (pause, 1) left by the previous report; a repeat would be silent and
    // the wait below would run out.
    call("audioPlayerUpdate", "{status: 'play', time: 2}", false);
    EXPECT_TRUE(nvtest::runUntil([&] { return !second.empty(); }));
    // Still just "pause": the second report went to the new callback alone, not to both.
    EXPECT_EQ(first, std::vector<std::string>{"pause"});
    EXPECT_EQ(second, std::vector<std::string>{"play"});
}

// Senders on four threads race with three page reloads. Events may be lost around a reload, so no
// total is checked, only that what arrives is intact and that sending still works afterwards.
TEST_F(PageEventsTest, FourThreadsPushWhileThePageReloads) {
    ASSERT_NO_FATAL_FAILURE(openWithBridges());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, this] {
            // 200 events per thread, 800 in all, dealt in turn to four senders by i % 4.
            for (int i = 0; i < 200; ++i) {
                switch (i % 4) {
                    // Long, and ending in a quote, a backslash and a line break, so that text cut
                    // short or badly escaped would not parse on the page.
                    case 0: MeetingBridge::evtTips("thread " + std::to_string(t), std::string(2000, 'x') + "\"\\\n" + std::to_string(i)); break;
                    case 1: MonitorBridge::evtAsrswReconnect(std::to_string(i), t); break;
                    // Within this branch i % 8 is either 2 or 6, so the switch alternates between
                    // on and off.
                    case 2: DataStatisticsBridge::sendTranslateSwitch(i % 8 == 2, std::to_string(t)); break;
                    // Goes through the fixture's bridge and not a static sender, so meeting must
                    // not be replaced while the threads run.
                    default: meeting->evtSyncTime(i + 0.5); break;
                }
                if (i % 50 == 0) std::this_thread::yield();
            }
        });
    }
    for (int r = 0; r < 3; ++r) {
        // Read before the reload. Read afterwards, it might already include the new load, and the
        // wait for a higher count would not end in time.
        const int loads = ctrl->pageLoadsFinished();
        ctrl->reload();
        // Non-fatal on purpose here: an ASSERT would return with the threads still joinable, and
        // destroying a joinable std::thread ends the process.
        EXPECT_TRUE(nvtest::runUntil([&] { return ctrl->pageLoadsFinished() > loads; }));
        EXPECT_TRUE(waitPageReady());
    }
    // All senders must be done before "after" is sent, or one of their events could follow it and
    // it would not be the last in the list.
    for (auto& th : threads) th.join();
    MeetingBridge::evtTips("after", "all");
    EXPECT_TRUE(nvtest::runUntil([&] {
        const auto e = events();
        // The object check comes first because value() throws on other types. The list is const,
        // so ["data"] needs the key to exist, which holds for the events sent in this test.
        return !e.empty() && e.back().is_object() && e.back()["data"].value("title", "") == "after";
    }));
    // Whatever arrived arrived whole: every event parses and names itself.
    for (const auto& e : events()) {
        ASSERT_TRUE(e.is_object()) << e.dump();
        EXPECT_TRUE(e.contains("event")) << e.dump();
    }
}

// Bridges are registered in a fixed slot order, whatever order they were set in, and those set
// later are registered at once.
TEST(HubSlots, PageBridgesGetTheJavaScriptBridgeInTheirOrder) {
    struct Recorder : IBridge {
        Recorder(std::vector<std::string>& log, std::string name) : log(log), name(std::move(name)) {}
        void registerBridge(const std::shared_ptr<NvJSBridge>& bridge) override {
            // The base class still gets the bridge; the override only adds the note of when it was
            // called.
            IBridge::registerBridge(bridge);
            log.push_back(name);
        }
        // A reference to the test's list, which therefore has to outlive the hub that owns the
        // recorders; order is declared before hub for that.
        std::vector<std::string>& log;
        std::string name;
    };
    std::vector<std::string> order;
    JSBridgeManager hub;
    // Set in another order than they register.
    const std::pair<PageBridgeSlot, const char*> slots[] = {{PageBridgeSlot::Detail, "detail"},   {PageBridgeSlot::Device, "device"},
                                                           {PageBridgeSlot::Monitor, "monitor"}, {PageBridgeSlot::Meeting, "meeting"},
                                                           {PageBridgeSlot::File, "file"}};
    for (const auto& [slot, name] : slots) hub.setPageBridge(slot, std::make_shared<Recorder>(order, name));
    // Setting a slot registers nothing until the hub itself has been given the JavaScript bridge.
    EXPECT_TRUE(order.empty());
    // A null bridge will do, as only the calls are recorded; the hub counts as registered
    // afterwards all the same.
    hub.registerBridge(nullptr);
    // Set as detail, device, monitor, meeting, file, but registered in this order. The
    // DataStatistics slot is still empty and is passed over.
    EXPECT_EQ(order, (std::vector<std::string>{"file", "meeting", "monitor", "device", "detail"}));
    // A bridge set after the registration is registered at once; an empty slot stays empty.
    hub.setPageBridge(PageBridgeSlot::DataStatistics, std::make_shared<Recorder>(order, "statistics"));
    EXPECT_EQ(order.back(), "statistics");
    // Null empties the slot, even after registration when a bridge would be registered at once,
    // and the other slots keep theirs.
    hub.setPageBridge(PageBridgeSlot::File, nullptr);
    EXPECT_FALSE(hub.pageBridge(PageBridgeSlot::File));
    EXPECT_TRUE(hub.pageBridge(PageBridgeSlot::Monitor));
}

}  // namespace

namespace {

// Puts the meeting bridge's services back when the test ends.
struct ServicesGuard {
    // A copy taken at construction, so the guard must be created before the test calls
    // setServices.
    MeetingServices saved = MeetingBridge::services();
    ~ServicesGuard() { MeetingBridge::setServices(saved); }
};

// A device change is pushed while the meeting runs or is paused, and dropped when it is idle.
TEST_F(PageEventsTest, DeviceStateReachesThePageOnlyDuringAMeeting) {
    ASSERT_NO_FATAL_FAILURE(openWithBridges());
    ServicesGuard guard;
    MeetingState meetingState = MeetingState::IDLE;
    // Starts from the saved set so that just one service is replaced and the others keep working.
    MeetingServices services = guard.saved;
    // Captured by reference, so the loop changes what the bridge sees by assigning the variable,
    // without setting the services again.
    services.meetingState = [&] { return meetingState; };
    MeetingBridge::setServices(services);
    struct Case {
        MeetingState meeting;
        DEVICE_STATE device;
        const char* event;  // none: nothing pushed
    } cases[] = {
        {MeetingState::IDLE, DEVICE_STATE::DISCONNECTED, nullptr},
        {MeetingState::IDLE, DEVICE_STATE::CONNECTED, nullptr},
        {MeetingState::RUNNING, DEVICE_STATE::DISCONNECTED, "dev_disconnect"},
        {MeetingState::PAUSE, DEVICE_STATE::CONNECTED, "dev_connect"},
        {MeetingState::RUNNING, DEVICE_STATE::NONE, "dev_connect"},
    };
    // Events reach the page in the order they were sent: a case that pushes nothing is checked when
    // the next pushed event arrives with nothing before it.
    std::size_t expected = events().size();
    for (const auto& c : cases) {
        // Set before the call, since the bridge asks for the meeting state while it handles the
        // device change.
        meetingState = c.meeting;
        meeting->onDeviceStateChange(c.device);
        if (!c.event) continue;
        ASSERT_TRUE(waitForEvents(++expected)) << c.event;
        // If the two idle cases had pushed anything, the list would already be longer than
        // expected when "dev_disconnect" arrives.
        EXPECT_EQ(events().size(), expected) << c.event;
        // The whole message is the event name, with no "data" member. NONE is reported as
        // "dev_connect", just as CONNECTED is.
        EXPECT_EQ(events().back(), (Json{{"event", c.event}}));
    }
    ASSERT_NE(cases[std::size(cases) - 1].event, nullptr);  // the last case pushes: nothing after it goes unchecked
}

// Four things must hold for a line to be written: auto-test mode, an open file, a result, and a
// text in it. Each case but "a text" takes one of them away.
TEST(MeetingAutoTestResults, OnlyResultsWithATextAreWrittenAndOnlyInAutoTestMode) {
    nvtest::TempDir dir;
    const std::string path = dir.file("auto_test.txt");
    ServicesGuard guard;
    bool autoTest = false;
    MeetingServices services = guard.saved;
    services.isAutoTestMode = [&] { return autoTest; };
    MeetingBridge::setServices(services);
    auto bridge = std::make_shared<MeetingBridge>();
    auto withText = AsrResult::fromJson(R"({"code":"8","data":{"eof":true,"role":1,"text":"hello","begin":0,"end":900}})");
    // An interim result: it carries "var" in place of "text" and so must not be written.
    auto noText = AsrResult::fromJson(R"({"code":"8","data":{"eof":false,"role":1,"var":"hel"}})");
    auto noData = AsrResult::fromJson(R"({"code":"8"})");
    // A failed parse would be null and would turn its case into a repeat of "nothing", which
    // passes for the wrong reason.
    ASSERT_TRUE(withText && noText && noData);
    // Taken from the serializer, so the test does not depend on key order. Each record ends with a
    // comma and a line break.
    const std::string line = *withText->toJSONString() + ",\n";
    struct Case {
        const char* name;
        bool autoTest;
        bool file;
        std::shared_ptr<AsrResult> result;
        std::string written;
    } cases[] = {
        {"not in auto-test mode", false, true, withText, ""},
        {"no file", true, false, withText, ""},
        {"a text", true, true, withText, line},
        {"no text", true, true, noText, ""},
        {"no payload", true, true, noData, ""},
        {"nothing", true, true, nullptr, ""},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(path);
        // Earlier content shows that results are appended; had the file been truncated, this line
        // would be missing at the end.
        nvtest::writeFile(path, "earlier\n");
        autoTest = c.autoTest;
        // The temporary pointer leaves the bridge as the sole owner of the stream, so that
        // resetting the handle below really closes it.
        bridge->setAutoTestFileHandle(c.file ? std::make_shared<std::ofstream>(path, std::ios::binary | std::ios::app) : nullptr);
        bridge->writeAutoTestResult(c.result);
        // Has to come before the read, because the stream buffers and its text is certain to be in
        // the file only once it is closed.
        bridge->setAutoTestFileHandle(nullptr);  // closes it
        EXPECT_EQ(nvtest::readFile(path), "earlier\n" + c.written) << c.name;
    }
}

}  // namespace
