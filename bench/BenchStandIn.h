#pragma once
// The cloud stand-in as a process of its own for the benchmarks (so that what it does and keeps is
// not counted in the benchmark's process), and the main loop turned until a condition holds.
#include <glib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

namespace benchsupport {

struct StandIn {
    pid_t pid = -1;
    nlohmann::json where;
    StandIn() = default;
    StandIn(const StandIn&) = delete;
    StandIn& operator=(const StandIn&) = delete;
    ~StandIn() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
    int port() const { return where.value("https", 0); }
    std::string https() const { return "https://127.0.0.1:" + std::to_string(port()); }
    std::string wss() const { return "wss://127.0.0.1:" + std::to_string(port()); }
    std::string caFile() const { return where.value("ca", std::string()); }
};

// Starts the stand-in with no recognition results (its first line says where it listens).
inline bool startStandIn(const std::string& path, StandIn& out) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        close(fds[1]);
        execl(path.c_str(), path.c_str(), "--result-interval", "0", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    out.pid = pid;
    std::string line;
    char c = 0;
    while (read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    close(fds[0]);
    out.where = nlohmann::json::parse(line, nullptr, false);
    return out.where.is_object() && out.where.contains("https");
}

// Turns the main loop for d, sleeping briefly whenever nothing is due.
inline void spin(std::chrono::milliseconds d) {
    const auto end = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < end) {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

template <class P>
bool spinUntil(P pred, std::chrono::seconds bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        spin(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace benchsupport
