// Crash reports: each crash happens in a child run of this program with the sanitizers' own signal
// handling off; a later child run ("the next start") turns the pending record into the report.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <vector>

#include "Shell/CrashCapture.h"
#include "Shell/CrashHandler.h"
#include "nvtest/NvTest.h"

namespace fs = std::filesystem;

// The crashing functions, by name in the reports (the test program exports its symbols).
extern "C" {
// Kept out of line so that the crash has a frame under this name, which the report is searched
// for. Without sanitizer checks in it, the store itself faults and the kernel sends SIGSEGV,
// instead of an inserted check speaking first.
__attribute__((visibility("default"), noinline, no_sanitize("address", "undefined"))) void shellCrashNullWrite() {
    // The pointer is volatile too, so the compiler cannot see that it is null and put a trap in
    // place of the store, which would end the child with another signal. The volatile int keeps
    // the store from being dropped.
    volatile int* volatile target = nullptr;
    *target = 1;
}
__attribute__((visibility("default"), noinline)) void shellCrashAbort() {
    std::abort();
}
// The signal is raised, not computed: an integer division by zero is undefined in C++ and does not
// trap on every processor.
__attribute__((visibility("default"), noinline)) void shellCrashRaiseFpe() {
    ::raise(SIGFPE);
}
}
__attribute__((visibility("default"), noinline)) void shellCrashThrow() {
    throw std::runtime_error("nobody catches this");
}
// An exception that leaves a noexcept function goes to std::terminate, which aborts by default;
// hence SIGABRT is the expected signal. Without noexcept, GoogleTest could catch the exception and
// the child would end as a failed test, not a crash.
__attribute__((visibility("default"), noinline)) void shellCrashUncaught() noexcept {
    shellCrashThrow();
}

namespace {

// Set by the worker and awaited by the thread that sends the signal, so that the signal cannot hit
// the worker while it is still starting.
std::atomic<bool> gAllocating{false};

__attribute__((noinline)) void allocateForever() {
    gAllocating = true;
    for (;;) {
        // Sizes run from 64 to 4159 bytes, so the calls do not all ask the allocator for the same
        // size.
        std::vector<char>* v = new std::vector<char>(64 + static_cast<std::size_t>(std::rand() % 4096));
        // Lets the buffer's address escape into an empty asm statement; otherwise the optimizer
        // may remove the new and delete pair and the loop would never enter the allocator.
        asm volatile("" : : "r"(v->data()) : "memory");
        delete v;
    }
}

}  // namespace

// The child: installs the crash unit in a fresh process, then does what SHELL_CRASH_MODE says.
TEST(ShellCrashChild, Run) {
    const char* mode = std::getenv("SHELL_CRASH_MODE");
    // An ordinary run of the whole program also reaches this test and must not crash, so it skips
    // unless the variable is set.
    if (!mode) GTEST_SKIP() << "only run as a child of the crash tests";
    const std::string m = mode;
    if (m == "capture-only") {
        // The signal-time half alone, with no start-up report.
        if (!CrashCapture::arm(CrashHandler::pendingReportPath(), "9.8.7.6")) std::exit(3);
        shellCrashNullWrite();
    }
    // The mode "start" matches none of the branches below: the child only installs the unit, which
    // turns a pending record into a report, and then exits with 0.
    CrashHandler handler;
    handler.installCrashUnit();
    if (m == "null-write") shellCrashNullWrite();
    if (m == "abort") shellCrashAbort();
    if (m == "fpe") shellCrashRaiseFpe();
    if (m == "exception") shellCrashUncaught();
    if (m == "alloc-kill") {
        std::thread worker(allocateForever);
        while (!gAllocating) std::this_thread::yield();
        // The signal is sent to this one thread. A signal sent to the whole process could be
        // delivered to the main thread, which is not allocating.
        pthread_kill(worker.native_handle(), SIGSEGV);
        worker.join();  // never returns: the signal ends the process
    }
}

namespace {

// What the child's stdout and stderr are: a regular file, or a pseudo-terminal for the start that
// must leave the record pending.
enum class Output { File, Terminal };

// Check finished first: a child killed at the bound has finished false but termSignal SIGKILL. If
// no pseudo-terminal can be set up, all three keep their defaults. Exit code 127 means the child
// could not open its output or execute the program.
struct ChildResult {
    bool finished = false;  // ended within the bound
    int termSignal = 0;     // 0 when it exited
    int exitCode = -1;
};

class CrashTest : public ::testing::Test {
protected:
    // Runs the child with the mode; its user data folder is this test's.
    ChildResult run(const std::string& mode, Output output = Output::File,
                    std::chrono::seconds bound = std::chrono::seconds(10)) {
        // With a null buffer realpath allocates the result, which is freed below. If it fails,
        // self is empty, execve fails and the child exits with 127.
        char* exe = realpath("/proc/self/exe", nullptr);
        const std::string self = exe ? exe : "";
        std::free(exe);
        // The environment and arguments are built before fork, because a child forked from a
        // process with several threads should call only async-signal-safe functions until execve.
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            // Inherited values of the three variables are dropped, not just followed by new ones:
            // getenv normally returns the first match, so an inherited entry would win.
            if (entry.rfind("ASAN_OPTIONS=", 0) == 0 || entry.rfind("XDG_DATA_HOME=", 0) == 0 ||
                entry.rfind("SHELL_CRASH_MODE=", 0) == 0) {
                continue;
            }
            env.push_back(entry);
        }
        env.push_back("SHELL_CRASH_MODE=" + mode);
        env.push_back("XDG_DATA_HOME=" + data.path());
        // The crash signals are left to the handlers under test. Leak detection is off because a
        // leak found at exit would change the exit code, and a start is expected to give 0.
        env.push_back("ASAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_sigill=0:handle_sigfpe=0:handle_abort=0:"
                      "allow_user_segv_handler=1:detect_leaks=0:intercept_tls_get_addr=0");
        // The pointers refer to the strings in env, so env must stay unchanged until execve. The
        // closing null ends the list.
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string filter = "--gtest_filter=ShellCrashChild.Run";
        std::string selfCopy = self;
        char* argv[] = {selfCopy.data(), filter.data(), nullptr};

        int master = -1;
        std::string slaveName;
        if (output == Output::Terminal) {
            // O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal of the
            // test program itself.
            master = posix_openpt(O_RDWR | O_NOCTTY);
            if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return {};
            slaveName = ptsname(master);
            // Non-blocking, so the draining loop below returns when there is nothing to read and
            // the deadline is still checked.
            fcntl(master, F_SETFL, O_NONBLOCK);
        }
        const std::string outFile = data.file("child-output.txt");
        const pid_t pid = fork();
        if (pid == 0) {
            const int out = output == Output::Terminal ? ::open(slaveName.c_str(), O_RDWR)
                                                       : ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (out < 0) _exit(127);
            dup2(out, STDOUT_FILENO);
            dup2(out, STDERR_FILENO);
            execve(argv[0], argv, envp.data());
            // _exit skips the exit handlers and buffered output that the child copied from the
            // parent.
            _exit(127);
        }
        ChildResult result;
        const auto deadline = std::chrono::steady_clock::now() + bound;
        int status = 0;
        while (true) {
            if (master >= 0) {
                char buf[4096];
                // The output is thrown away, but it must be read: a child that fills the
                // terminal's buffer would block in its write until the bound.
                while (::read(master, buf, sizeof(buf)) > 0) {
                }
            }
            const pid_t done = waitpid(pid, &status, WNOHANG);
            if (done == pid) {
                result.finished = true;
                break;
            }
            // Past the bound the child is killed and then reaped, so no zombie stays behind;
            // finished remains false.
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (master >= 0) ::close(master);
        if (WIFSIGNALED(status)) result.termSignal = WTERMSIG(status);
        if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
        return result;
    }

    std::string pendingPath() const { return data.path() + "/Qola/CrashReporter/pending"; }
    // A missing file sets the error code instead of throwing, and an empty file does not count as
    // a pending record.
    bool pending() const {
        std::error_code ec;
        const auto size = fs::file_size(pendingPath(), ec);
        return !ec && size > 0;
    }
    std::string logDir() const { return data.path() + "/Qola/Log"; }
    // A log folder that does not exist gives an empty list, since the iterator reports through the
    // error code.
    std::vector<std::string> reports() const {
        std::vector<std::string> found;
        std::error_code ec;
        for (fs::directory_iterator it(logDir(), ec), end; !ec && it != end; it.increment(ec)) {
            if (it->path().extension() == ".crash") found.push_back(it->path().string());
        }
        return found;
    }

    // Every run of one test shares this folder, which is how a later start finds the record of an
    // earlier crash. Each test gets a new one.
    nvtest::TempDir data;
};

}  // namespace

TEST_F(CrashTest, EachCrashBecomesOneReportAtTheNextStart) {
    struct Case {
        const char* mode;
        int signal;
        const char* function;
        const char* extra;
    };
    // The abort and exception rows both end in SIGABRT; the extra text, here the exception's type,
    // is what tells their reports apart.
    const Case cases[] = {
        {"null-write", SIGSEGV, "shellCrashNullWrite", "EXC_BAD_ACCESS (SIGSEGV)"},
        {"abort", SIGABRT, "shellCrashAbort", "EXC_CRASH (SIGABRT)"},
        {"fpe", SIGFPE, "shellCrashRaiseFpe", "EXC_ARITHMETIC (SIGFPE)"},
        {"exception", SIGABRT, "shellCrashUncaught", "uncaught exception of type std::runtime_error"},
    };
    for (const auto& c : cases) {
        // Removes the previous case's report, so the count of exactly one below belongs to this
        // case.
        fs::remove_all(data.path() + "/Qola");
        const ChildResult crash = run(c.mode);
        ASSERT_TRUE(crash.finished) << c.mode;
        EXPECT_EQ(crash.termSignal, c.signal) << c.mode << ": " << nvtest::readFile(data.file("child-output.txt"));
        EXPECT_TRUE(pending()) << c.mode;
        EXPECT_TRUE(reports().empty()) << c.mode;

        const ChildResult start = run("start");
        ASSERT_TRUE(start.finished) << c.mode;
        EXPECT_EQ(start.exitCode, 0) << c.mode;
        const auto files = reports();
        ASSERT_EQ(files.size(), 1u) << c.mode;
        const std::string report = nvtest::readFile(files[0]);
        EXPECT_NE(report.find(c.extra), std::string::npos) << c.mode << "\n" << report;
        EXPECT_NE(report.find(c.function), std::string::npos) << c.mode << "\n" << report;
        EXPECT_NE(report.find("Binary Images:"), std::string::npos) << c.mode;
        EXPECT_FALSE(pending()) << c.mode;
        // "yyyy-MM-dd HH:mm:ss.crash"
        EXPECT_EQ(fs::path(files[0]).filename().string().size(), std::string("2026-01-01 00:00:00.crash").size());

        // A further start must neither report the same crash twice nor lose the report already
        // written.
        const ChildResult again = run("start");
        ASSERT_TRUE(again.finished);
        EXPECT_EQ(reports().size(), 1u) << c.mode;
        EXPECT_FALSE(pending()) << c.mode;
    }
}

TEST_F(CrashTest, AStartFromATerminalLeavesTheReportPending) {
    ASSERT_TRUE(run("null-write").finished);
    ASSERT_TRUE(pending());
    ASSERT_TRUE(run("start", Output::Terminal).finished);
    EXPECT_TRUE(reports().empty());
    EXPECT_TRUE(pending());
    ASSERT_TRUE(run("start").finished);
    EXPECT_EQ(reports().size(), 1u);
    EXPECT_FALSE(pending());
}

TEST_F(CrashTest, AReportThatCannotBeWrittenStaysPending) {
    ASSERT_TRUE(run("abort").finished);
    ASSERT_TRUE(pending());
    // The log folder's place is taken by a file.
    fs::remove_all(logDir());
    // With a plain file at the folder's path no report can be created below it. Once the file is
    // removed, the next start can write the report from the record that was kept.
    nvtest::writeFile(logDir(), "not a folder");
    ASSERT_TRUE(run("start").finished);
    EXPECT_TRUE(pending());
    fs::remove(logDir());
    ASSERT_TRUE(run("start").finished);
    EXPECT_EQ(reports().size(), 1u);
    EXPECT_FALSE(pending());
}

// The worker spends most of its time inside the allocator, so a handler that allocated (and
// deadlocked on the allocator's lock) would hang nearly every run: a dozen runs catch it.
TEST_F(CrashTest, ACrashInAThreadInsideTheAllocatorIsStillRecorded) {
    for (int i = 0; i < 12; ++i) {
        fs::remove_all(data.path() + "/Qola");
        const ChildResult crash = run("alloc-kill", Output::File, std::chrono::seconds(5));
        ASSERT_TRUE(crash.finished) << "run " << i << " hung";
        EXPECT_EQ(crash.termSignal, SIGSEGV) << "run " << i;
        ASSERT_TRUE(pending()) << "run " << i;
        const std::string raw = nvtest::readFile(pendingPath());
        const auto records = CrashHandler::parse(raw);
        ASSERT_EQ(records.size(), 1u) << "run " << i;
        EXPECT_EQ(records[0].signal, SIGSEGV);
        // The parser also accepts a record that was cut short, so the closing line is looked for
        // in the raw text.
        EXPECT_NE(raw.find("\nend\n"), std::string::npos) << "run " << i << ": the record is complete";
    }
}

// The capture on its own writes the raw record that the next start reads.
TEST_F(CrashTest, TheCaptureAloneWritesARecordTheReportReads) {
    const ChildResult crash = run("capture-only");
    ASSERT_TRUE(crash.finished);
    EXPECT_EQ(crash.termSignal, SIGSEGV) << nvtest::readFile(data.file("child-output.txt"));
    ASSERT_TRUE(pending());
    const std::string raw = nvtest::readFile(pendingPath());
    // Searching backwards from position 0 can match only at the start, so this says that the text
    // begins with the marker.
    EXPECT_EQ(raw.rfind(CrashCapture::RECORD_BEGIN, 0), 0u) << raw;
    const auto records = CrashHandler::parse(raw);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].signal, SIGSEGV);
    EXPECT_EQ(records[0].version, "9.8.7.6");
    EXPECT_FALSE(records[0].returnAddresses.empty());
}

TEST(ShellCrashCapture, APendingFileThatCannotBeOpenedArmsNothing) {
    // No file can be created in this part of /proc, even by root, so opening fails for whoever
    // runs the tests.
    EXPECT_FALSE(CrashCapture::arm("/proc/self/no-such-folder/pending", "1"));
    // Holds because the other tests arm the capture in child processes, never in this one.
    EXPECT_FALSE(CrashCapture::armed());
}

TEST(ShellCrashRecord, UnreadableTextHoldsNoCrash) {
    EXPECT_TRUE(CrashHandler::parse("").empty());
    // A signal line without the heading line before it is not taken for a record.
    EXPECT_TRUE(CrashHandler::parse("garbage\nsignal 11\n").empty());
    const auto records = CrashHandler::parse("CANTORADESK-CRASH 1\ntime 5 0\nsignal 11\ncode 1\naddress 0x10\n");
    ASSERT_EQ(records.size(), 1u);  // cut short, still a crash
    EXPECT_EQ(records[0].address, 0x10u);
    EXPECT_EQ(CrashHandler::signalName(SIGBUS), "SIGBUS");
}
