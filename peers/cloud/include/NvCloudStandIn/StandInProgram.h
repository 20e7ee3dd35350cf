#pragma once
// The stand-in program (nv-cloud-standin) as a child of a test: started with its own folder, its
// first line read (ports, CA file, package signer, folder), signalled, and its end status taken.
#include <sys/types.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

class StandInProgram {
public:
    StandInProgram() = default;
    ~StandInProgram();
    StandInProgram(const StandInProgram&) = delete;
    StandInProgram& operator=(const StandInProgram&) = delete;

    // Starts the program with --dir dir and the extra arguments, and reads its first line (waiting
    // at most the bound). False, with the reason in error(), when it did not start.
    bool start(const std::string& program, const std::string& dir, const std::vector<std::string>& extra = {},
               std::chrono::milliseconds bound = std::chrono::seconds(30));
    // The first line's values.
    const nlohmann::json& first() const { return mFirst; }
    std::uint16_t httpsPort() const;
    std::string caFile() const;
    std::string signer() const;
    std::string httpsBase() const;

    void signal(int sig) const;
    // The wait status once it has ended (without waiting); absent while it runs.
    std::optional<int> ended();
    // What it wrote to its standard error so far.
    std::string errors();
    const std::string& error() const { return mError; }

private:
    pid_t mPid = 0;
    int mOut = -1;
    int mErr = -1;
    nlohmann::json mFirst;
    std::string mError;
};
