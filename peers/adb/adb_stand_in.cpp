// A stand-in for the adb tool of the Lark. It answers "-s <serial> shell <command>" and
// "-s <serial> push <local> <remote>" the way a Lark does, with "\r\n" line ends.
//
// Its state lives in the folder "adb-state" beside the program:
//   version     the firmware version the device reports (default 1.2.0)
//   mode        one word a line: "silent" (print nothing), "fail" (report no device, exit 1),
//               "slow" (wait 100 ms first), "no-upgrade" (the upgrade script changes nothing),
//               "no-name" (the settings file has no deviceName)
//   calls.log   one JSON array per call: the arguments it got
//   update.zip  the last pushed file
// The upgrade script takes the version from a line "FERNHOLT_VERSION=V<version>" in the pushed file.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

const std::string kSerial = "0123456789ABCDEF";

std::string readText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string firstLine(const std::string& s) {
    auto e = s.find_first_of("\r\n");
    return e == std::string::npos ? s : s.substr(0, e);
}

int fail(const std::string& message) {
    std::cerr << message << "\n";
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path self = fs::absolute(argv[0]);
    const fs::path state = self.parent_path() / "adb-state";
    std::error_code ec;
    fs::create_directories(state, ec);

    std::vector<std::string> args(argv + 1, argv + argc);
    {
        std::ofstream log(state / "calls.log", std::ios::app);
        log << nlohmann::json(args).dump() << "\n";
    }

    std::set<std::string> mode;
    {
        std::istringstream in(readText(state / "mode"));
        for (std::string w; in >> w;) mode.insert(w);
    }
    if (mode.count("slow")) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (mode.count("fail")) return fail("error: device '" + kSerial + "' not found");
    if (args.size() < 3 || args[0] != "-s") return fail("adb: usage: adb -s SERIAL COMMAND");
    if (args[1] != kSerial) return fail("error: device '" + args[1] + "' not found");
    if (mode.count("silent")) return 0;

    std::string version = firstLine(readText(state / "version"));
    if (version.empty()) version = "1.2.0";

    const std::string& verb = args[2];
    if (verb == "push") {
        if (args.size() != 5) return fail("adb: push requires a local and a remote path");
        if (!fs::is_regular_file(args[3])) return fail("adb: error: cannot stat '" + args[3] + "': No such file or directory");
        if (args[4] != "/data/update.zip") return fail("adb: error: remote path not writable: " + args[4]);
        fs::copy_file(args[3], state / "update.zip", fs::copy_options::overwrite_existing, ec);
        if (ec) return fail("adb: error: " + ec.message());
        std::cout << args[3] << ": 1 file pushed, 0 skipped.\n";
        return 0;
    }
    if (verb != "shell") return fail("adb: unknown command " + verb);

    std::string cmd;
    for (std::size_t i = 3; i < args.size(); ++i) cmd += (i > 3 ? " " : "") + args[i];

    if (cmd == "echo ======") {
        std::cout << "======\r\n";
    } else if (cmd == "df -l") {
        std::cout << "Filesystem           1K-blocks      Used Available Use% Mounted on\r\n"
                     "/dev/root               253871    200311     53560  79% /\r\n"
                     "/dev/mmcblk0p10        1024     512     512  50% /data\r\n";
    } else if (cmd == "cat /sys/class/power_supply/battery/capacity") {
        std::cout << "85\r\n";
    } else if (cmd == "cat /oem/tm-corvel/res/config/version.conf") {
        std::cout << "FERNHOLT_VERSION=V" << version << "\r\nFERNHOLT_BUILD=20240101\r\n";
    } else if (cmd == "ifconfig") {
        std::cout << "eth0      Link encap:Ethernet  HWaddr 02:00:00:12:34:56  \r\n"
                     "          inet addr:192.168.1.20  Bcast:192.168.1.255\r\n"
                     "lo        Link encap:Local Loopback  \r\n";
    } else if (cmd == "sn_tools") {
        std::cout << "[sn_tools] this device SN:LARK0001\r\n";
    } else if (cmd == "cat /data/memo/setting.txt") {
        std::cout << "volume=5\r\n";
        if (!mode.count("no-name")) std::cout << "deviceName=Lark-Room1\r\n";
    } else if (cmd == "rm -f /data/update*.zip") {
        fs::remove(state / "update.zip", ec);
    } else if (cmd == "/oem/tm-corvel/bin/upgrade_app.sh /data/update.zip") {
        if (!fs::exists(state / "update.zip")) return fail("upgrade: /data/update.zip not found");
        const std::string image = readText(state / "update.zip");
        const std::string key = "FERNHOLT_VERSION=V";
        const auto pos = image.find(key);
        if (pos == std::string::npos) return fail("upgrade: not a firmware package");
        if (!mode.count("no-upgrade")) {
            std::ofstream(state / "version") << firstLine(image.substr(pos + key.size())) << "\n";
        }
        std::cout << "upgrade: package verified\r\nupgrade: rebooting\r\n";
    } else {
        std::cout << "/system/bin/sh: " << args[3] << ": not found\r\n";
        return 127;
    }
    return 0;
}
