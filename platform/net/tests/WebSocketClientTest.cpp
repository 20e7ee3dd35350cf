#include <arpa/inet.h>
#include <glib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "NetTestSupport.h"
#include "NvCommonLib/MainQueue.h"
#include "NvPlatformNet/NvWebSocketClient.h"

namespace {

// Stores events for the test body to read later. The counters have no lock, so the connect,
// disconnect, text and binary callbacks also note whether they ran on the main thread.
struct Recorder : NvWebSocketListener {
    int connected = 0;
    int disconnected = 0;
    // Argument of the latest onDisconnected: empty after a normal close, set when opening failed
    // or the connection dropped.
    std::optional<std::string> error;
    std::vector<std::string> texts;
    std::vector<std::string> binaries;
    std::string upgradeRequest;
    std::string upgradeResponse;
    bool offMain = false;

    // The |= makes the flag stick: one callback off the main thread leaves it true, whatever the
    // later ones do.
    void check() { offMain |= !MainQueue::isMainThread(); }
    void onConnected() override {
        check();
        ++connected;
    }
    void onDisconnected(const std::optional<std::string>& e) override {
        check();
        ++disconnected;
        error = e;
    }
    void onText(const std::string& t) override {
        check();
        texts.push_back(t);
    }
    void onBinary(const std::string& b) override {
        check();
        binaries.push_back(b);
    }
    void onUpgradeRequest(const std::string& r) override { upgradeRequest = r; }
    void onUpgradeResponse(const std::string& r) override { upgradeResponse = r; }
};

// A plain ws:// peer on loopback that answers the handshake and then reads nothing until released,
// with a small receive buffer, so that the client's frames back up as over a slow network.
class SlowReader {
public:
    SlowReader() {
        mListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Set before listen because accepted sockets inherit the size from the listening one, and
        // TCP settles its window scaling while connecting.
        const int small = 16 * 1024;
        ::setsockopt(mListen, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        // The zeroed address leaves the port at 0, so the kernel picks a free one; getsockname
        // then writes it back into addr for url().
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(mListen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(mListen, 1) == 0 &&
            ::getsockname(mListen, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
            mPort = ntohs(addr.sin_port);
        }
        // Started only after listen, so mPort is final before the thread exists, and a client may
        // connect before accept4 is reached: it waits in the backlog.
        mThread = std::thread([this] { serve(); });
    }
    ~SlowReader() {
        // mStop is set before the release so that a thread waiting for mReleased finds it set on
        // leaving that loop and reads no frames.
        mStop = true;
        release();
        ::shutdown(mListen, SHUT_RDWR);
        // shutdown makes a blocked read return, which the join needs. The descriptors are closed
        // only after the join, so their numbers cannot be reused while the thread still works with
        // them.
        const int conn = mConn.load();
        if (conn >= 0) ::shutdown(conn, SHUT_RDWR);
        mThread.join();
        if (conn >= 0) ::close(conn);
        ::close(mListen);
    }
    std::string url() const { return "ws://127.0.0.1:" + std::to_string(mPort) + "/slow"; }
    void release() { mReleased = true; }
    std::uint64_t received() const { return mReceived; }

private:
    // Thread body: accepts one connection, answers the upgrade, waits for the release, then reads
    // and counts. Early returns leave the connection open; the destructor closes it through mConn.
    void serve() {
        const int conn = ::accept4(mListen, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) return;
        mConn = conn;
        std::string head;
        char buf[64 * 1024];
        // TCP may deliver the request in pieces, so reading goes on until the blank line that ends
        // the headers.
        while (head.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::read(conn, buf, sizeof buf);
            if (n <= 0) return;
            head.append(buf, static_cast<std::size_t>(n));
        }
        const std::string marker = "Sec-WebSocket-Key: ";
        const auto at = head.find(marker);
        if (at == std::string::npos) return;
        const auto end = head.find("\r\n", at);
        // With the marker at 100, its 19 characters end at 119, and a line end at 143 gives a key
        // of 143 - 100 - 19 = 24 characters. The WebSocket standard has the server append this
        // fixed GUID, hash with SHA-1 and return the digest in base64; a client checks that value
        // before it accepts the upgrade.
        const std::string key = head.substr(at + marker.size(), end - at - marker.size()) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
        guint8 digest[20];
        // In and out: the room in digest on the way in, the bytes written on the way out, here 20,
        // which the base64 call then uses.
        gsize digestLen = sizeof digest;
        GChecksum* sha1 = g_checksum_new(G_CHECKSUM_SHA1);
        g_checksum_update(sha1, reinterpret_cast<const guchar*>(key.data()), static_cast<gssize>(key.size()));
        g_checksum_get_digest(sha1, digest, &digestLen);
        g_checksum_free(sha1);
        gchar* accept = g_base64_encode(digest, digestLen);
        const std::string reply = std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                              "Sec-WebSocket-Accept: ") + accept + "\r\n\r\n";
        g_free(accept);
        if (::write(conn, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size())) return;
        while (!mReleased) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        while (!mStop) {
            const ssize_t n = ::read(conn, buf, sizeof buf);
            if (n <= 0) return;
            // Counts raw bytes, so frame headers are included and the total exceeds the payload
            // sent.
            mReceived += static_cast<std::uint64_t>(n);
        }
    }

    int mListen = -1;
    // Written by the serving thread and read by the destructor; -1 means nothing was accepted.
    std::atomic<int> mConn{-1};
    std::uint16_t mPort = 0;
    std::atomic<bool> mReleased{false};
    std::atomic<bool> mStop{false};
    std::atomic<std::uint64_t> mReceived{0};
    std::thread mThread;
};

class WebSocketClientTest : public StandInTest {
protected:
    void SetUp() override {
        StandInTest::SetUp();
        StandInWebSocketRoute route;
        // Runs for each upgrade request. Returning 0 lets it through, while 503 makes the opening
        // fail with that status.
        route.check = [this](const StandInRequest& r) {
            request = r;
            return refuse;
        };
        route.opened = [this](const std::shared_ptr<StandInWebSocket>& s, const StandInRequest&) {
            peer = s;
            // The echo goes through the peer member: a handler stored in s that captured s itself
            // would keep it alive in a cycle.
            s->onText = [this](const std::string& t) {
                received.push_back("T:" + t);
                peer->sendText("echo " + t);
            };
            s->onBinary = [this](const std::string& b) { received.push_back("B:" + b); };
            s->onClosed = [this] { peerClosed = true; };
        };
        server.addWebSocketRoute("/ws", route);
    }

    // The listener is attached before connect so that no event can be missed. The connection is
    // still opening on return, so callers wait for rec->connected.
    std::shared_ptr<NvWebSocketClient> open(const std::string& path = "/ws/a?x=1") {
        auto client = NvWebSocketClient::create({server.wssBase() + path, {{"X-Extra", "1"}}});
        client->setListener(rec);
        client->connect();
        return client;
    }

    std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
    std::shared_ptr<StandInWebSocket> peer;
    StandInRequest request;
    std::vector<std::string> received;
    bool peerClosed = false;
    int refuse = 0;
};

TEST_F(WebSocketClientTest, ConnectsExchangesFramesAndClosesNormally) {
    auto client = open();
    EXPECT_EQ(rec->connected, 0) << "connect reports asynchronously";
    ASSERT_TRUE(nvtest::runUntil([&] { return rec->connected == 1; }));
    EXPECT_TRUE(client->isConnected());
    EXPECT_EQ(request.queryValue("x"), "1");
    EXPECT_EQ(request.headers.get("X-Extra"), "1");
    EXPECT_NE(rec->upgradeRequest.find("GET /ws/a?x=1 HTTP/1.1"), std::string::npos);
    EXPECT_NE(rec->upgradeResponse.find("101"), std::string::npos);

    int written = 0;
    // The explicit length 3 is needed because the data starts with a NUL, where a plain C string
    // would end. The next send covers a frame with no payload.
    client->sendBinary(std::string("\x00\x01\x02", 3), [&](bool ok) { written += ok; });
    client->sendBinary("", [&](bool ok) { written += ok; });
    client->sendText("hello", [&](bool ok) { written += ok; });
    ASSERT_TRUE(nvtest::runUntil([&] { return rec->texts.size() == 1 && written == 3; }));
    EXPECT_EQ(rec->texts[0], "echo hello");
    // The prefix marks the frame type, and the order shows that binary and text share one queue.
    // Length 5 is the two characters of "B:" plus three bytes.
    EXPECT_EQ(received, (std::vector<std::string>{std::string("B:\x00\x01\x02", 5), "B:", "T:hello"}));

    client->disconnect();
    ASSERT_TRUE(nvtest::runUntil([&] { return rec->disconnected == 1 && peerClosed; }));
    EXPECT_FALSE(rec->error) << *rec->error;
    EXPECT_FALSE(client->isConnected());
    EXPECT_FALSE(rec->offMain);

    // Starts true so that only a callback reporting false can end the wait; a callback that never
    // came would time out.
    bool late = true;
    client->sendText("after close", [&](bool ok) { late = ok; });
    ASSERT_TRUE(nvtest::runUntil([&] { return !late; }));
}

TEST_F(WebSocketClientTest, WithoutDefaultHeadersTheUpgradeCarriesOnlyTheHandshakeAndItsOwnFields) {
    // The round with defaults is the control: there checkHeaderFields must find a problem, which
    // shows that its silence in the other round means something.
    for (const bool defaults : {true, false}) {
        SCOPED_TRACE(defaults);
        NvWebSocketRequest r{server.wssBase() + "/ws/a", {{"X-Extra", "1"}}};
        r.defaultHeaders = defaults;
        auto client = NvWebSocketClient::create(r);
        // A new listener for each round, so the counts start at zero again.
        auto listener = std::make_shared<Recorder>();
        client->setListener(listener);
        client->connect();
        ASSERT_TRUE(nvtest::runUntil([&] { return listener->connected == 1; }));
        EXPECT_EQ(request.headers.has("User-Agent"), defaults);
        EXPECT_EQ(request.headers.has("Accept-Encoding"), defaults);
        const std::string problem = checkHeaderFields(request.headers, {{"X-Extra", std::string("1")}}, true);
        EXPECT_EQ(problem.empty(), !defaults) << problem;
        client->disconnect();
        ASSERT_TRUE(nvtest::runUntil([&] { return listener->disconnected == 1; }));
    }
}

TEST_F(WebSocketClientTest, FramesFromSeveralThreadsKeepCallOrder) {
    auto client = open();
    ASSERT_TRUE(nvtest::runUntil([&] { return rec->connected == 1; }));
    std::thread worker([&] {
        for (int i = 0; i < 200; ++i) client->sendBinary(nvtest::joined("w", i));
    });
    // Joining first fixes the call order across threads: all the w frames are queued before m0, so
    // m5 must arrive at index 205.
    worker.join();
    for (int i = 0; i < 200; ++i) client->sendBinary(nvtest::joined("m", i));
    ASSERT_TRUE(nvtest::runUntil([&] { return received.size() == 400; }));
    for (int i = 0; i < 200; ++i) {
        EXPECT_EQ(received[static_cast<std::size_t>(i)], "B:w" + std::to_string(i));
        EXPECT_EQ(received[static_cast<std::size_t>(200 + i)], "B:m" + std::to_string(i));
    }
}

// A client connected to a peer that reads nothing, with 16 MB of frames sent: far more than the
// socket buffers hold.
struct BackedUpSender {
    // 256 frames of 64 KiB make 16 MiB.
    static constexpr int kFrames = 256;
    const std::string frame = std::string(64 * 1024, 'x');
    SlowReader peer;
    std::shared_ptr<NvWebSocketClient> client;
    int taken = 0;
    int refused = 0;

    explicit BackedUpSender(const std::shared_ptr<NvWebSocketListener>& listener) {
        client = NvWebSocketClient::create({peer.url(), {}});
        client->setListener(listener);
        client->connect();
    }
    void sendAll() {
        // Each callback raises exactly one counter, so taken + refused is the number of frames
        // answered so far.
        for (int i = 0; i < kFrames; ++i) client->sendBinary(frame, [this](bool ok) { ok ? ++taken : ++refused; });
    }
};

TEST_F(WebSocketClientTest, FramesWaitUntilTheConnectionTakesThem) {
    BackedUpSender s(rec);
    ASSERT_TRUE(nvtest::runUntil([&] { return rec->connected == 1; }));
    s.sendAll();
    // Time for the buffers to fill. Some frames must then count as taken, but fewer than 128,
    // which is 8 MiB.
    nvtest::spinFor(std::chrono::milliseconds(300));
    EXPECT_GT(s.taken, 0);
    EXPECT_LT(s.taken, s.kFrames / 2) << "frames the connection cannot send yet are not reported taken";
    EXPECT_EQ(s.refused, 0);

    s.peer.release();
    ASSERT_TRUE(nvtest::runUntil([&] { return s.taken == s.kFrames; }));
    EXPECT_EQ(s.refused, 0);
    // At least, not equal, because the peer also counts frame headers.
    ASSERT_TRUE(nvtest::runUntil([&] { return s.peer.received() >= s.kFrames * s.frame.size(); }));
}

TEST_F(WebSocketClientTest, EveryFrameIsAnsweredOnceAlsoWhenTheClientGoes) {
    BackedUpSender s(rec);
    ASSERT_TRUE(nvtest::runUntil([&] { return rec->connected == 1; }));
    s.sendAll();
    // Waits until the connection has begun taking frames, so the close lands in the middle of the
    // backlog.
    ASSERT_TRUE(nvtest::runUntil([&] { return s.taken > 0; }));
    s.client->disconnect();
    s.client.reset();  // frames still waiting in the client are answered, not dropped
    ASSERT_TRUE(nvtest::runUntil([&] { return s.taken + s.refused == s.kFrames; }));
    EXPECT_GT(s.refused, 0);
    // A frame answered twice would push the sum above 256, and this pause gives such a late
    // callback time to show.
    nvtest::spinFor(std::chrono::milliseconds(50));
    EXPECT_EQ(s.taken + s.refused, s.kFrames);
}

TEST_F(WebSocketClientTest, CloseSendsTheFramesItAcceptedFirst) {
    auto client = open();
    ASSERT_TRUE(nvtest::runUntil([&] { return rec->connected == 1; }));
    // Far more than the connection takes at once, half of them shared with the sender.
    constexpr int kFrames = 64;
    int written = 0;
    int refused = 0;
    auto done = [&](bool ok) { ok ? ++written : ++refused; };
    std::vector<std::string> expected;
    for (int i = 0; i < kFrames; ++i) {
        // Each body starts with its index and repeats a letter, so a lost, swapped or mixed-up
        // frame shows in the comparison: frame 27 is "27" followed by 65536 times 'b'.
        const std::string body = std::to_string(i) + std::string(64 * 1024, static_cast<char>('a' + i % 26));
        expected.push_back("B:" + body);
        // Odd frames use the overload taking a shared buffer, even ones the string overload, so
        // order is checked across both.
        if (i % 2) {
            client->sendBinary(std::make_shared<const std::vector<std::uint8_t>>(body.begin(), body.end()), done);
        } else {
            client->sendBinary(body, done);
        }
    }
    client->disconnect();
    client->sendBinary("after the close", done);
    client.reset();  // the owner lets go at once
    // 65 answers are due: 64 written and one refused. Waiting for peerClosed as well means the
    // peer's list is complete when it is compared.
    ASSERT_TRUE(nvtest::runUntil([&] { return peerClosed && written + refused == kFrames + 1; }));
    EXPECT_EQ(written, kFrames);
    EXPECT_EQ(refused, 1) << "a frame sent after the close is refused";
    EXPECT_EQ(received, expected);
}

TEST_F(WebSocketClientTest, FailuresToOpenReportDisconnectWithError) {
    struct Case {
        const char* name;
        std::function<std::string()> url;
        int refuse;
    };
    const Case cases[] = {
        {"refused", [&] { return server.wssBase() + "/ws/a"; }, 503},
        {"no route", [&] { return server.wssBase() + "/nowhere"; }, 0},
        {"bad url", [] { return std::string("wss://"); }, 0},
        {"closed port", [] { return std::string("ws://127.0.0.1:1/x"); }, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Replaced for each row, so a disconnect counted in one row cannot satisfy the wait in the
        // next.
        rec = std::make_shared<Recorder>();
        refuse = c.refuse;
        auto client = NvWebSocketClient::create({c.url(), {}});
        client->setListener(rec);
        client->connect();
        ASSERT_TRUE(nvtest::runUntil([&] { return rec->disconnected == 1; }));
        EXPECT_EQ(rec->connected, 0);
        ASSERT_TRUE(rec->error);
        if (c.refuse) {
            EXPECT_NE(rec->error->find("503"), std::string::npos) << *rec->error;
        }
        EXPECT_FALSE(client->isConnected());
    }
}

TEST_F(WebSocketClientTest, DroppedConnectionReportsAnError) {
    auto client = open();
    // Client and server learn of the opening separately, so the test also waits for peer before
    // using it.
    ASSERT_TRUE(nvtest::runUntil([&] { return rec->connected == 1 && peer; }));
    peer->drop();
    ASSERT_TRUE(nvtest::runUntil([&] { return rec->disconnected == 1; }));
    EXPECT_TRUE(rec->error);
    EXPECT_FALSE(client->isConnected());
}

TEST_F(WebSocketClientTest, DetachedListenerAndDroppedClientHearNothing) {
    auto client = open();
    ASSERT_TRUE(nvtest::runUntil([&] { return rec->connected == 1 && peer; }));
    client->setListener({});
    peer->sendText("nobody listens");
    // Nothing signals an event that must not come, so the test allows time for a wrongly delivered
    // text to arrive.
    nvtest::spinFor(std::chrono::milliseconds(100));
    EXPECT_TRUE(rec->texts.empty());

    // Attached again so that the silence after the reset comes from dropping the client, not from
    // having no listener.
    client->setListener(rec);
    client.reset();  // the owner lets go: the connection closes, no event follows
    ASSERT_TRUE(nvtest::runUntil([&] { return peerClosed; }));
    nvtest::spinFor(std::chrono::milliseconds(50));
    EXPECT_EQ(rec->disconnected, 0);
}

TEST_F(WebSocketClientTest, DisconnectWhileOpeningGivesUp) {
    auto client = open();
    client->disconnect();
    ASSERT_TRUE(nvtest::runUntil([&] { return rec->disconnected == 1; }));
    // Leaves time for a late onConnected from the abandoned attempt, which would break the check
    // below.
    nvtest::spinFor(std::chrono::milliseconds(100));
    EXPECT_EQ(rec->connected, 0);
    EXPECT_FALSE(client->isConnected());
}

}  // namespace
