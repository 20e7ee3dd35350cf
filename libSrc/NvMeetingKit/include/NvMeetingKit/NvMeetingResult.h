#pragma once

#include "NvMeetingKit/NvMeetingKitExport.h"

// Common base of the records the kit hands to its delegates with onResultWithRoute: a recognition
// result (AsrResult) or a translation-socket line (OtResult). Receivers tell them apart by class,
// e.g. std::dynamic_pointer_cast<OtResult>(result).

class NVMEETINGKIT_EXPORT NvMeetingResult {
public:
    virtual ~NvMeetingResult() = default;

protected:
    NvMeetingResult() = default;
    NvMeetingResult(const NvMeetingResult&) = default;
    NvMeetingResult& operator=(const NvMeetingResult&) = default;
};
