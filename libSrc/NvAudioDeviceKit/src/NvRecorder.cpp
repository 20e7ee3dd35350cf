#include "NvAudioDeviceKit/NvRecorder.h"

#include <pulse/def.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "NvCommonLib/LmGCDQueue.h"
#include "NvCommonLib/NvLog.h"
#include "NvPlatformAudio/RecordStream.h"

namespace {

constexpr int kBufferCount = 5;

// Serialises the operations of every record (never held while a callback runs).
std::mutex& mut() {
    static auto* m = new std::mutex();  // lives for the process
    return *m;
}

// Cuts the captured bytes into buffers of the record's size and hands them to the callback on the
// record's own thread, in order. One per start; capture callbacks and delivery tasks keep it alive.
class Delivery : public std::enable_shared_from_this<Delivery> {
public:
    Delivery(std::size_t bufferSize, nvrecorder_callback_func callback, void* userData)
        : mBufferSize(bufferSize), mCallback(callback), mUserData(userData) {}

    // Sound server thread.
    void push(const std::uint8_t* data, std::size_t size) {
        bool queued = false;
        {
            std::lock_guard lk(mMutex);
            mPartial.insert(mPartial.end(), data, data + size);
            while (mPartial.size() >= mBufferSize) {
                mPending.emplace_back(mPartial.begin(), mPartial.begin() + static_cast<std::ptrdiff_t>(mBufferSize));
                mPartial.erase(mPartial.begin(), mPartial.begin() + static_cast<std::ptrdiff_t>(mBufferSize));
                queued = true;
            }
        }
        if (queued) schedule();
    }

    // The partly filled buffer becomes the last one.
    void flushPartial() {
        std::lock_guard lk(mMutex);
        if (!mPartial.empty()) mPending.push_back(std::move(mPartial));
        mPartial.clear();
    }

    // Delivers what is pending and waits for a running delivery to end.
    void drain() {
        if (mQueue.isCurrentSerial()) {
            deliver();
        } else {
            auto self = shared_from_this();
            mQueue.dispatch_sync([self] { self->deliver(); });
        }
    }

    // Drops what is pending and forgets the callback; waits for a running delivery to end.
    void close() {
        {
            std::lock_guard lk(mMutex);
            mPending.clear();
            mPartial.clear();
            mCallback = nullptr;
            mUserData = nullptr;
        }
        if (!mQueue.isCurrentSerial()) mQueue.dispatch_sync([] {});
    }

private:
    void schedule() {
        auto self = shared_from_this();
        mQueue.dispatch_async([self] { self->deliver(); });
    }

    void deliver() {
        for (;;) {
            std::vector<std::uint8_t> buffer;
            nvrecorder_callback_func callback = nullptr;
            void* userData = nullptr;
            {
                std::lock_guard lk(mMutex);
                if (mPending.empty()) return;
                buffer = std::move(mPending.front());
                mPending.pop_front();
                callback = mCallback;
                userData = mUserData;
            }
            if (buffer.empty()) continue;
            if (callback && userData) {
                callback(userData, buffer.data(), static_cast<std::uint32_t>(buffer.size()));
            } else {
                std::printf("nvrecorder_input_callback callback_func out~~~~~\n");
            }
        }
    }

    std::mutex mMutex;
    std::size_t mBufferSize;
    nvrecorder_callback_func mCallback;
    void* mUserData;
    std::vector<std::uint8_t> mPartial;
    std::deque<std::vector<std::uint8_t>> mPending;
    LmGCDQueue mQueue{"nvrecorder"};
};

// Start and resume retry with waits of 100, 200, 400, 800, 1600 and 3200 ms (at most 7 attempts).
template <class Attempt, class OnFailure>
int withRetries(Attempt attempt, OnFailure onFailure) {
    int status = attempt();
    for (int waitMs = 100; status != 0; waitMs *= 2) {
        onFailure(status, waitMs);
        if (waitMs > 3200) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(waitMs));
        status = attempt();
    }
    return status;
}

}  // namespace

struct nvrecorder {
    std::optional<std::string> deviceUID;
    std::unique_ptr<nvaudio::RecordStream> queue;
    std::shared_ptr<Delivery> delivery;
    bool running = false;
    nvrecorder_state state = NVRECORDER_STOPPED;
    nvrecorder_callback_func callback = nullptr;
    void* userData = nullptr;
};

void nvrecorder_deleter::operator()(nvrecorder* record) const { nvrecorder_delete(nvrecorder_ptr(record)); }

nvrecorder_ptr nvrecorder_new() { return nvrecorder_ptr(std::make_unique<nvrecorder>().release()); }

int nvrecorder_delete(nvrecorder_ptr record) {
    if (!record) return 0;
    std::shared_ptr<Delivery> delivery;
    {
        std::lock_guard lk(mut());
        record->queue.reset();  // the capture ends at once
        delivery = std::move(record->delivery);
        record->deviceUID.reset();
        record->callback = nullptr;
        record->userData = nullptr;
    }
    if (delivery) delivery->close();
    // The record itself goes with the unique_ptr, without coming back to this deleter.
    std::unique_ptr<nvrecorder>(record.release());
    NVLOG_LE("nvrecorder: nvrecorder_delete end\n");
    return 0;
}

void setupAudioFormat(NvAudioStreamFormat* format, std::uint32_t sampleRate, std::uint8_t channels) {
    *format = NvAudioStreamFormat{};
    format->sampleRate = sampleRate;
    format->formatFlags = 12;  // signed integer | packed
    format->bitsPerChannel = 16;
    format->channelsPerFrame = channels;
    format->framesPerPacket = 1;
    format->bytesPerFrame = 2u * channels;
    format->bytesPerPacket = 2u * channels;
}

std::int32_t computeRecordBufferSize(const NvAudioStreamFormat& format, float seconds, std::uint32_t maximumPacketSize) {
    const auto frames = static_cast<std::int64_t>(std::ceil(static_cast<double>(seconds) * format.sampleRate));
    if (format.bytesPerFrame > 0) return static_cast<std::int32_t>(frames * format.bytesPerFrame);
    std::uint32_t packetSize = format.bytesPerPacket;
    if (packetSize == 0) {
        if (maximumPacketSize == 0) {
            NVLOG_LE("nvrecorder: couldn't get queue's maximum output packet size\n");
            return 0;
        }
        packetSize = maximumPacketSize;
    }
    const std::int64_t packets = std::max<std::int64_t>(format.framesPerPacket > 0 ? frames / format.framesPerPacket : frames, 1);
    return static_cast<std::int32_t>(packets * packetSize);
}

int nvrecorder_start_record(nvrecorder* record, const char* deviceUID, std::uint32_t sampleRate,
                            std::uint8_t channels, nvrecorder_callback_func callback, void* userData,
                            std::uint32_t bufferDurationMs) {
    if (!record) return -PA_ERR_INVALID;
    int rv = 0;
    // A record that is still recording leaves its old capture first, and its last callback has
    // returned before the new capture begins.
    std::shared_ptr<Delivery> previous;
    {
        std::lock_guard lk(mut());
        record->queue.reset();
        previous = std::move(record->delivery);
    }
    if (previous) previous->close();
    {
        std::lock_guard lk(mut());
        record->deviceUID = deviceUID ? std::optional<std::string>(deviceUID) : std::nullopt;
        record->callback = callback;
        record->userData = userData;

        NvAudioStreamFormat format;
        setupAudioFormat(&format, sampleRate, channels);
        record->queue = std::make_unique<nvaudio::RecordStream>();

        const std::uint32_t durationMs = std::clamp<std::uint32_t>(bufferDurationMs, 50, 1000);
        const float seconds = static_cast<float>(durationMs) / 1000.0f;
        const std::int32_t size = computeRecordBufferSize(format, seconds);
        if (size <= 0 || channels == 0) {
            rv = -PA_ERR_INVALID;
            NVLOG_LE("nvrecorder: AudioQueueAllocateBuffer failed. ErrorCode:%ld\n", static_cast<long>(rv));
        } else {
            auto delivery = std::make_shared<Delivery>(static_cast<std::size_t>(size), callback, userData);
            record->delivery = delivery;
            nvaudio::RecordOptions options;
            options.deviceUid = record->deviceUID.value_or("");
            options.format = nvaudio::SampleFormat::S16;
            options.sampleRate = sampleRate;
            options.channels = channels;
            // The server hands over a few deliveries per buffer, like the queue's five buffers in turn.
            options.fragmentMs = std::max<std::uint32_t>(durationMs / kBufferCount, 10);
            options.streamName = "nvrecorder";
            options.onData = [delivery](const std::uint8_t* data, std::size_t n) { delivery->push(data, n); };
            options.onFailed = [](const std::string& reason) { NVLOG_LW("nvrecorder: capture ended: %s", reason.c_str()); };
            record->running = true;
            nvaudio::RecordStream& queue = *record->queue;
            rv = withRetries([&] { return queue.start(options); },
                             [](int status, int) {
                                 NVLOG_LE("nvrecorder: AudioQueueStart failed. ErrorCode:%ld\n", static_cast<long>(status));
                             });
            if (rv == 0) record->state = NVRECORDER_RECORDING;
        }
    }
    NVLOG_LI("nvrecorder: nvrecorder_start_record end, rv = %ld", static_cast<long>(rv));
    return rv;
}

int nvrecorder_stop_record(nvrecorder* record) {
    if (!record) return -PA_ERR_INVALID;
    std::shared_ptr<Delivery> delivery;
    {
        std::lock_guard lk(mut());
        record->running = false;
        if (record->queue) record->queue->stop();  // no capture callback runs after this
        record->queue.reset();
        record->state = NVRECORDER_STOPPED;
        delivery = std::move(record->delivery);
        record->callback = nullptr;
        record->userData = nullptr;
    }
    if (delivery) {
        // What was recorded before the stop is delivered first.
        delivery->flushPartial();
        delivery->drain();
        delivery->close();
    }
    NVLOG_LI("nvrecorder: nvrecorder_stop_record end, rv = %d", 0);
    return 0;
}

int nvrecorder_pause_record(nvrecorder* record) {
    if (!record) return -PA_ERR_INVALID;
    std::shared_ptr<Delivery> delivery;
    {
        std::lock_guard lk(mut());
        const int status = record->queue ? record->queue->pause() : -PA_ERR_BADSTATE;
        if (status != 0) {
            NVLOG_LE("nvrecorder: nvrecorder_pause_record failed, error:%d", status);
            return status;
        }
        record->state = NVRECORDER_PAUSED;
        delivery = record->delivery;
    }
    // The whole buffers recorded before the pause are delivered first; a partly filled one waits
    // for the resume.
    if (delivery) delivery->drain();
    NVLOG_LI("nvrecorder: nvrecorder_pause_record end");
    return 0;
}

int nvrecorder_resume_record(nvrecorder* record) {
    if (!record) return -PA_ERR_INVALID;
    std::lock_guard lk(mut());
    const int status = withRetries([&] { return record->queue ? record->queue->resume() : -PA_ERR_BADSTATE; },
                                   [](int st, int waitMs) {
                                       NVLOG_LE("nvrecorder: nvrecorder_resume_record failed, error:%d, %d", st, waitMs);
                                   });
    if (status == 0) {
        record->state = NVRECORDER_RECORDING;
        NVLOG_LI("nvrecorder: nvrecorder_resume_record end");
    }
    return status;
}

nvrecorder_state nvrecorder_get_state(nvrecorder* record) {
    if (!record) return NVRECORDER_STOPPED;
    std::lock_guard lk(mut());
    return record->state;
}
