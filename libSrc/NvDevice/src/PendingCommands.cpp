/*
 * Keeps the commands that await a reply, at most one per type, and lets a sender block until its
 * command has ended. An entry is added before its frame goes out, marked once sent, and leaves by
 * a reply, by running out of retries or by being removed. The list has no lock of its own, so
 * NvBaseDevice holds mLock around each call; CommandWait has its own mutex because senders block
 * outside mLock.
 */
#include "NvDevice/PendingCommands.h"

#include <algorithm>

#include "NvCommonLib/NvLog.h"

CommandEnd CommandWait::wait() {
    std::unique_lock lk(mMutex);
    mCv.wait(lk, [&] { return mEnd != CommandEnd::NONE; });
    return mEnd;
}

bool CommandWait::finish(CommandEnd how) {
    std::lock_guard lk(mMutex);
    // The first end wins: a wait finished as DETACHED stays so when a later clear passes RELEASED.
    if (mEnd != CommandEnd::NONE || how == CommandEnd::NONE) return false;
    mEnd = how;
    mCv.notify_all();
    return true;
}

CommandEnd CommandWait::end() const {
    std::lock_guard lk(mMutex);
    return mEnd;
}

std::string CacheData::description() const {
    return "{type:" + printType() + ", cnt:" + std::to_string(retryCount) + ", data:" + hexDataText(data) + "}";
}

CacheData PendingCommands::add(std::uint8_t type, const Bytes& frame, std::uint8_t maxRetry, double now) {
    auto old = std::find_if(mEntries.begin(), mEntries.end(), [&](const CacheData& c) { return c.type == type; });
    if (old != mEntries.end()) {
        NVLOG_LI("WARNING: already exist cmd, remove it!!! %s", old->description().c_str());
        // Without this the sender of the replaced command would stay blocked, as no reply could
        // find its entry any more.
        if (old->waiter) old->waiter->finish(CommandEnd::RELEASED);
        mEntries.erase(old);
    }
    CacheData e = CacheData::initWithType(type, {});
    e.maxRetry = maxRetry;
    e.ts = now;
    e.seq = mNextSeq++;
    e.waiter = std::make_shared<CommandWait>();
    // Copied before the frame is set, so the caller's handle has empty data but shares seq and
    // waiter with the stored entry.
    CacheData handle = e;
    e.data = frame;
    mEntries.push_back(std::move(e));
    return handle;
}

void PendingCommands::markSent(std::uint64_t seq) {
    for (auto& e : mEntries) {
        if (e.seq == seq) e.sent = true;
    }
}

void PendingCommands::remove(std::uint64_t seq) {
    std::erase_if(mEntries, [&](const CacheData& c) { return c.seq == seq; });
}

std::optional<CacheData> PendingCommands::take(std::uint8_t type, const std::function<bool(const CacheData&)>& accepts) {
    auto it = std::find_if(mEntries.begin(), mEntries.end(),
                           [&](const CacheData& c) { return c.type == type && (!accepts || accepts(c)); });
    if (it == mEntries.end()) return std::nullopt;
    CacheData out = std::move(*it);
    mEntries.erase(it);
    return out;
}

const CacheData* PendingCommands::findSent(std::uint8_t type) const {
    auto it = std::find_if(mEntries.begin(), mEntries.end(), [&](const CacheData& c) { return c.type == type && c.sent; });
    // Points into mEntries, so it may be used only until the list next changes.
    return it == mEntries.end() ? nullptr : &*it;
}

PendingCommands::Pass PendingCommands::check(double now) {
    Pass pass;
    for (auto it = mEntries.begin(); it != mEntries.end(); ++it) {
        if (now - it->ts < RETRY_INTERVAL_SECONDS) continue;
        if (it->retryCount < it->maxRetry) {
            // The interval starts anew with each resend. With maxRetry 1, a command is resent
            // after one interval and given up after a second.
            it->ts = now;
            ++it->retryCount;
            pass.resends.push_back(*it);
            continue;
        }
        NVLOG_LI("WARNING: remove retry failed data!!! %s", it->description().c_str());
        pass.givenUp = std::move(*it);
        mEntries.erase(it);
        // The erase made the iterator invalid, so a pass gives up one command at most.
        // checkNoResponseMsg calls again until none is given up, and finishes the waiter itself
        // after telling the listeners.
        break;
    }
    return pass;
}

void PendingCommands::finishAll(CommandEnd how) {
    for (auto& e : mEntries) {
        if (e.waiter) e.waiter->finish(how);
    }
}

void PendingCommands::clear(CommandEnd how) {
    finishAll(how);
    mEntries.clear();
}
