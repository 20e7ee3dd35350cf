/*
 * Tests the command server from outside, over real loopback connections. The fixture starts a
 * server whose meeting and audio hooks are replaced: they keep the start callbacks and record what
 * would be played, so each test decides when a meeting starts. Requests go in through Client, and
 * the replies are compared as exact text, including spacing and key order. Two further tests call
 * the server's static helpers directly, without a connection.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>

#include <thread>

#include "AutoTest/AutoTestCommander.h"
#include "AutoTest/AutoTestManager.h"
#include "AutoTest/AutoTestSocketServer.h"
#include "AutoTestTestSupport.h"
#include "nvtest/NvTest.h"

using autotest_test::Client;

namespace {

const std::string kInitReply = R"({"code":0, "message":"success", "action":"init", "data": {}})";

class CommandServer : public ::testing::Test {
protected:
    void SetUp() override {
        AutoTestCommander::Hooks hooks;
        hooks.startMeeting = [this](AutoTestCommander::StartCallback onStart, AutoTestCommander::ReadyCallback onReady) {
            // The test body reads these callbacks from its own thread, so both sides take mLock.
            // Both are set under one lock, so a test that sees mOnStart can rely on mOnReady as
            // well.
            std::lock_guard lock(mLock);
            mOnStart = std::move(onStart);
            mOnReady = std::move(onReady);
        };
        hooks.playExtAudio = [this](const std::string& path, const std::string& name) {
            std::lock_guard lock(mLock);
            mPlayed.push_back(path + "|" + name);
            return true;
        };
        hooks.pauseExtAudio = hooks.resumeExtAudio = hooks.stopExtAudio = [] {};
        hooks.userInfo = [] {
            UserInfoModel user;
            user.userId = 42;
            // Holds both frame marks, so a reply that carried it unescaped would break the
            // framing.
            user.token = "tok^en$";
            return std::optional<UserInfoModel>(user);
        };
        mManager.server().commander().setHooks(hooks);
        ASSERT_TRUE(mManager.server().start());
        // The manager is built with port 0, so this checks that port() gives the port really in
        // use, which the clients need.
        ASSERT_NE(mManager.server().port(), 0);
    }

    std::uint16_t port() { return mManager.server().port(); }

    // Declared before mManager, so it is set up first and torn down last.
    nvtest::ScopedUserDirs mDirs;
    AutoTestManager mManager{0};
    std::mutex mLock;
    AutoTestCommander::StartCallback mOnStart;
    AutoTestCommander::ReadyCallback mOnReady;
    std::vector<std::string> mPlayed;
};

// Each case sends its reads over a new connection and expects exactly the listed replies in that
// order.
TEST_F(CommandServer, ByteStreamsGiveTheirFramedReplies) {
    struct Case {
        const char* name;
        std::vector<std::string> reads;
        std::vector<std::string> replies;
    };
    const std::string notObject = R"({"code":1000, "message":"error", "action":"", "data": "request is not a JSON object"})";
    // The head mark cases follow one rule: a tail pairs with the nearest head before it, and what
    // stood earlier stays. Take ^{init}^x^{init}$, with init short for the full request. The tail
    // closes the third head, giving the init reply; the next "$" closes ^x, which is not an
    // object; "xx$" closes the first head, whose text now ends in xx and no longer parses; the
    // last "$" finds no head and gets no reply.
    const std::vector<Case> cases = {
        {"one frame", {R"(^{"action":"init"}$)"}, {kInitReply}},
        {"split in two", {R"(^{"action":)", R"("init"}$)"}, {kInitReply}},
        {"two in one read", {R"(^{"action":"init"}$^{"action":"foo"}$)"},
         {kInitReply, R"({"code":1000, "message":"error", "action":"foo", "data": "foo command No Implement!"})"}},
        {"stray text first", {R"(hello ^{"action":"init"}$)"}, {kInitReply}},
        {"a head mark left before a frame heads the next one", {R"(^{"act^{"action":"init"}$)", R"(ion":"init"}$)"},
         {kInitReply, kInitReply}},
        {"head marks left before a frame head the next ones, newest first",
         {R"(^{"action":"init"}^x^{"action":"init"}$)", "$", R"(xx$ $)"}, {kInitReply, notObject, notObject}},
        {"a stray tail mark leaves no head behind", {R"(^x$$^{"action":"init"}$)"}, {notObject, kInitReply}},
        {"tail mark inside a string", {R"(^{"action":"play_extaudio","data":{"path":"/a$b"}}$^{"action":"init"}$)"},
         {notObject, kInitReply}},
        {"UTF-8 character split across reads", {"^{\"action\":\"f\xC3", "\xA9\"}$"},
         {"{\"code\":1000, \"message\":\"error\", \"action\":\"f\xC3\xA9\", \"data\": \"f\xC3\xA9 command No Implement!\"}"}},
        {"not JSON", {"^hello$"}, {notObject}},
        {"no action", {R"(^{"data":{}}$)"},
         {R"({"code":1000, "message":"error", "action":"", "data": "request has no text \"action\""})"}},
        {"action not a text", {R"(^{"action":7}$)"},
         {R"({"code":1000, "message":"error", "action":"", "data": "request has no text \"action\""})"}},
        {"play_extaudio with data of the wrong kind", {R"(^{"action":"play_extaudio","data":"x"}$)"},
         {R"({"code":1000, "message":"error", "action":"play_extaudio", "data": "\"data\" is not an object"})"}},
        {"unknown action", {R"(^{"action":"foo"}$)"},
         {R"({"code":1000, "message":"error", "action":"foo", "data": "foo command No Implement!"})"}},
        {"marks in a reply are escaped", {R"(^{"action":"get_user_info"}$)"},
         {R"({"code":0, "message":"success", "action":"get_user_info", "data": {"userId": "42", "token": "tok\u005een\u0024"}})"}},
    };
    for (const auto& c : cases) {
        Client client(port());
        ASSERT_TRUE(client.connected()) << c.name;
        for (const auto& read : c.reads) {
            ASSERT_TRUE(client.send(read)) << c.name;
            std::this_thread::sleep_for(std::chrono::milliseconds(30));  // separate reads on the server
        }
        EXPECT_EQ(client.frames(c.replies.size()), c.replies) << c.name;
        // An empty result here means a further 200 ms passed with nothing more coming in.
        EXPECT_TRUE(client.frames(1, std::chrono::milliseconds(200)).empty()) << c.name << ": one reply too many";
    }
}

TEST_F(CommandServer, AConnectionHoldingMoreThanOneMebibyteWithoutAFrameIsClosed) {
    Client client(port());
    ASSERT_TRUE(client.connected());
    // 2,097,152 bytes follow a head mark and no tail comes, which is twice the limit. The result
    // of send is left unchecked because the server may close in the middle of the write, making it
    // false.
    client.send("^" + std::string(2 * 1024 * 1024, 'x'));
    EXPECT_TRUE(client.closedByServer());

    // Closing the oversized connection must not stop the server from taking the next one.
    Client next(port());
    ASSERT_TRUE(next.send(R"(^{"action":"init"}$)"));
    EXPECT_EQ(next.frames(1), std::vector<std::string>{kInitReply});
}

TEST_F(CommandServer, ASecondClientTakesOverThePendingRepliesAndTheStartIsAnsweredOnce) {
    Client first(port());
    ASSERT_TRUE(first.send(R"(^{"action":"start_meeting","data":{"local":false,"path":"/p","name":"a.wav"}}$)"));
    // The request is handled on another thread, so the test waits until the hook has been called.
    ASSERT_TRUE(nvtest::runUntil([&] {
        std::lock_guard lock(mLock);
        return static_cast<bool>(mOnStart);
    }));
    // The request said "local": false, which turns local audio off and remote audio on.
    EXPECT_FALSE(mManager.isLocalAudioOn());
    EXPECT_TRUE(mManager.isRemoteAudioOn());

    Client second(port());
    ASSERT_TRUE(second.send(R"(^{"action":"init"}$)"));
    // Waiting for this reply makes sure the server has taken up the second client before the
    // meeting start is answered.
    ASSERT_EQ(second.frames(1), std::vector<std::string>{kInitReply});
    EXPECT_TRUE(first.closedByServer());

    AutoTestCommander::StartCallback onStart;
    AutoTestCommander::ReadyCallback onReady;
    {
        // The callbacks are copied out and called without the lock, because onReady can lead to
        // the playExtAudio hook, which locks mLock itself.
        std::lock_guard lock(mLock);
        onStart = mOnStart;
        onReady = mOnReady;
    }
    onStart(true, "77", "obj");
    // A meeting the page starts later calls the same callbacks: no second reply, no audio.
    onStart(true, "78", "obj2");
    // Record 78 is not the one the request was answered with, so its ready signal plays nothing.
    // The one for 77 plays the requested file, which is the single entry expected in mPlayed.
    onReady("78");
    onReady("77");
    EXPECT_EQ(second.frames(1),
              std::vector<std::string>{R"({"code":0, "message":"success", "action":"start_meeting", "data": {"recordId": "77", "objectId": "obj"}})"});
    // Shows that the second onStart call produced no reply of its own.
    EXPECT_TRUE(second.frames(1, std::chrono::milliseconds(300)).empty());
    std::lock_guard lock(mLock);
    EXPECT_EQ(mPlayed, std::vector<std::string>{"/p|a.wav"});
}

// A client that waits long for a deferred reply (a meeting start) is not cut off: the server keeps no
// time-out on reads or writes.
TEST_F(CommandServer, AClientThatWaitsLongGetsItsDeferredReply) {
    Client client(port());
    ASSERT_TRUE(client.send(R"(^{"action":"start_meeting"}$)"));
    ASSERT_TRUE(nvtest::runUntil([&] {
        std::lock_guard lock(mLock);
        return static_cast<bool>(mOnStart);
    }));
    // Longer than any time-out a socket library would pick by default; the page starts the meeting late.
    EXPECT_TRUE(client.frames(1, std::chrono::seconds(12)).empty());
    AutoTestCommander::StartCallback onStart;
    {
        std::lock_guard lock(mLock);
        onStart = mOnStart;
    }
    onStart(true, "77", "obj");
    EXPECT_EQ(client.frames(1),
              std::vector<std::string>{R"({"code":0, "message":"success", "action":"start_meeting", "data": {"recordId": "77", "objectId": "obj"}})"});
    // The connection has to go on taking requests after the late reply, not just deliver it.
    ASSERT_TRUE(client.send(R"(^{"action":"init"}$)"));
    EXPECT_EQ(client.frames(1), std::vector<std::string>{kInitReply});
}

// A client whose socket belongs to another user is closed without a reply (needs root to make one).
TEST_F(CommandServer, AnotherUsersClientIsRefused) {
    if (::getuid() != 0) GTEST_SKIP() << "making another user's client needs root";
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    // Read before the fork, so the child needs nothing from the fixture but this number.
    const std::uint16_t serverPort = port();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group has to change first: once the user is no longer root, setgid is refused. The
        // child leaves through _exit everywhere, so it runs none of the parent's exit handlers or
        // destructors.
        if (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) ::_exit(3);
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(serverPort);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(4);
        const char request[] = "^{\"action\":\"init\"}$";
        // sizeof counts the closing zero byte, which is not part of the request.
        if (::send(fd, request, sizeof request - 1, MSG_NOSIGNAL) < 0) ::_exit(0);  // closed already
        // Without a limit, a connection left open would hang the child and the parent waiting for
        // it. After 10 seconds recv fails and the child exits with 2.
        timeval timeout{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        char byte;
        const ssize_t n = ::recv(fd, &byte, 1, 0);
        ::_exit(n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : n > 0 ? 1 : 2);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The exit code below has a meaning only if the child ended by itself and not by a signal.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: got a reply, 2: left open, 3/4: could not set up";

    // This user's client is still served.
    Client mine(serverPort);
    ASSERT_TRUE(mine.send(R"(^{"action":"init"}$)"));
    EXPECT_EQ(mine.frames(1), std::vector<std::string>{kInitReply});
}

// The owner is read from the line seen from the peer's side, where the peer's port is local and
// ours is remote. Here that is the second line, with uid 1000. The first line is the same
// connection from our end, and taking its uid would give 0.
TEST(CommandServerOwner, KernelTableLinesGiveTheOwnerOfThePeersSocket) {
    nvtest::TempDir dir;
    const std::string table = dir.file("tcp");
    // Peer 127.0.0.1:40000 (0x9C40) to our 12587 (0x312B), owned by 1000; our own side owned by 0.
    nvtest::writeFile(table,
                      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
                      "   0: 0100007F:312B 0100007F:9C40 01 00000000:00000000 00:00000000 00000000     0        0 1\n"
                      "   1: 0100007F:9C40 0100007F:312B 01 00000000:00000000 00:00000000 00000000  1000        0 2\n");
    EXPECT_EQ(AutoTestSocketServer::ownerOfLocalConnection(40000, 12587, {table}), 1000);
    // No line has port 40001, and the table in the next check does not exist; both give -1, which
    // is no valid owner.
    EXPECT_EQ(AutoTestSocketServer::ownerOfLocalConnection(40001, 12587, {table}), -1);
    EXPECT_EQ(AutoTestSocketServer::ownerOfLocalConnection(40000, 12587, {dir.file("missing")}), -1);
}

TEST(CommandServerLog, TheTokenIsMaskedInTheLogLine) {
    // The token contains an escaped quote. A mask that stopped at the first quote character would
    // leave cret in the log; the other fields stay readable.
    EXPECT_EQ(AutoTestSocketServer::maskedForLog(R"({"data": {"userId": "1", "token": "se\"cret"}})"),
              R"({"data": {"userId": "1", "token": "***"}})");
}

}  // namespace
