// debug-mp3-convert <pcm file>: encodes merged meeting PCM (16 kHz, 2 channels, s16le) into
// nvrecorder-mix.mp3 in the cache folder and prints the output's path.
#include <cstdio>
#include <string>

#include "AudioCore/DebugMP3Convert.h"
#include "NvCommonLib/NvLog.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <pcm file: 16 kHz, 2 channels, 16-bit little-endian>\n", argv[0]);
        return 2;
    }
    NvLog::logInit(172800000, 52428800);
    DebugMP3Convert converter;
    std::string message;
    const bool ok = converter.convert(argv[1], message);
    LogWrapper::flush();
    if (!ok) {
        std::fprintf(stderr, "%s: %s\n", argv[0], message.c_str());
        return 1;
    }
    std::printf("%s\n", message.c_str());
    return 0;
}
