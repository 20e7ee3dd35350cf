// The monitoring bridge's conversions, models and its timed performance report.
#include <atomic>
#include <cmath>
#include <limits>

#include "Model/cloud/Feedback.h"
#include "Model/store/PrefHelper.h"
#include "Model/util/TovGCDTimerTool.h"
#include "NvCommonLib/LmTimerService.h"
#include "PageBridgeFixture.h"

namespace {

using Json = nlohmann::json;

TEST(MonitorConversions, ValuesThatDoNotFitAreLeftOut) {
    // The whole text must be one optional sign followed by decimal digits. "12a4" gives nothing
    // rather than 12, "0042" is 42 and not an octal number, and 9223372036854775808 is one past
    // the largest signed 64-bit value, so it is refused instead of wrapping.
    struct IdCase {
        const char* text;
        std::optional<std::int64_t> id;
    } ids[] = {{"0042", 42},
               {"1234", 1234},
               {"-7", -7},
               {"+7", 7},
               {"12a4", std::nullopt},
               {"abc", std::nullopt},
               {"", std::nullopt},
               {" 1", std::nullopt},
               {"1 ", std::nullopt},
               {"+", std::nullopt},
               {"-", std::nullopt},
               {"+-5", std::nullopt},
               {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
               {"9223372036854775808", std::nullopt},
               {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()}};
    for (const auto& c : ids) EXPECT_EQ(MonitorBridge::recordIdNumber(c.text), c.id) << c.text;

    // Seconds are multiplied by 1000 and cut toward zero: 1.2345 gives 1234, and -0.0009 gives 0,
    // not -1. The range limit applies to the product: 9.3e15 s would be 9.3e18 ms, above the
    // 64-bit maximum of about 9.22e18, so there is no value.
    struct CostCase {
        double seconds;
        std::optional<std::int64_t> ms;
    } costs[] = {{1.2345, 1234},
                 {0.0009, 0},
                 {-0.0009, 0},
                 {-1.5, -1500},
                 {0, 0},
                 {std::nan(""), std::nullopt},
                 {std::numeric_limits<double>::infinity(), std::nullopt},
                 {-std::numeric_limits<double>::infinity(), std::nullopt},
                 {1e300, std::nullopt},
                 {9.3e15, std::nullopt}};
    for (const auto& c : costs) EXPECT_EQ(MonitorBridge::millisFromSeconds(c.seconds), c.ms) << c.seconds;

    // A megabyte is 1048576 bytes here and a started one does not count: 1572864 bytes are one and
    // a half and give 1, while 1048575 bytes give 0.
    struct MemCase {
        std::int64_t bytes;
        std::int64_t mb;
    } mems[] = {{1572864, 1}, {1048575, 0}, {0, 0}, {5LL << 30, 5120}, {std::numeric_limits<std::int64_t>::max(), 8796093022208}};
    for (const auto& c : mems) EXPECT_EQ(MonitorBridge::megabytes(c.bytes), c.mb) << c.bytes;

    EXPECT_EQ(MonitorBridge::truncated(250.9f), 250);
    EXPECT_EQ(MonitorBridge::truncated(-1.0f), -1);
    // NaN has no integer form, so the result is empty; a negative reading such as -1 is an
    // ordinary value and is kept.
    EXPECT_EQ(MonitorBridge::truncated(std::numeric_limits<float>::quiet_NaN()), std::nullopt);
}

TEST(MonitorModels, EnumerationsAndModelsRoundTrip) {
    // The raw texts are what the reports carry, so they are pinned letter for letter, odd
    // spellings included.
    EXPECT_EQ(rawValue(MonitorType::performance), "performance");
    EXPECT_EQ(rawValue(AsrswEvent::evt_asrsw_reconnect), "evt_asrsw_reconnect");
    EXPECT_EQ(rawValue(ExceptionEvent::evt_excep_hybird_commu), "evt_excep_hybird_commu");
    EXPECT_EQ(rawValue(PerformanceEvent::evt_perf_cpu_mem), "evt_perf_cpu_mem");
    EXPECT_EQ(rawValue(RecorderEvent::evt_record_error), "evt_record_error");
    EXPECT_EQ(rawValue(UserEvent::evt_user_app_open), "evt_user_app_open");
    EXPECT_EQ(monitorEnumFromRaw<UserEvent>("evt_user_feedback"), UserEvent::evt_user_feedback);
    // A text that matches no raw value gives an empty optional, not a default enumerator.
    EXPECT_EQ(monitorEnumFromRaw<MonitorType>("Asrsw"), std::nullopt);
    EXPECT_EQ(monitorEnumFromRaw<AsrswEvent>("evt_asrsw_stop"), AsrswEvent::evt_asrsw_stop);

    MessageModel m;
    m.cost = 5;
    m.first = false;
    m.errMsg = "x";
    m.meeting = true;
    const Json j = m;
    // The whole object is compared, so fields that were never set must be absent rather than
    // written as null.
    EXPECT_EQ(j, (Json{{"cost", 5}, {"first", false}, {"errMsg", "x"}, {"meeting", true}}));
    // Fields of the wrong type or that do not fit are not taken.
    const auto back = Json::parse(R"({"cost":1.5,"id":18446744073709551615,"times":"3","first":1,"data":"d","mem":7})").get<MessageModel>();
    // A bad field is skipped by itself and does not fail the whole read: 1.5 is not whole,
    // 18446744073709551615 exceeds a signed 64-bit id, "3" is text and 1 is not a boolean, yet
    // data and mem are still taken.
    EXPECT_FALSE(back.cost);
    EXPECT_FALSE(back.id);
    EXPECT_FALSE(back.times);
    EXPECT_FALSE(back.first);
    EXPECT_EQ(back.data, "d");
    EXPECT_EQ(back.mem, 7);
    MonitorBaseModel base;
    base.event = "monitor";
    base.data = MonitorMessageModel{"user", "evt_user_app_open", MessageModel{}};
    EXPECT_EQ(Json(base).get<MonitorBaseModel>().data->module, "user");
}

class MonitorTimerTest : public PageBridgeFixture {
protected:
    // The virtual timer service goes in before the base set-up, so that timers started from then
    // on follow the clock the test advances by hand.
    void SetUp() override {
        clock = std::make_shared<LmVirtualTimerService>();
        LmTimerService::setShared(clock);
        PageBridgeFixture::SetUp();
    }
    // The monitor timer belongs to a process-wide tool and would outlive the test, so it is
    // cancelled first. The shared timer service is reset only after the base fixture has finished
    // with it.
    void TearDown() override {
        TovGCDTimerTool::shared().cancelTimer(MonitorBridge::MONITOR_TIMER_NAME);
        PageBridgeFixture::TearDown();
        LmTimerService::setShared(nullptr);
    }
    // Monitor reports share the outer event name "monitor"; the kind of report is one level down,
    // in data.event, and that is what this filters on.
    std::vector<Json> monitorEvents(const std::string& event) {
        std::vector<Json> out;
        for (const auto& e : eventsNamed("monitor")) {
            if (e["data"].value("event", "") == event) out.push_back(e);
        }
        return out;
    }
    // Waits until the monitor timer's queue has run every firing handed to it so far, then until a
    // marker event sent after them has reached the page: what those firings sent came before it.
    bool firingsReachedThePage() {
        // The flag is shared with the queued work, which may still run after the wait has timed
        // out and this function has returned; a plain local would be gone by then.
        auto done = std::make_shared<std::atomic<bool>>(false);
        if (!TovGCDTimerTool::shared().afterQueuedWork(MonitorBridge::MONITOR_TIMER_NAME, [done] { *done = true; }) ||
            !nvtest::runUntil([&] { return done->load(); })) {
            return false;
        }
        // Counted before the new marker is sent, so markers left by an earlier call do not end the
        // wait at once.
        const std::size_t markers = monitorEvents("evt_asrsw_stop").size();
        MonitorBridge::evtAsrswStop("1");
        return nvtest::runUntil([&] { return monitorEvents("evt_asrsw_stop").size() > markers; });
    }
    std::shared_ptr<LmVirtualTimerService> clock;
};

TEST_F(MonitorTimerTest, AppOpenReportsAtOnceThenEveryFiveMinutes) {
    ASSERT_NO_FATAL_FAILURE(openWithBridges());
    // Saved before the app-open call because both the open event and the performance reports carry
    // this id.
    PrefHelper::saveDeviceId("dev-9");
    MonitorBridge::evtUserAppOpen();
    clock->advance(0);  // the timer's first tick is due at once
    // Events reach the page asynchronously, so this waits for at least two reports; that there are
    // exactly two is checked further down, once the queue has been drained.
    ASSERT_TRUE(nvtest::runUntil([&] { return monitorEvents("evt_perf_cpu_mem").size() >= 2; }));
    const auto opens = monitorEvents("evt_user_app_open");
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0]["data"]["message"], (Json{{"data", "dev-9"}}));
    EXPECT_EQ(opens[0]["data"]["module"], "user");
    const auto perf = monitorEvents("evt_perf_cpu_mem");
    for (const auto& p : perf) {
        const auto& msg = p["data"]["message"];
        EXPECT_EQ(p["data"]["module"], "performance");
        EXPECT_EQ(msg["deviceId"], "dev-9");
        EXPECT_EQ(msg["meeting"], false);
        // Processor load varies from run to run, so only its type is checked, not its value.
        EXPECT_TRUE(msg["cpu"].is_number_integer());
        EXPECT_GT(msg["mem"].get<std::int64_t>(), 0);  // this test program holds more than 1 MB
    }
    EXPECT_TRUE(TovGCDTimerTool::shared().timerExists(MonitorBridge::MONITOR_TIMER_NAME));
    // The first app-open event precedes both performance reports.
    const auto all = eventsNamed("monitor");
    EXPECT_EQ(all[0]["data"]["event"], "evt_user_app_open");

    // One millisecond short of five minutes (300000 ms), so no new report may appear. Seeing two
    // straight away would prove little, as a third could still be on its way; draining the timer's
    // queue and the page first makes the count conclusive.
    clock->advance(299999);
    ASSERT_TRUE(firingsReachedThePage());
    EXPECT_EQ(monitorEvents("evt_perf_cpu_mem").size(), 2u);
    clock->advance(1);
    ASSERT_TRUE(nvtest::runUntil([&] { return monitorEvents("evt_perf_cpu_mem").size() == 3; }));
    // A second full interval brings a fourth report, which shows that the timer repeats and does
    // not stop after one firing.
    clock->advance(300000);
    ASSERT_TRUE(nvtest::runUntil([&] { return monitorEvents("evt_perf_cpu_mem").size() == 4; }));
    // Only the performance report repeats with the timer; the app-open event is sent once per
    // call.
    EXPECT_EQ(monitorEvents("evt_user_app_open").size(), 1u);
}

TEST_F(MonitorTimerTest, FeedbackFlowReportsThroughTheMonitor) {
    ASSERT_NO_FATAL_FAILURE(openWithBridges());
    // The bridge's construction connected the feedback flow's report: a real feedback archive (no
    // user is logged in, so nothing is uploaded) is reported with its text and file name.
    Feedback().archiveLog("the \"panel\" froze", nullptr);
    ASSERT_TRUE(nvtest::runUntil([&] { return monitorEvents("evt_user_feedback").size() == 1; }));
    const auto msg = monitorEvents("evt_user_feedback")[0]["data"]["message"];
    // The quotation marks in the text check that it is escaped properly on its way through JSON to
    // the page.
    EXPECT_EQ(msg["data"], "the \"panel\" froze");
    // Searching backwards from position 0 can match only at the start, so this is a prefix test;
    // the rest of the file name is left open.
    EXPECT_EQ(msg["file"].get<std::string>().rfind("Mac_unknow_", 0), 0u) << msg.dump();
}

}  // namespace
