/*
 * Reads a device's details and installs upgrades by running adb through the host shell. One
 * command line prints six sections parted by ======; parserData cuts the output there and picks
 * the parser by position, so adbQueryAllInfoCmd and parserData must keep the same order. An
 * upgrade runs its own command line, waits, then queries again and compares versions. mAdbMutex is
 * held for a whole query or upgrade, while mMutex briefly guards the kept info and the sleeper and
 * is taken second.
 */
#include "NvDevice/LarkDevice.h"

#include <cctype>
#include <thread>
#include <vector>

#include "NvCommonLib/FileUtils.h"
#include "NvCommonLib/NvLog.h"
#include "NvCommonLib/Script.h"

namespace {

// Empty pieces are kept, so positions stay stable: "a======" split at ====== gives "a" and "". sep
// must not be empty, or start would not advance.
std::vector<std::string> split(const std::string& text, const std::string& sep) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (auto pos = text.find(sep); pos != std::string::npos; pos = text.find(sep, start)) {
        out.push_back(text.substr(start, pos - start));
        start = pos + sep.size();
    }
    out.push_back(text.substr(start));
    return out;
}

std::string replaceAll(std::string s, const std::string& what, const std::string& with) {
    for (auto pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos + with.size())) {
        s.replace(pos, what.size(), with);
    }
    return s;
}

std::string trim(const std::string& s) {
    const char* ws = " \t\n\r\f\v";
    const auto b = s.find_first_not_of(ws);
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::string withoutBlanks(std::string s) {
    std::erase(s, ' ');
    return s;
}

// The integer at the start of the text (after blanks, with a sign); 0 when there is none.
std::int64_t leadingInt(const std::string& s) {
    std::size_t i = 0;
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    bool neg = false;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) neg = s[i++] == '-';
    std::int64_t v = 0;
    for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i) {
        // Stops before an overflow: with v at most (INT64_MAX - 9) / 10, v * 10 + 9 still fits. A
        // longer number keeps its leading digits and is not raised to the maximum.
        if (v > (INT64_MAX - 9) / 10) break;
        v = v * 10 + (s[i] - '0');
    }
    return neg ? -v : v;
}

// The first piece after the key, normalised and split at sep; absent without the key.
std::optional<std::vector<std::string>> afterKey(const std::string& part, const std::string& key,
                                                 const std::string& sep) {
    const auto pos = part.find(key);
    if (pos == std::string::npos) return std::nullopt;
    return split(trim(LarkDevice::formatString(part.substr(pos + key.size()))), sep);
}

}  // namespace

LarkDevice::LarkDevice() : mSleeper([](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }) {}

std::string LarkDevice::adbPath() const { return FileUtils::resourcesDir() + "/Tools/adb"; }

std::string LarkDevice::adbCommand(const std::string& args) const {
    return Script::shellQuote(adbPath()) + " -s " + ADB_SERIAL + " " + args;
}

std::string LarkDevice::adbQueryAllInfoCmd() const {
    static const char* kSections[] = {
        "shell df -l",
        "shell cat /sys/class/power_supply/battery/capacity",
        "shell cat /oem/tm-corvel/res/config/version.conf",
        "shell ifconfig",
        "shell sn_tools",
        "shell cat /data/memo/setting.txt",
    };
    std::string line;
    for (std::size_t i = 0; i < std::size(kSections); ++i) {
        // Joined with ; and not &&, so a section that fails does not stop the later ones, and the
        // separators keep those at their index.
        if (i) line += "; " + adbCommand("shell echo ======") + "; ";
        line += adbCommand(kSections[i]);
    }
    return line;
}

std::shared_ptr<DeviceInfo> LarkDevice::runQuery(bool retryOnEmpty) {
    const std::string cmd = adbQueryAllInfoCmd();
    auto out = Script::shell(cmd);
    if (retryOnEmpty && (!out || out->empty())) out = Script::shell(cmd);
    return parserData(out.value_or(""), 0);
}

std::shared_ptr<DeviceInfo> LarkDevice::queryDeviceInfo() {
    std::lock_guard adb(mAdbMutex);
    // Looked up under mAdbMutex: a caller that waited for another's query finds the result here
    // and starts no second adb run.
    if (auto kept = deviceInfo()) return kept;
    auto info = runQuery(true);
    NVLOG_LI("LarkDevice queryDeviceInfo ret:%s", info ? info->toJson().c_str() : "(null)");
    if (info) setDeviceInfo(info);
    return info;
}

std::shared_ptr<DeviceInfo> LarkDevice::upgrade(const std::string& zipPath) {
    std::lock_guard adb(mAdbMutex);
    // The version before, to tell an upgrade that took from one that did not.
    auto before = deviceInfo();
    if (!before) before = runQuery(true);

    const std::string sep = adbCommand("shell echo ======");
    // With && the first failing step ends the line, so the upgrade script does not run after a
    // failed push, and the failure shows in the status. Quoting the pattern keeps the host shell
    // from expanding the *; the device's shell does that.
    const std::string line = adbCommand("shell rm -f " + Script::shellQuote("/data/update*.zip")) + " && " + sep +
                             " && " + adbCommand("push " + Script::shellQuote(zipPath) + " /data/update.zip") +
                             " && " + sep + " && " +
                             adbCommand("shell /oem/tm-corvel/bin/upgrade_app.sh /data/update.zip");
    const ScriptResult res = Script::shellWithStatus(line);
    const std::string output = res.text().value_or(res.output);
    if (!res.succeeded()) {
        NVLOG_LI("LarkDevice upgrade failed, adb exit status %d, signal %d:\n%s", res.exitStatus, res.termSignal,
                 output.c_str());
        return nullptr;
    }
    Sleeper sleep;
    {
        // Copied under the lock but called outside it, so deviceInfo and setSleeper are not held
        // up for the whole wait.
        std::lock_guard lk(mMutex);
        sleep = mSleeper;
    }
    sleep(UPGRADE_SETTLE_TIME);

    auto after = runQuery(false);
    if (after) setDeviceInfo(after);
    NVLOG_LI("LarkDevice upgrade ret:%s, \n%s\n%s", after ? after->toJson().c_str() : "(null)", output.c_str(),
             adbQueryAllInfoCmd().c_str());
    if (!after) return nullptr;
    // Without a version from before there is nothing to compare, and the new info counts as
    // success.
    if (before && before->mVersion && after->mVersion == before->mVersion) {
        NVLOG_LI("LarkDevice upgrade: the version is still %s", before->mVersion->c_str());
        return nullptr;
    }
    return after;
}

std::shared_ptr<DeviceInfo> LarkDevice::parserData(const std::string& output, std::int64_t offset) {
    const auto parts = split(output, "======");
    // All six pieces must be there, or the result is null. A parser that then misses its key
    // leaves its fields untouched, and the others are still filled in.
    if (offset < 0 || parts.size() < 6 || parts.size() < static_cast<std::size_t>(offset) + 6) return nullptr;
    auto info = std::make_shared<DeviceInfo>();
    const auto o = static_cast<std::size_t>(offset);
    parseDisk(parts[o], *info);
    parsePower(parts[o + 1], *info);
    parseVersion(parts[o + 2], *info);
    parseMac(parts[o + 3], *info);
    parseSN(parts[o + 4], *info);
    parseDeviceName(parts[o + 5], *info);
    return info;
}

std::shared_ptr<DeviceInfo> LarkDevice::parserUpgradeData(const std::string& output) {
    // Nine pieces are needed: three that are skipped, then the six query sections at index 3 to 8.
    if (split(output, "======").size() > 8) return parserData(output, 3);
    return nullptr;
}

std::string LarkDevice::formatString(const std::string& text) {
    // Blanks and full-width commas become line feeds first, so that a mixed run collapses into one
    // blank below: "a \n b" becomes "a b". Carriage returns stay, and some parsers split at them.
    std::string s = replaceAll(replaceAll(text, " ", "\n"), "\xEF\xBC\x8C", "\n");  // U+FF0C
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\n') {
            out += s[i];
            continue;
        }
        while (i + 1 < s.size() && s[i + 1] == '\n') ++i;
        out += ' ';
    }
    return out;
}

bool LarkDevice::parseDisk(const std::string& part, DeviceInfo& info) {
    auto pieces = afterKey(part, "/dev/mmcblk0p10", " ");
    // If "1000 400 600 40% /data" follows the key, piece 0 gives the size 1000 and piece 2 the
    // available 600, which is why at least three pieces are required.
    if (!pieces || pieces->size() <= 2) return false;
    info.mDiskSize = leadingInt(withoutBlanks((*pieces)[0]));
    info.mDiskAvailableSize = leadingInt(withoutBlanks((*pieces)[2]));
    return true;
}

bool LarkDevice::parsePower(const std::string& part, DeviceInfo& info) {
    std::string s = part;
    std::erase(s, '\r');
    std::erase(s, '\n');
    info.mPower = leadingInt(s);
    return true;
}

bool LarkDevice::parseVersion(const std::string& part, DeviceInfo& info) {
    // The value ends at the carriage return: "2.1\r\nX=1" after the key is normalised to "2.1\r
    // X=1", and its first piece is "2.1".
    auto pieces = afterKey(part, "FERNHOLT_VERSION=V", "\r");
    if (!pieces) return false;
    info.mVersion = withoutBlanks(pieces->front());
    return true;
}

bool LarkDevice::parseMac(const std::string& part, DeviceInfo& info) {
    auto pieces = afterKey(part, "HWaddr", " ");
    if (!pieces) return false;
    info.mMac = withoutBlanks(pieces->front());
    return true;
}

bool LarkDevice::parseSN(const std::string& part, DeviceInfo& info) {
    auto pieces = afterKey(part, "[sn_tools] this device SN:", "\r");
    if (!pieces) return false;
    info.mSN = withoutBlanks(pieces->front());
    return true;
}

bool LarkDevice::parseDeviceName(const std::string& part, DeviceInfo& info) {
    auto pieces = afterKey(part, "deviceName=", " ");
    if (!pieces) return false;
    std::string name = withoutBlanks(pieces->front());
    // A name that ends a \r\n line still carries the \r here, since the split was at the blank
    // made from the \n.
    std::erase(name, '\r');
    info.mDeviceName = name;
    return true;
}

std::shared_ptr<DeviceInfo> LarkDevice::deviceInfo() const {
    std::lock_guard lk(mMutex);
    return mDeviceInfo;
}

void LarkDevice::setDeviceInfo(std::shared_ptr<DeviceInfo> info) {
    std::lock_guard lk(mMutex);
    mDeviceInfo = std::move(info);
}

void LarkDevice::setSleeper(Sleeper sleeper) {
    std::lock_guard lk(mMutex);
    mSleeper = std::move(sleeper);
}
