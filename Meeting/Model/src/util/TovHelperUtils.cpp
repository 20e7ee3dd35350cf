/*
 * Gives the applications that work together their bundle ids, JSON conversions and ways to start
 * or quit one another. The ids are built from build-time constants, the running check is passed on
 * to AppUtils, and launching and quitting go through GIO. Failures to launch are logged rather
 * than returned.
 */
#include "Model/util/TovHelperUtils.h"

#include "Model/util/AppUtils.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <unistd.h>

#include <filesystem>

#include "NvCommonLib/JsonUtils.h"
#include "NvCommonLib/MainQueue.h"
#include "NvCommonLib/NvLog.h"

namespace fs = std::filesystem;

namespace TovHelperUtils {

// Built on first use and kept for the process, so callers may hold on to the reference; the other
// three ids work the same way.
const std::string& hostEditionBundleId() {
    static const std::string id = NV_SIBLING_HOST_EDITION;
    return id;
}
const std::string& hostEditionHelperBundleId() {
    static const std::string id = std::string(NV_SIBLING_HOST_EDITION) + NV_SIBLING_HELPER_SUFFIX;
    return id;
}
const std::string& standardEditionBundleId() {
    static const std::string id = NV_SIBLING_STANDARD_EDITION;
    return id;
}
const std::string& standardEditionHelperBundleId() {
    static const std::string id = std::string(NV_SIBLING_STANDARD_HELPER) + NV_SIBLING_HELPER_SUFFIX;
    return id;
}

bool isApplicationRunning(const std::string& bundleId) { return AppUtils::isApplicationRunning(bundleId); }

std::optional<nlohmann::json> jsonStringToDictionary(const std::string& text) {
    auto j = jsonObjectFromText(text);
    // Valid JSON that is not an object, such as an array, counts as failure.
    if (!j || !j->is_object()) return std::nullopt;
    return j;
}

std::optional<std::string> dictionaryToJsonString(const nlohmann::json& dictionary) {
    if (!dictionary.is_object()) return std::nullopt;
    return jsonTextFromObject(dictionary);
}

// Returns before the application quits, since the request is queued for the main thread.
void terminateApplication() {
    MainQueue::dispatch([] {
        if (GApplication* app = g_application_get_default()) {
            g_application_quit(app);
        } else {
            NvLog::w("terminateApplication: no application object");
        }
    });
}

std::string mainApplicationPath() { return NV_MAIN_APPLICATION_PATH; }

void openMainApplication(const std::string& path) {
    GError* error = nullptr;
    gboolean ok = FALSE;
    // A desktop entry is launched as an application; other paths are opened with the default
    // handler for their URI.
    if (fs::path(path).extension() == ".desktop") {
        // This constructor reports no GError, so a failure here is logged with the fallback text
        // below.
        if (GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(path.c_str())) {
            ok = g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error);
            g_object_unref(info);
        }
    } else {
        // Needs an absolute path; a relative one sets the error and nothing is opened.
        gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
        if (uri) {
            ok = g_app_info_launch_default_for_uri(uri, nullptr, &error);
            g_free(uri);
        }
    }
    if (!ok) NvLog::wFmt("openMainApplication: could not open", path, error ? error->message : "no such application");
    if (error) g_error_free(error);
}

}  // namespace TovHelperUtils
