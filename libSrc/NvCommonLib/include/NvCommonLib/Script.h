#pragma once
// Runs programs and shell command lines and collects what they print on standard output.
// Standard input and standard error are the application's. Each call blocks its caller until the
// child has closed its output and exited; calls from several threads run separate children.
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include "NvCommonLib/NvCommonLibExport.h"

struct NVCOMMONLIB_EXPORT ScriptResult {
    bool started = false;   // the program could be started
    bool exited = false;    // it ended by exiting (not by a signal)
    int exitStatus = -1;    // its exit code when exited, else -1
    int termSignal = 0;     // the signal that ended it, else 0
    std::string output;     // standard output, byte for byte

    // Started and exited with status 0.
    bool succeeded() const { return started && exited && exitStatus == 0; }
    // The output when it is valid UTF-8.
    std::optional<std::string> text() const;
};

class NVCOMMONLIB_EXPORT Script {
public:
    // Runs the command line through "/bin/sh -c" and returns its standard output, or nothing when
    // that is not valid UTF-8 (or the shell could not be started). The exit status is not looked at:
    // callers that must know it use shellWithStatus.
    static std::optional<std::string> shell(const std::string& command);
    // The same, with the child's exit status.
    static ScriptResult shellWithStatus(const std::string& command);
    // Runs a program with an argument vector (argv[0] is the program; without a "/" it is looked up
    // in PATH). No shell is involved, so arguments need no quoting.
    static ScriptResult exec(const std::vector<std::string>& argv);

    // One shell word that the shell passes on as exactly the given value: the value in single quotes,
    // each single quote inside written as '\''. Every value that is not fixed text must go into a
    // command line through this.
    static std::string shellQuote(std::string_view value);
};
