#pragma once
// Auto-test mode: settled once at launch from the launch argument "app-config" <JSON> or, failing
// that, from <cache>/Config/config.dat ({"autotest": ...}); when on, the local command server listens
// and a toast says so. Also the two audio-source flags a test sets when it starts a meeting (the
// engine reads them in auto-test mode). The flags are atomic; any thread may read them.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AutoTest/AutoTestExport.h"

class AutoTestSocketServer;
class AutoTestResultWriter;

class MEETINGAUTOTEST_EXPORT AutoTestManager {
public:
    static constexpr const char* TOAST_TEXT = "已进入自动化测试模式~";
    static constexpr double TOAST_DELAY_SECONDS = 3.0;

    // The process's manager (made on first use, kept for the process).
    static AutoTestManager& shared();

    // A manager of its own (tests): its own flags and server; `port` 0 picks a free one.
    explicit AutoTestManager(std::uint16_t port = 12587);
    ~AutoTestManager();
    AutoTestManager(const AutoTestManager&) = delete;
    AutoTestManager& operator=(const AutoTestManager&) = delete;

    bool isAutoTestMode() const { return mAutoTestMode.load(); }
    bool isLocalAudioOn() const { return mLocalAudio.load(); }
    bool isRemoteAudioOn() const { return mRemoteAudio.load(); }
    void setAudioSources(bool local, bool remote);

    // Once, at launch, on the main thread. When on, final results also go to the result file.
    void checkAutoTestMode();

    // The launch arguments, program path first (this process's command line unless set).
    void setLaunchArguments(std::vector<std::string> arguments);
    // Shows the toast and then the activity overlay in the key window (set by the program); with
    // none set, nothing is shown.
    void setToastPresenter(std::function<void(const std::string& text)> toast, std::function<void()> activity);

    AutoTestSocketServer& server() { return *mAutoTestSocketServer; }

    // The reading of "autotest" from a launch argument: true/false for a JSON number (a boolean or
    // a numeral, non-zero is on), false when absent, nothing (unchanged) for any other value or text
    // that is no JSON object.
    static std::optional<bool> argumentMode(const std::string& configText);
    // The reading from the configuration file: the Boolean reading of the value (JSON booleans,
    // numbers non-zero, texts starting with Y, T or 1-9 after blanks, a sign and zeros), false for
    // anything else.
    static bool fileMode(const std::string& configText);

private:
    void checkLaunchArguments();
    void checkConfigFile();
    void showAutoTestToast();

    std::atomic<bool> mAutoTestMode{false};
    std::atomic<bool> mLocalAudio{true};
    std::atomic<bool> mRemoteAudio{true};
    std::unique_ptr<AutoTestSocketServer> mAutoTestSocketServer;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> mAutoTestConfigFileHandle{nullptr, &std::fclose};
    std::optional<std::vector<std::string>> mArguments;
    std::function<void(const std::string&)> mToast;
    std::function<void()> mActivity;
    std::shared_ptr<AutoTestResultWriter> mResultWriter;
    std::shared_ptr<bool> mAlive = std::make_shared<bool>(true);
};
