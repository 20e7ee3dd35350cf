#pragma once
// A helper program that a test starts and stops itself (a private daemon), as a direct child. The
// child is killed when the thread that started it ends (also when the test process crashes or is
// killed), so start it from the test's main thread.
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace nvtest {

class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess() { stop(); }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts argv (looked up in PATH) in workDir with exactly the environment env ("NAME=value").
    bool start(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& workDir);
    // Waits until something accepts connections on the unix socket; false when the child ended or
    // the time ran out (the child is then stopped).
    bool waitForSocket(const std::string& path, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // SIGTERM, then SIGKILL after a grace period; waits for the child.
    void stop();
    bool running() const { return mPid > 0; }
    pid_t pid() const { return mPid; }

    // This process's environment without the entries whose names start with one of the prefixes.
    static std::vector<std::string> environmentWithout(const std::vector<std::string>& prefixes);

private:
    pid_t mPid = -1;
};

}  // namespace nvtest
