// Secrets read on the main thread while the desktop's Secret Service answers late or never: the
// start-up's choice of the keyring waits on it, and the page keeps asking for the user's record and the
// pending reports' tokens. The main loop is never held, and the page's request for the record is
// answered once, when the store has it.
#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "Model/store/MeetingHistoryDB.h"
#include "Model/store/SecureStore.h"
#include "Model/store/TovUserInfoManager.h"
#include "ModelTestSupport.h"
#include "nvtest/PrivateBus.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Stall {
    const char* name;
    std::optional<std::chrono::milliseconds> answerAfter;  // none: never
};

// Every 10 ms, what the page's handlers read on the main thread.
struct Ticks {
    MeetingHistoryDB* history = nullptr;
    Clock::duration longest{};
    int count = 0;
};

gboolean tick(gpointer data) {
    auto& t = *static_cast<Ticks*>(data);
    const auto starvedBefore = nvtest::runQueueWait();
    const auto begin = Clock::now();
    (void)TovUserInfoManager::getUserInfoStr();
    (void)TovUserInfoManager::getUserToken();
    (void)t.history->queryAll();  // each pending row with the token kept for it
    // Less the time a busy machine kept the thread from a processor.
    const Clock::duration took = Clock::now() - begin;
    const Clock::duration starved = nvtest::runQueueWait() - starvedBefore;
    t.longest = std::max(t.longest, took - std::min(starved, took));
    ++t.count;
    return G_SOURCE_CONTINUE;
}

class SecretsOnTheMainThread : public ::testing::TestWithParam<Stall> {};

TEST_P(SecretsOnTheMainThread, NeverWaitOnAStalledSecretService) {
    modeltest::StoreFixture store;
    nvtest::TempDir dir;
    MeetingHistoryDB history(dir.path() + "/meeting.db");
    // Rows whose tokens this process has never read.
    for (const char* id : {"rec-1", "rec-2", "rec-3"}) {
        ASSERT_TRUE(history.insert(MeetingInfo::initWithRecordId(id, "obj", R"({"userId":12})", 1000, 32000)));
    }
    nvtest::PrivateBus bus(nvtest::PrivateBus::Kind::Session);
    ASSERT_TRUE(bus.ok());
    nvtest::SecretServiceStandIn service(bus, GetParam().answerAfter);
    ASSERT_TRUE(service.ok());

    SecureStore::prepare();  // the application's start-up: the store asks the service
    ASSERT_TRUE(nvtest::runUntil([&] { return service.calls() > 0; }));

    // The page asks for the user's record without waiting for it.
    int answers = 0;
    std::string record;
    TovUserInfoManager::getUserInfoStr([&](const std::string& text) {
        ++answers;
        record = text;
    });
    Ticks ticks;
    ticks.history = &history;
    const guint source = g_timeout_add(10, &tick, &ticks);
    // Until the store has answered (after the service's late answer, or the store's own time-out),
    // and at least a second of ticks.
    const auto begin = Clock::now();
    const bool answered = nvtest::runUntil([&] { return answers > 0 && Clock::now() - begin > 1s; }, 40s);
    g_source_remove(source);
    ASSERT_TRUE(answered);
    nvtest::spinFor(100ms);
    EXPECT_EQ(answers, 1);
    EXPECT_EQ(record, "{}");  // nothing stored
    EXPECT_GT(ticks.count, 10);
    EXPECT_LT(ticks.longest, 100ms) << "a tick held the main loop "
                                    << std::chrono::duration_cast<std::chrono::milliseconds>(ticks.longest).count() << " ms";
    SecureStore::flush();
}

INSTANTIATE_TEST_SUITE_P(Stalls, SecretsOnTheMainThread,
                         ::testing::Values(Stall{"AnswersThreeSecondsLate", 3000ms}, Stall{"NeverAnswers", std::nullopt}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
