#include "Shell/CrashHandler.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <glib.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <typeinfo>

#include "Model/util/AppUtils.h"
#include "NvCommonLib/AtomicFile.h"
#include "NvCommonLib/FileUtils.h"
#include "NvCommonLib/NvLog.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* RECORD_BEGIN = "CANTORADESK-CRASH 1";
constexpr int CAUGHT_SIGNALS[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS};

// ---------------------------------------------------------------------------------------------
// Crash time. Everything below until the next rule runs inside a signal handler: fixed buffers,
// system calls and plain loops only.

constexpr std::size_t ALT_STACK_SIZE = 128 * 1024;
constexpr std::size_t MAPS_SIZE = 1024 * 1024;
constexpr std::size_t MAX_RANGES = 8192;
constexpr std::size_t MAX_FRAMES = 128;
constexpr std::size_t SCAN_BYTES = 64 * 1024;

struct Range {
    std::uintptr_t start;
    std::uintptr_t end;
};

struct CaptureState {
    int fd = -1;
    char header[4096] = {};  // pid, executable and version, written at install
    std::size_t headerSize = 0;
    char exceptionType[512] = {};
    alignas(16) char altStack[ALT_STACK_SIZE];
    char maps[MAPS_SIZE];
    std::size_t mapsSize = 0;
    Range code[MAX_RANGES];
    std::size_t codeCount = 0;
    Range stack{0, 0};
    std::uintptr_t frames[MAX_FRAMES];
    std::size_t frameCount = 0;
    char line[256];
};

CaptureState* gState = nullptr;  // set once at install and never freed
std::atomic<long> gCrashingThread{0};

long currentThread() { return syscall(SYS_gettid); }

void writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// Appends to the state's line buffer; formatting without the C library.
struct Line {
    char* buf;
    std::size_t size = 0;
    static constexpr std::size_t CAP = sizeof(CaptureState::line);
    explicit Line(char* b) : buf(b) {}
    Line& text(const char* s) {
        while (*s && size < CAP) buf[size++] = *s++;
        return *this;
    }
    Line& dec(long long v) {
        char tmp[24];
        int n = 0;
        const bool negative = v < 0;
        unsigned long long u = negative ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
        do {
            tmp[n++] = static_cast<char>('0' + u % 10);
            u /= 10;
        } while (u);
        if (negative && size < CAP) buf[size++] = '-';
        while (n && size < CAP) buf[size++] = tmp[--n];
        return *this;
    }
    Line& hex(std::uintptr_t v) {
        text("0x");
        char tmp[20];
        int n = 0;
        do {
            tmp[n++] = "0123456789abcdef"[v & 0xf];
            v >>= 4;
        } while (v);
        while (n && size < CAP) buf[size++] = tmp[--n];
        return *this;
    }
    void flush(int fd) {
        if (size < CAP) buf[size++] = '\n';
        writeAll(fd, buf, size);
        size = 0;
    }
};

bool parseHex(const char*& p, const char* end, std::uintptr_t& out) {
    out = 0;
    const char* start = p;
    while (p < end) {
        const char c = *p;
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else break;
        out = (out << 4) | static_cast<std::uintptr_t>(d);
        ++p;
    }
    return p != start;
}

// Reads /proc/self/maps into the state and notes the executable ranges and the stack holding sp.
void readMaps(CaptureState& s, std::uintptr_t sp) {
    s.mapsSize = 0;
    s.codeCount = 0;
    s.stack = {0, 0};
    const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    while (s.mapsSize < MAPS_SIZE) {
        const ssize_t n = ::read(fd, s.maps + s.mapsSize, MAPS_SIZE - s.mapsSize);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        s.mapsSize += static_cast<std::size_t>(n);
    }
    ::close(fd);
    const char* p = s.maps;
    const char* end = s.maps + s.mapsSize;
    while (p < end) {
        std::uintptr_t start = 0;
        std::uintptr_t stop = 0;
        bool ok = parseHex(p, end, start) && p < end && *p == '-';
        if (ok) {
            ++p;
            ok = parseHex(p, end, stop) && p + 5 < end && *p == ' ';
        }
        if (ok) {
            const bool readable = p[1] == 'r';
            const bool executable = p[3] == 'x';
            if (readable && executable && s.codeCount < MAX_RANGES) s.code[s.codeCount++] = {start, stop};
            if (readable && sp >= start && sp < stop) s.stack = {start, stop};
        }
        while (p < end && *p != '\n') ++p;
        if (p < end) ++p;
    }
}

bool inCode(const CaptureState& s, std::uintptr_t address, std::uintptr_t* rangeStart = nullptr) {
    for (std::size_t i = 0; i < s.codeCount; ++i) {
        if (address >= s.code[i].start && address < s.code[i].end) {
            if (rangeStart) *rangeStart = s.code[i].start;
            return true;
        }
    }
    return false;
}

// Reads memory the sanitizers know nothing about (other frames' red zones, code bytes).
#define NV_RAW_MEMORY __attribute__((no_sanitize("address", "undefined")))

// Whether the instruction just before address is a call (so address is a return address).
NV_RAW_MEMORY bool followsCall(const CaptureState& s, std::uintptr_t address) {
#if defined(__x86_64__)
    std::uintptr_t start = 0;
    if (!inCode(s, address, &start) || address < start + 7) return false;
    const auto* b = reinterpret_cast<const unsigned char*>(address);
    if (b[-5] == 0xE8) return true;                                       // call rel32
    if (b[-2] == 0xFF && ((b[-1] >> 3) & 7) == 2) return true;           // call *reg
    if (b[-3] == 0xFF && ((b[-2] >> 3) & 7) == 2) return true;           // call *disp8(reg)
    if (b[-6] == 0xFF && ((b[-5] >> 3) & 7) == 2) return true;           // call *disp32(reg) / *rip
    if (b[-7] == 0xFF && ((b[-6] >> 3) & 7) == 2) return true;           // with SIB
    if (b[-4] == 0xFF && ((b[-3] >> 3) & 7) == 2) return true;           // disp8 with SIB
    return false;
#else
    return inCode(s, address);
#endif
}

void addFrame(CaptureState& s, std::uintptr_t address) {
    if (s.frameCount < MAX_FRAMES) s.frames[s.frameCount++] = address;
}

NV_RAW_MEMORY void collectFrames(CaptureState& s, const ucontext_t* uc) {
    s.frameCount = 0;
    std::uintptr_t pc = 0;
    std::uintptr_t sp = 0;
    std::uintptr_t fp = 0;
#if defined(__x86_64__)
    pc = static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
    sp = static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RSP]);
    fp = static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RBP]);
#elif defined(__aarch64__)
    pc = static_cast<std::uintptr_t>(uc->uc_mcontext.pc);
    sp = static_cast<std::uintptr_t>(uc->uc_mcontext.sp);
    fp = static_cast<std::uintptr_t>(uc->uc_mcontext.regs[29]);
#endif
    readMaps(s, sp);
    addFrame(s, pc);
    if (s.stack.end == 0) return;
    const std::uintptr_t top = s.stack.end;
    // Frame pointers first, where the code keeps them.
    for (int i = 0; i < 64 && fp >= sp && fp + 2 * sizeof(void*) <= top && fp % sizeof(void*) == 0; ++i) {
        const auto* frame = reinterpret_cast<const std::uintptr_t*>(fp);
        const std::uintptr_t ret = frame[1];
        if (!inCode(s, ret)) break;
        addFrame(s, ret);
        if (frame[0] <= fp) break;
        fp = frame[0];
    }
    // Then every word of the stack that is a return address (code without frame pointers).
    addFrame(s, 0);  // separates the two
    const std::uintptr_t limit = top - sp > SCAN_BYTES ? sp + SCAN_BYTES : top;
    for (std::uintptr_t p = (sp + sizeof(void*) - 1) & ~(sizeof(void*) - 1); p + sizeof(void*) <= limit; p += sizeof(void*)) {
        const std::uintptr_t word = *reinterpret_cast<const std::uintptr_t*>(p);
        if (followsCall(s, word)) addFrame(s, word);
        if (s.frameCount >= MAX_FRAMES) break;
    }
}

void writeRecord(CaptureState& s, int sig, const siginfo_t* info, const ucontext_t* uc) {
    const int fd = s.fd;
    Line line(s.line);
    line.text(RECORD_BEGIN).flush(fd);
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    line.text("time ").dec(now.tv_sec).text(" ").dec(now.tv_nsec).flush(fd);
    writeAll(fd, s.header, s.headerSize);
    line.text("signal ").dec(sig).flush(fd);
    line.text("code ").dec(info ? info->si_code : 0).flush(fd);
    line.text("address ").hex(info ? reinterpret_cast<std::uintptr_t>(info->si_addr) : 0).flush(fd);
    const long tid = currentThread();
    line.text("thread ").dec(tid).text(" ");
    {
        // The thread's name from /proc.
        char path[sizeof(CaptureState::line)];
        Line p(path);
        p.size = 0;
        p.text("/proc/self/task/").dec(tid).text("/comm");
        path[p.size < sizeof(path) ? p.size : sizeof(path) - 1] = '\0';
        char name[32] = {};
        const int nfd = ::open(path, O_RDONLY | O_CLOEXEC);
        if (nfd >= 0) {
            const ssize_t n = ::read(nfd, name, sizeof(name) - 1);
            ::close(nfd);
            for (ssize_t i = 0; i < n; ++i) {
                if (name[i] == '\n') name[i] = '\0';
            }
        }
        line.text(name);
    }
    line.flush(fd);
    if (s.exceptionType[0]) line.text("exception ").text(s.exceptionType).flush(fd);
    if (uc) collectFrames(s, uc);
    for (std::size_t i = 0; i < s.frameCount; ++i) line.text("frame ").hex(s.frames[i]).flush(fd);
    line.text("maps").flush(fd);
    writeAll(fd, s.maps, s.mapsSize);
    line.text("end").flush(fd);
    ::fsync(fd);
}

void crashSignalHandler(int sig, siginfo_t* info, void* context) {
    const int savedErrno = errno;
    const long self = currentThread();
    long expected = 0;
    if (gCrashingThread.compare_exchange_strong(expected, self)) {
        if (gState && gState->fd >= 0) writeRecord(*gState, sig, info, static_cast<const ucontext_t*>(context));
    } else if (expected != self) {
        // Another thread is writing its record and will end the process.
        for (;;) ::pause();
    }
    // Let the signal end the process the default way.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, sig);
    syscall(SYS_tgkill, ::getpid(), self, sig);
    ::sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
    errno = savedErrno;
}

[[noreturn]] void crashTerminateHandler() {
    if (gState) {
        if (const std::type_info* type = abi::__cxa_current_exception_type()) {
            const char* name = type->name();
            std::size_t i = 0;
            for (; name[i] && i + 1 < sizeof(gState->exceptionType); ++i) gState->exceptionType[i] = name[i];
            gState->exceptionType[i] = '\0';
        }
    }
    ::abort();
}

// ---------------------------------------------------------------------------------------------
// Start-up and the next start: ordinary code.

std::string demangle(const std::string& name) {
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> out(abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status), std::free);
    return status == 0 && out ? std::string(out.get()) : name;
}

std::string hex(std::uintptr_t v, int width = 0) {
    char buf[32];
    std::snprintf(buf, sizeof(buf), "0x%0*llx", width, static_cast<unsigned long long>(v));
    return buf;
}

std::vector<CrashHandler::Mapping> parseMaps(std::istream& in) {
    std::vector<CrashHandler::Mapping> maps;
    for (std::string l; std::getline(in, l);) {
        if (l == "end") break;
        std::istringstream fields(l);
        std::string range;
        std::string perms;
        std::string offset;
        std::string device;
        std::string inode;
        if (!(fields >> range >> perms >> offset >> device >> inode)) continue;
        const auto dash = range.find('-');
        if (dash == std::string::npos) continue;
        CrashHandler::Mapping m;
        m.start = std::strtoull(range.substr(0, dash).c_str(), nullptr, 16);
        m.end = std::strtoull(range.substr(dash + 1).c_str(), nullptr, 16);
        m.perms = perms;
        m.offset = std::strtoull(offset.c_str(), nullptr, 16);
        std::string path;
        std::getline(fields >> std::ws, path);
        m.path = path;
        maps.push_back(std::move(m));
    }
    return maps;
}

const CrashHandler::Mapping* mappingOf(const std::vector<CrashHandler::Mapping>& maps, std::uintptr_t address) {
    for (const auto& m : maps) {
        if (address >= m.start && address < m.end) return &m;
    }
    return nullptr;
}

// The lowest address at which the file is mapped.
std::optional<std::uintptr_t> baseOf(const std::vector<CrashHandler::Mapping>& maps, const std::string& path) {
    std::optional<std::uintptr_t> base;
    for (const auto& m : maps) {
        if (m.path == path && (!base || m.start - m.offset < *base)) base = m.start - m.offset;
    }
    return base;
}

std::string exceptionTypeOf(int sig) {
    switch (sig) {
        case SIGSEGV:
        case SIGBUS: return "EXC_BAD_ACCESS";
        case SIGILL: return "EXC_BAD_INSTRUCTION";
        case SIGFPE: return "EXC_ARITHMETIC";
        case SIGTRAP: return "EXC_BREAKPOINT";
        default: return "EXC_CRASH";
    }
}

std::string codeName(int sig, int code) {
    if (code == SI_USER) return "SI_USER";
    if (code == SI_TKILL) return "SI_TKILL";
    if (code == SI_QUEUE) return "SI_QUEUE";
    if (sig == SIGSEGV) {
        if (code == SEGV_MAPERR) return "SEGV_MAPERR";
        if (code == SEGV_ACCERR) return "SEGV_ACCERR";
    }
    if (sig == SIGBUS) {
        if (code == BUS_ADRALN) return "BUS_ADRALN";
        if (code == BUS_ADRERR) return "BUS_ADRERR";
    }
    if (sig == SIGFPE) {
        if (code == FPE_INTDIV) return "FPE_INTDIV";
        if (code == FPE_FLTDIV) return "FPE_FLTDIV";
    }
    if (sig == SIGILL && code == ILL_ILLOPC) return "ILL_ILLOPC";
    return std::to_string(code);
}

std::string localTime(std::int64_t seconds, const char* format) {
    GDateTime* t = g_date_time_new_from_unix_local(seconds);
    if (!t) return std::to_string(seconds);
    gchar* text = g_date_time_format(t, format);
    std::string out = text ? text : "";
    g_free(text);
    g_date_time_unref(t);
    return out;
}

bool writeAtomically(const std::string& path, const std::string& text) {
    GError* error = nullptr;
    const gboolean ok = g_file_set_contents(path.c_str(), text.c_str(), static_cast<gssize>(text.size()), &error);
    if (error) g_error_free(error);
    return ok;
}

}  // namespace

CrashHandler::CrashHandler() = default;
CrashHandler::~CrashHandler() = default;

std::string CrashHandler::pendingReportPath() {
    const auto cache = FileUtils::createCacheDir();
    return (fs::path(cache.value_or(FileUtils::userDataHome() + "/Qola")) / "CrashReporter" / "pending").string();
}

bool CrashHandler::hasPendingReport() {
    std::error_code ec;
    const auto size = fs::file_size(pendingReportPath(), ec);
    return !ec && size > 0;
}

std::string CrashHandler::signalName(int sig) {
    switch (sig) {
        case SIGSEGV: return "SIGSEGV";
        case SIGBUS: return "SIGBUS";
        case SIGILL: return "SIGILL";
        case SIGFPE: return "SIGFPE";
        case SIGABRT: return "SIGABRT";
        case SIGTRAP: return "SIGTRAP";
        case SIGSYS: return "SIGSYS";
        default: return "signal " + std::to_string(sig);
    }
}

std::vector<CrashHandler::Record> CrashHandler::parse(const std::string& text) {
    std::vector<Record> records;
    std::istringstream in(text);
    std::optional<Record> current;
    for (std::string l; std::getline(in, l);) {
        if (l == RECORD_BEGIN) {
            if (current && current->signal) records.push_back(std::move(*current));
            current = Record{};
            continue;
        }
        if (!current) continue;
        const auto space = l.find(' ');
        const std::string key = l.substr(0, space);
        const std::string value = space == std::string::npos ? std::string() : l.substr(space + 1);
        std::istringstream v(value);
        if (key == "time") {
            v >> current->seconds >> current->nanoseconds;
        } else if (key == "pid") {
            v >> current->pid;
        } else if (key == "executable") {
            current->executable = value;
        } else if (key == "version") {
            current->version = value;
        } else if (key == "signal") {
            v >> current->signal;
        } else if (key == "code") {
            v >> current->code;
        } else if (key == "address") {
            current->address = std::strtoull(value.c_str(), nullptr, 16);
        } else if (key == "thread") {
            v >> current->thread;
            std::getline(v >> std::ws, current->threadName);
        } else if (key == "exception") {
            current->exceptionType = value;
        } else if (key == "frame") {
            current->returnAddresses.push_back(std::strtoull(value.c_str(), nullptr, 16));
        } else if (key == "maps") {
            current->maps = parseMaps(in);
        }
    }
    if (current && current->signal) records.push_back(std::move(*current));
    return records;
}

std::vector<CrashHandler::Frame> CrashHandler::symbolicate(const Record& record) {
    std::ifstream selfMaps("/proc/self/maps");
    const std::vector<Mapping> now = parseMaps(selfMaps);
    std::vector<Frame> frames;
    std::uintptr_t previous = 0;
    for (const std::uintptr_t address : record.returnAddresses) {
        if (address == 0 || address == previous) continue;  // the separator, a repeat
        previous = address;
        Frame frame;
        frame.address = address;
        const Mapping* m = mappingOf(record.maps, address);
        if (!m) {
            frames.push_back(std::move(frame));
            continue;
        }
        frame.image = m->path.empty() ? "???" : fs::path(m->path).filename().string();
        const auto oldBase = baseOf(record.maps, m->path);
        frame.offset = oldBase ? address - *oldBase : address - m->start;
        const auto newBase = m->path.empty() || m->path[0] != '/' ? std::nullopt : baseOf(now, m->path);
        if (oldBase && newBase) {
            // A return address points after its call: look up the call itself.
            const std::uintptr_t here = *newBase + (address - *oldBase);
            const std::uintptr_t lookup = frames.empty() ? here : here - 1;
            Dl_info info{};
            if (dladdr(reinterpret_cast<void*>(lookup), &info) && info.dli_sname && info.dli_saddr) {
                frame.symbol = demangle(info.dli_sname);
                frame.offset = here - reinterpret_cast<std::uintptr_t>(info.dli_saddr);
            }
        }
        frames.push_back(std::move(frame));
    }
    return frames;
}

std::string CrashHandler::format(const std::vector<Record>& records) {
    std::ostringstream out;
    struct utsname uts {};
    ::uname(&uts);
    bool first = true;
    for (const Record& r : records) {
        if (!first) out << "\n\n";
        first = false;
        const std::string exe = r.executable.empty() ? "???" : r.executable;
        out << "Process:               " << fs::path(exe).filename().string() << " [" << r.pid << "]\n";
        out << "Path:                  " << exe << "\n";
        out << "Version:               " << (r.version.empty() ? "???" : r.version) << "\n";
        out << "Date/Time:             " << localTime(r.seconds, "%Y-%m-%d %H:%M:%S") << "."
            << std::to_string(r.nanoseconds / 1000000 + 1000).substr(1) << " " << localTime(r.seconds, "%z") << "\n";
        out << "OS Version:            " << uts.sysname << " " << uts.release << " (" << uts.machine << ")\n";
        out << "Report Version:        104\n\n";
        out << "Exception Type:        " << exceptionTypeOf(r.signal) << " (" << signalName(r.signal) << ")\n";
        out << "Exception Codes:       " << codeName(r.signal, r.code) << " at " << hex(r.address, 16) << "\n";
        out << "Crashed Thread:        " << r.thread << "  " << r.threadName << "\n";
        if (!r.exceptionType.empty()) {
            out << "\nApplication Specific Information:\n"
                << "terminating with uncaught exception of type " << demangle(r.exceptionType) << "\n";
        }
        out << "\nThread " << r.thread << " Crashed:\n";
        int index = 0;
        for (const Frame& f : symbolicate(r)) {
            char head[96];
            std::snprintf(head, sizeof(head), "%-4d%-36s", index++, f.image.empty() ? "???" : f.image.c_str());
            out << head << hex(f.address, 16) << " ";
            if (!f.symbol.empty()) {
                out << f.symbol << " + " << f.offset;
            } else {
                out << f.image << " + " << f.offset;
            }
            out << "\n";
        }
        out << "\nBinary Images:\n";
        std::map<std::string, std::pair<std::uintptr_t, std::uintptr_t>> images;
        for (const Mapping& m : r.maps) {
            if (m.path.empty() || m.path[0] != '/') continue;
            auto [it, inserted] = images.try_emplace(m.path, m.start, m.end);
            if (!inserted) {
                it->second.first = std::min(it->second.first, m.start);
                it->second.second = std::max(it->second.second, m.end);
            }
        }
        std::vector<std::pair<std::uintptr_t, std::string>> sorted;
        for (const auto& [path, range] : images) sorted.emplace_back(range.first, path);
        std::sort(sorted.begin(), sorted.end());
        for (const auto& [start, path] : sorted) {
            out << "       " << hex(start, 16) << " - " << hex(images[path].second - 1, 16) << " "
                << fs::path(path).filename().string() << " " << path << "\n";
        }
    }
    return out.str();
}

bool CrashHandler::handleCrashReport() {
    const std::string pending = pendingReportPath();
    const std::string text = nvfile::readWholeFile(pending).value_or("");
    const auto purge = [&] {
        // Emptied rather than removed: an armed capture keeps the file open.
        if (::truncate(pending.c_str(), 0) != 0 && errno != ENOENT) NVLOG_LW("could not purge the crash report: %s", std::strerror(errno));
    };
    if (text.empty()) {
        NVLOG_LI("Could not load crash report: %s", "no data");
        return false;
    }
    const std::vector<Record> records = parse(text);
    if (records.empty()) {
        NVLOG_LI("Could not parse crash report");
        purge();
        return false;
    }
    for (const Record& r : records) {
        NVLOG_LI("[AppDelegate+Crash] Crashed on %s", localTime(r.seconds, "%Y-%m-%d %H:%M:%S").c_str());
        NVLOG_LI("[AppDelegate+Crash] Crashed with signal %s (code %s, address=%0llx)", signalName(r.signal).c_str(),
                 codeName(r.signal, r.code).c_str(), static_cast<unsigned long long>(r.address));
    }
    const std::string report = format(records);
    const auto logDir = FileUtils::createCacheLogDir();
    if (!logDir) {
        NVLOG_LW("no log folder: the crash report stays pending");
        return false;
    }
    GDateTime* now = g_date_time_new_now_local();
    gchar* stamp = g_date_time_format(now, "%Y-%m-%d %H:%M:%S");
    const std::string path = (fs::path(*logDir) / (std::string(stamp) + ".crash")).string();
    g_free(stamp);
    g_date_time_unref(now);
    if (!writeAtomically(path, report)) {
        NVLOG_LW("could not write %s: the crash report stays pending", path.c_str());
        return false;
    }
    NVLOG_LI("[AppDelegate+Crash] log path not exist ,create file %s", path.c_str());
    purge();
    return true;
}

void CrashHandler::installCrashUnit() {
    if (::isatty(STDOUT_FILENO)) {
        NVLOG_LI("DEBUG MODE. Exiting ...");
        return;
    }
    if (hasPendingReport()) handleCrashReport();
    if (gState) {
        // Armed once per process.
        mEnabled = gState->fd >= 0;
        return;
    }

    const std::string pending = pendingReportPath();
    std::error_code ec;
    fs::create_directories(fs::path(pending).parent_path(), ec);
    const int fd = ::open(pending.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        NVLOG_LI("Warning: Could not enable crash reporter: %s", std::strerror(errno));
        return;
    }
    auto* state = new CaptureState;  // lives as long as the process: handlers may run at any time
    state->fd = fd;
    std::string header = "pid " + std::to_string(::getpid()) + "\n";
    if (gchar* exe = g_file_read_link("/proc/self/exe", nullptr)) {
        header += "executable " + std::string(exe) + "\n";
        g_free(exe);
    }
    header += "version " + AppUtils::getAppVersion() + "\n";
    header.resize(std::min(header.size(), sizeof(state->header)));
    std::memcpy(state->header, header.data(), header.size());
    state->headerSize = header.size();
    gState = state;

    stack_t alt{};
    alt.ss_sp = state->altStack;
    alt.ss_size = sizeof(state->altStack);
    if (::sigaltstack(&alt, nullptr) != 0) NVLOG_LW("no alternate signal stack: %s", std::strerror(errno));

    struct sigaction action {};
    action.sa_sigaction = crashSignalHandler;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    bool ok = true;
    for (const int sig : CAUGHT_SIGNALS) ok = ::sigaction(sig, &action, nullptr) == 0 && ok;
    std::set_terminate(crashTerminateHandler);
    if (!ok) NVLOG_LI("Warning: Could not enable crash reporter: %s", std::strerror(errno));
    mEnabled = true;
}
