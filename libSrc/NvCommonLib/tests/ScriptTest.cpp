/*
 * Runs real child processes to check how commands are started and how their output and end are
 * reported. The shell calls pass a command line to a shell, whereas exec starts a program directly
 * from an argument list. Quoting is tested by sending awkward values through a real shell and
 * comparing what arrives. The commands need a POSIX shell and its usual tools.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <thread>

#include "NvCommonLib/Script.h"
#include "nvtest/NvTest.h"

TEST(Script, ShellReturnsStandardOutput) {
    struct Case {
        const char* command;
        std::optional<std::string> want;
    };
    // Standard error is left out, zero bytes are kept, and a failing command still returns what it
    // printed. Output that is not valid UTF-8, such as the bytes ff fe, gives no value at all.
    const Case cases[] = {
        {"printf 'abc\\n'", "abc\n"},
        {"true", ""},
        {"echo out; echo err >&2", "out\n"},
        {"printf 'a\\0b'", std::string("a\0b", 3)},
        {"printf '\\344\\270\\255'", "\xe4\xb8\xad"},
        {"printf '\\377\\376'", std::nullopt},
        {"echo partial; exit 4", "partial\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(Script::shell(c.command), c.want) << c.command;
}

TEST(Script, ExitStatusIsReported) {
    auto ok = Script::shellWithStatus("echo hi");
    EXPECT_TRUE(ok.started && ok.exited && ok.succeeded());
    EXPECT_EQ(ok.exitStatus, 0);
    EXPECT_EQ(ok.output, "hi\n");

    auto failed = Script::shellWithStatus("printf x; exit 3");
    EXPECT_TRUE(failed.started);
    EXPECT_FALSE(failed.succeeded());
    EXPECT_EQ(failed.exitStatus, 3);
    EXPECT_EQ(failed.output, "x");

    // $$ is the shell's own process number, so the shell itself dies from the signal and has no
    // exit status.
    auto killed = Script::shellWithStatus("kill -TERM $$");
    EXPECT_FALSE(killed.exited);
    EXPECT_EQ(killed.termSignal, SIGTERM);
    EXPECT_FALSE(killed.succeeded());

    auto missing = Script::exec({"/nonexistent/program"});
    EXPECT_FALSE(missing.started);
    EXPECT_FALSE(missing.succeeded());
    EXPECT_FALSE(Script::exec({}).started);

    // No shell sees these arguments: the blank does not split one and "$(c)" stays as text.
    auto viaPath = Script::exec({"printf", "%s|%s", "a b", "$(c)"});
    EXPECT_TRUE(viaPath.succeeded());
    EXPECT_EQ(viaPath.output, "a b|$(c)");
}

TEST(Script, QuotedValuesReachTheProgramAsOneUnchangedArgument) {
    nvtest::TempDir dir;
    const std::string values[] = {
        "plain",
        "",
        "with blank",
        "it's",
        "''",
        "\"double\"",
        "$(touch " + dir.file("pwned1") + ")",
        "`touch " + dir.file("pwned2") + "`",
        "$HOME ${PATH} \\ \\n * ? [a] ~ ; & | < > #",
        "line\nbreak\ttab",
        "-n",
        "中文 'é' \xF0\x9F\x98\x80",
    };
    for (const auto& v : values) {
        EXPECT_EQ(Script::shell("printf %s " + Script::shellQuote(v)), v) << v;
        // Counts the arguments, because an empty value that vanished would print the same nothing
        // in the check above.
        EXPECT_EQ(Script::shell("set -- " + Script::shellQuote(v) + "; echo $#"), "1\n") << v;
    }
    // The quoted text is closed, an escaped quote is added, and the quoting opens again.
    EXPECT_EQ(Script::shellQuote("it's"), "'it'\\''s'");

    // A file whose name holds a blank and a single quote, reached through a quoted path.
    const std::string path = dir.file("a file's name");
    nvtest::writeFile(path, "content");
    EXPECT_EQ(Script::shell("cat " + Script::shellQuote(path)), "content");
    // These files would exist if a shell had run the touch commands inside the values.
    EXPECT_FALSE(std::filesystem::exists(dir.file("pwned1")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("pwned2")));
}

TEST(Script, ConcurrentCallsRunSeparateChildren) {
    std::vector<std::thread> threads;
    std::vector<std::optional<std::string>> outputs(8);
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        // The index is copied for each thread, and each writes only its own element of a vector
        // that is not resized, so no lock is needed.
        threads.emplace_back([&, i] { outputs[i] = Script::shell("sleep 0.05; echo " + std::to_string(i)); });
    }
    for (auto& t : threads) t.join();
    for (std::size_t i = 0; i < outputs.size(); ++i) EXPECT_EQ(outputs[i], std::to_string(i) + "\n");
}
