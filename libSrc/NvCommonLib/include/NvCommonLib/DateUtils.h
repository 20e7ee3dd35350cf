#pragma once
// HTTP dates (the Date header's "Sun, 06 Nov 1994 08:49:37 GMT" form), read the same way whatever
// the user's language and region settings are.
#include <cstdint>
#include <optional>
#include <string_view>
#include "NvCommonLib/NvCommonLibExport.h"

class NVCOMMONLIB_EXPORT DateUtils {
public:
    // Seconds since 1970-01-01T00:00:00Z of the date, plus offsetGMTSecond. Nothing when the text is
    // not such a date.
    static std::optional<double> parseDateGMT2UTC(std::string_view text, std::int64_t offsetGMTSecond);
};
