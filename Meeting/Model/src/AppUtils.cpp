/*
 * Joins the build's version constants into a text and turns it into one number. The parts are read
 * from right to left while the weight grows, and an overflow gives no value. The code is computed
 * once and kept.
 */
#include "Model/AppUtils.h"

#include <iterator>
#include <limits>
#include <vector>

#include "NvCommonLib/NvLog.h"

std::string AppUtils::getAppVersion() { return std::string(NV_APP_SHORT_VERSION) + "." + NV_APP_BUILD_NUMBER; }

std::string AppUtils::getAppName() { return NV_APP_DISPLAY_NAME; }

std::optional<std::int64_t> AppUtils::versionCodeOf(const std::string& text) {
    std::vector<std::string> parts;
    std::size_t pos = 0;
    while (true) {
        const std::size_t dot = text.find('.', pos);
        // An empty text, a doubled dot or a dot at the end yields an empty part here, which the
        // loop below refuses.
        parts.push_back(text.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos));
        if (dot == std::string::npos) break;
        pos = dot + 1;
    }
    constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
    std::int64_t code = 0;
    std::int64_t weight = 1;
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
        if (it->empty()) return std::nullopt;
        std::int64_t value = 0;
        for (const char c : *it) {
            if (c < '0' || c > '9') return std::nullopt;
            // Tested before multiplying, since signed overflow is undefined: value * 10 plus the
            // digit fits exactly when this condition is false.
            if (value > (MAX - (c - '0')) / 10) return std::nullopt;
            value = value * 10 + (c - '0');
        }
        if (value != 0 && weight > MAX / value) return std::nullopt;
        if (code > MAX - value * weight) return std::nullopt;
        code += value * weight;
        if (std::next(it) != parts.rend()) {
            // Weights run 1, 100, 10000 up to 10^18 at the tenth part from the right; another
            // factor of 100 would overflow.
            if (weight > MAX / 100) {
                // Only zero parts may remain at weights beyond the range.
                for (auto rest = std::next(it); rest != parts.rend(); ++rest) {
                    if (rest->empty() || rest->find_first_not_of('0') != std::string::npos) return std::nullopt;
                }
                return code;
            }
            weight *= 100;
        }
    }
    return code;
}

std::int64_t AppUtils::getVersionCode() {
    static const std::int64_t code = [] {
        const auto c = versionCodeOf(getAppVersion());
        if (!c) NvLog::eFmt("AppUtils: the version text has no code:", getAppVersion());
        return c.value_or(0);
    }();
    return code;
}
