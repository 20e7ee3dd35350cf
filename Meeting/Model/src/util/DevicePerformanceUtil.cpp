/*
 * Measures this process's resident memory and its processor load, reading both from the operating
 * system on each call and keeping no state between calls.
 */
#include "Model/util/DevicePerformanceUtil.h"

#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "NvCommonLib/NvLog.h"

// The second field of statm counts resident pages, so 2560 pages of 4096 bytes give 10485760.
// Returns 0 if the file can't be read.
std::int64_t DevicePerformanceUtil::getMemeryinfo() {
    std::ifstream statm("/proc/self/statm");
    long long size = 0;
    long long resident = 0;
    if (!(statm >> size >> resident)) {
        NvLog::e("Error with task_info(): /proc/self/statm unreadable");
        return 0;
    }
    const long long bytes = resident * static_cast<long long>(::sysconf(_SC_PAGESIZE));
    char line[64];
    std::snprintf(line, sizeof line, "Memory in use (in bytes): %lld", bytes);
    NvLog::i(line);
    return bytes;
}

// Blocks the caller for about 200 ms between two readings. The clock sums all threads, so 300 ms
// of processor time in 200 ms gives 150. Returns -1 if a reading fails.
float DevicePerformanceUtil::getCpuInfo() {
    auto cpuNs = [](std::int64_t& out) {
        timespec ts{};
        if (::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) != 0) return false;
        out = static_cast<std::int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
        return true;
    };
    std::int64_t cpu0 = 0;
    std::int64_t cpu1 = 0;
    const auto wall0 = std::chrono::steady_clock::now();
    if (!cpuNs(cpu0)) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (!cpuNs(cpu1)) return -1;
    const auto wallNs =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - wall0).count();
    if (wallNs <= 0) return 0;
    return static_cast<float>(static_cast<double>(cpu1 - cpu0) / static_cast<double>(wallNs) * 100.0);
}
