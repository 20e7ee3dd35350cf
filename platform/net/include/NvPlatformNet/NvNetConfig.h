#pragma once
// Process-wide settings of the network layer.
//
// Certificates are always verified: against the system's trusted authorities and, when configured,
// against the authorities in one extra PEM file (how a private deployment or a local stand-in is
// trusted). There is no switch that turns verification off.
#include <chrono>
#include <optional>
#include <string>
#include "NvPlatformNet/NvPlatformNetExport.h"

class NVPLATFORMNET_EXPORT NvNetConfig {
public:
    // The extra CA file: the environment variable CANTORADESK_EXTRA_CA_FILE when set, else the
    // value given to setExtraCaFile (kept in the preferences layer of registered defaults, so every
    // copy of this library in the process sees the same value), else the preference "extraCaFile".
    static std::optional<std::string> extraCaFile();
    // An absolute path to a PEM file of CA certificates; an empty text clears the setting.
    static void setExtraCaFile(const std::string& path);

    // Time-out of requests that give none of their own.
    static constexpr std::chrono::milliseconds DEFAULT_TIMEOUT{60000};

    static constexpr const char* CA_FILE_ENV = "CANTORADESK_EXTRA_CA_FILE";
    static constexpr const char* CA_FILE_PREF = "extraCaFile";
};
