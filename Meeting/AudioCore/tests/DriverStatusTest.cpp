// The status client against a scripted port, and the status service on a private sound server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "AudioCore/DriverXPC.h"
#include "NvPlatformAudio/AudioSystem.h"
#include "NvPlatformAudio/RecordStream.h"
#include "nvtest/ChildProcess.h"
#include "nvtest/LogCapture.h"
#include "nvtest/NvTest.h"
#include "nvtest/PulseServer.h"

using namespace std::chrono_literals;
using nvtest::PulseServer;

namespace {

// A listening socket on the loopback address that the test scripts.
class ScriptedPort {
public:
    // On a port of its own choosing, or on the given one.
    explicit ScriptedPort(std::uint16_t port = 0) {
        mListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int reuse = 1;
        ::setsockopt(mListen, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(mListen, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(mListen, 8);
        socklen_t len = sizeof a;
        ::getsockname(mListen, reinterpret_cast<sockaddr*>(&a), &len);
        mPort = ntohs(a.sin_port);
    }
    ~ScriptedPort() {
        closeClient();
        for (int fd : mOld) ::close(fd);
        stopListening();
    }
    // Nobody listens on the port any more: connections to it are refused.
    void stopListening() {
        if (mListen >= 0) ::close(mListen);
        mListen = -1;
    }
    int port() const { return mPort; }
    // Takes the next connection; false when none came in time. With keepOld the connection taken
    // before stays open (see sendOld).
    bool accept(std::chrono::milliseconds timeout = 10s, bool keepOld = false) {
        pollfd p{mListen, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
        if (keepOld && mClient >= 0) {
            mOld.push_back(mClient);
            mClient = -1;
        }
        closeClient();
        mClient = ::accept(mListen, nullptr, nullptr);
        const int one = 1;
        ::setsockopt(mClient, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ++mAccepted;
        return mClient >= 0;
    }
    // False once the client has gone (no SIGPIPE).
    bool send(const std::string& bytes) {
        return ::send(mClient, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    void sendOld(const std::string& bytes) { (void)!::write(mOld.back(), bytes.data(), bytes.size()); }
    void closeClient() {
        if (mClient >= 0) ::close(mClient);
        mClient = -1;
    }
    int accepted() const { return mAccepted; }

private:
    int mListen = -1;
    int mClient = -1;
    int mPort = 0;
    int mAccepted = 0;
    std::vector<int> mOld;
};

struct Calls {
    std::mutex lock;
    std::vector<std::pair<bool, bool>> list;
    DriverXPC::Listener listener() {
        return [this](bool w, bool r) {
            std::lock_guard lk(lock);
            list.emplace_back(w, r);
        };
    }
    std::vector<std::pair<bool, bool>> get() {
        std::lock_guard lk(lock);
        return list;
    }
    std::size_t size() {
        std::lock_guard lk(lock);
        return list.size();
    }
};

std::string check(bool in, bool out) {
    return std::string(R"({"cmd":"driver_check","in":)") + (in ? "true" : "false") + R"(,"out":)" + (out ? "true" : "false") + "}";
}

using Flags = std::vector<std::pair<bool, bool>>;

// A "driver_check" message of exactly `total` bytes (a filler text makes up the length).
std::string checkOfLength(std::size_t total, bool in, bool out) {
    const std::string head = R"({"cmd":"driver_check","fill":")";
    const std::string tail = std::string(R"(","in":)") + (in ? "true" : "false") + R"(,"out":)" + (out ? "true" : "false") + "}";
    return head + std::string(total - head.size() - tail.size(), 'x') + tail;
}

// Each case sends its pieces (one write each), then a marker message that always changes the flags,
// so that the case's own effect is known to be complete when the marker arrives.
TEST(DriverXPCMessages, MessageTable) {
    const std::string marker = R"({"cmd":"driver_check","in":1,"out":1})";
    const struct Case {
        const char* what;
        std::vector<std::string> pieces;
        Flags calls;  // before the marker's
    } cases[] = {
        {"one message", {check(true, false)}, {{true, false}}},
        {"the same message twice", {check(true, false), check(true, false)}, {{true, false}}},
        {"only out changes", {check(false, true)}, {{false, true}}},
        {"split over two reads", {R"({"cmd":"driver_ch)", R"(eck","in":true,"out":false})"}, {{true, false}}},
        {"two in one read", {check(true, false) + check(false, true)}, {{true, false}, {false, true}}},
        {"unknown command", {R"({"cmd":"driver_other","in":true,"out":false})"}, {}},
        {"garbage", {"\xff\xfe not json ] }", R"({"cmd":)"  R"(5})", "[1,2]"}, {}},
        {"flags that are no booleans", {R"({"cmd":"driver_check","in":"yes","out":false})"}, {}},
        {"numbers count as booleans", {R"({"cmd":"driver_check","in":2,"out":0})"}, {{true, false}}},
        {"a message of the limit's length", {checkOfLength(4096, true, false)}, {{true, false}}},
        {"a message one byte over the limit", {checkOfLength(4097, true, false)}, {}},
        {"a long message then a short one in one read", {checkOfLength(9000, true, true) + check(false, true)},
         {{false, true}}},
        // Past the limit, an object inside the long one is not a message of its own.
        {"a long message over two reads holding an object",
         {R"({"cmd":"x","fill":")" + std::string(5000, 'y') + R"(","inner":)", check(true, false) + "}"}, {}},
    };
    for (const Case& c : cases) {
        ScriptedPort port;
        DriverXPC client(port.port(), 100ms);
        Calls calls;
        client.connect(calls.listener());
        ASSERT_TRUE(port.accept()) << c.what;
        ASSERT_TRUE(nvtest::runUntil([&] { return client.isConnected(); })) << c.what;
        for (const auto& piece : c.pieces) {
            port.send(piece);
            std::this_thread::sleep_for(20ms);  // lets the pieces arrive as separate reads
        }
        port.send(marker);
        ASSERT_TRUE(nvtest::runUntil([&] { return client.hasWriter() && client.hasReader(); })) << c.what;
        Flags expected = c.calls;
        expected.emplace_back(true, true);
        EXPECT_EQ(calls.get(), expected) << c.what;
    }
}

// A client connected to a scripted port.
struct Connected {
    explicit Connected(std::chrono::milliseconds reconnectDelay) : client(port.port(), reconnectDelay) {}
    bool connect() {
        const std::uint32_t before = client.connectCount();
        client.connect(calls.listener());
        return port.accept(10s, true) && nvtest::runUntil([&] { return client.connectCount() == before + 1; });
    }
    ScriptedPort port;
    DriverXPC client;
    Calls calls;
};

TEST(DriverXPCConnection, ReconnectsKeepingTheFlagsAndIgnoresAReplacedSocket) {
    Connected c(100ms);
    ASSERT_TRUE(c.connect());
    c.port.send(check(true, true));
    ASSERT_TRUE(nvtest::runUntil([&] { return c.calls.size() == 1; }));

    // The service goes away: the client comes back by itself and keeps the flags.
    c.port.closeClient();
    ASSERT_TRUE(c.port.accept());
    ASSERT_TRUE(nvtest::runUntil([&] { return c.client.connectCount() == 2; }));
    EXPECT_TRUE(c.client.hasWriter());
    c.port.send(check(true, true));  // equal to the kept flags: no call
    c.port.send(check(false, true));
    ASSERT_TRUE(nvtest::runUntil([&] { return c.calls.size() == 2; }));

    // A new connect replaces the socket: what the old one still carries counts no more.
    ASSERT_TRUE(c.connect());
    c.port.sendOld(check(true, false));
    c.port.send(check(false, false));
    ASSERT_TRUE(nvtest::runUntil([&] { return c.calls.size() == 3; }));
    nvtest::spinFor(100ms);
    EXPECT_EQ(c.calls.get(), (Flags{{true, true}, {false, true}, {false, false}}));
}

// A reconnect that is waiting is called off by a new connect and by disconnect.
TEST(DriverXPCConnection, WaitingReconnectIsCalledOff) {
    Connected c(300ms);
    auto& port = c.port;
    auto& client = c.client;
    auto& calls = c.calls;
    ASSERT_TRUE(c.connect());
    port.closeClient();
    ASSERT_TRUE(nvtest::runUntil([&] { return !client.isConnected(); }));
    client.connect(calls.listener());  // while the reconnect waits
    ASSERT_TRUE(port.accept());
    ASSERT_TRUE(nvtest::runUntil([&] { return client.connectCount() == 2; }));
    EXPECT_FALSE(port.accept(1s)) << "the called-off reconnect connected all the same";
    EXPECT_EQ(client.connectCount(), 2u);

    port.closeClient();
    ASSERT_TRUE(nvtest::runUntil([&] { return !client.isConnected(); }));
    client.disconnect();
    EXPECT_TRUE(client.isCancel());
    EXPECT_FALSE(port.accept(1s)) << "a reconnect ran after disconnect";
}

// A connected client destroyed without disconnect() while the service keeps writing: what its socket
// had already queued for the client's event queue runs before the client's members go.
TEST(DriverXPCConnection, DestroyedWhileReadingWithoutDisconnect) {
    for (int round = 0; round < 20; ++round) {
        ScriptedPort port;
        auto client = std::make_unique<DriverXPC>(port.port(), 50ms);
        Calls calls;
        client->connect(calls.listener());
        ASSERT_TRUE(port.accept()) << round;
        std::atomic<bool> done{false};
        std::thread service([&] {
            for (bool in = true; !done && port.send(check(in, !in)); in = !in) {
            }
        });
        EXPECT_TRUE(nvtest::runUntil([&] { return calls.size() >= 2; })) << round;
        client.reset();
        done = true;
        service.join();
    }
}

// ---- the status service ----

class DriverStatusServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.ok()) << server.log();
        ScriptedPort probe;
        port = probe.port();
    }
    bool startService() {
        return service.start({NV_DRIVER_STATUS, "--port", std::to_string(port), "--sink", PulseServer::kVirtual},
                             nvtest::ChildProcess::environmentWithout({}), dirs.root());
    }

    // A reader of the device's monitor.
    static int recordMonitor(nvaudio::RecordStream& recorder, std::uint32_t deviceId) {
        nvaudio::RecordOptions options;
        options.deviceId = deviceId;
        options.onData = [](const std::uint8_t*, std::size_t) {};
        return recorder.start(options);
    }

    nvtest::ScopedUserDirs dirs;
    PulseServer server;
    nvtest::ChildProcess service;
    int port = 0;
};

// Without the status service the client keeps retrying, and says so once, not at every try; once
// it was connected and lost the service again, it says so once more.
TEST(DriverXPCConnection, RetriesWithoutTheServiceAreSaidOnce) {
    nvtest::LogCapture log;
    auto count = [&](const std::string& what) { return log.count(what); };
    const std::string loud = "[E]===\xEF\xBC\x9Axpc socket try connect";
    const std::string quiet = "[D]===\xEF\xBC\x9Axpc socket try connect";
    {
        Connected c(50ms);
        // Nobody on the port yet: a port that was just free.
        const auto port = static_cast<std::uint16_t>(c.port.port());
        c.port.stopListening();
        c.client.connect(c.calls.listener());
        ASSERT_TRUE(nvtest::runUntil([&] { return count(quiet) >= 5; }));
        EXPECT_EQ(count(loud), 1u);
        EXPECT_EQ(count("does not answer"), 1u);
        // The service comes: connected; it goes: the next failing try is said once again.
        ScriptedPort again(port);
        ASSERT_TRUE(again.accept(10s, true));
        ASSERT_TRUE(nvtest::runUntil([&] { return c.client.connectCount() == 1; }));
        again.stopListening();
        again.closeClient();
        ASSERT_TRUE(nvtest::runUntil([&] { return count("does not answer") == 2; }));
        EXPECT_EQ(count(loud), 2u);
        c.client.disconnect();
    }
}

TEST_F(DriverStatusServiceTest, FlagsFollowAPlayerAndARecorderAcrossARestart) {
    ASSERT_TRUE(startService());
    DriverXPC client(port, 200ms);
    Calls calls;
    client.connect(calls.listener());
    ASSERT_TRUE(nvtest::runUntil([&] { return client.connectCount() == 1; }));

    const auto virt = nvaudio::AudioSystem::shared().deviceByUid(nvaudio::Direction::Output, PulseServer::kVirtual);
    ASSERT_TRUE(virt);
    nvaudio::RecordStream recorder;
    ASSERT_EQ(recordMonitor(recorder, virt->id), 0);
    ASSERT_TRUE(nvtest::runUntil([&] { return client.hasReader(); }));
    EXPECT_FALSE(client.hasWriter());

    std::atomic<bool> played{false};
    std::thread player([&] {
        server.playTone(PulseServer::kVirtual, 1000, 1.5);
        played = true;
    });
    EXPECT_TRUE(nvtest::runUntil([&] { return client.hasWriter(); }));
    player.join();
    EXPECT_TRUE(nvtest::runUntil([&] { return !client.hasWriter(); }));
    EXPECT_EQ(calls.get(), (Flags{{false, true}, {true, true}, {false, true}}));

    // The service restarts: the client comes back and hears of changes again.
    service.stop();
    ASSERT_TRUE(nvtest::runUntil([&] { return !client.isConnected(); }));
    ASSERT_TRUE(startService());
    ASSERT_TRUE(nvtest::runUntil([&] { return client.connectCount() == 2; }));
    recorder.stop();
    EXPECT_TRUE(nvtest::runUntil([&] { return !client.hasReader(); }));
    EXPECT_EQ(calls.get(), (Flags{{false, true}, {true, true}, {false, true}, {false, false}}));
    client.disconnect();
}

// During a meeting the computer's sound reaches the virtual device through the aggregate output's
// feed: that feed is no writer, a player that plays into the aggregate is.
TEST_F(DriverStatusServiceTest, TheAggregateFeedIsNoWriterAPlayerThroughItIs) {
    auto& audio = nvaudio::AudioSystem::shared();
    const auto aggregate = audio.createAggregate("Meeting Output", "meeting_output",
                                                 {PulseServer::kVirtual, PulseServer::kSpeaker});
    ASSERT_TRUE(aggregate);
    ASSERT_EQ(audio.setDefaultOutput(aggregate->id), 0);
    const auto virt = audio.deviceByUid(nvaudio::Direction::Output, PulseServer::kVirtual);
    ASSERT_TRUE(virt);
    // The feed into the virtual device is in place before the service looks.
    ASSERT_TRUE(nvtest::runUntil([&] {
        const auto inputs = server.pactl({"list", "short", "sink-inputs"});
        return inputs && inputs->find(nvtest::joined("\t", virt->serverIndex, "\t")) != std::string::npos;
    })) << server.pactl({"list", "short", "sink-inputs"}).value_or("");

    ASSERT_TRUE(startService());
    DriverXPC client(port, 200ms);
    Calls calls;
    client.connect(calls.listener());
    nvaudio::RecordStream recorder;
    ASSERT_EQ(recordMonitor(recorder, virt->id), 0);
    ASSERT_TRUE(nvtest::runUntil([&] { return client.hasReader(); }));
    EXPECT_FALSE(client.hasWriter()) << "the aggregate's own feed counted as a writer";

    std::thread player([&] { server.playTone("meeting_output", 1000, 1.5); });
    EXPECT_TRUE(nvtest::runUntil([&] { return client.hasWriter(); }));
    player.join();
    EXPECT_TRUE(nvtest::runUntil([&] { return !client.hasWriter(); }));
    EXPECT_EQ(calls.get(), (Flags{{false, true}, {true, true}, {false, true}}));
    recorder.stop();
    client.disconnect();
    EXPECT_EQ(audio.destroyAggregate(aggregate->id), 0);
}

}  // namespace
