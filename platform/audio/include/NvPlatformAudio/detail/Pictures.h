#pragma once
// For tests: how often the event hub has read the whole device picture from the sound server.
#include <cstdint>

#include "NvPlatformAudio/NvPlatformAudioExport.h"

namespace nvaudio::detail {

NVPLATFORMAUDIO_EXPORT std::uint64_t picturesTaken();

}  // namespace nvaudio::detail
