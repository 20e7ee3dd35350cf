#include "Model/util/AppUtils.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <filesystem>
#include <iterator>
#include <limits>
#include <vector>

#include "Model/util/RunningApplications.h"
#include "Model/util/TovHelperUtils.h"
#include "NvCommonLib/NvLog.h"

namespace fs = std::filesystem;

std::string AppUtils::getAppVersion() { return NV_APP_VERSION_TEXT; }

std::string AppUtils::getAppName() { return NV_APP_DISPLAY_NAME; }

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
            if (value > (MAX - (c - '0')) / 10) return std::nullopt;
            value = value * 10 + (c - '0');
        }
        if (value != 0 && weight > MAX / value) return std::nullopt;
        if (code > MAX - value * weight) return std::nullopt;
        code += value * weight;
        if (std::next(it) != parts.rend()) {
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

// ---- save dialog ----

std::string AppUtils::saveCheckDirectory() {
    if (const char* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD)) return downloads;
    return (fs::path(g_get_home_dir()) / "Downloads").string();
}

std::string AppUtils::nonClashingName(const std::string& directory, const std::string& fileName) {
    const fs::path dir(directory);
    const auto exists = [&](const std::string& name) {
        std::error_code ec;
        return fs::exists(fs::symlink_status(dir / name, ec));
    };
    if (fileName.empty() || !exists(fileName)) return fileName;
    const std::size_t dot = fileName.rfind('.');
    const bool hasExtension = dot != std::string::npos && dot != 0;
    const std::string stem = hasExtension ? fileName.substr(0, dot) : fileName;
    const std::string extension = hasExtension ? fileName.substr(dot) : std::string();
    std::string pieces;
    for (std::size_t start = 0;;) {
        const std::size_t next = fileName.find('.', start);
        if (!pieces.empty()) pieces += ", ";
        pieces += '"' + fileName.substr(start, next == std::string::npos ? std::string::npos : next - start) + '"';
        if (next == std::string::npos) break;
        start = next + 1;
    }
    std::string candidate = fileName;
    for (std::uint64_t n = 1; exists(candidate); ++n) {
        NvLog::i("save File with [" + pieces + "]");
        candidate = stem + "(" + std::to_string(n) + ")" + extension;
    }
    return candidate;
}

void AppUtils::showSavePanel(const std::string& fileName, const SavePanelCallback& callback) {
    const std::string directory = saveCheckDirectory();
    const std::string candidate = nonClashingName(directory, fileName);
    GtkWindow* parent = nullptr;
    if (GApplication* app = g_application_get_default(); app && GTK_IS_APPLICATION(app)) {
        parent = gtk_application_get_active_window(GTK_APPLICATION(app));
    }
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(nullptr, parent, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_create_folders(chooser, TRUE);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    std::error_code ec;
    if (fs::is_directory(directory, ec)) gtk_file_chooser_set_current_folder(chooser, directory.c_str());
    gtk_file_chooser_set_current_name(chooser, candidate.c_str());
    const gint response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog));
    std::string path;
    if (response == GTK_RESPONSE_ACCEPT) {
        if (gchar* chosen = gtk_file_chooser_get_filename(chooser)) {
            path = chosen;
            g_free(chosen);
        }
    }
    gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(dialog));
    g_object_unref(dialog);
    if (!callback) return;
    if (path.empty()) {
        callback(false, "nil", candidate);
    } else {
        callback(true, path, fs::path(path).filename().string());
    }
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

bool AppUtils::exitIfHostEditionRunning() {
    if (!isApplicationRunning(TovHelperUtils::hostEditionBundleId()) &&
        !isApplicationRunning(TovHelperUtils::hostEditionHelperBundleId())) {
        return false;
    }
    showAlert("请关闭当前Cantora主机版后再试", "确认", AlertStyle::Warning);
    TovHelperUtils::terminateApplication();
    return true;
}

// ---- helper application ----

std::string AppUtils::helperBusName() { return NV_HELPER_BUS_NAME; }

bool AppUtils::closeHelperApplication() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    bool ok = false;
    if (bus) {
        ok = g_dbus_connection_emit_signal(bus, nullptr, HELPER_BUS_OBJECT_PATH, HELPER_BUS_INTERFACE,
                                           CloseHelperApplicationNotification, nullptr, &error);
        if (ok) g_dbus_connection_flush(bus, nullptr, nullptr, nullptr);
        g_object_unref(bus);
    }
    if (!ok) NvLog::wFmt("closeHelperApplication: not sent", error ? error->message : "no session bus");
    if (error) g_error_free(error);
    return ok;
}

// ---- alerts ----

void AppUtils::showAlert(const std::string& message, const std::string& button, AlertStyle style) {
    GtkWindow* parent = nullptr;
    if (GApplication* app = g_application_get_default(); app && GTK_IS_APPLICATION(app)) {
        parent = gtk_application_get_active_window(GTK_APPLICATION(app));
    }
    const GtkMessageType type = style == AlertStyle::Informational ? GTK_MESSAGE_INFO
                                : style == AlertStyle::Critical    ? GTK_MESSAGE_ERROR
                                                                   : GTK_MESSAGE_WARNING;
    GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s", message.c_str());
    gtk_dialog_add_button(GTK_DIALOG(dialog), button.c_str(), GTK_RESPONSE_OK);
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
}
