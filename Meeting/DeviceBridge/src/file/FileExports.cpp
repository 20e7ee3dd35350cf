/*
 * Keeps the list of exported files and runs their downloads, restarts, removal and display in the
 * file manager. A request passes through the save dialog, becomes a record in mFileList and then
 * reports each change to the page as an event. The list keeps the records alive while download
 * callbacks hold them weakly. Each record's mTransfer number separates its current download from
 * earlier ones, so it must advance whenever a transfer is given up or started.
 */
#include <gio/gio.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdint>

#include "DeviceBridge/FileBridge.h"
#include "FileBridgeText.h"
#include "Model/util/AppUtils.h"
#include "Model/cloud/EnvConfig.h"
#include "Model/store/TovUserInfoManager.h"
#include "NvCommonLib/JsonUtils.h"
#include "NvCommonLib/NvLog.h"
#include "NvPlatformNet/NvUrl.h"

using filebridge::textOf;

namespace {

int portOf(const NvUrl::Parts& parts) {
    if (parts.port >= 0) return parts.port;
    return parts.scheme == "https" ? 443 : parts.scheme == "http" ? 80 : -1;
}

// Host names ignore case, and this comparison folds ASCII letters alone, independent of the
// locale.
bool sameHost(const std::string& a, const std::string& b) { return g_ascii_strcasecmp(a.c_str(), b.c_str()) == 0; }

}  // namespace

std::map<std::string, std::string> FileBridge::exportHeaders(const std::string& url) {
    std::map<std::string, std::string> headers{{VERSION_HEADER, std::to_string(AppUtils::getVersionCode())}};
    const auto target = NvUrl::parse(url);
    // The configured host is wrapped into an address so that both sides pass through the same
    // parser and a port in the setting counts.
    const auto backend = NvUrl::parse("https://" + EnvConfig::getHostUrl() + "/");
    // The user's token goes only to the back end, and only encrypted.
    if (target && backend && target->scheme == "https" && sameHost(target->host, backend->host) &&
        portOf(*target) == portOf(*backend)) {
        headers[TOKEN_HEADER] = TovUserInfoManager::getUserToken();
    }
    return headers;
}

void FileBridge::sendExportFileState(const ExportFileInfo& info) {
    // File name, address and path are free text, so the record goes through the JSON writer for
    // escaping. If it cannot be written, the event is skipped.
    const auto data = jsonTextFromObject(info.toDictionary());
    if (!data) return;
    pushEnvelope(mBridge, R"({"event":"updateExportFileState", "data": )" + *data + "}");
}

void FileBridge::actionExportFileZip(const Json& data, const Respond& respond) {
    const auto url = textOf(data, "url");
    auto name = textOf(data, "name");
    if (!url || !name) {
        respond(false);
        return;
    }
    // Removed before the search below, so that "a:b.zip" is compared, and offered in the dialog,
    // as "ab.zip".
    std::erase(*name, ':');
    NvLog::i("JSBridgeImpl actionExportFileZip url: " + loggableUrl(*url) + ", name: " + *name);
    // A running export of the same name is refused with a toast, and a failed one is restarted
    // without asking for a place again. A completed one does not stop the search; if nothing else
    // matches, the dialog opens for a new record.
    for (const auto& info : mFileList) {
        if (info->mFileName != *name) continue;
        if (info->mState == DState::DOWNLOADING) {
            if (mHooks.toast) mHooks.toast(DOWNLOADING_TOAST);
            respond(false);
            return;
        }
        if (info->mState == DState::FAILED) {
            restartExportFile(info);
            respond(true);
            return;
        }
    }
    std::weak_ptr<FileBridge> weak = weak_from_this();
    // The page is answered after the dialog closes, so respond is copied into the callback. It
    // gets false even if the bridge has gone meanwhile.
    auto answer = [weak, url = *url, respond](bool success, const std::string& path, const std::string& chosenName) {
        auto self = weak.lock();
        NvLog::i(std::string("JSBridgeImpl openSavePanel success: ") + (success ? "true" : "false") + ", path: " + path);
        if (!self || !success || path.empty()) {
            respond(false);
            return;
        }
        auto info = std::make_shared<ExportFileInfo>();
        info->mUrl = url;
        // The list size before the insertion is the index: 0 for the first record, 2 for the
        // third. Records leave only when the whole list is cleared, so the numbers stay unique.
        info->mIndex = static_cast<std::int64_t>(self->mFileList.size());
        info->mFileName = chosenName;
        info->mSavePath = path;
        // Added before the download starts, because its callbacks hold the record weakly and the
        // list is what keeps it alive.
        self->mFileList.push_back(info);
        info->mDownloader = Downloader::create();
        self->downloadExportFile(info->mDownloader, url, path, info);
        respond(true);
    };
    if (mHooks.showSavePanel) {
        mHooks.showSavePanel(*name, answer);
    } else {
        answer(false, "", "");
    }
}

void FileBridge::downloadExportFile(const std::shared_ptr<Downloader>& downloader, const std::string& url,
                                    const std::string& savePath, const std::shared_ptr<ExportFileInfo>& info) {
    if (!downloader || !info) return;
    // Identifies this run. A restart advances the number once on giving up the old run and once
    // here, so run 1 is followed by run 3 and callbacks still holding 1 are ignored.
    const std::uint64_t transfer = ++info->mTransfer;
    auto lastReported = std::make_shared<std::int64_t>(0);
    std::weak_ptr<FileBridge> weak = weak_from_this();
    // The record owns its downloader, so a strong reference from the downloader's callbacks back
    // to the record would keep both alive in a circle.
    std::weak_ptr<ExportFileInfo> weakInfo = info;
    // Returns both objects, or an empty pair if either is gone or the run is outdated; callers
    // therefore need to test just the first.
    auto live = [weak, weakInfo, transfer]() -> std::pair<std::shared_ptr<FileBridge>, std::shared_ptr<ExportFileInfo>> {
        auto self = weak.lock();
        auto record = weakInfo.lock();
        if (!self || !record || record->mTransfer != transfer) return {};
        return {self, record};
    };
    downloader->downloadWithHeaders(
        url, savePath, exportHeaders(url),
        [weak](const NvHttpHeaders& headers) {
            if (auto token = headers.get("qola-token")) {
                if (auto self = weak.lock()) self->onTokenUpdate(*token);
            }
        },
        [live, lastReported](int percent, std::int64_t received, std::int64_t total) {
            auto [self, record] = live();
            if (!self) return;
            // Limits events to one per EXPORT_REPORT_BYTES received. At 100 percent the limit is
            // passed over, so the final size reaches the page even after a small last step.
            if (percent != 100 && received - *lastReported < EXPORT_REPORT_BYTES) return;
            *lastReported = received;
            record->mCurrentSize = received;
            record->mTotalSize = total;
            self->sendExportFileState(*record);
        },
        [live](bool success, const std::string& text) {
            NvLog::i(std::string("JSBridgeImpl actionExportFileZip download success: ") + (success ? "true" : "false") +
                     ", msg:" + text);
            auto [self, record] = live();
            if (!self) return;
            record->mState = success ? DState::SUCCESS : DState::FAILED;
            self->sendExportFileState(*record);
            // A failed record keeps its downloader for a restart. After success it is released,
            // and restartExportFile creates another if asked.
            if (success) record->mDownloader.reset();
        });
}

void FileBridge::restartExportFile(const std::shared_ptr<ExportFileInfo>& info) {
    // A transfer still running is given up first, so only the new one reports.
    ++info->mTransfer;
    // The number has already advanced, so a completion caused by this cancel cannot mark the new
    // run as failed.
    if (info->mDownloader) info->mDownloader->cancel();
    info->mState = DState::DOWNLOADING;
    // Missing after a successful export, which resetExportFileZip may also restart. Address and
    // path come from the record, so the file goes to the place chosen before.
    if (!info->mDownloader) info->mDownloader = Downloader::create();
    if (info->mUrl && info->mSavePath) downloadExportFile(info->mDownloader, *info->mUrl, *info->mSavePath, info);
}

void FileBridge::actionResetExportFileZip(const Json& data, const Respond& respond) {
    const auto it = data.find("index");
    if (it == data.end() || !it->is_number()) {
        respond(false);
        return;
    }
    // The number's integer value; one beyond any index matches no record.
    std::optional<std::int64_t> index;
    // 2.9 selects index 2. The range is tested first because converting a double outside the
    // 64-bit range is undefined; NaN fails both comparisons and leaves the index empty.
    if (it->is_number_float()) {
        const double value = std::trunc(it->get<double>());
        if (value >= -9.2e18 && value <= 9.2e18) index = static_cast<std::int64_t>(value);
    } else if (it->is_number_unsigned()) {
        // Unsigned values above INT64_MAX would turn negative when converted, so they stay without
        // an index.
        if (it->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) index = it->get<std::int64_t>();
    } else {
        index = it->get<std::int64_t>();
    }
    for (const auto& info : mFileList) {
        if (index && info->mIndex.value_or(0) == *index) {
            // Answered before the restart, so the page has its reply before the new run reports
            // any state.
            respond(true);
            restartExportFile(info);
            return;
        }
    }
    respond(false);
}

void FileBridge::actionGetExportFileList(const Respond& respond) {
    // Created as an array so that an empty list is sent as [] and not as null.
    Json list = Json::array();
    for (const auto& info : mFileList) list.push_back(info->toDictionary());
    const std::string answer = "{\"data\": " + jsonTextFromObject(list).value_or("[]") + "}";
    // Parsed back for the log alone. With exceptions switched off, text that does not parse yields
    // a discarded value and the answer is still sent.
    NvLog::i("JSBridgeImpl recv>>> getExportFileList---data: " + filebridge::loggable(Json::parse(answer, nullptr, false)));
    respond(answer);
}

void FileBridge::actionStopAllExportFile(const Respond& respond) {
    for (const auto& info : mFileList) {
        ++info->mTransfer;  // the removed record hears nothing more
        if (info->mDownloader) info->mDownloader->cancel();
    }
    // Cleared after the loop has cancelled the transfers, since the list holds the records and
    // their downloaders. The next export starts again at index 0.
    mFileList.clear();
    respond(true);
}

void FileBridge::actionOpenFilePath(const Json& data, const Respond& respond) {
    // Confirms receipt only; a missing path ends quietly, and a file that cannot be shown is
    // reported by toast, not through this answer.
    respond(true);
    const auto filePath = textOf(data, "filePath");
    if (!filePath) return;
    revealFile(*filePath);
}

// The desktop's file manager shows the file selected in its folder (the freedesktop FileManager1
// interface on the session bus); a bus error counts as a refusal.
void FileBridge::revealFile(const std::string& filePath) {
    std::weak_ptr<FileBridge> weak = weak_from_this();
    auto refused = [weak, filePath](const std::string& why) {
        NvLog::i("JSBridgeImpl openFilePath refused: " + why);
        struct stat st {};
        // A refusal may just mean that no file manager answered. The toast says the file is
        // missing, so it is kept for paths that stat cannot find.
        if (::stat(filePath.c_str(), &st) == 0) return;
        auto self = weak.lock();
        if (self && self->mHooks.toast) self->mHooks.toast(MISSING_FILE_TOAST);
    };
    // g_filename_to_uri accepts absolute paths only; a relative path or a failed conversion ends
    // as a refusal without using the bus.
    gchar* uri = g_path_is_absolute(filePath.c_str()) ? g_filename_to_uri(filePath.c_str(), nullptr, nullptr) : nullptr;
    if (!uri) return refused("not an absolute path");
    struct Call {
        std::function<void(const std::string&)> refused;
        std::string uri;
    };
    // Carries the state through two asynchronous steps as a raw pointer. Each callback first takes
    // it back into a unique_ptr, so it is freed on every way out, and release passes it on to the
    // next step.
    auto call = std::make_unique<Call>(Call{refused, uri});
    g_free(uri);
    g_bus_get(
        G_BUS_TYPE_SESSION, nullptr,
        +[](GObject*, GAsyncResult* res, gpointer data) {
            std::unique_ptr<Call> call(static_cast<Call*>(data));
            GError* error = nullptr;
            GDBusConnection* bus = g_bus_get_finish(res, &error);
            if (!bus) {
                call->refused(error ? error->message : "no session bus");
                if (error) g_error_free(error);
                return;
            }
            // The "^as" format reads a null-terminated array of strings and copies it, so the
            // array need not outlive the call.
            const gchar* uris[] = {call->uri.c_str(), nullptr};
            // Takes over the floating variant. After 10000 milliseconds without a reply the call
            // ends with an error, which goes to refused like any other.
            g_dbus_connection_call(
                bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
                "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
                +[](GObject* source, GAsyncResult* r, gpointer d) {
                    std::unique_ptr<Call> c(static_cast<Call*>(d));
                    GError* err = nullptr;
                    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), r, &err);
                    if (reply) {
                        g_variant_unref(reply);
                    } else {
                        c->refused(err ? err->message : "no answer");
                    }
                    if (err) g_error_free(err);
                },
                call.release());
            // Gives back the reference from g_bus_get_finish; the pending call holds its own
            // reference to the connection.
            g_object_unref(bus);
        },
        call.release());
}
