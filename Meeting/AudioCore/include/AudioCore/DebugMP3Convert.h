#pragma once
// A developer tool: encodes a file of merged meeting PCM (16 kHz, 2 channels, 16-bit little-endian)
// into "nvrecorder-mix.mp3" in the cache folder, with the live recording's encoder and settings.
// The encoder and the output are made on the first conversion and kept: a second conversion appends
// its own MP3 stream to the same file.
#include "AudioCore/AudioCoreExport.h"
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "AudioCore/AudioEncoder.h"

class MEETINGAUDIOCORE_EXPORT DebugMP3Convert {
public:
    static constexpr bool DEBUG_SAVE_MP3 = true;
    static constexpr const char* OUTPUT_NAME = "nvrecorder-mix.mp3";
    static constexpr std::size_t READ_SIZE = 6400;  // 100 ms of merged PCM

    // Converts the whole file. False, with the reason in message, when the input is not a readable
    // file or the output cannot be created or written; an existing output is left alone when the
    // input cannot be read.
    bool convert(const std::string& path, std::string& message);
    // The output file, once made.
    const std::optional<std::string>& outputPath() const { return mOutputPath; }

private:
    struct FileCloser {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };
    using File = std::unique_ptr<std::FILE, FileCloser>;

    bool write(const AudioEncoder::Bytes& bytes, std::string& message);

    std::unique_ptr<AudioEncoder> mMp3Encoder;
    File mMp3DebugFile;
    File mOfflineReadIO;
    std::optional<std::string> mOutputPath;
};
