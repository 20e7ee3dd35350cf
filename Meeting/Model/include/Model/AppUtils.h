#pragma once
// The application's name and version as the HTTP headers and the feedback archive use them.
// Stateless; any thread.
#include <cstdint>
#include <optional>
#include <string>

#include "Model/ModelExport.h"

class MEETINGMODEL_EXPORT AppUtils {
public:
    // "<short version>.<build number>", both chosen at build time (e.g. "0.1.0.7").
    static std::string getAppVersion();
    // The version text as one number: split at ".", each part a decimal number, the last part weighted
    // 1, the one before it 100, the next 10000 and so on (1.2.3.45 gives 1020345). 0 (and a log line)
    // when the build's version text is not of that form.
    static std::int64_t getVersionCode();
    // The display name of the application.
    static std::string getAppName();

    // The code of a version text; absent when a part is empty or not decimal digits, or the number
    // does not fit.
    static std::optional<std::int64_t> versionCodeOf(const std::string& versionText);
};
