/*
 * Runs NvNetworkTimeApi and the kit's getTimestamp() against a local time server whose Date header
 * the tests set. The fixture points the process-wide URL at that server, and ask() turns the
 * asynchronous request into a plain call by running the loop until the callback has fired. The
 * last test counts requests exactly, so an added or removed getTimestamp() call there changes the
 * numbers it expects.
 */
#include <cctype>
#include <ctime>
#include <thread>

#include "KitTestSupport.h"
#include "NvCloudStandIn/TimeService.h"
#include "NvMeetingKit/NvNetworkTimeApi.h"
#include "nvtest/LogCapture.h"

using namespace kittest;

namespace {

// The day and month names come from fixed tables because an HTTP date is in English, while
// strftime would follow the locale. The text holds whole seconds, which is why the tests below
// allow some slack.
std::string httpDate(std::chrono::system_clock::time_point t) {
    const std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday, months[tm.tm_mon],
                  tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

class NetworkTimeTest : public KitTest {
protected:
    void SetUp() override {
        KitTest::SetUp();
        NvNetworkTimeApi::setNetworkTimeUrl(server.httpBase() + "/");
    }
    void TearDown() override {
        // The URL is static state and would otherwise still name this test's server when a later
        // test runs.
        NvNetworkTimeApi::setNetworkTimeUrl(NvNetworkTimeApi::DEFAULT_NETWORK_TIME_URL);
        KitTest::TearDown();
    }

    std::pair<bool, std::optional<NvNetworkTimeApi::TimePoint>> ask() {
        std::optional<std::pair<bool, std::optional<NvNetworkTimeApi::TimePoint>>> out;
        NvNetworkTimeApi::requestNetworkTime([&](bool ok, std::optional<NvNetworkTimeApi::TimePoint> date) {
            EXPECT_TRUE(MainQueue::isMainThread());
            out.emplace(ok, date);
        });
        // The callback writes to out, a local of this call, so the loop has to run here until the
        // answer is in.
        EXPECT_TRUE(nvtest::runUntil([&] { return out.has_value(); }));
        return out.value_or(std::make_pair(false, std::nullopt));
    }
};

TEST_F(NetworkTimeTest, DateHeaderOfAnyResponse) {
    // The status plays no part: a 404 with a readable Date header still gives the time.
    server.time().setStatus(404);
    server.time().setDate("Tue, 15 Nov 1994 08:12:31 GMT");
    auto [ok, date] = ask();
    EXPECT_TRUE(ok);
    ASSERT_TRUE(date);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(date->time_since_epoch()).count(), 784887151);
}

// The request carries only what HTTP needs: no client name, no offer of compressed replies.
TEST_F(NetworkTimeTest, RequestCarriesNoExtraHeaderFields) {
    ask();
    const NvHttpHeaders headers = server.time().lastRequestHeaders();
    std::string names;
    for (const auto& [name, value] : headers.fields()) names += name + ": " + value + "\n";
    EXPECT_TRUE(headers.has("Host")) << names;
    for (const auto& [name, value] : headers.fields()) {
        // HTTP field names are case-insensitive, so they are compared in lower case.
        std::string lower;
        for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_TRUE(lower == "host" || lower == "connection") << names;
    }
}

TEST_F(NetworkTimeTest, MissingOrUnreadableDateIsAFailure) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
    };
    const Case cases[] = {
        {"no Date header", [&] { server.time().setOmitDate(true); }},
        {"not an HTTP date", [&] { server.time().setDate("yesterday at noon"); }},
        {"no server", [&] { NvNetworkTimeApi::setNetworkTimeUrl("http://127.0.0.1:1/"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        auto [ok, date] = ask();
        EXPECT_FALSE(ok);
        EXPECT_FALSE(date);
    }
}

TEST_F(NetworkTimeTest, TimestampsFollowANetworkClockWellAheadAndKeepAdvancing) {
    using namespace std::chrono;
    nvtest::LogCapture log;
    // Reading the offset is not free of side effects: getTimestamp() may itself send a request.
    // The calls up to the third settle make 1 + 2 = 3 requests, and the next ahead() makes the
    // fourth.
    auto ahead = [&] { return duration_cast<seconds>(kit.getTimestamp() - system_clock::now()).count(); };
    // The server has had the requests, and the kit has taken in as many readings.
    auto settle = [&](int requests) {
        ASSERT_TRUE(nvtest::runUntil([&] {
            return server.time().requests() == requests &&
                   log.count("websocket requestNetworkTime success") == static_cast<std::size_t>(requests);
        }));
    };

    // An hour ahead: the network time, moving on with the local clock.
    server.time().setDate(httpDate(system_clock::now() + hours(1)));
    EXPECT_LT(std::abs(ahead()), 2) << "no network date yet: the local time, and a request";
    settle(1);
    const auto before = system_clock::now();
    const auto first = kit.getTimestamp();
    // The margin of a minute covers the fraction of a second lost in the header and the time the
    // reading took to arrive.
    EXPECT_GT(first - before, minutes(59));
    // No reading is taken in meanwhile (they arrive on this thread's loop): only the local clock moves.
    std::this_thread::sleep_for(milliseconds(50));
    const auto second = kit.getTimestamp();
    const auto after = system_clock::now();
    // Both bounds are needed: the time must advance by at least the sleep, yet by no more than the
    // local clock did between before and after.
    EXPECT_GE(second - first, milliseconds(50));
    EXPECT_LE(second - first, after - before);
    settle(3);

    // Less than 120 s ahead: the local clock, and no further requests.
    server.time().setDate(httpDate(system_clock::now() + seconds(60)));
    // This call still sees the old offset of about 3600 s, and its request fetches the 60 s
    // reading that settle(4) then waits for.
    EXPECT_GT(ahead(), 3500) << "the stored network time until the new reading arrives";
    settle(4);
    EXPECT_LT(std::abs(ahead()), 2);
    EXPECT_LT(std::abs(ahead()), 2);
    // A request of the test's own, answered after anything those two could have sent.
    ask();
    // Four requests before and one from ask() make five; a sixth would mean that one of the two
    // calls above had still sent one.
    EXPECT_EQ(server.time().requests(), 5);
}

}  // namespace
