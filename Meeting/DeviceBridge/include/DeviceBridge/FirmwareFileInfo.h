#pragma once
// A firmware file the page asked about, downloads or installs.
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "DeviceBridge/DState.h"
#include "DeviceBridge/DeviceBridgeExport.h"

class Downloader;

enum class UState : std::int64_t { IDLE = 6, FEED = 0, REBOOT = 1, END = 2, FAILED = 3, TIMEOUT = 4 };

class MEETINGDEVICEBRIDGE_EXPORT FirmwareFileInfo {
public:
    std::optional<std::string> url;
    std::optional<std::string> fileName;  // JSON key "name"
    std::optional<std::string> md5;
    std::optional<std::string> version;
    std::int64_t size = 0;
    std::int64_t downLoadSize = 0;
    DState downLoadState = DState::DOWNLOADING;
    std::shared_ptr<Downloader> mDownloader;
    UState mInstallState = UState::IDLE;

    // A record from a dictionary (missing keys and values of another type keep the initial values);
    // none when the value is no dictionary.
    static std::shared_ptr<FirmwareFileInfo> fromJSON(const nlohmann::json& value);
    // The mapped fields, "name" for the file name, states as their numbers; fields without a value
    // are left out.
    nlohmann::json toJSON() const;
};
