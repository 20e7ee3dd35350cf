/*
 * Reads whole files, replaces files so that a reader sees either the old or the new content, and
 * holds advisory locks for the lifetime of an object. The write does not take a lock itself, so
 * callers that read, change and write back need a FileLock around the whole sequence.
 */
#include "NvCommonLib/AtomicFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>

namespace nvfile {

std::optional<std::string> readWholeFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    // One buffer of the file's size, so a large file is read without growing a string; what a file
    // that grows meanwhile or reports no size (/proc) has beyond it is appended from a small buffer.
    struct stat st {};
    std::string out;
    if (::fstat(fd, &st) == 0 && st.st_size > 0) out.resize(static_cast<std::size_t>(st.st_size));
    std::size_t used = 0;
    for (;;) {
        char more[8192];
        // Once the buffer is full, reading goes on into the small one: a read of zero bytes into a
        // full string would return 0 and look like the end of the file.
        const bool full = used == out.size();
        const ssize_t n = full ? ::read(fd, more, sizeof more) : ::read(fd, out.data() + used, out.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        if (full) out.append(more, static_cast<std::size_t>(n));
        used += static_cast<std::size_t>(n);
    }
    ::close(fd);
    // Cuts the unused tail when the file turned out shorter than its reported size.
    out.resize(used);
    return out;
}

bool writeFileAtomically(const std::string& path, const std::string& bytes, mode_t mode) {
    static std::atomic<unsigned> counter{0};
    // Beside the target, so the rename stays within one filesystem; process id and counter keep
    // concurrent writers apart.
    const std::string tmp = path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++);
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return false;
    // The mode given to open is reduced by the umask; this sets it exactly.
    bool ok = ::fchmod(fd, mode) == 0;
    std::size_t off = 0;
    while (ok && off < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        off += static_cast<std::size_t>(n);
    }
    // The data must reach the disk before the rename, or a crash could leave the new name on
    // incomplete content.
    ok = ok && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return false;
    }
    // Make the rename itself durable.
    const std::string dir = std::filesystem::path(path).parent_path().string();
    const int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return true;
}

FileLock::FileLock(const std::string& lockPath, Mode mode) {
    mFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (mFd < 0) return;
    int rc;
    do {
        // Blocks until the lock is granted, and starts again when a signal interrupts the wait.
        rc = ::flock(mFd, mode == Mode::Exclusive ? LOCK_EX : LOCK_SH);
    } while (rc != 0 && errno == EINTR);
    mLocked = rc == 0;
}

FileLock::~FileLock() {
    if (mFd >= 0) {
        if (mLocked) ::flock(mFd, LOCK_UN);
        ::close(mFd);
    }
}

}  // namespace nvfile
