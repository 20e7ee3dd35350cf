#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>

#include "BackendTestSupport.h"
#include "Model/cloud/Feedback.h"
#include "Model/cloud/FinishMeetingModel.h"
#include "NvCommonLib/NvLog.h"
#include "NvCommonLib/FileUtils.h"
#include "NvCommonLib/Script.h"
#include "NvMeetingKit/NvClientToken.h"

namespace {

using modeltest::BackendFixture;

// Adds a key pair, a crash folder and the log folder to the backend fixture. The base SetUp runs
// first and the base TearDown last, so the server is there for as long as the feedback settings
// are in force.
class FeedbackTest : public BackendFixture {
protected:
    void SetUp() override {
        BackendFixture::SetUp();
        // A fresh RSA pair for each test, made by the openssl program, which must be installed.
        // The second call derives the public half from the private file, so the order matters;
        // only the public half is given to NvClientToken.
        ASSERT_TRUE(Script::exec({"openssl", "genrsa", "-traditional", "-out", keys.file("private.pem"), "2048"}).succeeded());
        ASSERT_TRUE(
            Script::exec({"openssl", "rsa", "-in", keys.file("private.pem"), "-pubout", "-out", keys.file("public.pem")}).succeeded());
        NvClientToken::setPublicKey(nvtest::readFile(keys.file("public.pem")));
        // Keeps real crash reports of the machine running the tests out of the archives, and out
        // of reach of the deletion that follows an accepted upload.
        Feedback::setSystemCrashDir(crashes.path());
        // One test lowers the cap and TearDown does not restore it, so each test starts by setting
        // the default.
        Feedback::setArchiveCap(Feedback::DEFAULT_ARCHIVE_CAP);
        logDir = *FileUtils::createCacheLogDir();
    }
    void TearDown() override {
        NvClientToken::setPublicKey(std::nullopt);
        // The hook can hold a reference to a local variable of the test body, so it must not
        // remain set after the test.
        Feedback::setMonitorHook(nullptr);
        BackendFixture::TearDown();
    }

    // Sends feedback and waits until every upload it started has been answered.
    std::optional<bool> send(const std::string& text, std::size_t expectedUploads) {
        std::optional<bool> verdict;
        Feedback().archiveLog(text, [&](bool ok) {
            // The callback may come at most once per archiveLog call, however many archives that
            // call uploads.
            EXPECT_FALSE(verdict) << "uploadResult called twice";
            verdict = ok;
        });
        // The count left by the previous send(), not the server's present one. An upload that has
        // already arrived by this line is therefore still counted as new.
        const std::size_t before = uploadsSeen;
        EXPECT_TRUE(nvtest::runUntil([&] { return server.backend().feedbackRequests().size() >= before + expectedUploads && verdict; }));
        // Goes on for a moment after the expected uploads, so that one too many, or a second call
        // of the callback, shows up here instead of in the next send().
        nvtest::spinFor(std::chrono::milliseconds(200));
        uploadsSeen = server.backend().feedbackRequests().size();
        return verdict;
    }

    // Sorted because a directory is listed in no fixed order; tests compare whole lists.
    std::vector<std::string> zipsInLog() const {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(logDir)) {
            if (e.path().extension() == ".zip") out.push_back(e.path().filename().string());
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    // Turns the unpacked archive into a map from name to content, so tests need not depend on the
    // order of its entries.
    static std::map<std::string, std::string> entries(const BackendService::FeedbackRequest& r) {
        std::map<std::string, std::string> m;
        for (const auto& e : r.entries) m[e.name] = e.content;
        return m;
    }

    nvtest::TempDir keys;
    nvtest::TempDir crashes;
    std::string logDir;
    // Requests the server had received when the last send() ended. Uploads are counted from here,
    // so a test that provokes one outside send() has to allow for it.
    std::size_t uploadsSeen = 0;
};

}  // namespace

// Plants files that belong in the archive next to two that do not: NOTES.TXT in the log folder and
// other.crash, a report that does not carry this program's name. The exact comparison of the
// entries catches both a missing file and an extra one.
TEST_F(FeedbackTest, ArchiveHoldsTheLogsAsTheServerReceivedThem) {
    logIn(R"({"userId":42,"mobile":"13800000000","QOLA-VESK-AUTH":"secret-token"})");
    nvtest::writeFile(logDir + "/app.log", "log line\n");
    nvtest::writeFile(logDir + "/app.log.1", "older log\n");
    nvtest::writeFile(logDir + "/2026-01-01 10:00:00.crash", "crash report");
    nvtest::writeFile(logDir + "/NOTES.TXT", "not ours");
    nvtest::writeFile(crashes.file("_usr_bin_CantoraDesk.1000.crash"), "system crash");
    nvtest::writeFile(crashes.file("CantoraDesk-2026.ips"), "ips report");
    nvtest::writeFile(crashes.file("other.crash"), "someone else");
    std::vector<std::string> monitored;
    Feedback::setMonitorHook([&](const std::string& text, const std::string& name) { monitored = {text, name}; });

    EXPECT_EQ(send("It crackles", 1), true);

    ASSERT_EQ(server.backend().feedbackRequests().size(), 1u);
    const auto& req = server.backend().feedbackRequests()[0];
    EXPECT_EQ(req.problem, "");
    // The name is built from the user's mobile number and a 14-digit time stamp; archiveOwner()
    // later reads the owner back from the same form.
    EXPECT_TRUE(std::regex_match(req.fileName, std::regex(R"(Mac_13800000000_\d{14}\.zip)"))) << req.fileName;
    EXPECT_EQ(entries(req), (std::map<std::string, std::string>{{"app.log", "log line\n"},
                                                                 {"app.log.1", "older log\n"},
                                                                 {"2026-01-01 10:00:00.crash", "crash report"},
                                                                 {"feedback.txt", "It crackles"},
                                                                 {"_usr_bin_CantoraDesk.1000.crash", "system crash"},
                                                                 {"CantoraDesk-2026.ips", "ips report"}}));
    EXPECT_EQ(req.headers.get("userId"), "42");
    EXPECT_TRUE(std::regex_match(req.headers.get("ts").value_or(""), std::regex(R"(\d{10,})")));
    // The archive may still be on disk when the verdict arrives, so its removal is waited for.
    EXPECT_TRUE(nvtest::runUntil([&] { return zipsInLog().empty(); }));
    // The user was logged in with a token, yet the upload must go out without it.
    EXPECT_FALSE(req.headers.get("QOLA-VESK-AUTH"));
    EXPECT_EQ(monitored, (std::vector<std::string>{"It crackles", req.fileName}));
    // Accepted: the archive, the text and the crash files are gone; logs and the ips report stay.
    EXPECT_TRUE(zipsInLog().empty());
    EXPECT_FALSE(FileUtils::fileExist(logDir + "/feedback.txt"));
    EXPECT_FALSE(FileUtils::fileExist(logDir + "/2026-01-01 10:00:00.crash"));
    EXPECT_FALSE(FileUtils::fileExist(crashes.file("_usr_bin_CantoraDesk.1000.crash")));
    EXPECT_TRUE(FileUtils::fileExist(crashes.file("CantoraDesk-2026.ips")));
    EXPECT_TRUE(FileUtils::fileExist(logDir + "/app.log"));
    EXPECT_TRUE(FileUtils::fileExist(logDir + "/NOTES.TXT"));
}

TEST_F(FeedbackTest, RejectedArchiveIsSentAgainNextTime) {
    logIn(R"({"userId":42,"mobile":"13800000000"})");
    // The HTTP status is 200, but the code in the body is not "0". Only the body makes this a
    // rejection, and one scripted reply covers just the first upload.
    server.backend().scriptFeedbackReplies({{200, R"({"code":"500","msg":"busy"})"}});
    EXPECT_EQ(send("first", 1), false);
    const auto left = zipsInLog();
    ASSERT_EQ(left.size(), 1u);

    // Two uploads: the archive left from the first call and the new one. Their order is left open,
    // so the old name is looked for among both.
    EXPECT_EQ(send("second", 2), true);
    const auto& reqs = server.backend().feedbackRequests();
    ASSERT_EQ(reqs.size(), 3u);
    std::vector<std::string> names = {reqs[1].fileName, reqs[2].fileName};
    EXPECT_NE(std::find(names.begin(), names.end(), left[0]), names.end());
    EXPECT_TRUE(nvtest::runUntil([&] { return zipsInLog().empty(); }));
}

// Archives carry their owner's mobile number in the name. One made by user 7 has to wait for that
// user, while one made with nobody logged in goes out with the next report, here from user 42.
TEST_F(FeedbackTest, AnotherUsersArchiveIsNotSentUnderThisId) {
    // Made while someone else was logged in, and while nobody was.
    logIn(R"({"userId":7,"mobile":"13900000000"})");
    server.backend().scriptFeedbackReplies({{500, "busy"}});
    EXPECT_EQ(send("theirs", 1), false);
    const auto theirs = zipsInLog();
    ASSERT_EQ(theirs.size(), 1u);
    TovUserInfoManager::clearUserInfo();
    std::optional<bool> none;
    Feedback().archiveLog("anonymous", [&](bool ok) { none = ok; });
    // With nobody logged in the archive is made but not uploaded, and the callback stays silent.
    // The appearance of the second zip is the only sign that the work is done, so it is waited for
    // instead of a verdict.
    ASSERT_TRUE(nvtest::runUntil([&] { return zipsInLog().size() == 2; }));
    nvtest::spinFor(std::chrono::milliseconds(300));
    EXPECT_FALSE(none);
    EXPECT_EQ(server.backend().feedbackRequests().size(), 1u);

    logIn(R"({"userId":42,"mobile":"13800000000"})");
    // The two uploads are the anonymous archive and the new one; the name checks below rule out
    // the third.
    EXPECT_EQ(send("mine", 2), true);
    const auto& reqs = server.backend().feedbackRequests();
    ASSERT_EQ(reqs.size(), 3u);
    for (const auto& r : reqs) EXPECT_EQ(r.problem, "");
    EXPECT_NE(reqs[1].fileName, theirs[0]);
    EXPECT_NE(reqs[2].fileName, theirs[0]);
    // The archive of user 7 must survive another user's accepted uploads.
    EXPECT_TRUE(nvtest::runUntil([&] { return zipsInLog() == theirs; }));
}

TEST_F(FeedbackTest, SizeCapLeavesOutTheOldestLogsAndSaysSo) {
    logIn(R"({"userId":42,"mobile":"13800000000"})");
    const std::string big(4000, 'x');
    // The files are written within moments of each other, so their times are set by hand: 300, 200
    // and 100 seconds ago. Age decides which log is dropped, and the order must not hang on the
    // clock's resolution.
    for (const auto& [name, age] : {std::pair<const char*, int>{"old.log", 300}, {"mid.log", 200}, {"new.log", 100}}) {
        nvtest::writeFile(logDir + "/" + name, big);
        const time_t t = ::time(nullptr) - age;
        struct utimbuf times{t, t};
        ASSERT_EQ(::utime((logDir + "/" + name).c_str(), &times), 0);
    }
    // Three logs of 4000 bytes make 12000, over the cap. The two newest make 8000 and leave room
    // for the 6 bytes of text, so only old.log has to go.
    Feedback::setArchiveCap(9000);
    EXPECT_EQ(send("capped", 1), true);
    const auto got = entries(server.backend().feedbackRequests().at(0));
    EXPECT_EQ(got.count("old.log"), 0u);
    EXPECT_EQ(got.count("mid.log"), 1u);
    EXPECT_EQ(got.count("new.log"), 1u);
    EXPECT_EQ(got.count("feedback.txt"), 1u);
    // The archive itself tells its reader which logs are missing and which cap caused it.
    ASSERT_EQ(got.count("omitted.txt"), 1u);
    EXPECT_NE(got.at("omitted.txt").find("9000 bytes"), std::string::npos);
    EXPECT_NE(got.at("omitted.txt").find("old.log"), std::string::npos);
}

// Neither the user's token nor the client token reaches the log file.
TEST_F(FeedbackTest, SecretsStayOutOfTheLog) {
    NvLog::logInit(172800000, 52428800);
    logIn(R"({"userId":42,"mobile":"13800000000","QOLA-VESK-AUTH":"secret-token-3f9a"})");
    nvtest::writeFile(logDir + "/x.crash", "crash");
    EXPECT_EQ(send("text", 1), true);
    std::optional<std::string> finishError;
    bool finished = false;
    // A second kind of request that carries the token, this time as the meeting's own user.
    // Success or failure does not matter here, only what gets logged on the way.
    FinishMeetingRequest::send(FinishMeetingModel::forMeeting(1000, "obj"), "rec", UserInfoModel{"secret-token-3f9a", "1", 42},
                               [&](const TovNetworkResult&, const std::string&) { finished = true; },
                               [&](const std::string& e) { finishError = e; });
    ASSERT_TRUE(nvtest::runUntil([&] { return finished || finishError; }));
    LogWrapper::flush();
    // The client token differs from run to run, so it is taken from the request the server
    // received and then searched for in the logs.
    const std::string signa = server.backend().feedbackRequests().at(0).headers.get("signa").value_or("?");
    std::string logs;
    for (const auto& e : std::filesystem::directory_iterator(logDir)) {
        // Matches .log anywhere in the name, so numbered older logs such as app.log.1 are searched
        // too.
        if (e.path().filename().string().find(".log") != std::string::npos) logs += nvtest::readFile(e.path().string());
    }
    LogWrapper::resetForTests();
    // Without this check the two below would also pass on an empty log.
    EXPECT_NE(logs.find("Feedback uploadZipFile: "), std::string::npos) << "nothing was logged";
    EXPECT_EQ(logs.find("secret-token-3f9a"), std::string::npos);
    EXPECT_EQ(logs.find(signa), std::string::npos);
}

// The owner is read only from names of the exact form: an empty owner, a short stamp, another
// prefix or a letter in the stamp all give an empty text. In the other direction, characters unfit
// for a file name become dashes: the six in "../../" give six dashes, while "+" is kept.
TEST(FeedbackNames, OwnerAndMobileOfArchiveNames) {
    EXPECT_EQ(Feedback::archiveOwner("Mac_13800000000_20260101120000.zip"), "13800000000");
    EXPECT_EQ(Feedback::archiveOwner("Mac_unknow_20260101120000.zip"), "unknow");
    for (const char* bad : {"Mac__20260101120000.zip", "Mac_1_2026.zip", "other.zip", "Mac_1_2026010112000x.zip"}) {
        EXPECT_EQ(Feedback::archiveOwner(bad), "") << bad;
    }
    EXPECT_EQ(Feedback::archiveMobile(""), "unknow");
    EXPECT_EQ(Feedback::archiveMobile("../../etc/x"), "------etc-x");
    EXPECT_EQ(Feedback::archiveMobile("+86 138"), "+86-138");
}
