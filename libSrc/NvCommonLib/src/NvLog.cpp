/*
 * Takes log lines from any thread, queues them, and lets one background thread write them to the
 * registered sinks. LogWrapper and NvLog are thin fronts over LogCore, which starts its writer on
 * the first submission. Error lines make the submitter wait until they are written; other levels
 * return once queued. Two mutexes are used, one for the queue and counters and one for the sink
 * list, so a slow sink does not hold up threads that only queue a line. logInit adds a syslog sink
 * and a rolling file sink.
 */
#include "NvCommonLib/NvLog.h"

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/syslog_sink.h>
#include <sys/stat.h>
#include <syslog.h>

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "NvCommonLib/FileUtils.h"

namespace fs = std::filesystem;

namespace {

// A file sink that rolls by age and by size and keeps maxFiles archived files beside the current one.
class RollingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    RollingFileSink(std::string dir, double periodSeconds, std::size_t maxFiles, std::uint64_t maxSize)
        : mDir(std::move(dir)), mPeriod(periodSeconds), mMaxFiles(maxFiles), mMaxSize(maxSize) {
        openCurrent();
    }
    ~RollingFileSink() override {
        if (mFile) std::fclose(mFile);
    }

protected:
    // The base sink holds its mutex around this and flush_, so the members need no locking of
    // their own.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        if (!mFile) return;
        spdlog::memory_buf_t buf;
        formatter_->format(msg, buf);
        const auto now = std::chrono::system_clock::now();
        const double age = std::chrono::duration<double>(now - mStart).count();
        // An empty file is not rolled, so a line larger than the limit still gets written. With a
        // limit of 1000 and 950 bytes in the file, an 80-byte line would make 1030, so the file
        // rolls first and the line opens the new one.
        if (mSize > 0 && (mSize + buf.size() > mMaxSize || age >= mPeriod)) roll();
        // Rolling reopens the file, which can fail.
        if (!mFile) return;
        std::fwrite(buf.data(), 1, buf.size(), mFile);
        mSize += buf.size();
    }
    void flush_() override {
        if (mFile) std::fflush(mFile);
    }

private:
    std::string currentPath() const { return mDir + "/cantoradesk.log"; }
    std::string archivePath(std::size_t n) const { return mDir + "/cantoradesk." + std::to_string(n) + ".log"; }

    void openCurrent() {
        std::error_code ec;
        fs::create_directories(mDir, ec);
        mFile = std::fopen(currentPath().c_str(), "ab");
        if (!mFile) return;
        ::fchmod(fileno(mFile), 0600);
        struct stat st {};
        mStart = std::chrono::system_clock::now();
        if (::fstat(fileno(mFile), &st) == 0) {
            mSize = static_cast<std::uint64_t>(st.st_size);
            // A file left from an earlier run has its age counted from its last modification, not
            // from this start.
            if (mSize > 0) mStart = std::chrono::system_clock::from_time_t(st.st_mtime);
        }
    }

    void roll() {
        std::fclose(mFile);
        mFile = nullptr;
        std::error_code ec;
        // With no archives allowed, the old text is simply deleted.
        if (mMaxFiles == 0) {
            fs::remove(currentPath(), ec);
        } else {
            fs::remove(archivePath(mMaxFiles), ec);
            // Works from the oldest down so that no archive overwrites one still to be moved. With
            // a maximum of 3, file 3 is removed, 2 becomes 3, 1 becomes 2, and the current file
            // becomes 1. Gaps in the numbering only set ec, which is ignored.
            for (std::size_t n = mMaxFiles; n > 1; --n) fs::rename(archivePath(n - 1), archivePath(n), ec);
            fs::rename(currentPath(), archivePath(1), ec);
        }
        mSize = 0;
        openCurrent();
        // If the rename failed, openCurrent has reopened the old file and taken its old time;
        // restarting the clock keeps its age from triggering a roll on the next line.
        mStart = std::chrono::system_clock::now();
    }

    std::string mDir;
    double mPeriod;
    std::size_t mMaxFiles;
    std::uint64_t mMaxSize;
    std::FILE* mFile = nullptr;
    std::uint64_t mSize = 0;
    std::chrono::system_clock::time_point mStart;
};

struct SinkEntry {
    std::shared_ptr<spdlog::sinks::sink> sink;
    // Level values are used as bits: a line goes to this sink if its level's bit is set here.
    std::uint64_t mask;
};

struct Line {
    NvLogLevel level;
    std::string text;
};

// One writer thread keeps the order of all submissions; synchronous submissions wait for their turn.
class LogCore {
public:
    static LogCore& get() {
        static LogCore* core = new LogCore();  // lives for the process, also during static destruction
        return *core;
    }

    void addSink(std::shared_ptr<spdlog::sinks::sink> sink, std::uint64_t mask) {
        std::lock_guard lk(mSinkMutex);
        mSinks.push_back({std::move(sink), mask});
    }
    void clearSinks() {
        // Must come before taking mSinkMutex. The writer needs that mutex for the lines being
        // waited for, so waiting with it held would deadlock.
        flush();
        std::lock_guard lk(mSinkMutex);
        mSinks.clear();
    }

    // A ticket is the line's position among all submissions. With 7 submitted and 5 written, a new
    // line gets ticket 8, and a synchronous caller sleeps until mWritten reaches 8. A sink must
    // not submit synchronously from the writer thread, which would then wait for itself.
    void submit(NvLogLevel level, std::string_view text, bool sync) {
        std::unique_lock lk(mMutex);
        if (!mStarted) {
            mStarted = true;
            std::thread([this] { run(); }).detach();
        }
        mQueue.push_back({level, std::string(text)});
        const std::uint64_t ticket = ++mSubmitted;
        mCv.notify_all();
        if (sync) mDoneCv.wait(lk, [&] { return mWritten >= ticket; });
    }

    // Waits only for lines submitted before the call; later ones do not prolong it. With nothing
    // outstanding it returns at once.
    void flush() {
        std::unique_lock lk(mMutex);
        const std::uint64_t ticket = mSubmitted;
        mDoneCv.wait(lk, [&] { return mWritten >= ticket; });
    }

private:
    void run() {
        std::unique_lock lk(mMutex);
        for (;;) {
            mCv.wait(lk, [&] { return !mQueue.empty(); });
            Line line = std::move(mQueue.front());
            mQueue.pop_front();
            // Writing happens unlocked, so other threads can queue lines meanwhile. The count goes
            // up only afterwards, because waiters take it to mean that the line has reached the
            // sinks.
            lk.unlock();
            write(line);
            lk.lock();
            ++mWritten;
            mDoneCv.notify_all();
        }
    }

    void write(const Line& line) {
        spdlog::level::level_enum lvl = spdlog::level::info;
        switch (line.level) {
            case NvLogLevel::Error: lvl = spdlog::level::err; break;
            case NvLogLevel::Warning: lvl = spdlog::level::warn; break;
            case NvLogLevel::Info: lvl = spdlog::level::info; break;
            case NvLogLevel::Debug: lvl = spdlog::level::debug; break;
            case NvLogLevel::Verbose: lvl = spdlog::level::trace; break;
        }
        // The message only refers to the text, so the line has to outlive the loop below.
        spdlog::details::log_msg msg(spdlog::source_loc{}, "cantoradesk", lvl, line.text);
        std::lock_guard lk(mSinkMutex);
        for (auto& entry : mSinks) {
            if ((entry.mask & static_cast<std::uint64_t>(line.level)) == 0) continue;
            try {
                entry.sink->log(msg);
                // The submitter of an error is waiting, so the line is flushed before it is
                // released.
                if (line.level == NvLogLevel::Error) entry.sink->flush();
            } catch (...) {
                // A failing sink never takes the caller down.
            }
        }
        // Other levels are flushed only once the queue has run dry, so a burst of lines shares one
        // flush.
        if (line.level != NvLogLevel::Error && mQueueEmptyHint()) {
            for (auto& entry : mSinks) {
                try { entry.sink->flush(); } catch (...) {}
            }
        }
    }

    bool mQueueEmptyHint() {
        // Taken while mSinkMutex is held. No path may lock the two in the opposite order, which is
        // why run() lets go of mMutex before writing.
        std::lock_guard lk(mMutex);
        return mQueue.empty();
    }

    std::mutex mMutex;
    std::condition_variable mCv;
    std::condition_variable mDoneCv;
    std::deque<Line> mQueue;
    std::uint64_t mSubmitted = 0;
    std::uint64_t mWritten = 0;
    bool mStarted = false;

    std::mutex mSinkMutex;
    std::vector<SinkEntry> mSinks;
};

}  // namespace

// The two sinks are set up separately, so failing to create one still leaves the other. Sinks are
// added to those already there, so a second call makes lines appear twice.
void LogWrapper::logInit(std::uint64_t validSeconds, std::uint8_t maxLogFileCount, std::uint64_t maximumFileSize,
                         const std::string& logDir, std::uint64_t logLevel) {
    try {
        auto sys = std::make_shared<spdlog::sinks::syslog_sink_mt>("cantoradesk", LOG_PID, LOG_USER, false);
        sys->set_pattern("%v");
        LogCore::get().addSink(sys, 0x1F);
    } catch (...) {
    }
    try {
        auto file = std::make_shared<RollingFileSink>(logDir.empty() ? std::string(".") : logDir,
                                                      static_cast<double>(validSeconds), maxLogFileCount,
                                                      maximumFileSize);
        file->set_pattern("%Y-%m-%d %H:%M:%S.%e %v");
        LogCore::get().addSink(file, logLevel);
    } catch (...) {
    }
}

void LogWrapper::submit(NvLogLevel level, std::string_view text) {
    LogCore::get().submit(level, text, level == NvLogLevel::Error);
}
void LogWrapper::verbose(std::string_view text) { submit(NvLogLevel::Verbose, text); }
void LogWrapper::debug(std::string_view text) { submit(NvLogLevel::Debug, text); }
void LogWrapper::info(std::string_view text) { submit(NvLogLevel::Info, text); }
void LogWrapper::warning(std::string_view text) { submit(NvLogLevel::Warning, text); }
void LogWrapper::error(std::string_view text) { submit(NvLogLevel::Error, text); }
void LogWrapper::flush() { LogCore::get().flush(); }
void LogWrapper::resetForTests() { LogCore::get().clearSinks(); }

void NvLog::logInit(std::uint64_t validSeconds, std::uint64_t maximumFileSize) {
    LogWrapper::logInit(validSeconds, 1, maximumFileSize, getLogsDir(), 0x1F);
}

// Without a log directory this is empty, and logInit then uses the current directory.
std::string NvLog::getLogsDir() { return FileUtils::createCacheLogDir().value_or(std::string()); }

std::string NvLog::ts() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    // The part below one second, which the format pads to three digits: 7 ms prints as .007.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    char out[48];
    std::snprintf(out, sizeof out, "%s.%03d", buf, static_cast<int>(ms));
    return out;
}

void nvLogLocated(NvLogLevel level, const char* function, int line, const char* format, ...) {
    char letter = 'I';
    switch (level) {
        case NvLogLevel::Error: letter = 'E'; break;
        case NvLogLevel::Warning: letter = 'W'; break;
        case NvLogLevel::Debug: letter = 'D'; break;
        case NvLogLevel::Verbose: letter = 'V'; break;
        case NvLogLevel::Info: break;
    }
    std::string text = "[";
    text += letter;
    text += "]===[";
    text += function ? function : "";
    text += "][ln:" + std::to_string(line) + "]";
    va_list ap;
    va_start(ap, format);
    va_list ap2;
    // The first vsnprintf uses up ap, so the second pass needs its own copy.
    va_copy(ap2, ap);
    const int n = std::vsnprintf(nullptr, 0, format, ap);
    va_end(ap);
    // The first pass only measures. For "hello" it gives 5, the buffer gets 6 bytes for the
    // terminator, and the resize drops that byte again. If the text is empty or formatting fails,
    // the prefix is logged alone.
    if (n > 0) {
        std::string body(static_cast<std::size_t>(n) + 1, '\0');
        std::vsnprintf(body.data(), body.size(), format, ap2);
        body.resize(static_cast<std::size_t>(n));
        text += body;
    }
    va_end(ap2);
    LogWrapper::submit(level, text);
}
