#pragma once
// The commands a device has sent and not yet seen answered, and the watchdog's decisions over
// them: which are due for a resend and which have used up their resends. Each command carries the
// wait its sender blocks on; whoever ends the command (its reply, the watchdog, a detach, a reset)
// ends that wait and says how. The list itself takes no lock: its owner guards it.
//
// Threads: a CommandWait is shared by the sender, which blocks in it, and whoever ends it (the reply's
// thread, the watchdog's queue): its own mutex makes the first end the one that counts.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "NvDevice/DeviceCommand.h"
#include "NvDevice/NvDeviceExport.h"

// How a command ended.
enum class CommandEnd {
    NONE,       // not yet
    NOT_SENT,   // the send failed and nothing waits for it
    ANSWERED,   // its reply came
    GIVEN_UP,   // no reply after every resend
    DETACHED,   // the device went away
    RELEASED,   // a reset (or a newer command of its type) let it go
};

// One command's wait. The first end counts; waits after it pass at once.
class NVDEVICE_EXPORT CommandWait {
public:
    CommandEnd wait();
    // Ends the command; true when this call was the one that ended it.
    bool finish(CommandEnd how);
    CommandEnd end() const;

private:
    mutable std::mutex mMutex;
    std::condition_variable mCv;
    CommandEnd mEnd = CommandEnd::NONE;
};

// One pending command.
class NVDEVICE_EXPORT CacheData {
public:
    std::uint8_t type = 0;
    double ts = 0;  // seconds: creation, then the last resend
    std::uint8_t retryCount = 0;
    std::uint8_t maxRetry = 5;
    Bytes data;  // the frame as sent
    std::uint64_t seq = 0;
    std::shared_ptr<CommandWait> waiter;  // ended with the command
    bool sent = false;                    // the frame has gone out

    // A new entry: no resend yet, 5 allowed (the time is set when it joins the pending list).
    static CacheData initWithType(std::uint8_t type, Bytes data) {
        CacheData c;
        c.type = type;
        c.data = std::move(data);
        return c;
    }
    // "{type:<name>, cnt:<retryCount>, data:<hex>}"
    std::string description() const;
    static std::string printType(std::uint8_t type) { return ::printType(type); }
    std::string printType() const { return ::printType(type); }
};

class NVDEVICE_EXPORT PendingCommands {
public:
    static constexpr double RETRY_INTERVAL_SECONDS = 5.0;

    // What one watchdog walk decided: the entries to send again (already counted and re-stamped)
    // and the one given up (already taken out), if any. A walk stops at the first give-up.
    struct Pass {
        std::vector<CacheData> resends;
        std::optional<CacheData> givenUp;
    };

    // Appends a command; an older one of the same type is dropped (its waiter let go). The new
    // entry's copy is returned, without its frame.
    CacheData add(std::uint8_t type, const Bytes& frame, std::uint8_t maxRetry, double now);
    // The command has gone out.
    void markSent(std::uint64_t seq);
    // Takes the command out without ending its wait (a send that failed before anybody waited).
    void remove(std::uint64_t seq);
    // Takes out the first command of the type that `accepts` (when given) agrees is answered.
    std::optional<CacheData> take(std::uint8_t type, const std::function<bool(const CacheData&)>& accepts = {});
    // The first command of the type that has gone out, if any.
    const CacheData* findSent(std::uint8_t type) const;
    // One watchdog walk at the time `now` (seconds): an entry at least 5 s old is resent while it
    // has resends left, else given up.
    Pass check(double now);
    // Ends every waiter with `how`; the entries stay.
    void finishAll(CommandEnd how);
    // Ends every waiter with `how` and forgets every entry.
    void clear(CommandEnd how);
    const std::vector<CacheData>& entries() const { return mEntries; }

private:
    std::vector<CacheData> mEntries;
    std::uint64_t mNextSeq = 1;
};
