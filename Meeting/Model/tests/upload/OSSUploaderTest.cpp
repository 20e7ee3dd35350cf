// The recording upload against the cloud stand-in: parts, rotation, appends, repair, leftovers.
#include "UploadSupport.h"

#include <chrono>
#include <functional>
#include <optional>

#include "NvPlatformNet/NvOssClient.h"

using namespace uploadtest;

namespace {

const std::string kObject = "prod/v1/321cba.mp3";  // of the object id abc123

TEST(OSSUploaderNames, KeysNamesAndSignatures) {
    EXPECT_EQ(OSSUploader::reverse("abc123"), "321cba");
    EXPECT_EQ(OSSUploader::formatObjectKey("321cba"), "prod/v1/321cba.mp3");  // no configuration: production
    EXPECT_EQ(OSSUploader::partNumber("12.mp3"), 12);
    EXPECT_EQ(OSSUploader::partNumber("x.mp3"), 0);
    // HMAC-SHA1 in base64, the well-known vector.
    EXPECT_EQ(NvOssClient::signature("key", "The quick brown fox jumps over the lazy dog"), "3nybhbi3iqa8ino29wqQcBydtNk=");
    NvHttpHeaders h{{"x-oss-security-token", "t"}, {"Content-Type", "audio/mpeg"}, {"X-OSS-Meta-B", "2"}};
    EXPECT_EQ(NvOssClient::stringToSign("POST", "", "audio/mpeg", "D", h, NvOssClient::canonicalResource("b", "o/k.mp3", "append&position=0")),
              "POST\n\naudio/mpeg\nD\nx-oss-meta-b:2\nx-oss-security-token:t\n/b/o/k.mp3?append&position=0");
}

class OSSUploaderTest : public UploadFixture {};

TEST_F(OSSUploaderTest, CredentialReplyExpirationGetsEightHours) {
    oss().scriptTokenReplies({R"({"code":0,"data":{"accessKeyId":"a","accessKeySecret":"b","securityToken":"c","expiration":1}})",
                              R"({"code":"0","data":{"accessKeyId":"a","accessKeySecret":"b","securityToken":"c","expiration":"1700000000000"}})"});
    OSSUploader& u = makeUploader();
    u.updateToken({});
    ASSERT_TRUE(nvtest::runUntil([&] { return oss().tokenRequests() == 1; }));
    nvtest::spinFor(std::chrono::milliseconds(100));
    EXPECT_EQ(u.expiration(), 0);  // a number 0 is no success code
    u.updateToken({});
    ASSERT_TRUE(nvtest::runUntil([&] { return u.expiration() != 0; }));
    EXPECT_EQ(u.expiration(), 1'700'028'800'000LL);
    EXPECT_TRUE(u.isTokenExpiration());
    EXPECT_TRUE(oss().problems().empty());
}

TEST_F(OSSUploaderTest, RotationAfter601WritesAndStopWithTheLastPart) {
    OSSUploader& u = createdUploader();
    u.start("abc123");
    const std::string root = u.rootPath();
    std::string sent = feed(u, 0, 601);
    EXPECT_EQ(listDir(root + "/321cba"), std::vector<std::string>{"1.mp3"});
    sent += feed(u, 601, 602);  // the 602nd write opens part 2 and sends part 1
    ASSERT_TRUE(nvtest::runUntil([&] { return oss().object(kObject).size() == 6010; }));
    sent += feed(u, 602, 1205);
    ASSERT_EQ(stopAndWait(u), std::optional<bool>(true));
    EXPECT_EQ(oss().object(kObject), sent);
    ASSERT_EQ(oss().appends().size(), 3u);
    EXPECT_EQ(oss().appends()[0].position, 0);
    EXPECT_EQ(oss().appends()[1].position, 6010);
    EXPECT_EQ(oss().appends()[2].position, 12020);
    EXPECT_EQ(oss().appends()[2].size, 30u);
    EXPECT_EQ(oss().appends()[0].contentDisposition, "attachment; filename=\"321cba.mp3\"");
    EXPECT_TRUE(listDir(root + "/321cba").empty());
    EXPECT_EQ(db->queryPositonById("321cba"), 12050);
    EXPECT_TRUE(oss().problems().empty());
    // Writes after the stop go nowhere.
    u.feedData("late");
    EXPECT_TRUE(listDir(root + "/321cba").empty());
}

struct FaultCase {
    const char* name;
    ObjectStorageService::Fault fault;
};

class OSSUploaderFaultTest : public UploadFixture, public ::testing::WithParamInterface<FaultCase> {};

// The first append meets the fault; the meeting goes on, and at its end the object holds every write
// exactly once.
TEST_P(OSSUploaderFaultTest, TheObjectEndsWhole) {
    oss().scriptAppendFaults({GetParam().fault});
    OSSUploader& u = createdUploader();
    const std::int64_t firstExpiration = u.expiration();
    u.start("abc123");
    std::string sent = feed(u, 0, 602);
    ASSERT_TRUE(nvtest::runUntil([&] { return oss().appends().size() >= 1; }));
    if (GetParam().fault == ObjectStorageService::Fault::Expire) {
        // Expired before their time by the service's word: renewed without waiting for the clock.
        ASSERT_TRUE(nvtest::runUntil([&] { return oss().tokenRequests() == 2 && u.expiration() > firstExpiration; }));
    }
    nvtest::spinFor(std::chrono::milliseconds(200));
    sent += feed(u, 602, 1210);
    ASSERT_EQ(stopAndWait(u), std::optional<bool>(true));
    EXPECT_EQ(oss().object(kObject), sent);
    EXPECT_TRUE(listDir(u.rootPath() + "/321cba").empty());
    EXPECT_EQ(db->queryPositonById("321cba"), static_cast<std::int64_t>(sent.size()));
    EXPECT_TRUE(oss().problems().empty());
}

INSTANTIATE_TEST_SUITE_P(Faults, OSSUploaderFaultTest,
                         ::testing::Values(FaultCase{"CredentialsExpiredEarly", ObjectStorageService::Fault::Expire},
                                           FaultCase{"ReplyLostAfterTheAppend", ObjectStorageService::Fault::ApplyAndDrop},
                                           FaultCase{"Refused", ObjectStorageService::Fault::Refuse}),
                         [](const auto& info) { return std::string(info.param.name); });

struct BetweenReadAndSendCase {
    const char* name;
    std::function<void(const std::string&)> change;  // done to the part file
};

class OSSUploaderBetweenReadAndSendTest : public UploadFixture, public ::testing::WithParamInterface<BetweenReadAndSendCase> {};

// A part file that changes or goes away after the pass has read it and before its append goes out:
// the bytes read are sent, the part counts as sent, and the object ends whole.
TEST_P(OSSUploaderBetweenReadAndSendTest, TheBytesReadAreSent) {
    OSSUploader& u = createdUploader();
    u.start("abc123");
    const std::string root = u.rootPath();
    std::string sent = feed(u, 0, 602);  // the rotation's pass reads part 1
    // The pass stores the part's start after the read; its append waits for the main loop, which
    // does not turn here.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!db->queryPartStart("321cba", "1.mp3") && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(db->queryPartStart("321cba", "1.mp3"), std::optional<std::int64_t>(0));
    EXPECT_TRUE(oss().appends().empty());
    GetParam().change(root + "/321cba/1.mp3");
    ASSERT_TRUE(nvtest::runUntil([&] { return oss().object(kObject).size() == 6010; }));
    sent += feed(u, 602, 610);
    ASSERT_EQ(stopAndWait(u), std::optional<bool>(true));
    EXPECT_EQ(oss().object(kObject), sent);
    EXPECT_TRUE(listDir(root + "/321cba").empty());
    EXPECT_EQ(db->queryPositonById("321cba"), static_cast<std::int64_t>(sent.size()));
    EXPECT_TRUE(oss().problems().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Parts, OSSUploaderBetweenReadAndSendTest,
    ::testing::Values(BetweenReadAndSendCase{"Rewritten", [](const std::string& p) { nvtest::writeFile(p, "other bytes"); }},
                      BetweenReadAndSendCase{"Truncated", [](const std::string& p) { std::filesystem::resize_file(p, 0); }},
                      BetweenReadAndSendCase{"Removed", [](const std::string& p) { std::filesystem::remove(p); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(OSSUploaderTest, StopWithoutStartOrWithExpiredCredentials) {
    OSSUploader& u = makeUploader();
    bool called = false, flag = false;
    u.stop([&](bool ok) {
        called = true;
        flag = ok;
    });
    EXPECT_TRUE(called);
    EXPECT_TRUE(flag);
    // No credentials yet: the stop says false at once, the part and the row stay.
    u.start("abc123");
    feed(u, 0, 3);
    called = false;
    u.stop([&](bool ok) {
        called = true;
        flag = ok;
    });
    EXPECT_TRUE(called);
    EXPECT_FALSE(flag);
    EXPECT_EQ(listDir(u.rootPath() + "/321cba"), std::vector<std::string>{"1.mp3"});
    EXPECT_EQ(db->queryById("321cba")->positon, 0);
}

// A meeting's last pass that runs after the next meeting has started uses its own object's
// position, and its completion still comes.
TEST_F(OSSUploaderTest, TheOldObjectsPassAfterANewStart) {
    OSSUploader& u = createdUploader();
    // No main-loop turn below until both stops: every request waits, the passes queue up.
    u.start("first1");
    const std::string first = feed(u, 0, 1205);
    auto firstResult = std::make_shared<std::optional<bool>>();
    u.stop([firstResult](bool ok) { *firstResult = ok; });
    u.start("second2");
    const std::string second = feed(u, 5000, 5010);
    auto secondResult = std::make_shared<std::optional<bool>>();
    u.stop([secondResult](bool ok) { *secondResult = ok; });
    ASSERT_TRUE(nvtest::runUntil([&] { return firstResult->has_value() && secondResult->has_value(); }));
    EXPECT_EQ(*firstResult, std::optional<bool>(true));
    EXPECT_EQ(*secondResult, std::optional<bool>(true));
    EXPECT_EQ(oss().object("prod/v1/1tsrif.mp3"), first);
    EXPECT_EQ(oss().object("prod/v1/2dnoces.mp3"), second);
    for (const auto& a : oss().appends()) EXPECT_EQ(a.status, 200) << a.object << " at " << a.position;
}

TEST_F(OSSUploaderTest, LeftoversOfTwoMeetingsAndTheLiveOneUntouched) {
    OSSUploader& u = makeUploader();
    const std::string root = u.rootPath();
    // Meeting A: two parts, no row (starts at 0). Meeting B: the object holds its first part already.
    std::filesystem::create_directories(root + "/kA");
    std::filesystem::create_directories(root + "/kB");
    nvtest::writeFile(root + "/kA/1.mp3", "A-part-one|");
    nvtest::writeFile(root + "/kA/2.mp3", "A-part-two|");
    nvtest::writeFile(root + "/kA/notes", "stray");
    nvtest::writeFile(root + "/kB/12.mp3", "B-twelve|");
    nvtest::writeFile(root + "/kB/5.mp3", "B-five|");
    nvtest::writeFile(root + "/stray.txt", "x");
    oss().putObject("prod/v1/kB.mp3", "B-four|");
    ASSERT_TRUE(db->insert(OSSInfo::initWithObjectId("kB", 7)));
    u.start("1evil");
    const std::string live = feed(u, 0, 3);
    u.create();  // the first credentials start the leftover upload
    ASSERT_TRUE(nvtest::runUntil([&] { return listDir(root) == std::vector<std::string>{"live1"}; }));
    EXPECT_EQ(oss().object("prod/v1/kA.mp3"), "A-part-one|A-part-two|");
    EXPECT_EQ(oss().object("prod/v1/kB.mp3"), "B-four|B-five|B-twelve|");
    EXPECT_FALSE(db->queryById("kA"));
    EXPECT_FALSE(db->queryById("kB"));
    EXPECT_EQ(nvtest::readFile(root + "/live1/1.mp3"), live);
    EXPECT_FALSE(oss().hasObject("prod/v1/live1.mp3"));
    EXPECT_TRUE(oss().problems().empty());
}

// A row one part behind the object (written by an earlier version after a crash), with parts of one
// length: the next part is not taken for one the object holds.
TEST_F(OSSUploaderTest, ARowBehindTheObjectLosesNoPart) {
    OSSUploader& u = makeUploader();
    const std::string root = u.rootPath();
    std::filesystem::create_directories(root + "/kC");
    nvtest::writeFile(root + "/kC/2.mp3", "22222");
    nvtest::writeFile(root + "/kC/3.mp3", "33333");
    oss().putObject("prod/v1/kC.mp3", "11111");
    ASSERT_TRUE(db->insert(OSSInfo::initWithObjectId("kC", 0)));
    u.create();
    ASSERT_TRUE(nvtest::runUntil([&] { return listDir(root).empty(); }));
    EXPECT_EQ(oss().object("prod/v1/kC.mp3"), "111112222233333");
}

struct RestartCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> parts;  // left on disk by an earlier run
    std::string objectBefore;                                 // what the service holds already
    std::optional<std::int64_t> row;                          // the upload table's position
};

class OSSUploaderRestartTest : public UploadFixture, public ::testing::WithParamInterface<RestartCase> {};

// A meeting started again with the object id of a run whose parts wait on disk: the parts keep their
// bytes, and the object ends with them, in order, followed by the new run's writes.
TEST_P(OSSUploaderRestartTest, PartsLeftOnDiskAreKept) {
    const RestartCase& c = GetParam();
    OSSUploader& u = makeUploader();
    const std::string root = u.rootPath();
    std::filesystem::create_directories(root + "/321cba");
    std::string expected = c.objectBefore;
    for (const auto& [name, bytes] : c.parts) {
        nvtest::writeFile(root + "/321cba/" + name, bytes);
        expected += bytes;
    }
    if (!c.objectBefore.empty()) oss().putObject(kObject, c.objectBefore);
    if (c.row) {
        ASSERT_TRUE(db->insert(OSSInfo::initWithObjectId("321cba", *c.row)));
    }
    u.start("abc123");
    expected += feed(u, 0, 2);
    for (const auto& [name, bytes] : c.parts) {
        EXPECT_EQ(nvtest::readFile(root + "/321cba/" + name), bytes) << name;
    }
    u.create();  // credentials; the live object is no leftover
    ASSERT_TRUE(nvtest::runUntil([&] { return u.expiration() > 0; }));
    expected += feed(u, 2, 5);
    ASSERT_EQ(stopAndWait(u), std::optional<bool>(true));
    EXPECT_EQ(oss().object(kObject), expected);
    EXPECT_TRUE(listDir(root + "/321cba").empty());
    // The row holds the object's length, unless the leftover upload that the credentials started has
    // already removed the finished object's empty folder and its row.
    if (const auto row = db->queryById("321cba")) {
        EXPECT_EQ(row->positon, static_cast<std::int64_t>(expected.size()));
    }
    EXPECT_TRUE(oss().problems().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Restart, OSSUploaderRestartTest,
    ::testing::Values(RestartCase{"FirstPartNeverSent", {{"1.mp3", "run-one|"}}, "", 0},
                      RestartCase{"TwoPartsAfterOneTheObjectHolds", {{"2.mp3", "two|"}, {"3.mp3", "three|"}}, "one|", 4},
                      RestartCase{"AHighPartWithoutARow", {{"7.mp3", "seven|"}}, "", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(OSSUploaderTest, BadObjectIdsAreRefused) {
    OSSUploader& u = createdUploader();
    const std::vector<std::string> ids = {"../x", "a/b", "a'b", "a\"b", "a\r\nb", "", std::string(1000, 'a'), "a b", "..", "a%2fb"};
    for (const auto& id : ids) {
        u.start(id);
        feed(u, 0, 5);
        EXPECT_EQ(stopAndWait(u), std::optional<bool>(false)) << id;
    }
    u.drain();
    EXPECT_TRUE(listDir(u.rootPath()).empty());
    EXPECT_TRUE(db->queryAll().empty());
    EXPECT_TRUE(oss().appends().empty());
    // The longest id that is accepted.
    u.start(std::string(OSSUploader::MAX_OBJECT_ID, 'z'));
    feed(u, 0, 1);
    EXPECT_EQ(stopAndWait(u), std::optional<bool>(true));
}

}  // namespace
