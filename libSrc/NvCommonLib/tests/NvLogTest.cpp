/*
 * Checks what the logger writes to disk: the prefix of each level, how values and nulls appear,
 * the function and line of located messages, and rolling at a size limit. The fixture resets the
 * shared logger around each test and gives it a fresh directory, so a test must call init() before
 * it logs. The file is then read back and compared line by line without its time stamps. The last
 * two tests use no fixture and look only at the log directory and the time stamp format.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "NvCommonLib/FileUtils.h"
#include "NvCommonLib/NvLog.h"
#include "nvtest/NvTest.h"

namespace fs = std::filesystem;

namespace {
class NvLogFile : public ::testing::Test {
protected:
    void SetUp() override { LogWrapper::resetForTests(); }
    // Runs before the members are destroyed, so the logger is reset while its directory still
    // exists.
    void TearDown() override { LogWrapper::resetForTests(); }

    // The default of 50 * 1024 * 1024 bytes is far more than these tests write, so only a test
    // that passes a small limit sees the log roll.
    void init(std::uint64_t maxSize = 52428800) { LogWrapper::logInit(172800000, 1, maxSize, dir.path(), 0x1F); }
    std::string log() { return nvtest::readFile(dir.file("cantoradesk.log")); }
    // The text after the logger's own time stamp, per line.
    std::vector<std::string> bodies() {
        std::vector<std::string> out;
        std::string all = log();
        std::size_t pos = 0;
        while (pos < all.size()) {
            std::size_t nl = all.find('\n', pos);
            std::string line = all.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
            // The stamp has 23 characters and a blank follows. A line of 24 or fewer is kept
            // whole, so that it shows up in a failed comparison.
            out.push_back(line.size() > 24 ? line.substr(24) : line);  // "YYYY-MM-DD HH:MM:SS.mmm "
            if (nl == std::string::npos) break;
            pos = nl + 1;
        }
        return out;
    }

    nvtest::TempDir dir;
};
}  // namespace

TEST_F(NvLogFile, LineBytesForEachLevelAndForm) {
    init();
    NvLog::v("abc");
    NvLog::d(42);
    NvLog::i("abc");
    NvLog::w("%@ and %d stay as they are");
    NvLog::iFmt("route: ", 3);
    NvLog::iFmt("pair", std::string("x"), 5);
    // The error line comes last because bodies() reads without a flush: an error call returns only
    // when the lines queued before it are on disk too.
    NvLog::eFmt("Feedback Exception: ");
    // The literals are split after \x9A because a hex escape would take the following "a", "b" or
    // digits as part of itself.
    const std::vector<std::string> expected = {
        "[V]===\xEF\xBC\x9A" "abc",
        "[D]===\xEF\xBC\x9A" "42",
        "[I]===\xEF\xBC\x9A" "abc",
        "[W]===\xEF\xBC\x9A" "%@ and %d stay as they are",
        "[I]===\xEF\xBC\x9A" "route:  [3]",
        "[I]===\xEF\xBC\x9A" "pair [\"x\", 5]",
        "[E]===\xEF\xBC\x9A" "Feedback Exception:  []",
    };
    EXPECT_EQ(bodies(), expected);
    EXPECT_EQ(NvLog::PREFIX_I.size(), 9u);
}

// A null text that the compiler cannot see coming, as one from a C library.
[[gnu::noinline]] const char* nullText() {
    static volatile bool null = true;
    return null ? nullptr : "";
}

TEST_F(NvLogFile, NullTextsAreWrittenAsNull) {
    init();
    const char* none = nullText();
    char* mutableNone = const_cast<char*>(nullText());
    NvLog::i(none);
    NvLog::w(mutableNone);
    NvLog::d(nullptr);
    NvLog::eFmt("values:", none, std::string("x"));
    const std::vector<std::string> expected = {
        "[I]===\xEF\xBC\x9A" "(null)",
        "[W]===\xEF\xBC\x9A" "(null)",
        "[D]===\xEF\xBC\x9A" "(null)",
        "[E]===\xEF\xBC\x9A" "values: [(null), \"x\"]",
    };
    EXPECT_EQ(bodies(), expected);
}

TEST_F(NvLogFile, LocatedLinesCarryFunctionAndLine) {
    init();
    // Each check below subtracts 4 from its own line number to get that of its call, so the lines
    // from here to the checks must keep their distance.
    NVLOG_LD("exec %s: %d", "ls", 7);
    NVLOG_LE("failed");
    const auto lines = bodies();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "[D]===[TestBody][ln:" + std::to_string(__LINE__ - 4) + "]exec ls: 7");
    EXPECT_EQ(lines[1], "[E]===[TestBody][ln:" + std::to_string(__LINE__ - 4) + "]failed");
}

TEST_F(NvLogFile, ErrorLineIsOnDiskWhenTheCallReturns) {
    init();
    for (int n = 0; n < 200; ++n) NvLog::i(n);
    NvLog::e("the end");
    // No flush: the error line and every line queued before it are already written.
    const auto lines = bodies();
    ASSERT_EQ(lines.size(), 201u);
    EXPECT_EQ(lines.back(), "[E]===\xEF\xBC\x9A" "the end");
    EXPECT_EQ(lines[199], "[I]===\xEF\xBC\x9A" "199");
}

TEST_F(NvLogFile, RollsAtTheMaximumSizeAndKeepsOneFile) {
    init(1000);
    // A line takes 24 + 9 + 40 + 1 = 74 bytes, so 100 lines make 7400 bytes and pass the limit
    // several times.
    for (int n = 0; n < 100; ++n) NvLog::i(std::string(40, 'a' + n % 26));
    LogWrapper::flush();
    std::vector<fs::path> files;
    for (auto& e : fs::directory_iterator(dir.path())) files.push_back(e.path());
    EXPECT_EQ(files.size(), 2u);  // the file being written and one rolled file
    for (auto& f : files) EXPECT_LE(fs::file_size(f), 1000u) << f;
}

TEST(NvLog, LogDirectoryFollowsXdgDataHome) {
    nvtest::ScopedUserDirs dirs;
    EXPECT_EQ(NvLog::getLogsDir(), dirs.dataHome() + "/Qola/Log");
    EXPECT_TRUE(fs::is_directory(dirs.dataHome() + "/Qola/Log"));
}

TEST(NvLog, TimeStampPattern) {
    const std::string ts = NvLog::ts();
    ASSERT_EQ(ts.size(), 23u);
    EXPECT_EQ(ts[4], '-');
    EXPECT_EQ(ts[10], ' ');
    EXPECT_EQ(ts[19], '.');
}
