/*
 * Turns one export record into the JSON the page receives, replacing each absent field with a
 * default so that no key is ever missing.
 */
#include "DeviceBridge/ExportFileInfo.h"

nlohmann::json ExportFileInfo::toDictionary() const {
    return nlohmann::json{
        {"index", mIndex.value_or(0)},
        {"url", mUrl.value_or("")},
        {"fileName", mFileName.value_or("")},
        {"currentSize", mCurrentSize.value_or(0)},
        {"totalSize", mTotalSize.value_or(0)},
        {"state", static_cast<std::int64_t>(mState.value_or(DState::DOWNLOADING))},
        {"savePath", mSavePath.value_or("")},
    };
}
