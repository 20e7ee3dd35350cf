/*
 * Exercises installing, checking, removing and restarting of the audio driver drop-in inside a
 * temporary folder. AudioEnv builds command lines and hands them to a runner; the one here records
 * them and then really runs them in a shell, so the tests can check both what was asked and what
 * happened to the files. AudioEnv is a single shared instance, so the fixture sets its runner,
 * place and dialog tips before each test and resets them afterwards. The last test loads the
 * shipped drop-in into a sound server and compares the PipeWire variant with it.
 */
#include "NvMeetingKit/AudioEnv.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "NvCommonLib/Script.h"
#include "NvPlatformAudio/AudioSystem.h"
#include "nvtest/NvTest.h"
#include "nvtest/PulseServer.h"

namespace fs = std::filesystem;

namespace {

// Runs both kinds of command lines with the test's own rights and remembers them.
class RecordingRunner : public AudioEnvRunner {
public:
    bool runAsAdministrator(const std::string& commandLine, const std::string& prompt, std::string& error) override {
        // Recorded before the refusal, so a test can see that the user was asked even when nothing
        // was run.
        admin.push_back({commandLine, prompt});
        if (refuse) {
            error = "the user dismissed the dialog";
            return false;
        }
        return run(commandLine, error);
    }
    bool runAsUser(const std::string& commandLine, std::string& error) override {
        user.push_back(commandLine);
        return run(commandLine, error);
    }
    std::vector<std::pair<std::string, std::string>> admin;
    std::vector<std::string> user;
    bool refuse = false;

private:
    // Writes error only on failure and leaves the caller's string alone on success.
    static bool run(const std::string& commandLine, std::string& error) {
        const auto r = Script::shellWithStatus(commandLine);
        if (!r.succeeded()) error = "status " + std::to_string(r.exitStatus);
        return r.succeeded();
    }
};

const std::string kDropIn = "NuvoroAudioDevice.driver.pa";

class AudioEnvTest : public ::testing::Test {
protected:
    // The folder names hold spaces, both kinds of quotes, $(dir) and backticks. The commands
    // really run in a shell, so a path that is quoted wrongly would miss its file and fail the
    // tests.
    AudioEnvTest()
        : resources(tmp.path() + "/My App's \"Res\" $(dir) `x`"),
          system(tmp.path() + "/etc dir/pulse's/default.pa.d/"),
          restarted(tmp.path() + "/restarted"),
          resourcesEnv("CANTORADESK_RESOURCES", resources) {}

    // Also called by hand in AFailedStepIsAFailure. The resources folder must be gone by then,
    // because fs::copy_file throws when its target already exists.
    void SetUp() override {
        fs::create_directories(resources + "/HAL/pulseaudio");
        fs::copy_file(nvtest::sourceDir() + "/data/resources/HAL/pulseaudio/" + kDropIn, shipped());
        env.setRunner(runner);
        // The restart command only creates a marker file, which wasRestarted() looks for, so no
        // real sound server is touched.
        place = AudioEnvPlace{system, "pulseaudio", ".pa", "touch " + Script::shellQuote(restarted)};
        env.setPlace(place);
        env.setCustomDialogTips(std::nullopt);
    }
    void TearDown() override {
        env.setRunner(nullptr);
        env.setPlace(std::nullopt);
        env.setCustomDialogTips(std::nullopt);
    }

    std::string shipped() const { return resources + "/HAL/pulseaudio/" + kDropIn; }
    std::string installed() const { return system + kDropIn; }
    bool wasRestarted() const { return fs::exists(restarted); }

    // The order of these members matters: they are initialised from top to bottom, the three paths
    // are built from tmp, and resourcesEnv takes its value from resources.
    nvtest::TempDir tmp;
    std::string resources;
    std::string system;
    std::string restarted;
    nvtest::ScopedEnv resourcesEnv;
    AudioEnvPlace place;
    std::shared_ptr<RecordingRunner> runner = std::make_shared<RecordingRunner>();
    AudioEnv& env = AudioEnv::getInstance();
};

}  // namespace

// The installed path follows the place set by the fixture, and the shipped path follows the
// CANTORADESK_RESOURCES variable.
TEST_F(AudioEnvTest, OneInstanceWhoseCopyIsItself) {
    EXPECT_EQ(&AudioEnv::getInstance(), &env);
    EXPECT_EQ(&env.mutableCopy(), &env);
    EXPECT_EQ(env.RES_NUVORO_AUDIO_DRIVDER, "NuvoroAudioDevice.driver");
    EXPECT_EQ(env.SYS_HAL_DIR(), system);
    EXPECT_EQ(env.installedPath(), installed());
    EXPECT_EQ(env.shippedPath(), shipped());
    EXPECT_EQ(AudioEnvPlace::pipeWire().systemConfigDir, "/etc/pipewire/pipewire-pulse.conf.d/");
    EXPECT_EQ(AudioEnvPlace::pulseAudio().systemConfigDir, "/etc/pulse/default.pa.d/");
}

TEST_F(AudioEnvTest, NothingInstalledIsNeitherPresentNorReadyAndCannotBeRemoved) {
    EXPECT_FALSE(env.checkResourceExist());
    EXPECT_FALSE(env.checkResourceReady());
    // With no copy in place, removal reports failure before any command is issued, so neither a
    // password prompt nor a restart happens.
    EXPECT_FALSE(env.uninstallAudioDriver("remove"));
    EXPECT_TRUE(runner->admin.empty());
    EXPECT_TRUE(runner->user.empty());
    EXPECT_EQ(env.checkFileSize(installed()), 0u);
    EXPECT_FALSE(env.md5File(installed()));
}

TEST_F(AudioEnvTest, InstallsIntoAMissingFolderAndRestartsTheServer) {
    ASSERT_TRUE(env.copyAudioDriver());
    EXPECT_TRUE(env.checkResourceExist());
    EXPECT_TRUE(env.checkResourceReady());
    EXPECT_EQ(nvtest::readFile(installed()), nvtest::readFile(shipped()));
    EXPECT_TRUE(wasRestarted());
    ASSERT_EQ(runner->admin.size(), 1u);
    const std::string tips = "需要安装虚拟音频驱动";
    const std::string& prompt = runner->admin[0].second;
    ASSERT_GT(prompt.size(), tips.size());
    // Only the end of the default prompt is fixed; text may come before the tips, but no unfilled
    // %@ may be left in it.
    EXPECT_EQ(prompt.substr(prompt.size() - tips.size()), tips);
    EXPECT_EQ(prompt.find("%@"), std::string::npos);
    EXPECT_EQ(runner->admin[0].first.find("rm "), std::string::npos);  // nothing to remove yet
    EXPECT_EQ(runner->user, std::vector<std::string>{place.restartCommand});
}

TEST_F(AudioEnvTest, InstallReplacesAnOlderCopyWithTheCustomPrompt) {
    fs::create_directories(system);
    nvtest::writeFile(installed(), "load-module module-null-sink sink_name=old\n");
    // A neighbour in the same folder, which has to survive the rm -rf that replaces the old copy.
    nvtest::writeFile(system + "other.pa", "# someone else's\n");
    // Quotes and backslashes must reach the runner unchanged, as the prompt is passed apart from
    // the command line.
    const std::string tips = "CantoraDesk \"needs\" the \\driver\\ 'now'";
    env.setDialogTips(tips);
    EXPECT_FALSE(env.checkResourceReady());
    ASSERT_TRUE(env.copyAudioDriver());
    EXPECT_TRUE(env.checkResourceReady());
    EXPECT_EQ(nvtest::readFile(system + "other.pa"), "# someone else's\n");
    ASSERT_EQ(runner->admin.size(), 1u);
    EXPECT_EQ(runner->admin[0].second, tips);
    EXPECT_NE(runner->admin[0].first.find("rm -rf"), std::string::npos);
}

TEST_F(AudioEnvTest, AChangedCopyIsNotReady) {
    const struct {
        const char* name;
        std::function<void(const std::string&)> change;
    } cases[] = {
        {"one byte changed", [](const std::string& p) {
             std::string s = nvtest::readFile(p);
             // Flipping one bit keeps the length (0x61 becomes 0x41, for instance), so a
             // comparison of sizes alone would not notice this change.
             s[s.size() / 2] ^= 0x20;
             nvtest::writeFile(p, s);
         }},
        {"shorter", [](const std::string& p) { nvtest::writeFile(p, nvtest::readFile(p).substr(1)); }},
        {"empty", [](const std::string& p) { nvtest::writeFile(p, ""); }},
        {"shipped copy gone", [this](const std::string&) { fs::remove(shipped()); }},
    };
    for (const auto& c : cases) {
        // Installing again repairs the damage of the previous case, so each one starts from a
        // ready copy.
        ASSERT_TRUE(env.copyAudioDriver()) << c.name;
        ASSERT_TRUE(env.checkResourceReady()) << c.name;
        c.change(installed());
        EXPECT_FALSE(env.checkResourceReady()) << c.name;
        // Existence is about the installed file alone: a damaged copy, or one with no shipped file
        // to compare with, still exists.
        EXPECT_TRUE(env.checkResourceExist()) << c.name;
        // The case that deletes the shipped file must put it back, or a case added after it could
        // not install.
        if (!fs::exists(shipped())) {
            fs::copy_file(nvtest::sourceDir() + "/data/resources/HAL/pulseaudio/" + kDropIn, shipped());
        }
    }
}

TEST_F(AudioEnvTest, ACopyWhoseDigestCannotBeComputedIsNotReady) {
    // Two items of equal size of which one cannot be read: a folder and a file as long as its size.
    const std::string folder = tmp.path() + "/unreadable";
    fs::create_directories(folder);
    // The size reported for a folder depends on the file system, so it is measured here and the
    // plain file is then made exactly that long.
    const auto size = env.checkFileSize(folder);
    ASSERT_GT(size, 0u);
    const std::string sameSize(size, 'x');
    struct Case {
        const char* name;
        bool installedIsFolder;
    } cases[] = {{"installed copy unreadable", true}, {"shipped copy unreadable", false}};
    for (const auto& c : cases) {
        // The previous case left a folder at one path and a file at the other, so both are cleared
        // whatever they are.
        fs::remove_all(installed());
        fs::remove_all(shipped());
        fs::create_directories(system);
        if (c.installedIsFolder) {
            fs::create_directory(installed());
            nvtest::writeFile(shipped(), sameSize);
        } else {
            nvtest::writeFile(installed(), sameSize);
            fs::create_directory(shipped());
        }
        // Equal sizes rule out the size comparison as the reason for the result below; only the
        // digest is left to decide.
        ASSERT_EQ(env.checkFileSize(installed()), env.checkFileSize(shipped())) << c.name;
        EXPECT_FALSE(env.checkResourceReady()) << c.name;
    }
}

TEST_F(AudioEnvTest, AFailedStepIsAFailure) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        bool expectInstalled;
        // The sound server is restarted only after the administrator step succeeded: a refusal or
        // a failed copy leaves the user's running sound (and a meeting's capture) alone.
        bool expectRestart;
    } cases[] = {
        {"the user refuses", [this] { runner->refuse = true; }, false, false},
        {"the shipped folder is missing", [this] { fs::remove_all(resources + "/HAL"); }, false, false},
        {"the restart fails", [this] {
             // The shell command "false" ends with a non-zero status, so the copy succeeds and the
             // restart after it fails.
             place.restartCommand = "false";
             env.setPlace(place);
         },
         true, true},
    };
    for (const auto& c : cases) {
        // A fresh start for each case.
        runner->refuse = false;
        runner->user.clear();
        fs::remove_all(tmp.path() + "/etc dir");
        // Removed so that SetUp can copy the shipped file again. SetUp also restores the working
        // restart command, so arrange() has to come after it.
        fs::remove_all(resources);
        SetUp();
        c.arrange();
        EXPECT_FALSE(env.copyAudioDriver()) << c.name;
        // A failed restart makes copyAudioDriver return false, yet the copy stays installed and
        // ready: the steps are not rolled back.
        EXPECT_EQ(env.checkResourceReady(), c.expectInstalled) << c.name;
        EXPECT_EQ(!runner->user.empty(), c.expectRestart) << c.name;
    }
}

TEST_F(AudioEnvTest, ARefusedRemovalKeepsTheCopyAndDoesNotRestart) {
    ASSERT_TRUE(env.copyAudioDriver());
    // The install above recorded its own restart; clearing it makes the check at the end speak for
    // the removal alone.
    runner->user.clear();
    runner->refuse = true;
    EXPECT_FALSE(env.uninstallAudioDriver("Remove"));
    EXPECT_TRUE(env.checkResourceReady());
    EXPECT_TRUE(runner->user.empty());
}

TEST_F(AudioEnvTest, WithoutAResourceFolderNothingIsAsked) {
    fs::remove_all(resources);
    EXPECT_FALSE(env.copyAudioDriver());
    EXPECT_FALSE(env.checkResourceReady());
    EXPECT_TRUE(runner->admin.empty());
}

TEST_F(AudioEnvTest, UninstallRemovesTheCopyAndRestarts) {
    ASSERT_TRUE(env.copyAudioDriver());
    // The install left the marker behind; without deleting it, wasRestarted() would be true even
    // if the removal restarted nothing.
    fs::remove(restarted);
    EXPECT_TRUE(env.uninstallAudioDriver("Remove \"it\""));
    EXPECT_FALSE(env.checkResourceExist());
    EXPECT_TRUE(wasRestarted());
    EXPECT_EQ(runner->admin.back().second, "Remove \"it\"");
}

TEST_F(AudioEnvTest, RestartNeedsNoPassword) {
    EXPECT_TRUE(env.restartAudioDriver("title"));
    EXPECT_TRUE(wasRestarted());
    EXPECT_TRUE(runner->admin.empty());
    // Any non-zero status counts as a failed restart; this one makes the runner report "status 3".
    place.restartCommand = "exit 3";
    env.setPlace(place);
    EXPECT_FALSE(env.restartAudioDriver("title"));
}

// The shipped drop-ins create the virtual device that the application looks for.
TEST(AudioEnvDropIn, CreatesTheVirtualDevice) {
    nvtest::ScopedUserDirs dirs;
    const std::string hal = nvtest::sourceDir() + "/data/resources/HAL/";
    nvtest::PulseServer server({}, hal + "pulseaudio/" + kDropIn);
    ASSERT_TRUE(server.ok()) << server.log();
    auto virt = nvaudio::AudioSystem::shared().deviceByUid(nvaudio::Direction::Output, "NuvoroAudioDevice");
    ASSERT_TRUE(virt);
    EXPECT_EQ(virt->name, "Virtual Audio");
    EXPECT_EQ(virt->transport, nvaudio::Transport::Virtual);
    EXPECT_EQ(virt->monitorSource, "NuvoroAudioDevice.monitor");

    // PipeWire's pulse server gets the same module line.
    const std::string pa = nvtest::readFile(hal + "pulseaudio/" + kDropIn);
    const auto load = pa.find("load-module ");
    ASSERT_NE(load, std::string::npos);
    // 12 is the length of "load-module ", so this is the rest of that line. With load at 100 and
    // the line break at 150 it takes 38 characters from 112. Without a line break the count
    // becomes huge and substr stops at the end of the file.
    const std::string line = pa.substr(load + 12, pa.find('\n', load) - load - 12);
    std::string conf = nvtest::readFile(hal + "pipewire/NuvoroAudioDevice.driver.conf");
    std::string unescaped;
    for (std::size_t i = 0; i < conf.size(); ++i) {
        if (conf[i] == '\\' && i + 1 < conf.size()) ++i;
        unescaped += conf[i];
    }
    EXPECT_NE(unescaped.find("args = \"" + line + "\""), std::string::npos) << line;
}
