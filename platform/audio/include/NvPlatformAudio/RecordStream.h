#pragma once
// A capture stream from one input (or an output's monitor) of the sound server.
//
// Blocking and threads:
// - start, pause, resume and stop are round trips to the server and block the caller; call them from
//   any thread except the sound server thread (never from the stream's own callbacks).
// - onData and onFailed run on the sound server thread. They must return quickly, must not block and
//   must not call into AudioSystem or any RecordStream: copy the bytes and hand them on.
// - After stop() (or the destructor) returns, no callback of that stream runs any more.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include "NvPlatformAudio/NvPlatformAudioExport.h"

namespace nvaudio {

enum class SampleFormat : std::uint8_t {
    Float32,  // 32-bit float, little-endian
    S16,      // signed 16-bit integer, little-endian
};

struct NVPLATFORMAUDIO_EXPORT RecordOptions {
    // What to record: a device id of AudioSystem (an output records its monitor), else a source or
    // sink name in deviceUid, else the server's default input.
    std::uint32_t deviceId = 0;
    std::string deviceUid;
    SampleFormat format = SampleFormat::Float32;
    std::uint32_t sampleRate = 0;  // 0: the device's own rate
    std::uint8_t channels = 1;
    std::uint32_t fragmentMs = 100;  // how much audio one delivery should carry (a hint to the server)
    std::string streamName = "CantoraDesk capture";
    std::function<void(const std::uint8_t* data, std::size_t size)> onData;
    // The stream ended without stop(): the device went away or the server died.
    std::function<void(const std::string& reason)> onFailed;
    // The server moved the stream to another source (its name), or suspended or resumed the source.
    // Same rules as onData.
    std::function<void(const std::string& source)> onMoved;
    std::function<void(bool suspended)> onSuspended;
};

class NVPLATFORMAUDIO_EXPORT RecordStream {
public:
    RecordStream();
    ~RecordStream();
    RecordStream(const RecordStream&) = delete;
    RecordStream& operator=(const RecordStream&) = delete;

    // Connects and waits until audio flows. 0 on success, else a negative status. A running stream
    // is stopped first.
    int start(const RecordOptions& options);
    // Stops and resumes delivery without leaving the device (0 or a negative status).
    int pause();
    int resume();
    void stop();
    bool isRunning() const;

    // The format actually recorded (valid after a successful start).
    std::uint32_t sampleRate() const;
    std::uint8_t channels() const;
    std::size_t bytesPerFrame() const;
    // The source being recorded.
    std::string sourceName() const;

    struct State;

private:
    std::shared_ptr<State> mState;
};

}  // namespace nvaudio
