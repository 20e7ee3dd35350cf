/*
 * Runs GTK dialogs in nested main loops, so showSavePanel and showAlert return only once the user
 * or closeModalDialogs has answered. A save request first gets a free name from nonClashingName,
 * then reports through its callback after the dialog is gone. Two variables without a lock tie the
 * parts together: gRunningSaveDialog lets closeModalDialogs reach the native dialog while its loop
 * runs, and gClosing turns away later requests. gClosing is never set back to false, so closing is
 * final for the process.
 */
#include "Shell/AppDialogs.h"

#include <gtk/gtk.h>

#include <filesystem>

#include "Model/util/AppUtils.h"
#include "Model/util/TovHelperUtils.h"
#include "NvCommonLib/NvLog.h"

namespace fs = std::filesystem;

namespace {

// The application's active window, the dialogs' parent; null when there is none.
GtkWindow* activeWindow() {
    // The default application may be missing or a plain GApplication; both end in a null parent,
    // which GTK accepts.
    if (GApplication* app = g_application_get_default(); app && GTK_IS_APPLICATION(app)) {
        return gtk_application_get_active_window(GTK_APPLICATION(app));
    }
    return nullptr;
}

// Main thread: the save dialog while it runs, and whether the application is ending.
GtkNativeDialog* gRunningSaveDialog = nullptr;
bool gClosing = false;

}  // namespace

// ---- save dialog ----

std::string AppDialogs::saveCheckDirectory() {
    // GLib returns null when no Downloads folder is configured; the fallback is then "Downloads"
    // under the home folder, which need not exist.
    if (const char* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD)) return downloads;
    return (fs::path(g_get_home_dir()) / "Downloads").string();
}

std::string AppDialogs::nonClashingName(const std::string& directory, const std::string& fileName) {
    const fs::path dir(directory);
    const auto exists = [&](const std::string& name) {
        std::error_code ec;
        // symlink_status does not follow links, so a dangling link also counts as a taken name. A
        // lookup that fails counts as free instead of throwing.
        return fs::exists(fs::symlink_status(dir / name, ec));
    };
    if (fileName.empty() || !exists(fileName)) return fileName;
    const std::size_t dot = fileName.rfind('.');
    // "a.tar.gz" splits into "a.tar" and ".gz"; ".profile" has its only dot at 0 and stays whole,
    // giving ".profile(1)".
    const bool hasExtension = dot != std::string::npos && dot != 0;
    const std::string stem = hasExtension ? fileName.substr(0, dot) : fileName;
    const std::string extension = hasExtension ? fileName.substr(dot) : std::string();
    // The dot-separated parts, quoted, serve only the log line: "a.b.txt" gives "a", "b", "txt".
    std::string pieces;
    for (std::size_t start = 0;;) {
        const std::size_t next = fileName.find('.', start);
        if (!pieces.empty()) pieces += ", ";
        pieces += '"' + fileName.substr(start, next == std::string::npos ? std::string::npos : next - start) + '"';
        if (next == std::string::npos) break;
        start = next + 1;
    }
    std::string candidate = fileName;
    // With report.pdf and report(1).pdf present, n = 1 gives report(1).pdf, still taken, and n = 2
    // gives report(2).pdf, which ends the loop. Each candidate is built from the original stem, so
    // suffixes do not pile up.
    for (std::uint64_t n = 1; exists(candidate); ++n) {
        NvLog::i("save File with [" + pieces + "]");
        candidate = stem + "(" + std::to_string(n) + ")" + extension;
    }
    return candidate;
}

void AppDialogs::showSavePanel(const std::string& fileName, const SavePanelCallback& callback) {
    const std::string directory = saveCheckDirectory();
    const std::string candidate = nonClashingName(directory, fileName);
    if (gClosing) {
        if (callback) callback(false, "nil", candidate);
        return;
    }
    GtkWindow* parent = activeWindow();
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(nullptr, parent, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_create_folders(chooser, TRUE);
    // The proposed name is free, but the user can type or pick an existing one, so GTK has to ask
    // before overwriting.
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    std::error_code ec;
    if (fs::is_directory(directory, ec)) gtk_file_chooser_set_current_folder(chooser, directory.c_str());
    gtk_file_chooser_set_current_name(chooser, candidate.c_str());
    gRunningSaveDialog = GTK_NATIVE_DIALOG(dialog);
    const gint response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog));
    // Cleared before the dialog is destroyed, so closeModalDialogs cannot signal a dead object.
    gRunningSaveDialog = nullptr;
    std::string path;
    if (response == GTK_RESPONSE_ACCEPT) {
        // Null when the choice has no local path; path then stays empty and the callback gets the
        // cancelled answer.
        if (gchar* chosen = gtk_file_chooser_get_filename(chooser)) {
            path = chosen;
            g_free(chosen);
        }
    }
    // Destroying closes the dialog, and the unref gives back the reference from its creation. The
    // callback comes last, so it can open another dialog.
    gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(dialog));
    g_object_unref(dialog);
    if (!callback) return;
    if (path.empty()) {
        callback(false, "nil", candidate);
    } else {
        callback(true, path, fs::path(path).filename().string());
    }
}

// ---- edition guard ----

bool AppDialogs::exitIfHostEditionRunning() {
    if (!AppUtils::isApplicationRunning(TovHelperUtils::hostEditionBundleId()) &&
        !AppUtils::isApplicationRunning(TovHelperUtils::hostEditionHelperBundleId())) {
        return false;
    }
    showAlert("请关闭当前Cantora主机版后再试", "确认", AlertStyle::Warning);
    // Reached even when showAlert returned unshown because the application is closing.
    TovHelperUtils::terminateApplication();
    return true;
}

// ---- alerts ----

void AppDialogs::showAlert(const std::string& message, const std::string& button, AlertStyle style) {
    if (gClosing) {
        NvLog::i("AppDialogs: the application is ending; not shown: " + message);
        return;
    }
    GtkWindow* parent = activeWindow();
    const GtkMessageType type = style == AlertStyle::Informational ? GTK_MESSAGE_INFO
                                : style == AlertStyle::Critical    ? GTK_MESSAGE_ERROR
                                                                   : GTK_MESSAGE_WARNING;
    // The message goes through "%s", so a percent sign in it is not read as a format.
    GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s", message.c_str());
    gtk_dialog_add_button(GTK_DIALOG(dialog), button.c_str(), GTK_RESPONSE_OK);
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
}

// ---- the end of the application ----

void AppDialogs::closeModalDialogs() {
    // Set before any answer goes out: code resumed by an answer may ask for its next dialog, which
    // must not open.
    gClosing = true;
    int closed = 0;
    // The save dialog's loop ends with its answer, whether the dialog is the desktop's own or a window
    // of this process.
    if (gRunningSaveDialog) {
        g_signal_emit_by_name(gRunningSaveDialog, "response", GTK_RESPONSE_DELETE_EVENT);
        ++closed;
    }
    // Each dialog's own loop ends with its answer; the application's loop then sees the request to quit.
    GList* windows = gtk_window_list_toplevels();
    // The list holds no references of its own, and answering one dialog may destroy others in it.
    // These references keep every entry valid until the list is freed.
    g_list_foreach(windows, +[](gpointer window, gpointer) { g_object_ref(window); }, nullptr);
    for (GList* w = windows; w; w = w->next) {
        if (GTK_IS_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data))) {
            gtk_dialog_response(GTK_DIALOG(w->data), GTK_RESPONSE_DELETE_EVENT);
            ++closed;
        }
    }
    g_list_free_full(windows, g_object_unref);
    if (closed > 0) NvLog::i("AppDialogs: " + std::to_string(closed) + " dialog(s) answered for the end of the application");
}
