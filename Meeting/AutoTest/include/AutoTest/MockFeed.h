#pragma once
// A test aid: starts a meeting of the speech kit itself, then feeds <cache>/Mock/mock.pcm (16-bit,
// 16 kHz, 2 channels) to it in 100 ms chunks, faster than real time, and finally asks the meeting
// bridge to stop the meeting. Nothing in the application starts it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "AutoTest/AutoTestExport.h"
#include "Model/store/MeetingHistoryDB.h"

class MEETINGAUTOTEST_EXPORT MockFeed {
public:
    static constexpr std::size_t CHUNK_BYTES = 6400;     // 100 ms
    static constexpr std::size_t FRAME_BYTES = 4;        // one 16-bit sample per channel
    static constexpr std::int64_t CHUNK_MILLISECONDS = 100;

    using StopCompletion = std::function<void(bool success, const std::optional<MeetingInfo>& meeting)>;
    struct Hooks {
        // The kit's start and writeData (the shared kit unless set).
        std::function<bool(const std::string& wss, const std::string& otWss, const std::string& token, const std::string& userId,
                           const std::string& deviceId, const std::string& recordId, std::int32_t duration,
                           const std::string& language, const std::string& translateLanguage)>
            start;
        std::function<void(std::vector<std::uint8_t>&& pcm, std::int64_t duration)> writeData;
        // The meeting bridge's stop with the close-application reason (nothing unless set).
        std::function<void(StopCompletion)> stopMeeting;
    };

    static MockFeed& shared();
    MockFeed();

    void setHooks(Hooks hooks);
    // The wait between the kit's start and the first chunk (5 s) and between chunks (45 ms).
    void setDelays(std::chrono::milliseconds startDelay, std::chrono::milliseconds chunkPause);

    // Runs the feed on a worker thread and answers true at once.
    bool start(const std::string& wss, const std::string& otWss, const std::string& token, const std::string& userId,
               const std::string& deviceId, const std::string& recordId, std::int32_t duration, const std::string& language,
               const std::string& translateLanguage);

    // The chunks a file of that many bytes is fed as: whole frames only, each with its own duration.
    static std::vector<std::pair<std::size_t, std::int64_t>> chunkPlan(std::size_t length);

private:
    Hooks mHooks;
    std::chrono::milliseconds mStartDelay{5000};
    std::chrono::milliseconds mChunkPause{45};
};
