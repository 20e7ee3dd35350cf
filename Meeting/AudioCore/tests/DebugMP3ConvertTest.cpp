/*
 * Checks the conversion of raw meeting PCM to MP3 in two ways: by spawning the command line tool
 * as a child process, and by calling the converter class directly. The tests that convert write a
 * synthetic recording to a temporary folder, then read the MP3 back, decode it and judge it by
 * length and decode errors. They set up scoped user directories first, because the output is a
 * file under the data home that each conversion appends to, so a leftover would change the
 * measured length.
 */
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "AudioCore/DebugMP3Convert.h"
#include "AudioTestUtil.h"
#include "nvtest/NvTest.h"

using namespace audiotest;

namespace {

struct ToolRun {
    int exitCode = -1;
    std::string out, err;
};

ToolRun runTool(const std::vector<std::string>& args) {
    // The spawn call wants an array of mutable pointers ended by null. The pointers borrow from
    // args, which has to stay unchanged until the child has finished.
    std::vector<char*> argv{const_cast<char*>(NV_DEBUG_MP3_CONVERT)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ToolRun r;
    gchar* out = nullptr;
    gchar* err = nullptr;
    gint status = 0;
    GError* error = nullptr;
    // False means that the tool never ran, so exitCode stays -1, a value none of the cases
    // expects. The null environment lets the child inherit this process's own.
    if (!g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, &out, &err, &status, &error)) {
        ADD_FAILURE() << error->message;
        g_error_free(error);
        return r;
    }
    r.out = out ? out : "";
    r.err = err ? err : "";
    g_free(out);
    g_free(err);
    // status is the raw wait status, not the exit code: an exit with 2 arrives as 512 on Linux. A
    // child ended by a signal gives -1.
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

Bytes readBytes(const std::string& path) {
    const std::string s = nvtest::readFile(path);
    return Bytes(s.begin(), s.end());
}

void writeBytes(const std::string& path, const Bytes& b) {
    nvtest::writeFile(path, std::string(b.begin(), b.end()));
}

// The tone fills the first channel and zeros of equal length the second. Three seconds give 48000
// frames of 4 bytes, 192000 bytes in all.
Bytes meetingPcm(double seconds) {
    const auto mic = toneS16(16000, seconds, 1000, 0.5);
    return interleave(mic, std::vector<std::int16_t>(mic.size(), 0));
}

enum class Input { Good, Missing, Empty, Folder };
struct ToolCase {
    const char* name;
    Input input;
    int exitCode;
    const char* error;      // part of the error text, when it fails
    double seconds;         // decoded length of the output; negative: no output file
};
void PrintTo(const ToolCase& c, std::ostream* os) { *os << c.name; }

class ToolTest : public testing::TestWithParam<ToolCase> {};

TEST_P(ToolTest, ConvertsOrSaysWhyNot) {
    const ToolCase& c = GetParam();
    nvtest::ScopedUserDirs dirs;
    nvtest::TempDir in;
    std::string path = in.file("meeting.pcm");
    switch (c.input) {
        case Input::Good: writeBytes(path, meetingPcm(3)); break;
        case Input::Empty: writeBytes(path, {}); break;
        case Input::Missing: break;
        case Input::Folder: path = in.path(); break;
    }
    const ToolRun r = runTool({path});
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    const std::string output = dirs.dataHome() + "/Qola/nvrecorder-mix.mp3";
    if (c.error) {
        EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(path), std::string::npos) << r.err;
    }
    if (c.seconds < 0) {
        EXPECT_FALSE(g_file_test(output.c_str(), G_FILE_TEST_EXISTS));
        return;
    }
    EXPECT_EQ(r.out, output + "\n");
    const Decoded d = decodeMp3(readBytes(output));
    EXPECT_EQ(d.errors, 0);
    // MP3 holds whole frames and adds codec delay, so the decoded length can only come close to
    // the input's.
    EXPECT_NEAR(d.seconds(), c.seconds, 0.15);
    if (c.seconds > 1) {
        EXPECT_EQ(peakFrequency(d.samples, 16000, 16000, 16000), 1000.0);
    }
}

const ToolCase kToolCases[] = {
    {"GoodFile", Input::Good, 0, nullptr, 3.0},
    {"MissingFile", Input::Missing, 1, "cannot open", -1},
    {"Folder", Input::Folder, 1, "not a regular file", -1},
    {"EmptyFile", Input::Empty, 0, nullptr, 0.0},
};

INSTANTIATE_TEST_SUITE_P(Table, ToolTest, testing::ValuesIn(kToolCases),
                         [](const testing::TestParamInfo<ToolCase>& i) { return std::string(i.param.name); });

TEST(ToolUsage, WithoutAFileItSaysHowToCallIt) {
    const ToolRun r = runTool({});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("usage:"), std::string::npos);
}

// A second conversion appends its own stream to the same output; odd lengths lose only the last
// partial frame.
TEST(DebugMP3ConvertTest, SecondConversionAppends) {
    nvtest::ScopedUserDirs dirs;
    nvtest::TempDir in;
    Bytes pcm = meetingPcm(1.0);
    // One second is 64000 bytes; 64003 is one byte short of another 4-byte frame.
    pcm.resize(pcm.size() + 3, 0x11);
    writeBytes(in.file("a.pcm"), pcm);
    DebugMP3Convert converter;
    std::string message;
    ASSERT_TRUE(converter.convert(in.file("a.pcm"), message)) << message;
    ASSERT_TRUE(converter.outputPath());
    const Bytes once = readBytes(*converter.outputPath());
    ASSERT_TRUE(converter.convert(in.file("a.pcm"), message)) << message;
    const Bytes twice = readBytes(*converter.outputPath());
    // Exactly twice the size with two equal halves shows that the first stream was kept and that
    // the converter carried no encoder state into the second.
    ASSERT_EQ(twice.size(), 2 * once.size());
    EXPECT_TRUE(std::equal(once.begin(), once.end(), twice.begin() + static_cast<std::ptrdiff_t>(once.size())));
    const Decoded d = decodeMp3(twice);
    EXPECT_EQ(d.errors, 0);
    EXPECT_NEAR(d.seconds(), 2.0, 0.3);
}

}  // namespace
