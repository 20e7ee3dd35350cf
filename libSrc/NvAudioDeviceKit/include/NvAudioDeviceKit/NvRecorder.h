#pragma once
// A 16-bit PCM recorder over a capture stream of the sound server. Each record hands every filled
// buffer (of the duration given at start) to a callback.
//
// The application does not record through this: it captures with Meeting/AudioCore's recorder
// (SpecDeviceRecorder). This one serves the kit's own users, its tests and bench_capture_chunk.
//
// Threads: every operation blocks its caller (a round trip to the sound server; start and resume may
// retry for up to 6.3 s) and they are serialised across all records of the process. The callback runs
// on the record's own delivery thread, one buffer after the other, with no lock held; it may call the
// nvrecorder operations of its own record. Once stop or delete has returned, the callback of that
// start is not called again (stop first delivers what was already recorded); once pause has returned,
// it is not called again before the resume (pause first delivers the whole buffers recorded).
#include <cstdint>
#include <memory>
#include <vector>

#include "NvAudioDeviceKit/NvAudioDeviceKitExport.h"

struct nvrecorder;
struct NVAUDIODEVICEKIT_EXPORT nvrecorder_deleter {
    void operator()(nvrecorder* record) const;
};
using nvrecorder_ptr = std::unique_ptr<nvrecorder, nvrecorder_deleter>;

// (user data, the buffer's bytes, its byte count)
using nvrecorder_callback_func = void (*)(void* userData, const void* bytes, std::uint32_t size);
// (user data, the filled buffer) The buffer is handed over: the callback may keep it by moving from
// it. What it leaves in place goes back to the record and is filled again, so a callback that only
// reads its buffers costs no allocation per buffer.
using nvrecorder_buffer_func = void (*)(void* userData, std::vector<std::uint8_t>&& buffer);

// Linear PCM description (flags 12: signed integer, packed; little-endian).
struct NvAudioStreamFormat {
    double sampleRate = 0;
    std::uint32_t formatFlags = 0;
    std::uint32_t bytesPerPacket = 0;
    std::uint32_t framesPerPacket = 0;
    std::uint32_t bytesPerFrame = 0;
    std::uint32_t channelsPerFrame = 0;
    std::uint32_t bitsPerChannel = 0;
};

enum nvrecorder_state : std::int32_t { NVRECORDER_STOPPED = 0, NVRECORDER_RECORDING = 1, NVRECORDER_PAUSED = 2 };

NVAUDIODEVICEKIT_EXPORT nvrecorder_ptr nvrecorder_new();
// Ends the record in any state (the recording stops at once, undelivered buffers are dropped). 0.
NVAUDIODEVICEKIT_EXPORT int nvrecorder_delete(nvrecorder_ptr record);
// Records the device named by deviceUID (an input, or an output's monitor) or, for nullptr, the
// default input, as 16-bit PCM at the rate and channel count given, in buffers of bufferDurationMs
// (kept within 50 .. 1000 ms). Status 0 or a negative error.
NVAUDIODEVICEKIT_EXPORT int nvrecorder_start_record(nvrecorder* record, const char* deviceUID, std::uint32_t sampleRate,
                            std::uint8_t channels, nvrecorder_callback_func callback, void* userData,
                            std::uint32_t bufferDurationMs);
// As nvrecorder_start_record, handing each filled buffer over whole.
NVAUDIODEVICEKIT_EXPORT int nvrecorder_start_record_buffers(nvrecorder* record, const char* deviceUID,
                                                            std::uint32_t sampleRate, std::uint8_t channels,
                                                            nvrecorder_buffer_func callback, void* userData,
                                                            std::uint32_t bufferDurationMs);
NVAUDIODEVICEKIT_EXPORT int nvrecorder_stop_record(nvrecorder* record);
NVAUDIODEVICEKIT_EXPORT int nvrecorder_pause_record(nvrecorder* record);
NVAUDIODEVICEKIT_EXPORT int nvrecorder_resume_record(nvrecorder* record);
NVAUDIODEVICEKIT_EXPORT nvrecorder_state nvrecorder_get_state(nvrecorder* record);

NVAUDIODEVICEKIT_EXPORT void setupAudioFormat(NvAudioStreamFormat* format, std::uint32_t sampleRate, std::uint8_t channels);
// Bytes of one buffer of the given duration: frames = ceil(seconds × rate) (so 0.1 s as a 32-bit
// float at 16000 Hz is 1601 frames). A format without bytes per frame or per packet takes the
// largest packet size given; 0 when there is none.
NVAUDIODEVICEKIT_EXPORT std::int32_t computeRecordBufferSize(const NvAudioStreamFormat& format, float seconds,
                                     std::uint32_t maximumPacketSize = 0);
