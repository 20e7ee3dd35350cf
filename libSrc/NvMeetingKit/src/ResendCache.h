#pragma once
// The on-disk resend cache of one speech session: the whole stream since the session began, byte k
// of the file being byte k of the stream, so that a new connection can go on from any offset the
// server reports. Main thread, except size(), which any thread may read.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class ResendCache {
public:
    using Bytes = std::vector<std::uint8_t>;
    // A chunk of the stream as it was handed over; shared, never changed.
    using Chunk = std::shared_ptr<const Bytes>;

    ResendCache() = default;
    ~ResendCache() { close(false); }
    ResendCache(const ResendCache&) = delete;
    ResendCache& operator=(const ResendCache&) = delete;

    // A new, empty cache file at the path, readable by its user only. A file already there is
    // unlinked rather than emptied, so that a session still finishing its stream from it keeps its
    // own audio. False when the file cannot be made.
    bool open(const std::string& path);
    // Closes the file; with empty it is emptied first (the meeting's audio does not outlive it).
    void close(bool empty);
    // Appends the chunk; the bytes the file took (fewer than the chunk only on a write error).
    std::size_t append(const Bytes& chunk);
    // Bytes appended since the last reset: the length of the stream.
    std::int64_t size() const { return mSize; }
    void resetSize() { mSize = 0; }
    bool readable() const { return mReadFd >= 0; }
    // Up to length bytes from pos: fewer at the end of the file, none when nothing can be read.
    Bytes read(std::int64_t pos, std::size_t length) const;

private:
    int mWriteFd = -1;
    int mReadFd = -1;
    std::atomic<std::int64_t> mSize{0};
    int mWriteError = 0;  // the cause of the last failed append, 0 after one that succeeded
};
