/*
 * Holds small application-level helpers: the version and name texts fixed at build time, a number
 * derived from the version text, and two ways to deal with other applications in the session. The
 * number comes from a dotted text read from the right and is worked out once per process. Whether
 * an application runs is asked of RunningApplications afresh on each call. The helper is told to
 * close through a session bus signal, with no reply awaited.
 */
#include "Model/util/AppUtils.h"

#include <gio/gio.h>

#include <iterator>
#include <limits>
#include <vector>

#include "Model/util/RunningApplications.h"
#include "NvCommonLib/NvLog.h"

std::string AppUtils::getAppVersion() { return NV_APP_VERSION_TEXT; }

std::string AppUtils::getAppName() { return NV_APP_DISPLAY_NAME; }

// Weighs the parts by powers of 100 from the right: "1.2.3" gives 3 + 2 * 100 + 1 * 10000 = 10203.
// A part may exceed 99 and then carries into the next, so "1.100" and "2.0" both give 200. An
// empty part, a non-digit or an overflow gives nullopt.
std::optional<std::int64_t> AppUtils::versionCodeOf(const std::string& text) {
    std::vector<std::string> parts;
    std::size_t pos = 0;
    while (true) {
        const std::size_t dot = text.find('.', pos);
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
            // Tested before the multiplication, because signed overflow would be undefined.
            if (value > (MAX - (c - '0')) / 10) return std::nullopt;
            value = value * 10 + (c - '0');
        }
        if (value != 0 && weight > MAX / value) return std::nullopt;
        if (code > MAX - value * weight) return std::nullopt;
        code += value * weight;
        if (std::next(it) != parts.rend()) {
            // The tenth part from the right has weight 10^18, and a further factor of 100 would
            // not fit.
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
    // A text without a code is logged once and yields 0 from then on, the same result as version
    // "0".
    static const std::int64_t code = [] {
        const auto c = versionCodeOf(getAppVersion());
        if (!c) NvLog::eFmt("AppUtils: the version text has no code:", getAppVersion());
        return c.value_or(0);
    }();
    return code;
}

// ---- running applications ----

bool AppUtils::isApplicationRunning(const std::string& bundleId) {
    for (const RunningApplication& app : RunningApplications::list()) {
        if (!app.bundleId) continue;
        if (*app.bundleId == bundleId) {
            NvLog::i("helper: " + bundleId + " app is running");
            return true;
        }
    }
    return false;
}

// ---- helper application ----

std::string AppUtils::helperBusName() { return NV_HELPER_BUS_NAME; }

// True means the signal was handed to the bus, not that a helper received it.
bool AppUtils::closeHelperApplication() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    bool ok = false;
    if (bus) {
        ok = g_dbus_connection_emit_signal(bus, nullptr, HELPER_BUS_OBJECT_PATH, HELPER_BUS_INTERFACE,
                                           CloseHelperApplicationNotification, nullptr, &error);
        // Emitting only queues the message, so it is flushed before the connection reference is
        // dropped.
        if (ok) g_dbus_connection_flush(bus, nullptr, nullptr, nullptr);
        g_object_unref(bus);
    }
    if (!ok) NvLog::wFmt("closeHelperApplication: not sent", error ? error->message : "no session bus");
    if (error) g_error_free(error);
    return ok;
}
