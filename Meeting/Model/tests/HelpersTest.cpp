/*
 * Covers small helpers for text, arrays, numbers and JSON, and then those that deal with the
 * running system: processes, desktop entries, the application's main loop, memory and CPU load.
 * The first group is plain input and output, with the stress on edge cases, where most helpers
 * answer with an empty result instead of throwing. The second group starts real processes and
 * threads, so those tests wait for an effect where it may come late, and must stop what they
 * started before they end.
 */
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <limits>
#include <chrono>
#include <thread>

#include "Model/util/ArrayExtensions.h"
#include "Model/util/DevicePerformanceUtil.h"
#include "Model/util/NumericConversions.h"
#include "Model/util/StringExtensions.h"
#include "Model/util/TovHelperUtils.h"
#include "nvtest/ChildProcess.h"
#include "nvtest/NvTest.h"

namespace {

// Valid JSON that is not an object gives no dictionary and prints nothing; text that is not JSON
// also prints one line. toJSONObject() takes arrays as well, but not a bare value such as 3.
TEST(StringExt, ToDictionaryAndJSONObject) {
    testing::internal::CaptureStdout();
    auto two = StringExt::toDictionary(R"({"a":1,"b":"x"})");
    auto array = StringExt::toDictionary("[1,2]");
    const std::string quiet = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(two);
    EXPECT_EQ(two->size(), 2u);
    EXPECT_FALSE(array);
    EXPECT_EQ(quiet, "");

    testing::internal::CaptureStdout();
    EXPECT_FALSE(StringExt::toDictionary("plain words"));
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(printed.empty());
    // The first line break has to be the last character. For empty text both sides would be the
    // same huge number, so the check for emptiness above is needed too.
    EXPECT_EQ(printed.find('\n'), printed.size() - 1) << "one line";

    EXPECT_EQ(StringExt::toJSONObject("[1,2]"), nlohmann::json({1, 2}));
    EXPECT_FALSE(StringExt::toJSONObject("3"));
    EXPECT_FALSE(StringExt::toJSONObject("{"));
}

// Sizes are counted in UTF-8 bytes, not characters: an accented letter takes two and an emoji
// four. Trimming knows Unicode blanks as well as ASCII ones and leaves inner spaces alone.
TEST(StringExt, BytesAndTrim) {
    EXPECT_EQ(StringExt::utf8Bytes("vrsn"), (std::vector<std::uint8_t>{'v', 'r', 's', 'n'}));
    EXPECT_EQ(StringExt::utf8Bytes("\xC3\xA9").size(), 2u);
    EXPECT_EQ(StringExt::utf8Bytes("\xF0\x9F\x98\x80").size(), 4u);
    EXPECT_EQ(StringExt::trimmed("  hello world\t\n"), "hello world");
    EXPECT_EQ(StringExt::trimmed("\xE3\x80\x80x\xE2\x80\xA8"), "x");  // ideographic space, line separator
    EXPECT_EQ(StringExt::trimmed(" \n "), "");
}

TEST(ArrayExt, Operations) {
    EXPECT_EQ(ArrayExt::toJSONString(nlohmann::json::array()), "[]");
    EXPECT_EQ(ArrayExt::toJSONString(nlohmann::json{{{"a", 1}}, {{"b", "x"}}}), R"([{"a":1},{"b":"x"}])");
    // JSON has no form for NaN, so the whole text comes back empty instead of holding a null.
    EXPECT_EQ(ArrayExt::toJSONString(nlohmann::json::array({std::nan("")})), "");
    // With an odd count the second half gets the extra element: 3 / 2 = 1, so one and two. An
    // empty array still gives two halves.
    EXPECT_EQ(ArrayExt::halves(std::vector<int>{1, 2, 3}), (std::vector<std::vector<int>>{{1}, {2, 3}}));
    EXPECT_EQ(ArrayExt::halves(std::vector<int>{}), (std::vector<std::vector<int>>{{}, {}}));
    std::vector<std::string> v{"a", "b", "c", "d", "e"};
    // Positions count from zero, so 1 and 3 are kept. The array passed in is changed as well as
    // returned.
    EXPECT_EQ(ArrayExt::keepOddPositions(v), (std::vector<std::string>{"b", "d"}));
    EXPECT_EQ(v, (std::vector<std::string>{"b", "d"}));
    EXPECT_TRUE(ArrayExt::isArray(nlohmann::json::array()));
    EXPECT_FALSE(ArrayExt::isArray(nlohmann::json::object()));
}

// Conversions to whole numbers give an empty result when the value does not fit. Fractions are cut
// toward zero before the range counts: -0.5 becomes 0 and fits an unsigned type, -1.0 does not.
TEST(NumConv, RangeChecks) {
    EXPECT_FALSE(NumConv::uint32Value(std::int64_t{-1}));
    EXPECT_EQ(NumConv::uint32Value(std::int64_t{4294967295}), 4294967295u);
    EXPECT_FALSE(NumConv::uint32Value(std::int64_t{4294967296}));
    EXPECT_FALSE(NumConv::int32Value(std::uint32_t{2147483648u}));
    EXPECT_EQ(NumConv::int32Value(std::uint32_t{2147483647u}), 2147483647);
    EXPECT_EQ(NumConv::intValue(2.9f), 2);
    EXPECT_EQ(NumConv::intValue(-2.9f), -2);
    EXPECT_FALSE(NumConv::int64Value(std::numeric_limits<double>::infinity()));
    EXPECT_FALSE(NumConv::int64Value(std::nan("")));
    // Just over the largest signed 64-bit value, about 9.22e18.
    EXPECT_FALSE(NumConv::int64Value(9.3e18));
    EXPECT_FALSE(NumConv::uint64Value(-1.0));
    EXPECT_EQ(NumConv::uint64Value(-0.5), 0u);
    // Narrowing to float is the exception: too large a value becomes infinity and is not refused.
    EXPECT_TRUE(std::isinf(NumConv::floatValue(1e300)));
    EXPECT_FALSE(NumConv::int64Value(std::uint64_t{9223372036854775808ull}));
}

// The first byte ends up highest: 'v' is 0x76 and leads the result. Bytes after the fourth are
// ignored, fewer than four give no value.
TEST(NumConv, BigEndianUInt32) {
    EXPECT_EQ(NumConv::bigEndianUInt32({'v', 'r', 's', 'n'}), 0x7672736Eu);
    EXPECT_EQ(NumConv::bigEndianUInt32({1, 2, 3, 4, 5}), 0x01020304u);
    EXPECT_FALSE(NumConv::bigEndianUInt32({1, 2, 3}));
}

TEST(TovHelperUtils, JsonTexts) {
    EXPECT_EQ(TovHelperUtils::jsonStringToDictionary("{}"), nlohmann::json::object());
    EXPECT_FALSE(TovHelperUtils::jsonStringToDictionary("[1]"));
    EXPECT_FALSE(TovHelperUtils::jsonStringToDictionary(""));
    EXPECT_FALSE(TovHelperUtils::jsonStringToDictionary("nope"));
    auto d = TovHelperUtils::jsonStringToDictionary(R"({"n":3,"b":true})");
    ASSERT_TRUE(d);
    // The JSON types survive: true must stay a boolean and not turn into the number 1.
    EXPECT_TRUE((*d)["n"].is_number());
    EXPECT_TRUE((*d)["b"].is_boolean());
    EXPECT_EQ(TovHelperUtils::dictionaryToJsonString(nlohmann::json::object()), "{}");
    EXPECT_EQ(TovHelperUtils::dictionaryToJsonString(nlohmann::json{{"a", {1, 2}}}), R"({"a":[1,2]})");
}

TEST(TovHelperUtils, Identifiers) {
    // rfind with position 0 tests for a prefix: the helper's id has to begin with the id of its
    // host edition.
    EXPECT_EQ(TovHelperUtils::hostEditionHelperBundleId().rfind(TovHelperUtils::hostEditionBundleId(), 0), 0u);
    EXPECT_NE(TovHelperUtils::hostEditionBundleId(), TovHelperUtils::standardEditionBundleId());
    EXPECT_NE(TovHelperUtils::standardEditionHelperBundleId(), TovHelperUtils::hostEditionHelperBundleId());
}

TEST(TovHelperUtils, FindsASiblingByItsProgramName) {
    // The process id keeps parallel runs apart. The name is also far longer than the 15 characters
    // Linux keeps as a process's short name, so a search by that alone would miss it.
    const std::string name = "com.cantoradesk.test-sibling-" + std::to_string(::getpid());
    EXPECT_FALSE(TovHelperUtils::isApplicationRunning(name));
    nvtest::TempDir dir;
    nvtest::ChildProcess sibling;
    // The sibling's program carries the id as its file name.
    std::filesystem::copy_file("/bin/sleep", dir.file(name));
    std::filesystem::permissions(dir.file(name), std::filesystem::perms::owner_all);
    ASSERT_TRUE(sibling.start({dir.file(name), "60"}, nvtest::ChildProcess::environmentWithout({}), dir.path()));
    // The child may not yet be running under its new program when start() returns, so the answer
    // is polled.
    EXPECT_TRUE(nvtest::runUntil([&] { return TovHelperUtils::isApplicationRunning(name); }));
    sibling.stop();
    // Asked once without polling, so stop() must not return before the child is gone.
    EXPECT_FALSE(TovHelperUtils::isApplicationRunning(name));
}

TEST(TovHelperUtils, OpensTheApplicationsDesktopEntry) {
    nvtest::TempDir dir;
    const std::string marker = dir.file("opened");
    const std::string entry = dir.file("cantoradesk-test.desktop");
    nvtest::writeFile(entry, "[Desktop Entry]\nType=Application\nName=Test\nExec=touch " + marker + "\nTerminal=false\n");
    TovHelperUtils::openMainApplication(entry);
    // The entry's command creates the marker. It runs in another process, so the file may appear
    // some time after the call.
    EXPECT_TRUE(nvtest::runUntil([&] { return g_file_test(marker.c_str(), G_FILE_TEST_EXISTS); }));
    TovHelperUtils::openMainApplication(dir.file("missing.desktop"));  // only logged
}

// The main loop is held open on purpose, so g_application_run() returns only if
// terminateApplication(), which is given no application, finds the running one and quits it.
TEST(TovHelperUtils, TerminateQuitsTheApplication) {
    // Non-unique, so a second instance with the same id cannot take over the activation.
    GApplication* app = g_application_new("com.cantoradesk.ModelTest", G_APPLICATION_NON_UNIQUE);
    g_signal_connect(app, "activate", G_CALLBACK(+[](GApplication* a, gpointer) {
                         g_application_hold(a);  // without the quit request the application would keep running
                         TovHelperUtils::terminateApplication();
                     }),
                     nullptr);
    char name[] = "test";
    char* argv[] = {name, nullptr};
    EXPECT_EQ(g_application_run(app, 1, argv), 0);
    g_object_unref(app);
}

TEST(DevicePerformanceUtil, MemoryAndCpu) {
    EXPECT_GT(DevicePerformanceUtil::getMemeryinfo(), 0);
    std::atomic<bool> stop{false};
    std::thread busy([&] {
        // Volatile keeps the compiler from dropping the work; the thread has to burn CPU time
        // while the load is measured.
        volatile unsigned long x = 0;
        while (!stop) x = x + 1;
    });
    const float cpu = DevicePerformanceUtil::getCpuInfo();
    // Must come before join(), which would otherwise wait forever. The checks follow the join, so
    // a change to ASSERT could not leave the thread running.
    stop = true;
    busy.join();
    EXPECT_GT(cpu, 5.0f);
    EXPECT_LT(cpu, 800.0f);
}

}  // namespace
