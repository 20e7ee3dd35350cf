// The stand-in's credential endpoint and bucket: what conforms is served, anything else refused.
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "NvCloudStandIn/CloudServer.h"
#include "NvCloudStandIn/ObjectStorageService.h"
#include "NvPlatformNet/NvHttpClient.h"
#include "NvPlatformNet/NvOssClient.h"
#include "nvtest/NvTest.h"

namespace {

// Each test gets a server of its own with no objects in it. Plain requests go through send(),
// which turns the main loop until the reply is there; NvOssClient blocks and has to be called
// through offMain().
class ObjectStorageStandInTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(server.start({}, &error)) << error;
        // Set only now, because the path of the CA file is taken from the started server. That is
        // why the member is an optional and not built with the fixture.
        ca.emplace("CANTORADESK_EXTRA_CA_FILE", server.caFile());
    }

    // Switching off validateStatus lets a refusal such as 400 come back as a response to look at.
    // Switching off the default headers sends only what the test gave, which matters because the
    // server refuses a token request with an extra field. If no reply comes, the expectation fails
    // and the result is empty.
    NvHttpResult send(NvHttpRequest request) {
        request.validateStatus = false;
        request.defaultHeaders = false;
        std::optional<NvHttpResult> result;
        NvHttpClient::shared().send(std::move(request), [&](const NvHttpResult& r) { result = r; });
        EXPECT_TRUE(nvtest::runUntil([&] { return result.has_value(); }));
        return result.value_or(NvHttpResult{});
    }

    // The client's calls block: they run on a thread of their own while the main loop turns.
    template <class F>
    auto offMain(F f) {
        // The result type of f has to be default-constructible. The thread writes the value and it
        // is read only after join(), so it needs no lock; the atomic flag just ends the loop's
        // wait.
        decltype(f()) value{};
        std::atomic<bool> done{false};
        std::thread t([&] {
            value = f();
            done = true;
        });
        nvtest::runUntil([&] { return done.load(); });
        // Waits for f even when runUntil gave up, so the thread cannot outlive the locals it
        // refers to.
        t.join();
        return value;
    }

    // Returns empty credentials on any failure it checks for, so a caller has to test accessKeyId
    // before it goes on.
    NvOssCredentials credentials() {
        NvHttpRequest r;
        r.method = "POST";
        r.url = server.httpsBase() + ObjectStorageService::TOKEN_PATH;
        r.headers.add("QOLA-VESK-AUTH", "tok");
        const auto reply = send(r);
        // With exceptions off, a missing response or a malformed body becomes a discarded value,
        // which the is_object() test below turns away.
        const auto json = nlohmann::json::parse(reply.response ? reply.response->body : "", nullptr, false);
        if (!json.is_object() || json.value("code", "") != "0") return {};
        const auto& d = json["data"];
        return {d["accessKeyId"], d["accessKeySecret"], d["securityToken"]};
    }

    CloudServer server;
    std::optional<nvtest::ScopedEnv> ca;
};

// The steps build on one another: the first append leaves five bytes, and the later positions and
// refusals are measured against them.
TEST_F(ObjectStorageStandInTest, AppendHeadAndPositionCheck) {
    const NvOssCredentials c = credentials();
    ASSERT_FALSE(c.accessKeyId.empty());
    NvOssClient client(server.httpsBase(), c);
    // Position 0 and the five bytes of "hello" make 5 the next position.
    NvOssAppendRequest a{ObjectStorageService::BUCKET, "prod/v1/k.mp3", "attachment; filename=\"k.mp3\"", "audio/mpeg", 0, "hello", {}};
    auto r = offMain([&] { return client.appendObject(a); });
    EXPECT_TRUE(r.success) << r.error;
    EXPECT_EQ(r.nextAppendPosition, 5);
    // The object already ends at 5, so position 0 is stale. The refusal still names the right
    // position, which lets a client carry on from there.
    r = offMain([&] { return client.appendObject(a); });  // at 0 again
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.errorCode, NvOssClient::POSITION_NOT_EQUAL);
    EXPECT_EQ(r.nextAppendPosition, 5);
    r = offMain([&] { return client.headObject(ObjectStorageService::BUCKET, "prod/v1/k.mp3"); });
    EXPECT_TRUE(r.success);
    EXPECT_EQ(r.headers.get(NvOssClient::NEXT_POSITION_HEADER), "5");
    EXPECT_EQ(server.objectStorage().object("prod/v1/k.mp3"), "hello");
    // The object is a file in the stand-in's folder: what was uploaded can be looked at there.
    const std::string file = server.dir() + "/objects/" + ObjectStorageService::BUCKET + "/prod/v1/k.mp3";
    EXPECT_EQ(server.objectStorage().objectFile("prod/v1/k.mp3"), file);
    EXPECT_EQ(nvtest::readFile(file), "hello");

    // Only the secret is wrong. The request is still at the stale position 0, yet the signature
    // error is expected, so the signature has to be judged before the position.
    NvOssClient forged(server.httpsBase(), {c.accessKeyId, "wrong-secret", c.securityToken});
    r = offMain([&] { return forged.appendObject(a); });
    EXPECT_EQ(r.errorCode, "SignatureDoesNotMatch");
    server.objectStorage().expireCredentials();
    // With the right position, the expired token is the only reason left for a refusal.
    a.position = 5;
    r = offMain([&] { return client.appendObject(a); });
    EXPECT_EQ(r.errorCode, "SecurityTokenExpired");
    // Refusals for position, signature or expiry do not count as problems; the next test shows
    // what does.
    EXPECT_TRUE(server.objectStorage().problems().empty());
    // Appending from the main thread would wait for itself: refused at once.
    EXPECT_FALSE(client.appendObject(a).success);
}

// Builds the requests by hand and sends them as they are.
TEST_F(ObjectStorageStandInTest, NonConformingRequestsAreRefused) {
    struct Case {
        const char* what;
        std::string method;
        std::string target;
        NvHttpHeaders headers;
    };
    // Once decoded, %22 is a quote and %2e%2e is the parent folder, so the object name has to be
    // judged in its decoded form.
    const std::vector<Case> cases = {
        {"token with an extra field", "POST", ObjectStorageService::TOKEN_PATH, {{"QOLA-VESK-AUTH", "t"}, {"X-Extra", "1"}}},
        {"token without its field", "POST", ObjectStorageService::TOKEN_PATH, {}},
        {"token by GET", "GET", ObjectStorageService::TOKEN_PATH, {{"QOLA-VESK-AUTH", "t"}}},
        {"append without position", "POST", "/nuvoro-nvwork/prod/v1/k.mp3?append",
         {{"Date", "d"}, {"Authorization", "OSS a:b"}, {"x-oss-security-token", "t"}, {"Content-Type", "audio/mpeg"}, {"Content-Disposition", "x"}}},
        {"append without disposition", "POST", "/nuvoro-nvwork/prod/v1/k.mp3?append&position=0",
         {{"Date", "d"}, {"Authorization", "OSS a:b"}, {"x-oss-security-token", "t"}, {"Content-Type", "audio/mpeg"}}},
        {"object name with a quote", "HEAD", "/nuvoro-nvwork/prod/v1/k%22.mp3", {{"Date", "d"}, {"Authorization", "OSS a:b"}, {"x-oss-security-token", "t"}}},
        {"put", "PUT", "/nuvoro-nvwork/prod/%2e%2e/k.mp3", {{"Date", "d"}, {"Authorization", "OSS a:b"}, {"x-oss-security-token", "t"}}},
        {"object name with an empty part", "HEAD", "/nuvoro-nvwork/prod//k.mp3", {{"Date", "d"}, {"Authorization", "OSS a:b"}, {"x-oss-security-token", "t"}}},
        {"object name that is a folder", "HEAD", "/nuvoro-nvwork/prod/", {{"Date", "d"}, {"Authorization", "OSS a:b"}, {"x-oss-security-token", "t"}}},
    };
    for (const auto& c : cases) {
        NvHttpRequest r;
        r.method = c.method;
        r.url = server.httpsBase() + c.target;
        r.headers = c.headers;
        const auto reply = send(r);
        // Ends the test when there is no response, since the next line dereferences it.
        ASSERT_TRUE(reply.response) << c.what;
        EXPECT_EQ(reply.response->status, 400) << c.what;
    }
    // One problem for each refused request: nine cases, nine problems.
    EXPECT_EQ(server.objectStorage().problems().size(), cases.size());
    EXPECT_TRUE(server.objectStorage().objects().empty());
}

// A folder given to the stand-in keeps its objects after the stand-in ended.
TEST(ObjectStorageFolder, ObjectsOutliveTheStandIn) {
    // Declared outside the inner block, so the folder is still there when the server is gone.
    nvtest::TempDir dir;
    std::string file;
    {
        CloudServer server;
        std::string error;
        ASSERT_TRUE(server.start(dir.path(), &error)) << error;
        ASSERT_TRUE(server.objectStorage().putObject("prod/v1/kept.mp3", "recorded"));
        // The path is taken while the server exists, because it is used after the block has
        // destroyed it.
        file = server.objectStorage().objectFile("prod/v1/kept.mp3");
        EXPECT_EQ(server.objectStorage().objects(), (std::map<std::string, std::string>{{"prod/v1/kept.mp3", "recorded"}}));
        server.stop();
    }
    // Searching backwards from position 0 can match only at the very start, so this tests that the
    // file lies inside the given folder.
    EXPECT_EQ(file.rfind(dir.path() + "/", 0), 0u);
    EXPECT_EQ(nvtest::readFile(file), "recorded");
}

}  // namespace
