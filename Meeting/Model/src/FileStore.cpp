/*
 * Reads and replaces whole files through POSIX calls and reports failure by return value. New
 * bytes reach the path only through the final rename, so a reader opening it finds the old content
 * or the new. Two writers can still lose each other's changes unless both hold a FileLock from
 * read to write.
 */
#include "FileStore.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <sstream>

namespace fs = std::filesystem;

namespace model_detail {

std::optional<std::string> readWholeFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string out;
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

bool writeFileAtomically(const std::string& path, const std::string& bytes, mode_t mode) {
    // Process id and counter keep the names of simultaneous writers apart, and O_EXCL makes a
    // leftover file of that name a failure instead of a target.
    static std::atomic<unsigned> counter{0};
    const std::string tmp = path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++);
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return false;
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
    ok = ok && ::fsync(fd) == 0;
    // close stands first in the expression so that the descriptor is released even after an
    // earlier step failed.
    ok = (::close(fd) == 0) && ok;
    if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return false;
    }
    // Make the rename itself durable.
    const std::string dir = fs::path(path).parent_path().string();
    const int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return true;
}

bool makeDirs(const std::string& path, mode_t mode) {
    std::error_code ec;
    if (fs::is_directory(path, ec)) return true;
    const fs::path p(path);
    if (p.has_parent_path() && p.parent_path() != p && !makeDirs(p.parent_path().string(), mode)) return false;
    // EEXIST is accepted because another thread or process may create the folder in the meantime;
    // the check below still refuses a plain file.
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return false;
    return fs::is_directory(path, ec);
}

FileLock::FileLock(const std::string& lockPath) {
    mFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (mFd < 0) return;
    int rc;
    do {
        rc = ::flock(mFd, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    // A failed open or flock leaves this false without an exception, so callers learn of it only
    // through locked().
    mLocked = rc == 0;
}

FileLock::~FileLock() {
    if (mFd >= 0) {
        if (mLocked) ::flock(mFd, LOCK_UN);
        ::close(mFd);
    }
}

bool isSafeRelativeName(const std::string& name) {
    if (name.empty()) return false;
    const fs::path p(name);
    if (p.is_absolute()) return false;
    // Whole components are compared: "a..b" passes, while "a/../b" is refused although it would
    // stay inside.
    for (const auto& part : p) {
        if (part == "..") return false;
    }
    return true;
}

}  // namespace model_detail
