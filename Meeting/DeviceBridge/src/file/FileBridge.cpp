/*
 * Takes upgrade requests from the web page, downloads ROM and app packages, and reports progress
 * and outcome as events. A ROM package goes from download straight to installation on the device;
 * an app package needs a verified signature first and is installed on a later request. Slow work
 * runs on other queues, and its results are posted to the main queue before they touch the
 * bridge's state. mUpgradeGeneration ties callbacks to the download that started them, so a late
 * one can tell that it was superseded. Callbacks hold the bridge weakly, so it must be owned by a
 * shared_ptr before handlers are registered.
 */
#include "DeviceBridge/FileBridge.h"

#include <gio/gio.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "DeviceBridge/InstallerSignature.h"
#include "FileBridgeText.h"
#include "NvCommonLib/FileUtils.h"
#include "NvCommonLib/LmGCDQueue.h"
#include "NvCommonLib/MainQueue.h"
#include "NvCommonLib/NvLog.h"
#include "NvDevice/DeviceManager.h"
#include "NvDevice/LarkDevice.h"
#include "NvPlatformNet/NvUrl.h"

using filebridge::logRequest;
using filebridge::textOf;

namespace {

bool launchDefault(const std::string& uri) {
    GError* error = nullptr;
    const bool ok = g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error);
    // GLib hands over ownership of the error, so it is freed here once its message is logged.
    if (error) {
        NvLog::w(std::string("JSBridgeImpl open package failed: ") + error->message);
        g_error_free(error);
    }
    return ok;
}

void removeQuietly(const std::string& path) {
    if (!path.empty()) ::unlink(path.c_str());
}

// The folder a private copy lives in, with the copy.
void removeCopy(const std::string& copy) {
    // The file has to go first, because rmdir removes nothing but an empty folder.
    removeQuietly(copy);
    const auto slash = copy.rfind('/');
    if (slash != std::string::npos) ::rmdir(copy.substr(0, slash).c_str());
}

std::string installerFolder() {
    // An empty result means there is no cache folder. The path is just composed here;
    // fetchSignature creates the folder itself.
    const auto cache = FileUtils::createCacheDir();
    return cache ? *cache + "/Installer" : std::string();
}

}  // namespace

const char* fileActionName(FileAction action) {
    // registerHandlers registers under these texts, so changing one changes the name the page has
    // to call.
    switch (action) {
        case FileAction::StartUpgradeDownload: return "startUpgradeDownload";
        case FileAction::InterruptUpgrade: return "interruptUpgrade";
        case FileAction::InstallPackage: return "installPackage";
        case FileAction::ExportFileZip: return "exportFileZip";
        case FileAction::ResetExportFileZip: return "resetExportFileZip";
        case FileAction::GetExportFileList: return "getExportFileList";
        case FileAction::StopAllExportFile: return "stopAllExportFile";
        case FileAction::OpenFilePath: return "openFilePath";
    }
    return "";
}

const char* FileBridge::typeText(UPGRADE_TYPE type) {
    // The text goes unescaped into event JSON and also names the ROM file, so it must stay free of
    // quotes and slashes. INVALID gives an empty type in the failure event.
    switch (type) {
        case UPGRADE_TYPE::UPGRADE_TYPE_ROM: return "rom";
        case UPGRADE_TYPE::UPGRADE_TYPE_APP: return "app";
        case UPGRADE_TYPE::UPGRADE_TYPE_H5: return "h5";
        case UPGRADE_TYPE::INVALID: break;
    }
    return "";
}

FileBridge::FileBridge() { mHooks.openUri = launchDefault; }

FileBridge::~FileBridge() {
    // The weak references held by callbacks no longer lock at this point, so none can reach the
    // bridge; what remains is to stop the transfers themselves.
    for (auto& info : mFileList) {
        ++info->mTransfer;
        if (info->mDownloader) info->mDownloader->cancel();
    }
    if (mDownloader) mDownloader->cancel();
}

void FileBridge::setHooks(Hooks hooks) {
    // An openUri left empty falls back to the desktop's default handler. The other hooks may stay
    // empty and are tested where they are used.
    if (!hooks.openUri) hooks.openUri = launchDefault;
    mHooks = std::move(hooks);
}

std::string FileBridge::loggableUrl(const std::string& url) { return url.substr(0, url.find_first_of("?#")); }

std::string FileBridge::signatureUrl(const std::string& url) {
    const auto cut = url.find_first_of("?#");
    if (cut == std::string::npos) return url + SIGNATURE_SUFFIX;
    return url.substr(0, cut) + SIGNATURE_SUFFIX + url.substr(cut);
}

void FileBridge::registerBridge(const std::shared_ptr<NvJSBridge>& bridge) {
    // registerHandlers does nothing while mBridge is unset, so the base class has to take the
    // bridge first.
    IBridge::registerBridge(bridge);
    registerHandlers();
}

void FileBridge::registerHandlers() {
    if (!mBridge) return;
    // The handlers stored in the bridge must not keep this object alive. A request that arrives
    // after its end is dropped without an answer.
    std::weak_ptr<FileBridge> weak = weak_from_this();
    // Wraps each action the same way: lock the bridge, log the request, and replace data that is
    // not an object with an empty one, so the actions can look up members directly.
    auto add = [&](FileAction action, std::function<void(FileBridge&, const Json&, const Respond&)> serve) {
        const std::string name = fileActionName(action);
        mBridge->registerHandler(name, [weak, name, serve](const Json& data, const Respond& respond) {
            auto self = weak.lock();
            if (!self) return;
            // The answer of getExportFileList is logged in its place.
            if (name != fileActionName(FileAction::GetExportFileList)) logRequest(name, data);
            serve(*self, data.is_object() ? data : Json::object(), respond);
        });
    };
    add(FileAction::StartUpgradeDownload, [](FileBridge& b, const Json& d, const Respond& r) { b.actionStartUpgradeDownload(d, r); });
    add(FileAction::InterruptUpgrade, [](FileBridge& b, const Json& d, const Respond& r) { b.actionInterruptUpgrade(d, r); });
    add(FileAction::InstallPackage, [](FileBridge& b, const Json&, const Respond& r) { b.actionInstallPackage(r); });
    add(FileAction::ExportFileZip, [](FileBridge& b, const Json& d, const Respond& r) { b.actionExportFileZip(d, r); });
    add(FileAction::ResetExportFileZip, [](FileBridge& b, const Json& d, const Respond& r) { b.actionResetExportFileZip(d, r); });
    add(FileAction::GetExportFileList, [](FileBridge& b, const Json&, const Respond& r) { b.actionGetExportFileList(r); });
    add(FileAction::StopAllExportFile, [](FileBridge& b, const Json&, const Respond& r) { b.actionStopAllExportFile(r); });
    add(FileAction::OpenFilePath, [](FileBridge& b, const Json& d, const Respond& r) { b.actionOpenFilePath(d, r); });
}

// ---- events ----

void FileBridge::sendUpgradeProgress(int progress, UPGRADE_TYPE type, int status) {
    // Only typeText and numbers are inserted, so the JSON needs no escaping. A ROM at 42 percent
    // with status 0 gives {"event":"upgrade_progress", "data": {"type": "rom", "progress":42,
    // "status":0}}.
    pushEnvelope(mBridge, std::string(R"({"event":"upgrade_progress", "data": {"type": ")") + typeText(type) +
                              R"(", "progress":)" + std::to_string(progress) + R"(, "status":)" + std::to_string(status) +
                              "}}");
}

void FileBridge::sendUpgradeEnd(UPGRADE_STATUS status, UPGRADE_TYPE type) {
    // The status travels as the enumerator's number, so renumbering UPGRADE_STATUS changes what
    // the page receives.
    pushEnvelope(mBridge, std::string(R"({"event":"upgrade_end", "data": {"type": ")") + typeText(type) +
                              R"(", "status":)" + std::to_string(static_cast<int>(status)) + "}}");
}

// ---- upgrade packages ----

void FileBridge::actionStartUpgradeDownload(const Json& data, const Respond& respond) {
    // This acknowledges the request and says nothing of its success; the outcome follows as an
    // upgrade_end event, for early refusals too.
    respond(true);
    const std::string typeName = textOf(data, "type").value_or("");
    // Just "rom" and "app" can be downloaded. Any other text, "h5" included, becomes INVALID and
    // is refused below.
    const UPGRADE_TYPE type = typeName == "rom"   ? UPGRADE_TYPE::UPGRADE_TYPE_ROM
                              : typeName == "app" ? UPGRADE_TYPE::UPGRADE_TYPE_APP
                                                  : UPGRADE_TYPE::INVALID;
    const auto fail = [this](UPGRADE_TYPE t) { sendUpgradeEnd(UPGRADE_STATUS::UPGRADE_FAILED, t); };
    const auto it = data.find("data");
    if (it == data.end() || !it->is_object()) {
        NvLog::i("JSBridgeImpl invalid StartUpgradeDownload !!! type:" + typeName + ", no data");
        return fail(type);
    }
    const Json& request = *it;
    if (type == UPGRADE_TYPE::INVALID) {
        NvLog::w("JSBridgeImpl actionStartUpgradeDownload invalid type:" + typeName);
        return fail(type);
    }
    const auto pkgUrl = textOf(request, "pkgUrl");
    const auto pkgVersion = textOf(request, "pkgVersion");
    if (!pkgUrl) {
        NvLog::i("JSBridgeImpl invalid StartUpgradeDownload !!! type:" + typeName + ", msg:" + filebridge::loggable(data));
        return fail(type);
    }

    if (type == UPGRADE_TYPE::UPGRADE_TYPE_ROM) {
        // The device checks its installed version against pkgVersion: without it no outcome can be told.
        if (!pkgVersion || pkgVersion->empty()) {
            NvLog::i("JSBridgeImpl invalid StartUpgradeDownload !!! type:rom without pkgVersion");
            return fail(type);
        }
        const auto parts = NvUrl::parse(*pkgUrl);
        if (!parts || parts->scheme != "https") {
            NvLog::w("JSBridgeImpl rom package refused, not https: " + loggableUrl(*pkgUrl));
            return fail(type);
        }
        // The package being installed stays as it is until its installation ends.
        if (mRomInstalling.load()) {
            NvLog::w("JSBridgeImpl rom package refused: an installation runs");
            return fail(type);
        }
        const auto cache = FileUtils::createCacheDir();
        if (!cache) return fail(type);
        // Each ROM download ends up under the same name, rom.zip in the cache folder, which is why
        // a running installation has to be ruled out before this point.
        mSavePath = *cache + "/" + typeText(type) + ".zip";
        downloadPackage(type, *pkgUrl, *pkgVersion, *mSavePath);
        return;
    }

    std::string url = *pkgUrl;
    // Literal spaces are dropped from the address, while an encoded %20 survives and becomes a
    // space in the suggested file name.
    std::erase(url, ' ');
    const auto parts = NvUrl::parse(url);
    std::string name;
    // Other schemes leave the name empty. Plain http passes for an app package, whose signature is
    // verified before it counts as finished.
    if (parts && (parts->scheme == "https" || parts->scheme == "http")) {
        const std::string& path = parts->path;
        // The last path segment is the suggested name: "/dl/My%20App.deb" gives "My App.deb".
        // Without a slash the whole path is taken.
        name = NvUrl::decodeComponent(path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1));
    }
    // The root folder only serves to test the name; the resulting path is not used. The test needs
    // the decoded name, because decoding after the split can bring a slash back from %2F.
    if (!Downloader::destinationIn("/", name)) {
        NvLog::i("actionStartUpgradeDownload : pkgUrl is " + loggableUrl(url) + ", download failed !!!!");
        return fail(type);
    }
    // Only the latest dialog's answer starts a download; a running download goes on meanwhile.
    const std::uint64_t panelRequest = ++mPanelRequest;
    std::weak_ptr<FileBridge> weak = weak_from_this();
    const std::string version = pkgVersion.value_or("");
    auto panel = hooks().showSavePanel;
    // With two dialogs open, the first holds number 1 while mPanelRequest is 2, so its answer ends
    // in a failure event and leaves mSavePath alone. The comparison comes after the dialog closes
    // because the counter may move while it is open.
    auto answer = [weak, panelRequest, type, url, version](bool success, const std::string& path, const std::string&) {
        auto self = weak.lock();
        if (!self) return;
        NvLog::i(std::string("JSBridgeImpl openSavePanel success: ") + (success ? "true" : "false") + ", path: " + path);
        if (!success || path.empty()) return self->sendUpgradeEnd(UPGRADE_STATUS::UPGRADE_FAILED, type);
        if (panelRequest != self->mPanelRequest) {
            // A later request took over while the dialog was open.
            return self->sendUpgradeEnd(UPGRADE_STATUS::UPGRADE_FAILED, type);
        }
        // actionInstallPackage reads this path later, so it is set once the user's choice has been
        // accepted, not when the dialog opens.
        self->mSavePath = path;
        self->downloadPackage(type, url, version, path);
    };
    if (panel) {
        panel(name, answer);
    } else {
        // Without a dialog the request ends like a cancelled one, so the page still gets its
        // upgrade_end.
        answer(false, "", "");
    }
}

void FileBridge::downloadPackage(UPGRADE_TYPE type, const std::string& url, const std::string& pkgVersion,
                                 const std::string& savePath) {
    // The number advances before the old download is cancelled. If download 1 is running and this
    // one becomes 2, a completion from the first compares 1 with 2, deletes its temporary file and
    // never reaches finishPackage.
    const std::uint64_t generation = ++mUpgradeGeneration;
    if (mDownloader) {
        mDownloader->cancel();
        mDownloader.reset();
    }
    // Each download fills a file of its own and takes the final name only when complete, so neither an
    // earlier download still ending nor a failure touches what is at savePath.
    const std::string temporary = filebridge::reserveTemporary(savePath);
    if (temporary.empty()) {
        NvLog::w("JSBridgeImpl actionStartUpgradeDownload: no temporary file beside the package");
        sendUpgradeEnd(UPGRADE_STATUS::UPGRADE_FAILED, type);
        return;
    }
    // Starting at -1 lets the first 0 percent through; afterwards a repeated percentage sends no
    // event. The value is shared so that it outlives this method.
    auto lastPercent = std::make_shared<int>(-1);
    std::weak_ptr<FileBridge> weak = weak_from_this();
    auto downloader = Downloader::create();
    // Kept as a member so that an interrupt, a newer download or the destructor can cancel it.
    mDownloader = downloader;
    downloader->download(
        url, temporary,
        [weak](const NvHttpHeaders& headers) {
            // A response may carry a renewed token, which is passed on as soon as the headers
            // arrive, whatever becomes of the download.
            if (auto token = headers.get("qola-token")) {
                if (auto self = weak.lock()) self->onTokenUpdate(*token);
            }
        },
        [weak, lastPercent, type](int percent, std::int64_t, std::int64_t) {
            auto self = weak.lock();
            if (!self || percent == *lastPercent) return;
            *lastPercent = percent;
            self->sendUpgradeProgress(percent, type, 0);
        },
        [weak, generation, type, url, pkgVersion, savePath, temporary](bool success, const std::string& text) {
            auto self = weak.lock();
            NvLog::i(std::string("JSBridgeImpl actionStartUpgradeDownload success: ") + (success ? "true" : "false") +
                     ", type:" + typeText(type) + ", msg:" + (success ? savePath : text));
            // False as well when the bridge is gone, so the code past the check below can use self
            // without testing it.
            const bool current = self && generation == self->mUpgradeGeneration;
            // The rename is tried last, and only for a successful, current download. Both names
            // lie in one folder, so it replaces the target in a single step. In each other case
            // the temporary file is removed, even when nobody is left to tell.
            if (!success || !current || std::rename(temporary.c_str(), savePath.c_str()) != 0) {
                removeQuietly(temporary);
                if (self) self->sendUpgradeEnd(UPGRADE_STATUS::UPGRADE_FAILED, type);
                return;
            }
            self->finishPackage(generation, type, url, pkgVersion, savePath);
        });
}

void FileBridge::finishPackage(std::uint64_t generation, UPGRADE_TYPE type, const std::string& url,
                               const std::string& pkgVersion, const std::string& savePath) {
    // A complete download is not yet a finished app package: fetchSignature sends the closing
    // event once the signature has been checked.
    if (type == UPGRADE_TYPE::UPGRADE_TYPE_APP) return fetchSignature(generation, url, savePath);
    // Raised before the work is queued, so a ROM request arriving before the installation starts
    // is refused too. The result posted by upgradeRomPackage lowers it again.
    mRomInstalling = true;
    std::weak_ptr<FileBridge> weak = weak_from_this();
    LmGCDQueue::dispatchGlobal([weak, savePath, pkgVersion, type] {
        if (auto self = weak.lock()) self->upgradeRomPackage(savePath, pkgVersion, type);
    });
}

void FileBridge::upgradeRomPackage(const std::string& path, const std::string& pkgVersion, UPGRADE_TYPE type) {
    // Runs on a global queue, where the caller's strong reference keeps the bridge alive until the
    // device has answered.
    const auto info = DeviceManager::sharedInst()->larkDevice()->upgrade(path);
    // A missing result and a missing version are treated alike and compare as empty text. The
    // request was refused unless pkgVersion had text, so neither can pass for success: "2.1.0"
    // against "2.1.0" succeeds, "2.1.0" against nothing fails.
    const std::optional<std::string> version = info ? info->mVersion : std::nullopt;
    NvLog::i("JSBridgeImpl rom upgrade result check: " + pkgVersion + ", " + version.value_or("null"));
    const UPGRADE_STATUS status =
        pkgVersion == version.value_or("") ? UPGRADE_STATUS::UPGRADE_SUCCESS : UPGRADE_STATUS::UPGRADE_FAILED;
    std::weak_ptr<FileBridge> weak = weak_from_this();
    // The flag and the event are left to the main queue. Lowering the flag before sending lets the
    // page answer the event with a new ROM request.
    MainQueue::post([weak, status, type] {
        auto self = weak.lock();
        if (!self) return;
        self->mRomInstalling = false;
        self->sendUpgradeEnd(status, type);
    });
}

void FileBridge::fetchSignature(std::uint64_t generation, const std::string& url, const std::string& savePath) {
    const std::string folder = installerFolder();
    // Mode 0700 keeps other users out of a newly made folder. EEXIST is the normal case after the
    // first package and is accepted.
    if (folder.empty() || (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)) {
        return sendUpgradeEnd(UPGRADE_STATUS::UPGRADE_FAILED, UPGRADE_TYPE::UPGRADE_TYPE_APP);
    }
    const std::string signature = folder + "/package.sig";
    // The signature is fetched under a temporary name, so an earlier checked one stays in place
    // until the new one has passed.
    const std::string temporary = filebridge::reserveTemporary(signature);
    if (temporary.empty()) return sendUpgradeEnd(UPGRADE_STATUS::UPGRADE_FAILED, UPGRADE_TYPE::UPGRADE_TYPE_APP);
    std::weak_ptr<FileBridge> weak = weak_from_this();
    auto downloader = Downloader::create();
    // Takes the place of the package's downloader, so an interrupt now stops the signature
    // transfer. The generation is not advanced, since this is still the same upgrade.
    mDownloader = downloader;
    downloader->download(
        signatureUrl(url), temporary, {}, {}, [weak, generation, savePath, signature, temporary](bool success, const std::string& text) {
            auto self = weak.lock();
            // A failed transfer and a superseded one end the same way; the log tells them apart by
            // writing "replaced" for a transfer that did succeed.
            if (!self || generation != self->mUpgradeGeneration || !success) {
                NvLog::i("JSBridgeImpl package signature not fetched: " + (success ? std::string("replaced") : text));
                removeQuietly(temporary);
                if (self) self->sendUpgradeEnd(UPGRADE_STATUS::UPGRADE_FAILED, UPGRADE_TYPE::UPGRADE_TYPE_APP);
                return;
            }
            // Checked off the main thread (a package may be large); the answer comes back to it.
            const std::string expected = InstallerSignature::expectedSigner();
            // The block works on copies of the paths and the expected signer and reads no member
            // of the bridge, because it runs outside the main thread.
            self->mCheckQueue.dispatch_async([weak, generation, savePath, signature, temporary, expected] {
                std::string reason;
                const bool ok = InstallerSignature::verify(savePath, temporary, expected, &reason);
                MainQueue::post([weak, generation, signature, temporary, ok, reason] {
                    auto self = weak.lock();
                    // Compared a second time because another upgrade may have started while the
                    // package was being checked.
                    const bool current = self && generation == self->mUpgradeGeneration;
                    if (!ok || !current || std::rename(temporary.c_str(), signature.c_str()) != 0) {
                        NvLog::w("JSBridgeImpl package signature check failed: " + (ok ? std::string("replaced") : reason));
                        removeQuietly(temporary);
                        if (self) self->sendUpgradeEnd(UPGRADE_STATUS::UPGRADE_FAILED, UPGRADE_TYPE::UPGRADE_TYPE_APP);
                        return;
                    }
                    // Having this path is what lets actionInstallPackage proceed. It is set after
                    // the rename, so it names a file that passed the check.
                    self->mSignaturePath = signature;
                    // An app package reports UPGRADE_FINISH, meaning downloaded and checked;
                    // UPGRADE_SUCCESS is used for a ROM that the device confirms as installed.
                    self->sendUpgradeEnd(UPGRADE_STATUS::UPGRADE_FINISH, UPGRADE_TYPE::UPGRADE_TYPE_APP);
                });
            });
        });
}

void FileBridge::actionInterruptUpgrade(const Json&, const Respond& respond) {
    respond(true);
    // Just a transfer can be stopped here. A signature check or ROM installation already under way
    // continues and sends its own upgrade_end. The reset makes a second interrupt harmless.
    if (mDownloader) {
        mDownloader->cancel();
        mDownloader.reset();
    }
}

void FileBridge::actionInstallPackage(const Respond& respond) {
    NvLog::i("JSBridgeImpl actionInstallPackage, savePath: " + mSavePath.value_or(""));
    // The page learns that the request arrived. A refusal further down is written to the log and
    // sends no event.
    respond(true);
    if (!mSavePath) return;
    if (!mSignaturePath) {
        NvLog::w("JSBridgeImpl actionInstallPackage: the package has no checked signature");
        return;
    }
    // Paths and signer are read here and copied into the block, so the queue never touches members
    // that the main thread may change.
    const std::string savePath = *mSavePath;
    const std::string signature = *mSignaturePath;
    const std::string folder = installerFolder();
    const std::string expected = InstallerSignature::expectedSigner();
    std::weak_ptr<FileBridge> weak = weak_from_this();
    // The package is copied where only this user can change it; that copy is checked and opened.
    mCheckQueue.dispatch_async([weak, savePath, signature, folder, expected] {
        // An empty copy stands for failure from here on, whether there was no folder, the copying
        // failed or the verification did.
        std::string copy = folder.empty() ? std::string() : InstallerSignature::privateCopy(savePath, folder);
        // This text remains if copying fails; verify receives the variable to put its own reason
        // there.
        std::string reason = "the package could not be copied";
        if (!copy.empty() && !InstallerSignature::verify(copy, signature, expected, &reason)) {
            removeCopy(copy);
            copy.clear();
        }
        MainQueue::post([weak, copy, reason] {
            auto self = weak.lock();
            // When the bridge has gone, a good copy has no further use and is deleted here, since
            // no alert will follow to do it.
            if (copy.empty() || !self) {
                NvLog::w("JSBridgeImpl actionInstallPackage: not offered, " + reason);
                if (!copy.empty()) removeCopy(copy);
                return;
            }
            // The alert may be answered after the bridge is gone, so its callback carries its own
            // copy of the hooks and no reference to the bridge.
            const Hooks h = self->hooks();
            auto answered = [h, copy](bool exit) {
                // Declining deletes the copy. After acceptance it stays on disk, because the
                // program that opens it still needs it once this application has closed.
                if (!exit) {
                    removeCopy(copy);
                    return;
                }
                // The order matters: the package is opened while this application still runs, and
                // closeApplication comes last because nothing after it can be relied on to run.
                if (h.hideApplication) h.hideApplication();
                if (h.closeHelperApplication) h.closeHelperApplication();
                GError* error = nullptr;
                // Escapes characters that a URI cannot hold, such as spaces. A null result comes
                // with an error; otherwise the text belongs to the caller and is released with
                // g_free.
                gchar* uri = g_filename_to_uri(copy.c_str(), nullptr, &error);
                if (uri) {
                    if (!h.openUri || !h.openUri(uri)) NvLog::w("JSBridgeImpl actionInstallPackage: the package was not opened");
                    g_free(uri);
                }
                if (error) g_error_free(error);
                if (h.closeApplication) h.closeApplication();
            };
            // A false return means that no alert is showing and no answer will come, so the copy
            // has to be removed here.
            if (!h.showAlert || !h.showAlert(INSTALL_ALERT_TEXT, answered)) {
                NvLog::i("JSBridgeImpl actionInstallPackage: no window for the alert");
                removeCopy(copy);
            }
        });
    });
}
