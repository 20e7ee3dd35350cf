#include "NvAudioDeviceKit/NvRecorder.h"

#include <pulse/def.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "NvAudioDeviceKit/NvPcmChunker.h"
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

// Who receives the filled buffers of one start: a byte callback or a buffer callback.
struct Receiver {
    nvrecorder_callback_func bytes = nullptr;
    nvrecorder_buffer_func buffer = nullptr;
    void* userData = nullptr;

    explicit operator bool() const { return (bytes || buffer) && userData; }
};

// Cuts the captured bytes into buffers of the record's size and hands them to the receiver on the
// record's own thread, in order. One per start; capture callbacks and delivery tasks keep it alive.
// A buffer the receiver leaves in place is filled again later, so delivery allocates nothing per
// buffer unless the receiver keeps its buffers.
class Delivery : public std::enable_shared_from_this<Delivery> {
public:
    Delivery(std::size_t bufferSize, Receiver receiver) : mChunker(bufferSize), mReceiver(receiver) {}

    // Sound server thread.
    void push(const std::uint8_t* data, std::size_t size) {
        bool schedule = false;
        {
            std::lock_guard lk(mMutex);
            if (mChunker.push(data, size) && !mScheduled) {
                // One delivery task at a time; it keeps this alive until it has found nothing more.
                mScheduled = true;
                mPin = shared_from_this();
                schedule = true;
            }
        }
        // The task holds a plain pointer (mPin keeps the object): queuing it allocates nothing.
        if (schedule) mQueue.dispatch_async([this] { deliverScheduled(); });
    }

    // The partly filled buffer becomes the last one.
    void flushPartial() {
        std::lock_guard lk(mMutex);
        mChunker.flushPartial();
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

    // Drops what is pending and forgets the receiver; waits for a running delivery to end.
    void close() {
        {
            std::lock_guard lk(mMutex);
            mChunker.clear();
            mReceiver = Receiver{};
        }
        if (!mQueue.isCurrentSerial()) mQueue.dispatch_sync([] {});
    }

private:
    void deliverScheduled() {
        std::shared_ptr<Delivery> pin;  // may be the last reference: released after the lock
        for (;;) {
            deliver();
            std::lock_guard lk(mMutex);
            // Filled meanwhile (push saw this task still scheduled): go on.
            if (mChunker.waiting() > 0) continue;
            mScheduled = false;
            pin = std::move(mPin);
            break;
        }
    }

    void deliver() {
        for (;;) {
            std::optional<std::vector<std::uint8_t>> buffer;
            Receiver receiver;
            {
                std::lock_guard lk(mMutex);
                buffer = mChunker.take();
                if (!buffer) return;
                receiver = mReceiver;
            }
            if (!buffer->empty()) {
                if (!receiver) {
                    NvLog::d("nvrecorder_input_callback callback_func out~~~~~");
                } else if (receiver.buffer) {
                    receiver.buffer(receiver.userData, std::move(*buffer));
                } else {
                    receiver.bytes(receiver.userData, buffer->data(), static_cast<std::uint32_t>(buffer->size()));
                }
            }
            std::lock_guard lk(mMutex);
            mChunker.giveBack(std::move(*buffer));
        }
    }

    std::mutex mMutex;
    NvPcmChunker mChunker;
    Receiver mReceiver;
    bool mScheduled = false;
    std::shared_ptr<Delivery> mPin;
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
    Receiver receiver;  // the callback and its user data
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
        record->receiver = Receiver{};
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

namespace {

int startRecord(nvrecorder* record, const char* deviceUID, std::uint32_t sampleRate, std::uint8_t channels,
                Receiver receiver, std::uint32_t bufferDurationMs) {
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
        record->receiver = receiver;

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
            auto delivery = std::make_shared<Delivery>(static_cast<std::size_t>(size), receiver);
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

}  // namespace

int nvrecorder_start_record(nvrecorder* record, const char* deviceUID, std::uint32_t sampleRate,
                            std::uint8_t channels, nvrecorder_callback_func callback, void* userData,
                            std::uint32_t bufferDurationMs) {
    return startRecord(record, deviceUID, sampleRate, channels, Receiver{callback, nullptr, userData},
                       bufferDurationMs);
}

int nvrecorder_start_record_buffers(nvrecorder* record, const char* deviceUID, std::uint32_t sampleRate,
                                    std::uint8_t channels, nvrecorder_buffer_func callback, void* userData,
                                    std::uint32_t bufferDurationMs) {
    return startRecord(record, deviceUID, sampleRate, channels, Receiver{nullptr, callback, userData},
                       bufferDurationMs);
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
        record->receiver = Receiver{};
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
