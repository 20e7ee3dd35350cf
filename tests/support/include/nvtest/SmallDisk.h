#pragma once
// A small disk of the test's own: a tmpfs mounted on a fresh folder, which the test fills to its last
// byte and frees again, as a user's disk runs full and is cleaned up during a meeting. Mounting needs
// root (CAP_SYS_ADMIN); without it mounted() is false and reason() says why.
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "nvtest/NvTest.h"

namespace nvtest {

class SmallDisk {
public:
    explicit SmallDisk(std::size_t bytes) {
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
        if (::mount("tmpfs", mDir.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0) {
            mMounted = true;
        } else {
            mReason = "a tmpfs cannot be mounted here (" + std::string(std::strerror(errno)) +
                      "): the full-disk case needs root";
        }
    }
    ~SmallDisk() {
        free();
        // Files the program still holds open keep the detached disk alive until they are closed.
        if (mMounted) ::umount2(mDir.path().c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool mounted() const { return mMounted; }
    const std::string& reason() const { return mReason; }
    const std::string& path() const { return mDir.path(); }

    // Grows a filler file until not one byte more fits. Whatever is freed afterwards is free again.
    void fill() {
        const int fd = ::open(filler().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0) return;
        std::vector<char> block(64 * 1024, 'f');
        for (std::size_t size = block.size(); size > 0; size /= 2) {
            while (::write(fd, block.data(), size) > 0) {
            }
        }
        ::close(fd);
    }
    void free() { ::unlink(filler().c_str()); }

private:
    std::string filler() const { return mDir.file(".filler"); }

    TempDir mDir;
    bool mMounted = false;
    std::string mReason;
};

}  // namespace nvtest
