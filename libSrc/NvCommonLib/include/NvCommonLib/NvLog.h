#pragma once
// The logging facade: five levels, one line per call, written to the system log and to the
// rolling log file in <cache>/Log. Lines from V to W are queued; E lines are on disk when e() returns.
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include "NvCommonLib/NvCommonLibExport.h"

enum class NvLogLevel : std::uint8_t { Error = 1, Warning = 2, Info = 4, Debug = 8, Verbose = 16 };

class NVCOMMONLIB_EXPORT LogWrapper {
public:
    // Sets up the system-log sink and the rolling file sink in logDir. Each call adds a pair.
    static void logInit(std::uint64_t validSeconds, std::uint8_t maxLogFileCount, std::uint64_t maximumFileSize,
                        const std::string& logDir, std::uint64_t logLevel);
    static void verbose(std::string_view text);
    static void debug(std::string_view text);
    static void info(std::string_view text);
    static void warning(std::string_view text);
    static void error(std::string_view text);  // returns after the line reached every sink
    static void submit(NvLogLevel level, std::string_view text);
    // Waits until every queued line has been written (tests and shutdown).
    static void flush();
    // Drops all sinks (tests only).
    static void resetForTests();
};

// How a flag reads in a log line.
inline const char* boolText(bool value) { return value ? "true" : "false"; }

namespace nvlog_detail {
template <class T>
concept Streamable = requires(std::ostream& os, const T& v) { os << v; };

// A null C text has no characters to read: it is written as "(null)".
template <class T>
inline constexpr bool kCharPointer =
    std::is_pointer_v<T> && std::is_same_v<std::remove_cv_t<std::remove_pointer_t<T>>, char>;
inline constexpr std::string_view kNullText = "(null)";

template <class T>
bool isNullText(const T& v) {
    if constexpr (std::is_null_pointer_v<T>) {
        return true;
    } else if constexpr (kCharPointer<T>) {
        return v == nullptr;
    } else {
        return false;
    }
}

template <class T>
inline constexpr bool kText = std::is_convertible_v<const T&, std::string_view> && !std::is_null_pointer_v<T>;

template <class T>
void plain(std::ostream& os, const T& v) {
    if constexpr (std::is_same_v<T, bool>) {
        os << boolText(v);
    } else if constexpr (std::is_same_v<T, char> || std::is_same_v<T, signed char> || std::is_same_v<T, unsigned char>) {
        os << static_cast<int>(v);
    } else if constexpr (Streamable<T>) {
        os << v;
    } else {
        os << "<" << typeid(T).name() << ">";
    }
}

template <class T>
void debugForm(std::ostream& os, const T& v) {
    if (isNullText(v)) {
        os << kNullText;
    } else if constexpr (kText<T>) {
        os << '"' << std::string_view(v) << '"';
    } else {
        plain(os, v);
    }
}

template <class... Ts>
std::string list(std::string_view format, const Ts&... values) {
    std::ostringstream os;
    os << format << " [";
    bool first = true;
    ((os << (first ? "" : ", "), debugForm(os, values), first = false), ...);
    os << ']';
    return os.str();
}

template <class T>
std::string text(const T& value) {
    if (isNullText(value)) return std::string(kNullText);
    if constexpr (kText<T>) {
        return std::string(std::string_view(value));
    } else {
        std::ostringstream os;
        plain(os, value);
        return os.str();
    }
}
}  // namespace nvlog_detail

class NVCOMMONLIB_EXPORT NvLog {
public:
    static constexpr std::string_view PREFIX_V = "[V]===\xEF\xBC\x9A";
    static constexpr std::string_view PREFIX_D = "[D]===\xEF\xBC\x9A";
    static constexpr std::string_view PREFIX_I = "[I]===\xEF\xBC\x9A";
    static constexpr std::string_view PREFIX_W = "[W]===\xEF\xBC\x9A";
    static constexpr std::string_view PREFIX_E = "[E]===\xEF\xBC\x9A";

    // Sets up the sinks: rolling period in seconds, maximum file size in bytes, one file kept.
    static void logInit(std::uint64_t validSeconds, std::uint64_t maximumFileSize);
    static std::string ts();
    static std::string getLogsDir();

    // Plain form: the prefix followed directly by the value's text.
    template <class T> static void v(const T& value) { LogWrapper::verbose(line(PREFIX_V, nvlog_detail::text(value))); }
    template <class T> static void d(const T& value) { LogWrapper::debug(line(PREFIX_D, nvlog_detail::text(value))); }
    template <class T> static void i(const T& value) { LogWrapper::info(line(PREFIX_I, nvlog_detail::text(value))); }
    template <class T> static void w(const T& value) { LogWrapper::warning(line(PREFIX_W, nvlog_detail::text(value))); }
    template <class T> static void e(const T& value) { LogWrapper::error(line(PREFIX_E, nvlog_detail::text(value))); }

    // Label-plus-list form: the label (never a pattern), one blank, then the values as a list.
    template <class... Ts> static void vFmt(std::string_view format, const Ts&... values) { LogWrapper::verbose(line(PREFIX_V, nvlog_detail::list(format, values...))); }
    template <class... Ts> static void dFmt(std::string_view format, const Ts&... values) { LogWrapper::debug(line(PREFIX_D, nvlog_detail::list(format, values...))); }
    template <class... Ts> static void iFmt(std::string_view format, const Ts&... values) { LogWrapper::info(line(PREFIX_I, nvlog_detail::list(format, values...))); }
    template <class... Ts> static void wFmt(std::string_view format, const Ts&... values) { LogWrapper::warning(line(PREFIX_W, nvlog_detail::list(format, values...))); }
    template <class... Ts> static void eFmt(std::string_view format, const Ts&... values) { LogWrapper::error(line(PREFIX_E, nvlog_detail::list(format, values...))); }

private:
    static std::string line(std::string_view prefix, const std::string& body) {
        std::string s;
        s.reserve(prefix.size() + body.size());
        s.append(prefix).append(body);
        return s;
    }
};

// Located lines of the device, HID and audio libraries: "[I]===[function][ln:line]" + message.
NVCOMMONLIB_EXPORT void nvLogLocated(NvLogLevel level, const char* function, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

#define NVLOG_LD(...) ::nvLogLocated(NvLogLevel::Debug, __func__, __LINE__, __VA_ARGS__)
#define NVLOG_LI(...) ::nvLogLocated(NvLogLevel::Info, __func__, __LINE__, __VA_ARGS__)
#define NVLOG_LW(...) ::nvLogLocated(NvLogLevel::Warning, __func__, __LINE__, __VA_ARGS__)
#define NVLOG_LE(...) ::nvLogLocated(NvLogLevel::Error, __func__, __LINE__, __VA_ARGS__)
