/*
 * Tests Downloader against a real local server, looking at the final file, the progress reports,
 * the headers and the log. Most tests register a file with the back end, run it through fetch and
 * compare the recorded callbacks with what was served. fetch pumps the main loop until the
 * completion arrives, so the tests themselves read as sequential code. Refused paths and
 * cancelling are covered as well, and a failed download must leave neither a new file nor a
 * ".part" file.
 */
#include <gtest/gtest.h>

#include <optional>
#include <tuple>
#include <vector>

#include "BackendTestSupport.h"
#include "Model/cloud/Downloader.h"
#include "NvCommonLib/FileUtils.h"
#include "NvCommonLib/MainQueue.h"
#include "nvtest/LogCapture.h"

namespace {

using modeltest::BackendFixture;
using Report = std::tuple<int, std::int64_t, std::int64_t>;

// Collects what the callbacks of one download delivered; outcome stays empty until the completion
// has run.
struct Fetched {
    std::vector<Report> progress;
    std::optional<std::pair<bool, std::string>> outcome;
    NvHttpHeaders headers;
};

class DownloaderTest : public BackendFixture {
protected:
    // Downloads one file and waits up to 20 seconds for the completion. A zero timeout leaves the
    // downloader's own setting in place. The completion must come once, on the main thread.
    Fetched fetch(const std::string& name, const std::string& savePath, std::chrono::milliseconds timeout = {}) {
        Fetched run;
        auto d = Downloader::create();
        if (timeout.count() > 0) d->setTimeout(timeout);
        d->download(
            server.httpsBase() + BackendService::FILES_PATH + name, savePath, [&](const NvHttpHeaders& h) { run.headers = h; },
            [&](int p, std::int64_t done, std::int64_t total) { run.progress.emplace_back(p, done, total); },
            [&](bool ok, const std::string& text) {
                EXPECT_TRUE(MainQueue::isMainThread());
                EXPECT_FALSE(run.outcome) << "completion called twice";
                run.outcome = {ok, text};
            });
        d.reset();  // the download goes on without the caller's reference
        EXPECT_TRUE(nvtest::runUntil([&] { return run.outcome.has_value(); }, std::chrono::seconds(20)));
        return run;
    }

    // Repeats the alphabet, so index 26 is 'a' again, and lost or shifted bytes show up in a
    // comparison.
    static std::string blob(std::size_t n) {
        std::string s(n, '\0');
        for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
        return s;
    }

    nvtest::TempDir dir;
};

}  // namespace

TEST_F(DownloaderTest, ProgressAndOutcomeByHowTheFileIsServed) {
    struct Case {
        const char* name;
        BackendService::File file;
        bool ok;
        std::optional<Report> last;  // the last progress report
    };
    BackendService::File known{blob(1000), 200, {{"qola-token", "next"}}, {false, 100, 5}, {}};
    // The total must come from the Audiosize header here, as the case has no Content-Length.
    BackendService::File audiosize{blob(2000), 200, {{"Audiosize", "2000"}}, {true, 500, 5}, {}};
    BackendService::File unknown{blob(700), 200, {}, {true, 350, 0}, {}};
    // A size that can't be parsed counts as unknown, so the last report has percentage 0 and total
    // 0, just like the case with no size.
    BackendService::File badSize{blob(300), 200, {{"Audiosize", "lots"}}, {true, 0, 0}, {}};
    BackendService::File serverError{"<html>error page</html>", 500, {}, {}, {}};
    BackendService::File dropped{blob(2000), 200, {}, {false, 250, 5, std::nullopt, 500}, {}};
    const Case cases[] = {
        {"with Content-Length", known, true, Report{100, 1000, 1000}},
        {"Audiosize without Content-Length", audiosize, true, Report{100, 2000, 2000}},
        {"no size at all", unknown, true, Report{0, 700, 0}},
        {"Audiosize that is not a number", badSize, true, Report{0, 300, 0}},
        {"status 500 with an error page", serverError, false, std::nullopt},
        {"connection cut halfway", dropped, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The loop variable is a reference into the array, so the pointer difference is the case's
        // index and the names run f0, f1 and so on.
        const std::string name = std::string("f") + std::to_string(&c - cases);
        server.backend().addFile(name, c.file);
        const std::string dest = dir.file("sub/folder/" + name + ".bin");
        const Fetched run = fetch(name, dest);
        ASSERT_TRUE(run.outcome);
        EXPECT_EQ(run.outcome->first, c.ok) << run.outcome->second;
        if (c.ok) {
            EXPECT_EQ(run.outcome->second, dest);
            EXPECT_EQ(nvtest::readFile(dest), c.file.content);
        } else {
            EXPECT_FALSE(FileUtils::fileExist(dest));
        }
        // Holds for success and failure alike: the partial file is either turned into the result
        // or removed.
        EXPECT_FALSE(FileUtils::fileExist(dest + ".part"));
        if (c.last) {
            ASSERT_FALSE(run.progress.empty());
            EXPECT_EQ(run.progress.back(), *c.last);
        }
        // Each header a case was served with must have reached the header callback unchanged.
        for (const auto& [h, v] : c.file.headers.fields()) EXPECT_EQ(run.headers.get(h), v);
    }
    // Half-way through the Audiosize file the percentage comes from the header.
    server.backend().addFile("half", audiosize);
    const Fetched run = fetch("half", dir.file("half.bin"));
    // 500 of 2000 bytes is 25 percent; the report may stand anywhere in the list.
    EXPECT_NE(std::find(run.progress.begin(), run.progress.end(), Report{25, 500, 2000}), run.progress.end());
    // An empty problem text means the back end had no complaint about the request.
    for (const auto& r : server.backend().fileRequests()) EXPECT_EQ(r.problem, "") << r.name;
}

// What a download goes through is said in the log, never on the terminal.
TEST_F(DownloaderTest, ReportsGoToTheLogNotTheTerminal) {
    server.backend().addFile("said", BackendService::File{blob(1000), 200, {}, {false, 100, 5}, {}});
    nvtest::LogCapture log;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const Fetched run = fetch("said", dir.file("said.bin"));
    // Both captures end before the assertions below, so that their failure messages are not
    // swallowed.
    const std::string out = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    ASSERT_TRUE(run.outcome);
    EXPECT_TRUE(run.outcome->first);
    for (const char* line : {"Download Progress: 100, 1000, 1000", "download response: HTTP 200", "download success. path = "}) {
        EXPECT_EQ(out.find(line), std::string::npos) << line;
        // Exactly one match also shows that the final progress report is not logged twice.
        EXPECT_EQ(log.count(line), 1u) << line;
    }
}

TEST_F(DownloaderTest, FailuresLeaveAnEarlierFileAsItWas) {
    BackendService::File stalled{blob(1000), 200, {}, {false, 0, 0, 100, std::nullopt}, {}};
    server.backend().addFile("stalled", stalled);
    const std::string dest = dir.file("kept.bin");
    nvtest::writeFile(dest, "earlier");
    // "missing" was never registered and fails by the server's answer, so it needs no timeout;
    // "stalled" is ended by its limit of 1000 ms.
    for (const auto& [name, timeout] : {std::pair<std::string, int>{"missing", 0}, {"stalled", 1000}}) {
        SCOPED_TRACE(name);
        const Fetched run = fetch(name, dest, std::chrono::milliseconds(timeout));
        ASSERT_TRUE(run.outcome);
        EXPECT_FALSE(run.outcome->first);
        // The earlier content must survive, so a download may not touch the destination before it
        // is complete.
        EXPECT_EQ(nvtest::readFile(dest), "earlier");
        EXPECT_FALSE(FileUtils::fileExist(dest + ".part"));
    }
    // A complete download replaces it.
    server.backend().addFile("fresh", BackendService::File{"fresh", 200, {}, {}, {}});
    const Fetched run = fetch("fresh", dest);
    // The first operand guards the access, since outcome is empty if the wait ran out.
    EXPECT_TRUE(run.outcome && run.outcome->first);
    EXPECT_EQ(nvtest::readFile(dest), "fresh");
}

TEST_F(DownloaderTest, DestinationStaysInTheChosenFolder) {
    EXPECT_EQ(Downloader::destinationIn("/a/b", "c.bin"), "/a/b/c.bin");
    // Covers an empty name, the folder itself, its parent, a path that climbs out after going
    // down, and an absolute path.
    for (const char* bad : {"", ".", "..", "../c.bin", "x/../../c", "/etc/passwd"}) {
        EXPECT_EQ(Downloader::destinationIn("/a/b", bad), std::nullopt) << bad;
    }
    // The file is registered so that the failures below can be blamed on the path alone.
    server.backend().addFile("f", BackendService::File{"data", 200, {}, {}, {}});
    // Even "./x.bin", which would stay inside the folder, is refused.
    for (const std::string& bad : {dir.file("sub/../../escape.bin"), std::string("relative.bin"), dir.file("./x.bin")}) {
        SCOPED_TRACE(bad);
        const Fetched run = fetch("f", bad);
        ASSERT_TRUE(run.outcome);
        EXPECT_FALSE(run.outcome->first);
    }
    // The paths must be refused before a request is sent, so the server has seen none.
    EXPECT_TRUE(server.backend().fileRequests().empty());
}

TEST_F(DownloaderTest, CancelReportsFailureAndForgetsTheRequest) {
    auto d = Downloader::create();
    d->cancel();  // nothing to cancel
    // -1 stands for a length not yet known, and cancelling an idle downloader leaves it so.
    EXPECT_EQ(d->mContentLength, -1);
    server.backend().addFile("slow", BackendService::File{blob(4000), 200, {}, {false, 100, 200}, {}});
    std::optional<bool> ok;
    std::vector<Report> progress;
    const std::string dest = dir.file("slow.bin");
    d->download(server.httpsBase() + BackendService::FILES_PATH + "slow", dest, nullptr,
                [&](int p, std::int64_t a, std::int64_t b) { progress.emplace_back(p, a, b); },
                [&](bool success, const std::string&) { ok = success; });
    // Waiting for the first progress report makes sure that the cancel meets a download under way.
    ASSERT_TRUE(nvtest::runUntil([&] { return !progress.empty(); }));
    d->cancel();
    // The request must be gone as soon as cancel returns, even if the completion has yet to be
    // delivered by the main loop.
    EXPECT_FALSE(d->mDownloadRequest);
    ASSERT_TRUE(nvtest::runUntil([&] { return ok.has_value(); }));
    EXPECT_FALSE(*ok);
    EXPECT_FALSE(FileUtils::fileExist(dest));
    EXPECT_FALSE(FileUtils::fileExist(dest + ".part"));
    // Cancelling again after the completion must do no harm.
    d->cancel();
}
