/*
 * Checks how MockFeed cuts a recording into timed chunks, first through the pure chunkPlan
 * function and then through a whole run. The run replaces the feed's outside calls with hooks that
 * write into one shared, mutex-guarded recorder. The test starts the feed, polls until the stop
 * hook has fired, and only then compares what was recorded.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "AutoTest/MockFeed.h"
#include "NvCommonLib/FileUtils.h"
#include "nvtest/NvTest.h"

namespace {

TEST(MockFeed, ChunkPlanKeepsWholeFramesWithTheirOwnDuration) {
    using Plan = std::vector<std::pair<std::size_t, std::int64_t>>;
    // A full chunk is 6400 bytes lasting 100, so 64 bytes count as 1. A 3200-byte rest gives 50
    // and a 64-byte rest gives 1, while rests of 1 to 3 bytes yield no chunk.
    struct Case {
        std::size_t length;
        Plan plan;
    };
    const std::vector<Case> cases = {
        {0, {}},
        {6400, {{6400, 100}}},
        {6401, {{6400, 100}}},
        {9600, {{6400, 100}, {3200, 50}}},
        {6402, {{6400, 100}}},
        {6464, {{6400, 100}, {64, 1}}},
        {3, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(MockFeed::chunkPlan(c.length), c.plan) << c.length;
}

struct Recorded {
    std::mutex lock;
    std::vector<std::string> calls;
    std::vector<std::pair<std::size_t, std::int64_t>> chunks;
    bool stopped = false;
};

// Each hook holds its own reference to the recorder, which therefore outlives a late call.
MockFeed::Hooks recordingHooks(const std::shared_ptr<Recorded>& r) {
    MockFeed::Hooks hooks;
    hooks.start = [r](const std::string& wss, const std::string&, const std::string&, const std::string&, const std::string&,
                      const std::string& recordId, std::int32_t duration, const std::string&, const std::string&) {
        std::lock_guard lock(r->lock);
        r->calls.push_back("start " + wss + " " + recordId + " " + std::to_string(duration));
        return true;
    };
    hooks.writeData = [r](std::vector<std::uint8_t>&& pcm, std::int64_t duration) {
        std::lock_guard lock(r->lock);
        r->chunks.emplace_back(pcm.size(), duration);
    };
    hooks.stopMeeting = [r](MockFeed::StopCompletion completion) {
        {
            // Released before the completion runs, since the mutex is not recursive and the
            // completion could lead back into a hook.
            std::lock_guard lock(r->lock);
            r->stopped = true;
        }
        completion(true, std::nullopt);
    };
    return hooks;
}

TEST(MockFeed, FeedsTheFileThenAsksForTheStop) {
    struct Case {
        std::optional<std::size_t> fileBytes;  // absent: no file
        std::vector<std::pair<std::size_t, std::int64_t>> chunks;
    };
    const std::vector<Case> cases = {
        {9600, {{6400, 100}, {3200, 50}}},
        {6401, {{6400, 100}}},
        {0, {}},
        {std::nullopt, {}},
    };
    for (const auto& c : cases) {
        // Scoped to one pass, so the last case finds no mock.pcm from earlier ones.
        nvtest::ScopedUserDirs dirs;
        if (c.fileBytes) {
            const std::string folder = *FileUtils::createCacheDir() + "/Mock";
            FileUtils::createDir(folder);
            nvtest::writeFile(folder + "/mock.pcm", std::string(*c.fileBytes, '\x01'));
        }
        auto recorded = std::make_shared<Recorded>();
        MockFeed feed;
        feed.setHooks(recordingHooks(recorded));
        feed.setDelays(std::chrono::milliseconds(0), std::chrono::milliseconds(0));
        EXPECT_TRUE(feed.start("wss://x", "wss://y", "t", "1", "d", "77", 1200, "en", "zh"));
        // The predicate takes the lock itself, so it must not be held here.
        ASSERT_TRUE(nvtest::runUntil([&] {
            std::lock_guard lock(recorded->lock);
            return recorded->stopped;
        }));
        std::lock_guard lock(recorded->lock);
        // Exactly one start is expected, even with an empty or absent file.
        EXPECT_EQ(recorded->calls, std::vector<std::string>{"start wss://x 77 1200"});
        EXPECT_EQ(recorded->chunks, c.chunks) << c.fileBytes.value_or(-1);
    }
}

}  // namespace
