/*
 * Decides whether the app runs in auto test mode and, if so, registers the writer that records
 * results, schedules a toast and starts the socket server. The launch arguments are asked first,
 * and the config file only when they did not turn the mode on. Replacement arguments must be set
 * before the check; the toast presenter is read only when the delayed toast fires. The manager
 * also keeps the audio source switches that a start command sets.
 */
#include "AutoTest/AutoTestManager.h"

#include <cctype>
#include <fstream>
#include <glib.h>
#include <sstream>

#include "AutoTest/AutoTestResultWriter.h"
#include "AutoTest/AutoTestSocketServer.h"
#include "NvMeetingKit/NvMeetingKit.h"
#include "NvCommonLib/FileUtils.h"
#include "NvCommonLib/JsonUtils.h"
#include "NvCommonLib/MainQueue.h"
#include "NvCommonLib/NvLog.h"

namespace {

// Splits the process's own command line, which Linux gives as texts that each end in a zero byte.
// An unreadable file gives an empty list.
std::vector<std::string> processArguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::vector<std::string> arguments;
    std::string argument;
    for (char c; in.get(c);) {
        if (c == '\0') {
            // Empty arguments are kept too, so the value after a key stays at its position.
            arguments.push_back(argument);
            argument.clear();
        } else {
            argument += c;
        }
    }
    // Covers a last argument without a closing zero byte.
    if (!argument.empty()) arguments.push_back(argument);
    return arguments;
}

// The Boolean reading of a text: after leading blanks, an optional sign and leading zeros, the first
// character is Y, T (either case) or a digit 1-9.
bool textBoolean(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    while (i < text.size() && text[i] == '0') ++i;
    // Nothing but blanks, a sign or zeros counts as false. For example " -007" skips the blank,
    // the sign and two zeros and is true through the 7, while "000" ends here.
    if (i >= text.size()) return false;
    const char c = text[i];
    return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

}  // namespace

AutoTestManager& AutoTestManager::shared() {
    static AutoTestManager* manager = new AutoTestManager();  // lives for the process
    return *manager;
}

AutoTestManager::AutoTestManager(std::uint16_t port) : mAutoTestSocketServer(std::make_unique<AutoTestSocketServer>(port, this)) {}

// A toast still pending finds either an expired pointer or this flag set to false, and so does not
// touch the destroyed manager.
AutoTestManager::~AutoTestManager() { *mAlive = false; }

void AutoTestManager::setAudioSources(bool local, bool remote) {
    mLocalAudio = local;
    mRemoteAudio = remote;
}

// Once set, these replace the process's own arguments, even when the list is empty.
void AutoTestManager::setLaunchArguments(std::vector<std::string> arguments) { mArguments = std::move(arguments); }

void AutoTestManager::setToastPresenter(std::function<void(const std::string&)> toast, std::function<void()> activity) {
    mToast = std::move(toast);
    mActivity = std::move(activity);
}

// Has three answers: no value means the setting cannot be read, and the caller then leaves the
// mode as it is. So {"autotest":1} gives true, {} gives false, and {"autotest":"1"} or broken JSON
// gives no value.
std::optional<bool> AutoTestManager::argumentMode(const std::string& configText) {
    const auto object = jsonObjectFromText(configText);
    if (!object || !object->is_object()) return std::nullopt;
    const auto it = object->find("autotest");
    if (it == object->end()) return false;
    if (it->is_boolean()) return it->get<bool>();
    if (it->is_number()) return it->get<double>() != 0;
    return std::nullopt;
}

// Differs from argumentMode in two ways: text is read as well, so {"autotest":"yes"} gives true,
// and whatever cannot be read gives false.
bool AutoTestManager::fileMode(const std::string& configText) {
    const auto object = jsonObjectFromText(configText);
    if (!object || !object->is_object()) return false;
    const auto it = object->find("autotest");
    if (it == object->end()) return false;
    if (it->is_boolean()) return it->get<bool>();
    if (it->is_number()) return it->get<double>() != 0;
    if (it->is_string()) return textBoolean(it->get<std::string>());
    return false;
}

void AutoTestManager::checkAutoTestMode() {
    checkLaunchArguments();
    // The file can turn the mode on even if the arguments said false, but it is not asked once
    // they said true.
    if (!mAutoTestMode) checkConfigFile();
    if (!mAutoTestMode) return;
    mResultWriter = std::make_shared<AutoTestResultWriter>();
    NvMeetingKit::getInstance().registerDelegate(mResultWriter);
    std::weak_ptr<bool> alive = mAlive;
    // Multiplied before the cast, so a fraction of a second is kept: 1.5 would become 1500
    // milliseconds.
    MainQueue::postDelayed(std::chrono::milliseconds(static_cast<std::int64_t>(TOAST_DELAY_SECONDS * 1000)), [this, alive] {
        if (auto a = alive.lock(); a && *a) showAutoTestToast();
    });
    // Blocks until the server thread knows whether it could bind its port.
    mAutoTestSocketServer->start();
}

void AutoTestManager::checkLaunchArguments() {
    const std::vector<std::string> arguments = mArguments ? *mArguments : processArguments();
    if (arguments.empty()) return;
    std::string all;
    for (const auto& a : arguments) all += (all.empty() ? "" : " ") + a;
    NvLog::i("args: " + all);
    // Without an "app-config" argument, or when it is the last one, this empty object stands and
    // argumentMode reads it as false.
    std::string configText = "{}";
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (arguments[i] == "app-config") {
            if (i + 1 < arguments.size()) configText = arguments[i + 1];
            break;
        }
    }
    NvLog::i("app-args-config: " + configText);
    if (const auto mode = argumentMode(configText)) mAutoTestMode = *mode;
}

void AutoTestManager::checkConfigFile() {
    const std::string folder = FileUtils::createCacheDir().value_or("") + "/Config";
    FileUtils::createDir(folder);
    const std::string path = folder + "/config.dat";
    // Creates an empty file on the first run, so there is one to fill in; an empty file leaves the
    // mode unchanged below.
    if (!FileUtils::fileExist(path)) FileUtils::createFile(path);
    mAutoTestConfigFileHandle.reset(std::fopen(path.c_str(), "rb"));
    std::string bytes;
    if (std::FILE* f = mAutoTestConfigFileHandle.get()) {
        char chunk[4096];
        for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) bytes.append(chunk, n);
    }
    // With a given length this check also rejects zero bytes. Text that fails it is treated like
    // an empty file.
    const bool utf8 = g_utf8_validate(bytes.data(), static_cast<gssize>(bytes.size()), nullptr);
    const std::string text = utf8 ? bytes : std::string();
    NvLog::i("app-config: " + text);
    if (text.empty()) return;
    mAutoTestMode = fileMode(text);
}

void AutoTestManager::showAutoTestToast() {
    if (mToast) mToast(TOAST_TEXT);
    if (mActivity) mActivity();
}
