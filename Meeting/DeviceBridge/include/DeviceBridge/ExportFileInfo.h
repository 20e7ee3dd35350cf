#pragma once
// One export download of the page: where from, where to, how far, and its own downloader.
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "DeviceBridge/DState.h"
#include "DeviceBridge/DeviceBridgeExport.h"
#include "Model/cloud/Downloader.h"

class MEETINGDEVICEBRIDGE_EXPORT ExportFileInfo {
public:
    std::optional<std::int64_t> mIndex = 0;
    std::optional<std::string> mUrl;
    std::optional<std::string> mFileName;
    std::optional<std::int64_t> mCurrentSize = 0;
    std::optional<std::int64_t> mTotalSize = 0;
    std::optional<DState> mState = DState::DOWNLOADING;
    std::optional<std::string> mSavePath;
    std::shared_ptr<Downloader> mDownloader;

    // The page's form: "index", "url", "fileName", "currentSize", "totalSize", "state", "savePath".
    nlohmann::json toDictionary() const;

    // Which transfer of this record may still report; a new transfer or a removal moves it on, so
    // the callbacks of a replaced or dropped transfer change nothing.
    std::uint64_t mTransfer = 0;
};
