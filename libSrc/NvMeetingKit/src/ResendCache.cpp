/*
 * Stores a session's audio stream in a file through two descriptors, one that appends and one that
 * reads at any offset. Because pread() leaves the file position alone, reads do not disturb
 * appends. The stream length is counted apart from the file: neither open() nor close() resets it,
 * so resetSize() is a separate step for a new stream.
 */
#include "ResendCache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "NvCommonLib/NvLog.h"

bool ResendCache::open(const std::string& path) {
    close(false);
    mWriteError = 0;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) NvLog::w("websocket resend cache: the old file could not be removed");
    // The whole meeting's audio: readable by the user only.
    mWriteFd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    if (mWriteFd >= 0) {
        ::fchmod(mWriteFd, 0600);
        mReadFd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    }
    return mWriteFd >= 0 && mReadFd >= 0;
}

void ResendCache::close(bool empty) {
    if (empty && mWriteFd >= 0 && ::ftruncate(mWriteFd, 0) != 0) NvLog::w("websocket resend cache could not be emptied");
    if (mWriteFd >= 0) ::close(mWriteFd);
    if (mReadFd >= 0) ::close(mReadFd);
    mWriteFd = -1;
    mReadFd = -1;
}

std::size_t ResendCache::append(const Bytes& chunk) {
    std::size_t taken = 0;
    if (mWriteFd >= 0) {
        int error = 0;
        while (taken < chunk.size()) {
            const ssize_t n = ::write(mWriteFd, chunk.data() + taken, chunk.size() - taken);
            // A return of 0 would make the loop spin for ever, so it counts as an I/O error.
            if (n <= 0) {
                error = n < 0 ? errno : EIO;
                break;
            }
            taken += static_cast<std::size_t>(n);
        }
        // Once when the writes start failing (every chunk would say it again), once when they succeed again.
        if (error != 0 && mWriteError == 0) {
            NvLog::w("websocket Offline CacheData write failed: " + std::error_code(error, std::generic_category()).message() +
                     " (errno " + std::to_string(error) + ")");
        } else if (error == 0 && mWriteError != 0) {
            NvLog::i("websocket Offline CacheData written again");
        }
        mWriteError = error;
    }
    // Only bytes the file took are counted, so after a partial write of 300 out of 640 bytes the
    // size grows by 300.
    mSize += static_cast<std::int64_t>(taken);
    return taken;
}

ResendCache::Bytes ResendCache::read(std::int64_t pos, std::size_t length) const {
    Bytes out(length);
    // A closed file or a negative position counts as a failed read and gives an empty result.
    const ssize_t n = mReadFd >= 0 && pos >= 0 ? ::pread(mReadFd, out.data(), length, pos) : -1;
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
}
