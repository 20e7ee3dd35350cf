// The next-start half of the crash reporter: reading the pending records, symbolising them, writing
// the report; and the start-up that arms the capture (its signal-time half is CrashCapture.cpp).
#include "Shell/CrashHandler.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <glib.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "Model/util/AppUtils.h"
#include "NvCommonLib/AtomicFile.h"
#include "NvCommonLib/FileUtils.h"
#include "NvCommonLib/NvLog.h"
#include "Shell/CrashCapture.h"

namespace fs = std::filesystem;

namespace {

// Serves both function symbols and exception types: "_ZN3Foo3barEv" becomes "Foo::bar()" and
// "St13runtime_error" becomes "std::runtime_error". A name that cannot be demangled, such as the C
// symbol "main", comes back unchanged. The demangler allocates with malloc, hence std::free as the
// deleter.
std::string demangle(const std::string& name) {
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> out(abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status), std::free);
    return status == 0 && out ? std::string(out.get()) : name;
}

// The width counts the digits after "0x": hex(0x1f, 16) gives "0x000000000000001f", and width 0
// adds no padding.
std::string hex(std::uintptr_t v, int width = 0) {
    char buf[32];
    std::snprintf(buf, sizeof(buf), "0x%0*llx", width, static_cast<unsigned long long>(v));
    return buf;
}

// Reads lines in the format of /proc/self/maps, for a pending record and for the running process
// alike. In a record the line "end" closes the list and leaves the stream just behind it, so that
// parse can go on; the live file simply runs out.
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
        // A line without its five leading fields is skipped, so one damaged line does not cost the
        // rest of the list.
        if (!(fields >> range >> perms >> offset >> device >> inode)) continue;
        const auto dash = range.find('-');
        if (dash == std::string::npos) continue;
        CrashHandler::Mapping m;
        m.start = std::strtoull(range.substr(0, dash).c_str(), nullptr, 16);
        m.end = std::strtoull(range.substr(dash + 1).c_str(), nullptr, 16);
        m.perms = perms;
        m.offset = std::strtoull(offset.c_str(), nullptr, 16);
        std::string path;
        // The rest of the line is taken whole because a path may contain spaces. An anonymous
        // mapping has nothing left here and keeps an empty path.
        std::getline(fields >> std::ws, path);
        m.path = path;
        maps.push_back(std::move(m));
    }
    return maps;
}

// The end is exclusive, as in the maps format: for 1000-2000, address 0x1fff belongs to the
// mapping and 0x2000 does not.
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
        // Subtracting the file offset gives the address where the start of the file would lie, so
        // the segments of a module agree on a base: a segment at 0x7f0000001000 with offset 0x1000
        // gives 0x7f0000000000. The smallest result wins.
        if (m.path == path && (!base || m.start - m.offset < *base)) base = m.start - m.offset;
    }
    return base;
}

// Labels the signal with a Mach-style exception name for the report. SIGABRT and SIGSYS fall to
// the default.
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

// The SI_ codes are tested first because they mean the same for every signal. The others depend on
// the signal: code 1 is SEGV_MAPERR for SIGSEGV but BUS_ADRALN for SIGBUS. Anything not listed is
// given as its number.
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
    // GLib returns null for a time outside its range; the raw seconds are then printed.
    if (!t) return std::to_string(seconds);
    gchar* text = g_date_time_format(t, format);
    std::string out = text ? text : "";
    g_free(text);
    g_date_time_unref(t);
    return out;
}

// g_file_set_contents writes a temporary file and renames it over the target, so a failed write
// leaves no half report under the final name. The reason for a failure is dropped; the caller only
// gets false.
bool writeAtomically(const std::string& path, const std::string& text) {
    GError* error = nullptr;
    const gboolean ok = g_file_set_contents(path.c_str(), text.c_str(), static_cast<gssize>(text.size()), &error);
    if (error) g_error_free(error);
    return ok;
}

}  // namespace

CrashHandler::CrashHandler() = default;
CrashHandler::~CrashHandler() = default;

// hasPendingReport, handleCrashReport and the arming of the capture all take the path from here,
// so that the next start looks where the crash was written.
std::string CrashHandler::pendingReportPath() {
    const auto cache = FileUtils::createCacheDir();
    return (fs::path(cache.value_or(FileUtils::userDataHome() + "/Qola")) / "CrashReporter" / "pending").string();
}

bool CrashHandler::hasPendingReport() {
    std::error_code ec;
    const auto size = fs::file_size(pendingReportPath(), ec);
    // The size matters, not just existence: a handled file is emptied and stays in place. A
    // missing file sets ec and counts as none.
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

// Reads the text line by line as "key value". A record starts at the begin line and is stored when
// the next one starts or the text ends, provided it has a signal other than 0. Unknown keys, and
// lines before the first begin line, are ignored.
std::vector<CrashHandler::Record> CrashHandler::parse(const std::string& text) {
    std::vector<Record> records;
    std::istringstream in(text);
    std::optional<Record> current;
    for (std::string l; std::getline(in, l);) {
        if (l == CrashCapture::RECORD_BEGIN) {
            // The signal decides whether a record counts as a crash: one cut off before its signal
            // line is dropped, one cut off later keeps what it has.
            if (current && current->signal) records.push_back(std::move(*current));
            current = Record{};
            continue;
        }
        if (!current) continue;
        const auto space = l.find(' ');
        const std::string key = l.substr(0, space);
        // A line without a space is all key with an empty value; "maps" is matched that way.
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
            // The number comes first and the rest is the name, spaces included: "thread 4242 audio
            // worker" gives 4242 and "audio worker".
            std::getline(v >> std::ws, current->threadName);
        } else if (key == "exception") {
            current->exceptionType = value;
        } else if (key == "frame") {
            current->returnAddresses.push_back(std::strtoull(value.c_str(), nullptr, 16));
        } else if (key == "maps") {
            // Hands over the same stream, so the lines up to "end" are consumed here and the loop
            // resumes after them.
            current->maps = parseMaps(in);
        }
    }
    if (current && current->signal) records.push_back(std::move(*current));
    return records;
}

// Modules are usually loaded at other addresses in this process than in the crashed one. Each
// address is therefore turned into an offset from its module's old base, added to the base of the
// same path here, and looked up with dladdr. A module not mapped in this process keeps image and
// offset without a symbol.
std::vector<CrashHandler::Frame> CrashHandler::symbolicate(const Record& record) {
    std::ifstream selfMaps("/proc/self/maps");
    const std::vector<Mapping> now = parseMaps(selfMaps);
    std::vector<Frame> frames;
    std::uintptr_t previous = 0;
    for (const std::uintptr_t address : record.returnAddresses) {
        // Only neighbouring repeats are dropped, so direct recursion through one call site shows
        // as a single frame. A zero does not reset previous, so the same address on both sides of
        // the separator also appears once.
        if (address == 0 || address == previous) continue;  // the separator, a repeat
        previous = address;
        Frame frame;
        frame.address = address;
        const Mapping* m = mappingOf(record.maps, address);
        // An address outside every recorded mapping, such as a jump through a bad pointer, is kept
        // so that the report still shows it.
        if (!m) {
            frames.push_back(std::move(frame));
            continue;
        }
        frame.image = m->path.empty() ? "???" : fs::path(m->path).filename().string();
        const auto oldBase = baseOf(record.maps, m->path);
        frame.offset = oldBase ? address - *oldBase : address - m->start;
        // Only real files can be matched between processes; names such as "[stack]" or "[vdso]" do
        // not begin with a slash and get no new base.
        const auto newBase = m->path.empty() || m->path[0] != '/' ? std::nullopt : baseOf(now, m->path);
        if (oldBase && newBase) {
            // A return address points after its call: look up the call itself.
            const std::uintptr_t here = *newBase + (address - *oldBase);
            // The first frame is the crashing instruction itself and is looked up exactly. For the
            // others, a call may be the last instruction of its function, and its return address
            // then already lies in the next function; one byte less stays inside the caller.
            const std::uintptr_t lookup = frames.empty() ? here : here - 1;
            Dl_info info{};
            if (dladdr(reinterpret_cast<void*>(lookup), &info) && info.dli_sname && info.dli_saddr) {
                frame.symbol = demangle(info.dli_sname);
                // Counted from the return address, not from the lookup address, so the printed
                // offset matches the printed address. Without a symbol the offset from the
                // module's base stands.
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
        // Adding 1000 and cutting the first digit pads the milliseconds to three places: 7000000
        // ns gives 7, then "1007", then "007".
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
            // Pads the index to 4 and the image to 36 columns so that the addresses line up. A
            // longer name shifts its line, and snprintf cuts it at the end of the buffer.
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
        // A module is mapped in several segments; they are merged into one range per path, from
        // the lowest start to the highest end. Anonymous and bracketed mappings are left out.
        std::map<std::string, std::pair<std::uintptr_t, std::uintptr_t>> images;
        for (const Mapping& m : r.maps) {
            if (m.path.empty() || m.path[0] != '/') continue;
            auto [it, inserted] = images.try_emplace(m.path, m.start, m.end);
            if (!inserted) {
                it->second.first = std::min(it->second.first, m.start);
                it->second.second = std::max(it->second.second, m.end);
            }
        }
        // The map is ordered by path, so the images are copied out and sorted by start address for
        // the listing.
        std::vector<std::pair<std::uintptr_t, std::string>> sorted;
        for (const auto& [path, range] : images) sorted.emplace_back(range.first, path);
        std::sort(sorted.begin(), sorted.end());
        for (const auto& [start, path] : sorted) {
            // Mapping ends are exclusive and the report prints the last address: segments
            // 0x1000-0x2000 and 0x3000-0x5000 show as 0x1000 - 0x4fff.
            out << "       " << hex(start, 16) << " - " << hex(images[path].second - 1, 16) << " "
                << fs::path(path).filename().string() << " " << path << "\n";
        }
    }
    return out.str();
}

// Reads, parses, formats and writes in that order, and empties the pending file only when nothing
// more can be gained from it: after a written report, or when the text holds no crash. The other
// failures return false with the records kept for another start.
bool CrashHandler::handleCrashReport() {
    const std::string pending = pendingReportPath();
    // A missing or unreadable file is treated like an empty one.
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
        // Without this, the same unreadable text would be parsed again at every later start.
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
    // The file is named after the time of this start; the time of each crash stands inside the
    // report.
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

// The old record is handled before arming, because both use the same file. A failed report does
// not stop the arming.
void CrashHandler::installCrashUnit() {
    // Returning here leaves mEnabled false, so crashReporter() tells that nothing was armed.
    if (::isatty(STDOUT_FILENO)) {
        NVLOG_LI("DEBUG MODE. Exiting ...");
        return;
    }
    if (hasPendingReport()) handleCrashReport();
    // Armed once per process.
    mEnabled = CrashCapture::armed() || CrashCapture::arm(pendingReportPath(), AppUtils::getAppVersion());
}
