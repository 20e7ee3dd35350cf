#include <gio/gio.h>
#include <libsoup/soup.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "NetTestSupport.h"
#include "NvPlatformNet/NvHttpClient.h"
#include "NvPlatformNet/NvOssClient.h"
#include "NvPlatformNet/NvUrl.h"
#include "NvCommonLib/FileUtils.h"
#include "NvCommonLib/MainQueue.h"
#include "nvtest/MainQueueDrain.h"

namespace {

// What a completion delivered; result means something only once done is true.
struct Outcome {
    bool done = false;
    NvHttpResult result;
};

// The completion keeps a reference, so the Outcome has to stay in place until the request has
// finished. It also checks two promises for its users: completions arrive on the main thread, and
// no more than once.
NvHttpCompletion capture(Outcome& o) {
    return [&o](const NvHttpResult& r) {
        EXPECT_TRUE(MainQueue::isMainThread());
        EXPECT_FALSE(o.done) << "completion called twice";
        o.done = true;
        o.result = r;
    };
}

// Adds an echo route to the base fixture's server. The query steers the reply: "status=404" sets
// the status, and "text=plain" replaces the JSON body with the text "plain".
class HttpClientTest : public StandInTest {
protected:
    void SetUp() override {
        StandInTest::SetUp();
        server.addRoute(CloudServer::Listener::Https, "*", "/echo", [this](const StandInRequest& r, StandInReply& reply) {
            // Recorded before the reply is chosen, so last is filled for the plain text replies
            // too.
            last = r;
            const int status = std::stoi(r.queryValue("status").value_or("200"));
            reply.status = status;
            reply.headers.add("X-Reply", "yes");
            if (r.queryValue("text")) {
                reply.contentType = "text/plain";
                reply.body = *r.queryValue("text");
                return;
            }
            nlohmann::json headers = nlohmann::json::object();
            // The fields become keys of a JSON object, so a repeated name keeps only its last
            // value here; last still holds the request as received.
            for (const auto& [n, v] : r.headers.fields()) headers[n] = v;
            reply.body = nlohmann::json{{"method", r.method}, {"body", r.body}, {"headers", headers}}.dump();
        });
    }

    // Sends the request and turns the main loop until its completion has run. A request that never
    // completes fails the expectation instead of hanging the test.
    Outcome run(NvHttpRequest req) {
        Outcome o;
        NvHttpClient::shared().send(std::move(req), capture(o));
        EXPECT_TRUE(nvtest::runUntil([&] { return o.done; }));
        return o;
    }

    // The latest request the echo route received; each new one overwrites it, so it is read after
    // the completion and before the next send.
    StandInRequest last;
};

TEST_F(HttpClientTest, GetJsonSendsHeadersAndReportsResponseHeaders) {
    Outcome o;
    NvHttpClient::shared().getJson(server.httpsBase() + "/echo?a=1", {{"QOLA-VESK-AUTH", "tok"}, {"appVersion", "10203"}},
                                   capture(o));
    ASSERT_TRUE(nvtest::runUntil([&] { return o.done; }));
    ASSERT_TRUE(o.result.success) << o.result.error;
    ASSERT_TRUE(o.result.response);
    EXPECT_EQ(o.result.response->status, 200);
    // Asked for in another case than the "X-Reply" the route adds, so this also covers lookup
    // without regard to case.
    EXPECT_EQ(o.result.response->headers.get("x-reply"), "yes");
    ASSERT_TRUE(o.result.json);
    EXPECT_EQ((*o.result.json)["method"], "GET");
    EXPECT_EQ(last.headers.get("qola-vesk-auth"), "tok");
    EXPECT_EQ(last.headers.get("appVersion"), "10203");
    EXPECT_EQ(last.queryValue("a"), "1");
}

TEST_F(HttpClientTest, PostJsonSendsBodyWithContentType) {
    Outcome o;
    // No headers are passed, so the Content-Type seen by the server must come from postJson
    // itself.
    NvHttpClient::shared().postJson(server.httpsBase() + "/echo", {}, {{"q", "hello"}, {"to", "en"}}, capture(o));
    ASSERT_TRUE(nvtest::runUntil([&] { return o.done; }));
    ASSERT_TRUE(o.result.success) << o.result.error;
    EXPECT_EQ(last.method, "POST");
    EXPECT_EQ(last.headers.get("Content-Type"), "application/json");
    // Compared as parsed values, so key order and spacing in the sent text do not matter.
    EXPECT_EQ(nlohmann::json::parse(last.body), (nlohmann::json{{"q", "hello"}, {"to", "en"}}));
}

TEST_F(HttpClientTest, StatusAndJsonValidation) {
    // validate makes an HTTP error status a failure, and json makes a body that does not parse
    // one. With both off even a 404 is a success that carries status 404, while the plain text
    // under 201 fails only in the row that asks for JSON.
    struct Case {
        const char* query;
        bool validate;
        bool json;
        bool success;
        int status;
    };
    const Case cases[] = {
        {"status=200", true, true, true, 200},
        {"status=404", true, true, false, 404},
        {"status=500", true, false, false, 500},
        {"status=404", false, false, true, 404},
        {"status=201&text=plain", true, true, false, 201},  // not JSON
        {"status=201&text=plain", true, false, true, 201},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        NvHttpRequest req;
        req.url = server.httpsBase() + "/echo?" + c.query;
        req.validateStatus = c.validate;
        req.parseJson = c.json;
        auto o = run(req);
        EXPECT_EQ(o.result.success, c.success) << o.result.error;
        // An error text goes with a failure and only with a failure.
        EXPECT_EQ(o.result.error.empty(), c.success);
        // A failed result still carries the response, because the server did answer; only the
        // client's checks turned it down.
        ASSERT_TRUE(o.result.response);
        EXPECT_EQ(o.result.response->status, c.status);
        // Parsed JSON is present only when it was asked for and the request succeeded: the 404 row
        // with json set has none, although its body is valid JSON.
        EXPECT_EQ(o.result.json.has_value(), c.success && c.json);
    }
}

TEST_F(HttpClientTest, ServerOutsideTheTrustedAuthoritiesIsRefused) {
    trust.reset();  // only the system's authorities now
    NvHttpRequest req;
    req.url = server.httpsBase() + "/echo";
    auto o = run(req);
    EXPECT_FALSE(o.result.success);
    // The handshake fails before any HTTP is exchanged, so there is no response to report, unlike
    // a refused status.
    EXPECT_FALSE(o.result.response);
    EXPECT_FALSE(o.result.error.empty());

    // The same through the preference layer works.
    NvNetConfig::setExtraCaFile(server.caFile());
    // The same request on the same session now succeeds: the CA file is looked up during the
    // handshake, not when the session is created.
    auto ok = run(req);
    EXPECT_TRUE(ok.result.success) << ok.result.error;
    // The setting belongs to the process and would otherwise carry over into later tests.
    NvNetConfig::setExtraCaFile("");
}

TEST_F(HttpClientTest, OtherServersCaDoesNotVouchForThisOne) {
    CloudServer other;
    ASSERT_TRUE(other.start());
    // The configured file is a real authority, only of another server. This shows that the
    // certificate is verified against the file, and that having an extra CA file does not by
    // itself accept a server.
    nvtest::ScopedEnv wrongCa(NvNetConfig::CA_FILE_ENV, other.caFile());
    NvHttpRequest req;
    req.url = server.httpsBase() + "/echo";
    EXPECT_FALSE(run(req).result.success);
}

TEST_F(HttpClientTest, InvalidUrlFailsAsynchronously) {
    Outcome o;
    NvHttpRequest req;
    req.url = "not a url";
    NvHttpClient::shared().send(req, capture(o));
    // The failure is known at once but must not be reported inside send, so that a caller can
    // finish its own bookkeeping after the call before the completion runs.
    EXPECT_FALSE(o.done);
    ASSERT_TRUE(nvtest::runUntil([&] { return o.done; }));
    EXPECT_FALSE(o.result.success);
}

// A TCP listener that accepts and never answers.
class SilentServer {
public:
    SilentServer() {
        mService = g_socket_service_new();
        // The system picks a free port, so the test does not depend on a fixed one being
        // available.
        mPort = g_socket_listener_add_any_inet_port(G_SOCKET_LISTENER(mService), nullptr, nullptr);
        g_signal_connect(mService, "incoming", G_CALLBACK(+[](GSocketService*, GSocketConnection* c, GObject*, gpointer self) -> gboolean {
                             // GLib drops its own reference after the signal. Without this one the
                             // connection would close, and the client would see an end of stream
                             // instead of silence.
                             static_cast<SilentServer*>(self)->mHeld.push_back(G_SOCKET_CONNECTION(g_object_ref(c)));
                             return TRUE;
                         }),
                         this);
        // Connections are accepted from the main context, so held() grows only while the main loop
        // turns.
        g_socket_service_start(mService);
    }
    // New connections are stopped before the held ones are released, so nothing is added to the
    // list while it is being emptied.
    ~SilentServer() {
        g_socket_service_stop(mService);
        g_socket_listener_close(G_SOCKET_LISTENER(mService));
        for (auto* c : mHeld) g_object_unref(c);
        g_object_unref(mService);
    }
    std::uint16_t port() const { return mPort; }
    // The number of connections accepted so far; it never goes down while the server lives.
    std::size_t held() const { return mHeld.size(); }

private:
    GSocketService* mService;
    std::uint16_t mPort;
    std::vector<GSocketConnection*> mHeld;
};

TEST_F(HttpClientTest, ACancelledRequestCompletesOnceAsAFailure) {
    SilentServer silent;
    nvtest::TempDir dir;
    // download chooses which client call is cancelled. waitForServer holds the cancel back until
    // the connection has been accepted; without it the cancel comes before the main loop has had a
    // turn.
    struct Case {
        const char* name;
        bool download;
        bool waitForServer;
    };
    const Case cases[] = {
        {"before it has started", false, false},
        {"while the server holds it", false, true},
        {"a download while the server holds it", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The server outlives the loop and keeps its connections, so each case waits for one more
        // than were there before it.
        const std::size_t before = silent.held();
        Outcome o;
        NvHttpRequest req;
        req.url = c.waitForServer ? "http://127.0.0.1:" + std::to_string(silent.port()) + "/" : server.httpsBase() + "/echo";
        const auto id = c.download ? NvHttpClient::shared().download(req, dir.file("f"), {}, capture(o))
                                   : NvHttpClient::shared().send(req, capture(o));
        if (c.waitForServer) {
            // Shows that the request has reached the server; cancelling earlier would repeat the
            // first case.
            ASSERT_TRUE(nvtest::runUntil([&] { return silent.held() > before; }));
        }
        NvHttpClient::shared().cancel(id);
        // As with a failing send, the completion must come from a later turn of the main loop, so
        // a caller is never re-entered from its own call to cancel.
        EXPECT_FALSE(o.done) << "never inside cancel";
        ASSERT_TRUE(nvtest::runUntil([&] { return o.done; }));
        EXPECT_FALSE(o.result.success);
        EXPECT_NE(o.result.error.find("cancelled"), std::string::npos) << o.result.error;
        NvHttpClient::shared().cancel(id);  // a finished request: nothing more
        ASSERT_TRUE(nvtest::drainMainQueue());  // what the cancel posted has run
        // A cancelled download may leave neither the finished file nor the partial one under its
        // ".part" name. The cases that are not downloads pass this trivially.
        EXPECT_FALSE(FileUtils::fileExist(dir.file("f")));
        EXPECT_FALSE(FileUtils::fileExist(dir.file("f.part")));
    }
    // A request that completed is not answered again by a late cancel.
    Outcome done;
    NvHttpRequest req;
    req.url = server.httpsBase() + "/echo";
    const auto id = NvHttpClient::shared().send(req, capture(done));
    ASSERT_TRUE(nvtest::runUntil([&] { return done.done; }));
    // The Outcome is already done, so a second answer would trip the check in capture; draining
    // the queue gives one the chance to arrive.
    NvHttpClient::shared().cancel(id);
    ASSERT_TRUE(nvtest::drainMainQueue());
    EXPECT_TRUE(done.result.success);
}

TEST_F(HttpClientTest, TimeOutEndsTheRequest) {
    SilentServer silent;
    NvHttpRequest req;
    req.url = "http://127.0.0.1:" + std::to_string(silent.port()) + "/";
    // Short enough to keep the test quick. The server never answers, so only this limit can end
    // the request.
    req.timeout = std::chrono::milliseconds(300);
    auto o = run(req);
    EXPECT_FALSE(o.result.success);
    EXPECT_NE(o.result.error.find("timed out"), std::string::npos) << o.result.error;
}

TEST_F(HttpClientTest, DownloadWritesFileAndReportsProgress) {
    std::string blob;
    // A repeating alphabet of 300000 bytes: misplaced data changes the content, and a missing
    // stretch changes the length.
    for (int i = 0; i < 300000; ++i) blob += static_cast<char>('a' + i % 26);
    server.addRoute(CloudServer::Listener::Https, "GET", "/file.bin", [&](const StandInRequest&, StandInReply& reply) {
        reply.contentType = "application/octet-stream";
        reply.headers.add("qola-token", "next");
        reply.body = blob;
    });
    nvtest::TempDir dir;
    // Each report is kept as the pair of bytes done and bytes in total.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
    Outcome o;
    NvHttpRequest req;
    req.url = server.httpsBase() + "/file.bin";
    NvHttpClient::shared().download(req, dir.file("file.bin"),
                                    [&](std::uint64_t done, std::uint64_t total) { progress.emplace_back(done, total); },
                                    capture(o));
    ASSERT_TRUE(nvtest::runUntil([&] { return o.done; }));
    ASSERT_TRUE(o.result.success) << o.result.error;
    EXPECT_EQ(o.result.response->headers.get("qola-token"), "next");
    // Compares the whole content, so both the order and the number of the written bytes count.
    EXPECT_EQ(nvtest::readFile(dir.file("file.bin")), blob);
    EXPECT_FALSE(FileUtils::fileExist(dir.file("file.bin.part")));
    ASSERT_FALSE(progress.empty());
    // The last report has to reach the end: 300000 done of 300000.
    EXPECT_EQ(progress.back().first, blob.size());
    EXPECT_EQ(progress.back().second, blob.size());
    // Pairs compare by their first member, then by their second, so a sorted list means the count
    // of bytes done never went back.
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
}

TEST_F(HttpClientTest, FailedDownloadLeavesNoFile) {
    nvtest::TempDir dir;
    Outcome o;
    NvHttpRequest req;
    // No route is registered for this path, so the server answers 404.
    req.url = server.httpsBase() + "/missing";
    NvHttpClient::shared().download(req, dir.file("x"), {}, capture(o));
    ASSERT_TRUE(nvtest::runUntil([&] { return o.done; }));
    EXPECT_FALSE(o.result.success);
    // The status is still there to read although nothing was stored, so a caller can tell a
    // missing file from a broken connection.
    EXPECT_EQ(o.result.response->status, 404);
    EXPECT_FALSE(FileUtils::fileExist(dir.file("x")));
    EXPECT_FALSE(FileUtils::fileExist(dir.file("x.part")));
}

// The response head reaches the download's hook before the body, whatever the status.
TEST_F(HttpClientTest, DownloadHookSeesResponseHeadForAnyStatus) {
    server.addRoute(CloudServer::Listener::Https, "GET", "/head", [](const StandInRequest& r, StandInReply& reply) {
        reply.status = std::stoi(r.queryValue("status").value_or("200"));
        // A field the hook must be able to read for the 404 as well as for the 200.
        reply.headers.add("Audiosize", "2000");
        reply.body = "body";
    });
    for (const int status : {200, 404}) {
        SCOPED_TRACE(status);
        nvtest::TempDir dir;
        std::optional<NvHttpResponse> head;
        // Starts as true so that a hook that never ran could not pass the check below.
        bool fileExistedAtHook = true;
        Outcome o;
        NvHttpRequest req;
        req.url = server.httpsBase() + "/head?status=" + std::to_string(status);
        req.onResponse = [&](const NvHttpResponse& r) {
            EXPECT_TRUE(MainQueue::isMainThread());
            head = r;
            // Looks for both names, since a partial file alone would already mean that writing had
            // begun before the hook.
            fileExistedAtHook = FileUtils::fileExist(dir.file("f")) || FileUtils::fileExist(dir.file("f.part"));
        };
        NvHttpClient::shared().download(req, dir.file("f"), {}, capture(o));
        ASSERT_TRUE(nvtest::runUntil([&] { return o.done; }));
        ASSERT_TRUE(head.has_value());
        EXPECT_EQ(head->status, status);
        EXPECT_EQ(head->headers.get("Audiosize"), "2000");
        EXPECT_FALSE(fileExistedAtHook);
        // The hook runs for both statuses, but only the 200 ends as a success.
        EXPECT_EQ(o.result.success, status == 200);
    }
}

TEST_F(HttpClientTest, MultipartUploadCarriesFieldsAndFiles) {
    nvtest::TempDir dir;
    // Eleven bytes: the two letters, two control bytes and the seven letters of "zipdata". The
    // same string is searched for in the body below, so the file must arrive unaltered.
    nvtest::writeFile(dir.file("log.zip"), std::string("PK\x03\x04zipdata", 11));
    Outcome o;
    std::uint64_t lastDone = 0;
    std::uint64_t lastTotal = 0;
    NvHttpRequest req;
    req.url = server.httpsBase() + "/echo";
    req.headers.add("QOLA-VESK-AUTH", "tok");
    // Three kinds of part: a plain field with a value, a file read from disk, and content given
    // inline but sent under a file name. A part's members are its name, value, file name, content
    // type and path.
    NvHttpClient::shared().uploadMultipart(
        req,
        {{"mobile", "13800000000", "", "", ""},
         {"file", "", "Mac_1_2.zip", "application/zip", dir.file("log.zip")},
         {"note", "inline content", "note.txt", "text/plain", ""}},
        [&](std::uint64_t done, std::uint64_t total) {
            // Each call overwrites the pair, so what remains is the last report.
            lastDone = done;
            lastTotal = total;
        },
        capture(o));
    ASSERT_TRUE(nvtest::runUntil([&] { return o.done; }));
    ASSERT_TRUE(o.result.success) << o.result.error;
    EXPECT_EQ(last.method, "POST");
    // Only the start is compared, because the boundary that follows is chosen for each message.
    EXPECT_NE(last.headers.get("Content-Type").value_or("").find("multipart/form-data; boundary="), std::string::npos);
    // The blank line ends the part's own headers. The value follows it directly, so a plain field
    // carries no header after its name.
    EXPECT_NE(last.body.find("name=\"mobile\"\r\n\r\n13800000000"), std::string::npos);
    EXPECT_NE(last.body.find("filename=\"Mac_1_2.zip\""), std::string::npos);
    EXPECT_NE(last.body.find(std::string("PK\x03\x04zipdata", 11)), std::string::npos);
    EXPECT_NE(last.body.find("inline content"), std::string::npos);
    // The total counts the encoded body as the server received it, with boundaries and part
    // headers, and not just the sizes of the parts.
    EXPECT_EQ(lastTotal, last.body.size());
    EXPECT_EQ(lastDone, lastTotal);
}

TEST_F(HttpClientTest, AnUploadThatCannotBePreparedFailsWithoutTheAddressesCredentials) {
    nvtest::TempDir dir;
    Outcome o;
    NvHttpRequest req;
    req.url = server.httpsBase() + "/echo?OSSAccessKeyId=id&Signature=SECRET";
    // The file does not exist, so the upload fails while its body is being put together. The
    // address carries credentials in its query, and error texts tend to end up in logs.
    NvHttpClient::shared().uploadMultipart(req, {{"file", "", "a.zip", "application/zip", dir.file("missing.zip")}}, {},
                                           capture(o));
    ASSERT_TRUE(nvtest::runUntil([&] { return o.done; }));
    EXPECT_FALSE(o.result.success);
    EXPECT_FALSE(o.result.error.empty());
    // The value from the address must not be repeated in the message, which still has to say
    // something, as the check before requires.
    EXPECT_EQ(o.result.error.find("SECRET"), std::string::npos) << o.result.error;
}

TEST_F(HttpClientTest, WithoutDefaultHeadersARequestCarriesOnlyItsOwnFields) {
    // The same request is sent both ways, so the only difference in what arrives comes from
    // defaultHeaders.
    for (const bool defaults : {true, false}) {
        SCOPED_TRACE(defaults);
        NvHttpRequest req;
        req.url = server.httpsBase() + "/echo";
        req.headers = {{"Content-Type", "application/json"}, {"appVersion", "7"}};
        req.defaultHeaders = defaults;
        const auto o = run(req);
        ASSERT_TRUE(o.result.success) << o.result.error;
        EXPECT_EQ(last.headers.has("User-Agent"), defaults);
        // Accept-Encoding is added by libsoup's content decoder, which is switched off for
        // messages without the default fields.
        EXPECT_EQ(last.headers.has("Accept-Encoding"), defaults);
        const std::string problem = checkHeaderFields(
            last.headers, {{"Content-Type", std::string("application/json")}, {"appVersion", std::nullopt, true}}, false);
        // The helper returns an empty text when the fields match the given list. With the defaults
        // on, User-Agent and Accept-Encoding are extra, so a complaint is expected then.
        EXPECT_EQ(problem.empty(), !defaults) << problem;
    }
}

TEST_F(HttpClientTest, CallsFromOtherThreadsCompleteOnTheMainThread) {
    Outcome o;
    // The thread is joined before the main loop turns again, so getJson must return without
    // waiting for its answer. The check in capture then shows that the completion moved to the
    // main thread.
    std::thread([&] { NvHttpClient::shared().getJson(server.httpsBase() + "/echo", {}, capture(o)); }).join();
    ASSERT_TRUE(nvtest::runUntil([&] { return o.done; }));
    EXPECT_TRUE(o.result.success) << o.result.error;
}

// A local object store that notes the client port of every request: one port, one connection.
class ConnectionCountingStore {
public:
    // The handler has no path, so it takes every request. The server is driven by the main
    // context, which is why its clients must not block the main thread.
    ConnectionCountingStore() : mServer(soup_server_new(nullptr, nullptr)) {
        soup_server_add_handler(mServer, nullptr, &ConnectionCountingStore::handle, this, nullptr);
        GError* error = nullptr;
        // Port 0 lets the system choose; the actual port is read back from the server's addresses
        // below.
        soup_server_listen_local(mServer, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &error);
        EXPECT_EQ(error, nullptr);
        if (error) g_error_free(error);
        GSList* uris = soup_server_get_uris(mServer);
        if (uris) mPort = g_uri_get_port(static_cast<GUri*>(uris->data));
        // The caller owns both the list and the addresses in it, so the port is copied out before
        // they are freed.
        g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    }
    ~ConnectionCountingStore() {
        // Closes the listening socket and the open connections before the last reference goes.
        soup_server_disconnect(mServer);
        g_object_unref(mServer);
    }
    std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(mPort); }
    // Returns a copy made under the lock, so the caller can compare it while the handler goes on
    // recording.
    std::vector<std::string> methods() {
        std::lock_guard lk(mMutex);
        return mMethods;
    }
    // A set keeps each port once, so its size is the number of different connections: four
    // requests over one connection give 1.
    std::set<guint16> clientPorts() {
        std::lock_guard lk(mMutex);
        return mPorts;
    }

private:
    static void handle(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer data) {
        auto* self = static_cast<ConnectionCountingStore*>(data);
        auto* remote = G_INET_SOCKET_ADDRESS(soup_server_message_get_remote_address(msg));
        {
            std::lock_guard lk(self->mMutex);
            self->mMethods.push_back(soup_server_message_get_method(msg));
            self->mPorts.insert(g_inet_socket_address_get_port(remote));
        }
        SoupMessageBody* body = soup_server_message_get_request_body(msg);
        // This is the size of the one request's body and not a running sum: "abcd" gives 4 for
        // every append, and a request without a body gives 0. The test looks at the success of the
        // calls, not at this position.
        const std::string next = std::to_string(body ? body->length : 0);
        soup_message_headers_append(soup_server_message_get_response_headers(msg), NvOssClient::NEXT_POSITION_HEADER,
                                    next.c_str());
        soup_server_message_set_status(msg, 200, nullptr);
    }

    SoupServer* mServer;
    int mPort = 0;
    std::mutex mMutex;
    std::vector<std::string> mMethods;
    // Written by the handler and read by the test, both under mMutex, like mMethods.
    std::set<guint16> mPorts;
};

// The appends of a recording (and the head request that repairs a position) go out one after the
// other on one kept-alive connection, not on a new connection (and TLS handshake) each.
TEST(OssConnectionTest, AppendsShareOneConnection) {
    ConnectionCountingStore store;
    const NvOssClient client(store.endpoint(), {"id", "secret", "token"});
    std::atomic<int> done{0};
    std::atomic<bool> allOk{true};
    // appendObject returns only when its answer is there, and the server needs the main loop to
    // produce it. On the main thread the call would wait for ever.
    std::thread worker([&] {
        // Each append starts where the four bytes of the one before it ended.
        for (std::int64_t position : {0, 4, 8}) {
            NvOssAppendRequest append;
            append.bucket = "bucket";
            append.objectKey = "prod/v1/object.mp3";
            append.position = position;
            append.data = "abcd";
            // A failure is noted without leaving the loop, so done is set in any case and the main
            // thread does not wait for nothing.
            if (!client.appendObject(append).success) allOk = false;
        }
        if (!client.headObject("bucket", "prod/v1/object.mp3").success) allOk = false;
        done = 1;
    });
    EXPECT_TRUE(nvtest::runUntil([&] { return done.load() == 1; }));
    // Joined only after the loop above, since joining first would stop the main loop that the
    // worker's requests need.
    worker.join();
    EXPECT_TRUE(allOk);
    // The order matters as well: the head request reuses the connection after the appends.
    EXPECT_EQ(store.methods(), (std::vector<std::string>{"POST", "POST", "POST", "HEAD"}));
    EXPECT_EQ(store.clientPorts().size(), 1u);
}

// A part read from its file goes out exactly as the same bytes handed in as text: the same request
// line, header fields and body. What the file becomes after the read is not sent.
TEST_F(HttpClientTest, AnAppendFromAFileIsTheAppendOfItsBytes) {
    // Filled in the order of arrival: entry 0 is the append from text, entry 1 the one from the
    // file.
    std::vector<StandInRequest> seen;
    server.addRoute(
        CloudServer::Listener::Https, "*", "/bucket",
        [&seen](const StandInRequest& r, StandInReply& reply) {
            seen.push_back(r);
            reply.status = 200;
            // The appends start at position 5, so the answer is 5 plus the bytes received.
            reply.headers.add(NvOssClient::NEXT_POSITION_HEADER, std::to_string(5 + r.body.size()));
        },
        true);
    std::string bytes;
    // Since 7 and 256 share no factor, the sequence passes through all 256 byte values before it
    // repeats. It begins with a zero byte, so code that treats the body as a C string would send
    // nothing.
    for (int i = 0; i < 300001; ++i) bytes += static_cast<char>((i * 7) % 256);  // binary, no whole number of pages
    const std::string file = dirs.root() + "/7.mp3";
    nvtest::writeFile(file, bytes);
    const auto body = NvHttpBody::readFile(file);
    ASSERT_TRUE(body);
    // Overwritten before anything is sent, so a body that went back to the file later would send
    // the wrong bytes.
    nvtest::writeFile(file, "changed after the read");

    NvOssAppendRequest text;
    text.bucket = "bucket";
    text.objectKey = "prod/v1/k.mp3";
    text.contentDisposition = "attachment; filename=\"k.mp3\"";
    text.position = 5;
    text.data = bytes;
    // Copied and then changed only in where its bytes come from, so a difference in the requests
    // can only be due to that.
    NvOssAppendRequest fromFile = text;
    fromFile.data.clear();
    fromFile.body = body;
    const NvOssClient client(server.httpsBase(), {"id", "secret", "token"});
    std::vector<NvOssResult> results;
    std::atomic<bool> done{false};
    std::thread worker([&] {
        // One after the other on the same worker, which fixes the order of the entries in seen.
        results.push_back(client.appendObject(text));
        results.push_back(client.appendObject(fromFile));
        done = true;
    });
    EXPECT_TRUE(nvtest::runUntil([&] { return done.load(); }));
    worker.join();
    ASSERT_EQ(results.size(), 2u);
    ASSERT_EQ(seen.size(), 2u);
    for (const auto& r : results) {
        EXPECT_TRUE(r.success) << r.error;
        // 5 + 300001 = 300006, read by the client from the header the route adds.
        EXPECT_EQ(r.nextAppendPosition, std::optional<std::int64_t>(5 + 300001));
    }
    EXPECT_EQ(seen[1].method, seen[0].method);
    EXPECT_EQ(seen[1].path, seen[0].path);
    EXPECT_EQ(seen[1].query, seen[0].query);
    // Compared inside a plain truth check, so a failure does not print 300001 bytes of binary
    // data.
    EXPECT_TRUE(seen[1].body == bytes && seen[0].body == bytes);
    // The signature covers the date: both agree when they were made in the same second.
    const bool sameSecond = seen[0].headers.get("Date") == seen[1].headers.get("Date");
    // The header fields that must agree, in the order they were sent. Date is left out, and
    // Authorization too when the two dates differ, because the signature then differs with them.
    auto fields = [&](const StandInRequest& r) {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& [name, value] : r.headers.fields()) {
            const bool date = g_ascii_strcasecmp(name.c_str(), "Date") == 0;
            if (date || (g_ascii_strcasecmp(name.c_str(), "Authorization") == 0 && !sameSecond)) continue;
            out.emplace_back(name, value);
        }
        return out;
    };
    EXPECT_EQ(fields(seen[1]), fields(seen[0]));
    // The length is stated up front for a body from a file too, instead of being sent in chunks.
    EXPECT_EQ(seen[1].headers.get("Content-Length"), std::optional<std::string>("300001"));
}

TEST(NvHttpBodyTest, AFileIsReadWholeOrNotAtAll) {
    nvtest::TempDir dir;
    EXPECT_FALSE(NvHttpBody::readFile(dir.file("missing")));
    // A folder exists and can be opened on Linux, but it has no bytes to read, so it counts as a
    // failure.
    EXPECT_FALSE(NvHttpBody::readFile(dir.path()));  // a folder
    nvtest::writeFile(dir.file("empty"), "");
    const auto empty = NvHttpBody::readFile(dir.file("empty"));
    // An empty file is a valid body of size 0, distinct from the absent result for a missing file.
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->size(), 0u);
    nvtest::writeFile(dir.file("one"), "x");
    const auto one = NvHttpBody::readFile(dir.file("one"));
    ASSERT_TRUE(one);
    EXPECT_EQ(std::string(one->data(), one->size()), "x");
    // A file that reports no size has its bytes all the same.
    const auto status = NvHttpBody::readFile("/proc/self/status");
    ASSERT_TRUE(status);
    EXPECT_NE(std::string(status->data(), status->size()).find("Name:"), std::string::npos);
}

TEST(NvUrlTest, EncodeComponentKeepsOnlyUnreserved) {
    EXPECT_EQ(NvUrl::encodeComponent("a-b_c.d~e"), "a-b_c.d~e");
    EXPECT_EQ(NvUrl::encodeComponent("a b/c?d&e=f#g%"), "a%20b%2Fc%3Fd%26e%3Df%23g%25");
    // One character of three bytes in UTF-8, and each byte gets its own escape.
    EXPECT_EQ(NvUrl::encodeComponent("中"), "%E4%B8%AD");
    // Decoding leaves what is not a full escape as it stands: "%zz" has no hex digits, and "%4"
    // ends too early.
    EXPECT_EQ(NvUrl::decodeComponent("a%20b%2Fc%zz%4"), "a b/c%zz%4");
}

TEST(NvUrlTest, ValuesKeepWhatTheirPlaceInTheUrlCanHold) {
    // The same value encoded for two places. A path segment must escape "/" and "?", which a query
    // value may keep; a query value must escape "&", which would start the next pair. "#" is
    // escaped in both, since it would begin the fragment.
    struct Case {
        const char* value;
        const char* pathSegment;
        const char* queryValue;
    };
    // A percent sign is escaped only when it does not begin a valid escape: "50%" becomes "50%25",
    // while "a%2Fb" is kept, so values that are already encoded are not encoded twice.
    const Case cases[] = {
        {"rec-7_a.b~c", "rec-7_a.b~c", "rec-7_a.b~c"},
        {"a+b/c=", "a+b%2Fc=", "a+b/c="},
        {"en&x", "en&x", "en%26x"},
        {"u:1@h!$'()*,;", "u:1@h!$'()*,;", "u:1@h!$'()*,;"},
        {"a?b#c", "a%3Fb%23c", "a?b%23c"},
        {"user 1", "user%201", "user%201"},
        {"50%", "50%25", "50%25"},
        {"a%2Fb", "a%2Fb", "a%2Fb"},
        {"\xe4\xb8\xad\"<>", "%E4%B8%AD%22%3C%3E", "%E4%B8%AD%22%3C%3E"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NvUrl::encodePathSegment(c.value), c.pathSegment) << c.value;
        EXPECT_EQ(NvUrl::encodeQueryValue(c.value), c.queryValue) << c.value;
    }
}

TEST(NvUrlTest, RedactHidesEveryCredentialWhateverElseTheTextHolds) {
    // Inputs with the text expected after masking. A masked value runs to the next "&", "#" or
    // space, so a closing quote or bracket goes with it: "(token=SECRET)" becomes "(token=***".
    // Keys are compared after decoding, so "tok%65n" counts as "token", and a user part before "@"
    // is masked whole.
    const std::pair<const char*, const char*> cases[] = {
        {"wss://h/ot/user/1/record/2?veskAuth=SECRET", "wss://h/ot/user/1/record/2?veskAuth=***"},
        {"https://h/t?productId=1&apikey=SECRET&x=1", "https://h/t?productId=1&apikey=***&x=1"},
        {"https://user:SECRET@h/p?token=SECRET#frag", "https://***@h/p?token=***#frag"},
        {"wss://h/asr/-1/u/-1/r/0?directOut=2&requestID=AB&useSpeechSpeaker=1",
         "wss://h/asr/-1/u/-1/r/0?directOut=2&requestID=AB&useSpeechSpeaker=1"},
        {"http://h/plain", "http://h/plain"},
        // A URL inside the text does not hide what stands before or after it.
        {"/ws?token=SECRET&cb=wss://h/x", "/ws?token=***&cb=wss://h/x"},
        {"/ws?cb=wss://h/x&token=SECRET", "/ws?cb=wss://h/x&token=***"},
        {"https://h/p?cb=wss://u:SECRET@h2/x?auth=SECRET", "https://h/p?cb=wss://***@h2/x?auth=***"},
        {"https://h/p?cb=https%3A%2F%2Fh%2Fx%3Ftoken%3DSECRET&a=1", "https://h/p?cb=***&a=1"},
        {"https://h/p#access_token=SECRET&x=1", "https://h/p#access_token=***&x=1"},
        {"https://h/p?tok%65n=SECRET", "https://h/p?tok%65n=***"},
        {"token=SECRET", "token=***"},
        {"opened https://h/p?a=1 with key=SECRET", "opened https://h/p?a=1 with key=***"},
        {"mailto:x@h?a=b", "mailto:x@h?a=b"},
        // A "/" before the credential's key.
        {"/p?a/token=SECRET", "/p?a/token=***"},
        {"https://h/p?cb/signature=SECRET", "https://h/p?cb/signature=***"},
        {"GET /ws?a/token=SECRET HTTP/1.1", "GET /ws?a/token=*** HTTP/1.1"},
        {"https://h/p?x=a/b/key=SECRET&y=1", "https://h/p?x=a/b/key=***&y=1"},
        {"https://h/a/b=1/c", "https://h/a/b=1/c"},
        // A key that starts after any character that cannot be part of a key (inside another key's
        // value, in a list, in quotes or brackets).
        {"https://h/p?a=1,token=SECRET", "https://h/p?a=1,token=***"},
        {"https://h/p?a=1+token=SECRET&b=2", "https://h/p?a=1+token=***&b=2"},
        {"https://h/p?a=x:token=SECRET", "https://h/p?a=x:token=***"},
        {"https://h/p?a=(token=SECRET)", "https://h/p?a=(token=***"},
        {"https://h/p?a=\"token=SECRET\"", "https://h/p?a=\"token=***"},
        {"https://h/p?a=[token=SECRET]", "https://h/p?a=[token=***"},
        {"https://h/p?a={auth=SECRET}", "https://h/p?a={auth=***"},
        {"https://h/p?a=1|password=SECRET", "https://h/p?a=1|password=***"},
        {"https://h/p?a=1'apikey=SECRET", "https://h/p?a=1'apikey=***"},
        {"https://h/p?a=1!session=SECRET", "https://h/p?a=1!session=***"},
        {"https://h/p?a=1*ticket=SECRET", "https://h/p?a=1*ticket=***"},
        {"https://h/p?a==token=SECRET", "https://h/p?a==token=***"},
        {"https://h/p?a=1\xe2\x80\x94signature=SECRET", "https://h/p?a=1\xe2\x80\x94signature=***"},
        {"url: (\"https://h/p?x=1,veskAuth=SECRET\")", "url: (\"https://h/p?x=1,veskAuth=***"},
        // Keys built of key characters are still read whole, and other pairs stay as they are.
        {"https://h/p?a=1,b=2&c.d-e_f~g=3", "https://h/p?a=1,b=2&c.d-e_f~g=3"},
        {"https://h/p?a=1,my-token_v2=SECRET&b=2", "https://h/p?a=1,my-token_v2=***&b=2"},
    };
    for (const auto& [in, out] : cases) {
        const std::string redacted = NvUrl::redact(in);
        EXPECT_EQ(redacted, out) << in;
        // Looks for the marker on its own, so an expected text that let a credential through by
        // mistake would fail here too.
        EXPECT_EQ(redacted.find("SECRET"), std::string::npos) << in;
    }
}

TEST(NvUrlTest, RedactHttpMessageMasksEveryCredential) {
    // Whole message heads. The first line is treated like other text with a URL in it, fields that
    // hold credentials lose their entire value, and other fields, such as Location and Referer,
    // keep theirs except for the credentials inside. Lines may end in "\r\n" or in "\n" alone, and
    // the result keeps the ending it found.
    const std::pair<const char*, const char*> cases[] = {
        {"GET /ot/pc/tarn/user/1/record/2?veskAuth=SECRET HTTP/1.1\r\nHost: h\r\nQOLA-VESK-AUTH: SECRET\r\n"
         "Cookie: a=SECRET\r\nUpgrade: websocket",
         "GET /ot/pc/tarn/user/1/record/2?veskAuth=*** HTTP/1.1\r\nHost: h\r\nQOLA-VESK-AUTH: ***\r\nCookie: ***\r\n"
         "Upgrade: websocket"},
        {"HTTP/1.1 101 Switching Protocols\r\nSet-Cookie: s=SECRET", "HTTP/1.1 101 Switching Protocols\r\nSet-Cookie: ***"},
        {"GET /ws?token=SECRET&cb=wss://h/x HTTP/1.1", "GET /ws?token=***&cb=wss://h/x HTTP/1.1"},
        {"GET /ws?cb=wss://h/x&token=SECRET HTTP/1.1\r\nHost: h", "GET /ws?cb=wss://h/x&token=*** HTTP/1.1\r\nHost: h"},
        {"HTTP/1.1 302 Found\r\nLocation: https://h/x?token=SECRET", "HTTP/1.1 302 Found\r\nLocation: https://h/x?token=***"},
        {"GET /x HTTP/1.1\nAuthorization: Bearer SECRET\nReferer: https://u:SECRET@h/",
         "GET /x HTTP/1.1\nAuthorization: ***\nReferer: https://***@h/"},
    };
    for (const auto& [in, out] : cases) {
        const std::string redacted = NvUrl::redactHttpMessage(in);
        EXPECT_EQ(redacted, out) << in;
        EXPECT_EQ(redacted.find("SECRET"), std::string::npos) << in;
    }
}

TEST(NvHttpHeadersTest, LookupIgnoresCaseAndRedactsCredentials) {
    NvHttpHeaders h{{"Content-Type", "application/json"}, {"QOLA-VESK-AUTH", "tok"}};
    EXPECT_EQ(h.get("content-type"), "application/json");
    h.set("content-type", "text/plain");
    // Setting a name that differs only in case replaces the field instead of adding a third.
    EXPECT_EQ(h.fields().size(), 2u);
    EXPECT_EQ(h.get("Content-Type"), "text/plain");
    // The replaced field now stands last and has the spelling given to set. The value of the
    // credential field is masked, while its name stays readable.
    EXPECT_EQ(h.describeRedacted(), "QOLA-VESK-AUTH: ***, content-type: text/plain");
}

}  // namespace
