/*
 * Feeds a recorded PCM file into a meeting as if it were live sound. start copies the hooks and
 * delays and hands the work to a global queue: it starts the meeting, waits, sends the file in the
 * pieces laid out by chunkPlan with a pause after each, and then asks for the meeting to be
 * stopped. The hooks default to the real meeting kit and can be replaced, so the same run can work
 * against other receivers.
 */
#include "AutoTest/MockFeed.h"

#include <fstream>
#include <thread>

#include "NvCommonLib/FileUtils.h"
#include "NvCommonLib/LmGCDQueue.h"
#include "NvCommonLib/NvLog.h"
#include "NvMeetingKit/NvMeetingKit.h"

MockFeed& MockFeed::shared() {
    static MockFeed* feed = new MockFeed();  // lives for the process
    return *feed;
}

MockFeed::MockFeed() { setHooks({}); }

// Empty start and writeData hooks are filled with calls to NvMeetingKit, so start can call both
// unchecked. stopMeeting has no default and may stay empty, which is why start tests it. Passing
// {} restores the defaults.
void MockFeed::setHooks(Hooks hooks) {
    if (!hooks.start) {
        hooks.start = [](const std::string& wss, const std::string& otWss, const std::string& token, const std::string& userId,
                         const std::string& deviceId, const std::string& recordId, std::int32_t duration,
                         const std::string& language, const std::string& translateLanguage) {
            return NvMeetingKit::getInstance().start(wss, otWss, token, userId, deviceId, recordId, duration, language,
                                                     translateLanguage);
        };
    }
    if (!hooks.writeData) {
        hooks.writeData = [](std::vector<std::uint8_t>&& pcm, std::int64_t duration) {
            NvMeetingKit::getInstance().writeData(std::move(pcm), duration);
        };
    }
    mHooks = std::move(hooks);
}

void MockFeed::setDelays(std::chrono::milliseconds startDelay, std::chrono::milliseconds chunkPause) {
    mStartDelay = startDelay;
    mChunkPause = chunkPause;
}

// Splits a byte count into (bytes, milliseconds) pairs. Two and a half chunks' worth gives two
// full entries and a third with half of CHUNK_MILLISECONDS, provided the half is a whole number of
// frames. A length of 0 gives an empty plan.
std::vector<std::pair<std::size_t, std::int64_t>> MockFeed::chunkPlan(std::size_t length) {
    std::vector<std::pair<std::size_t, std::int64_t>> plan;
    for (std::size_t left = length; left > 0;) {
        // size is at most left, so the unsigned subtraction below cannot wrap round.
        const std::size_t size = left >= CHUNK_BYTES ? CHUNK_BYTES : left;
        left -= size;
        // A short last chunk keeps its whole frames and says how long they last.
        const std::size_t whole = size - size % FRAME_BYTES;
        // Less than one frame remains, so there is nothing that could be sent.
        if (whole == 0) break;
        // Multiplying before dividing matters in whole numbers: whole / CHUNK_BYTES would be 0 for
        // any short chunk.
        plan.emplace_back(whole, static_cast<std::int64_t>(whole) * CHUNK_MILLISECONDS / static_cast<std::int64_t>(CHUNK_BYTES));
    }
    return plan;
}

bool MockFeed::start(const std::string& wss, const std::string& otWss, const std::string& token, const std::string& userId,
                     const std::string& deviceId, const std::string& recordId, std::int32_t duration, const std::string& language,
                     const std::string& translateLanguage) {
    // The run works on copies, so setHooks or setDelays called later affects the next start and
    // not this one. The [=] capture copies the strings too, which the block needs because it
    // outlives the caller's references.
    const Hooks hooks = mHooks;
    const auto startDelay = mStartDelay;
    const auto chunkPause = mChunkPause;
    LmGCDQueue::dispatchGlobal([=] {
        hooks.start(wss, otWss, token, userId, deviceId, recordId, duration, language, translateLanguage);
        std::this_thread::sleep_for(startDelay);
        const std::string folder = FileUtils::createCacheDir().value_or("") + "/Mock";
        FileUtils::createDir(folder);
        std::ifstream in(folder + "/mock.pcm", std::ios::binary);
        std::size_t length = 0;
        if (in) {
            in.seekg(0, std::ios::end);
            const auto end = in.tellg();
            // tellg gives -1 on failure, which becomes 0 here. A file that is absent or empty
            // therefore sends no chunks but still reaches the stop at the end.
            length = end > 0 ? static_cast<std::size_t>(end) : 0;
            in.seekg(0, std::ios::beg);
        }
        NvLog::i("MockFeed file len = " + std::to_string(length));
        for (const auto& [size, milliseconds] : chunkPlan(length)) {
            NvLog::i("MockFeed buffLen = " + std::to_string(size));
            std::vector<std::uint8_t> pcm(size);
            in.read(reinterpret_cast<char*>(pcm.data()), static_cast<std::streamsize>(size));
            const auto got = static_cast<std::size_t>(in.gcount());
            if (got == 0) {
                NvLog::w("MockFeed break, no data left!!!");
                break;
            }
            // The read can come up short if the file shrank after it was measured. The part frame
            // is cut off, and the duration is worked out again below from the bytes really kept.
            pcm.resize(got - got % FRAME_BYTES);
            if (pcm.empty()) break;
            const std::int64_t ms = got == size ? milliseconds
                                                : static_cast<std::int64_t>(pcm.size()) * CHUNK_MILLISECONDS /
                                                      static_cast<std::int64_t>(CHUNK_BYTES);
            hooks.writeData(std::move(pcm), ms);
            // Spaces the chunks out so that they arrive over time, as from a live source, and not
            // in one burst.
            std::this_thread::sleep_for(chunkPause);
        }
        NvLog::i("MockFeed evtStopMeeting");
        if (hooks.stopMeeting) {
            hooks.stopMeeting([](bool success, const std::optional<MeetingInfo>& meeting) {
                NvLog::i("MockFeed stop Meeting. " + std::string(success ? "true" : "false") + ", " +
                         (meeting ? meeting->description() : std::string("nil")));
            });
        }
    });
    // Says that the run was queued; the meeting may not have started yet.
    return true;
}
