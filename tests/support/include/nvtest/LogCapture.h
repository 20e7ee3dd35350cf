#pragma once
// Collects this process's log lines in a folder of the test while it lives.
#include <filesystem>
#include <string>

#include "NvCommonLib/NvLog.h"
#include "nvtest/NvTest.h"

namespace nvtest {

class LogCapture {
public:
    LogCapture() {
        LogWrapper::resetForTests();
        LogWrapper::logInit(100000, 1, 1 << 22, mDir.path(), 0x1F);
    }
    ~LogCapture() { LogWrapper::resetForTests(); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string text() {
        LogWrapper::flush();
        std::string all;
        for (const auto& e : std::filesystem::directory_iterator(mDir.path())) all += readFile(e.path().string());
        return all;
    }
    // How often the text occurs in the log so far.
    std::size_t count(const std::string& what) {
        const std::string all = text();
        std::size_t n = 0;
        for (auto at = all.find(what); at != std::string::npos; at = all.find(what, at + 1)) ++n;
        return n;
    }

private:
    TempDir mDir;
};

}  // namespace nvtest
