#pragma once
// File primitives for stores kept in plain files: whole-file reads, atomic replacement and an advisory
// lock that serialises read-modify-write cycles across threads and processes.
#include <sys/types.h>

#include <optional>
#include <string>
#include "NvCommonLib/NvCommonLibExport.h"

namespace nvfile {

// The file's bytes; absent when it cannot be opened or read.
NVCOMMONLIB_EXPORT std::optional<std::string> readWholeFile(const std::string& path);

// Replaces the file with the bytes: written to a temporary file in the same folder (created with the
// given mode, whatever the umask), flushed to disk, then renamed over the old one. On failure the old
// file is untouched and the temporary file is gone.
NVCOMMONLIB_EXPORT bool writeFileAtomically(const std::string& path, const std::string& bytes, mode_t mode);

// A lock on a side file (created 0600 when missing), held for the object's life: exclusive, or shared
// with other shared holders. The lock is per open file: it also excludes other threads of this process
// that take their own FileLock.
class NVCOMMONLIB_EXPORT FileLock {
public:
    enum class Mode { Exclusive, Shared };
    explicit FileLock(const std::string& lockPath, Mode mode = Mode::Exclusive);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    bool locked() const { return mLocked; }

private:
    int mFd = -1;
    bool mLocked = false;
};

}  // namespace nvfile
