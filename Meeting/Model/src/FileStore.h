#pragma once
// File primitives shared by the stores: whole-file reads, atomic replacement and an advisory lock
// that serialises read-modify-write cycles across threads and processes.
#include <sys/types.h>

#include <optional>
#include <string>

namespace model_detail {

// The file's bytes; absent when it cannot be opened or read.
std::optional<std::string> readWholeFile(const std::string& path);

// Replaces the file with the bytes: written to a temporary file in the same folder (created with the
// given mode, whatever the umask), flushed to disk, then renamed over the old one. On failure the old
// file is untouched and the temporary file is gone.
bool writeFileAtomically(const std::string& path, const std::string& bytes, mode_t mode);

// Creates the folder and its missing parents, each new one with the given mode.
bool makeDirs(const std::string& path, mode_t mode);

// An exclusive lock on a side file (created 0600 when missing), held for the object's life. The lock is
// per open file: it also excludes other threads of this process that take their own FileLock.
class FileLock {
public:
    explicit FileLock(const std::string& lockPath);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    bool locked() const { return mLocked; }

private:
    int mFd = -1;
    bool mLocked = false;
};

// Whether a relative resource name stays inside its folder (not absolute, no ".." component, not empty).
bool isSafeRelativeName(const std::string& name);

}  // namespace model_detail
