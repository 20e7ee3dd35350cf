#pragma once
// The page's file operations: application and firmware upgrade packages ("startUpgradeDownload",
// "interruptUpgrade", "installPackage"), export downloads ("exportFileZip", "resetExportFileZip",
// "getExportFileList", "stopAllExportFile") and revealing a saved file ("openFilePath").
//
// Handlers, downloads and dialogs run on the main thread; a firmware package is installed on a
// background thread. The desktop services it needs (save dialog, alert, helper notification, close
// flow, toast) come in through Hooks, which the program fills; each defaults to doing nothing (a
// cancelled dialog, no window). Made with std::make_shared: handlers and callbacks hold it weakly.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "DeviceBridge/DeviceBridgeExport.h"
#include "DeviceBridge/ExportFileInfo.h"
#include "NvCommonLib/LmGCDQueue.h"
#include "Model/cloud/Downloader.h"
#include "WebBridge/IBridge.h"

// The page handlers of the file bridge, in registration order.
enum class FileAction {
    StartUpgradeDownload,
    InterruptUpgrade,
    InstallPackage,
    ExportFileZip,
    ResetExportFileZip,
    GetExportFileList,
    StopAllExportFile,
    OpenFilePath,
};
MEETINGDEVICEBRIDGE_EXPORT const char* fileActionName(FileAction action);

class MEETINGDEVICEBRIDGE_EXPORT FileBridge : public IBridge, public std::enable_shared_from_this<FileBridge> {
public:
    using Json = nlohmann::json;
    using Respond = NvJSBridge::Respond;

    enum class UPGRADE_TYPE { INVALID, UPGRADE_TYPE_ROM, UPGRADE_TYPE_APP, UPGRADE_TYPE_H5 };
    enum class UPGRADE_STATUS : int { UPGRADE_FINISH = 2, UPGRADE_SUCCESS = 1, UPGRADE_FAILED = -1 };
    // "", "rom", "app", "h5".
    static const char* typeText(UPGRADE_TYPE type);

    static constexpr const char* INSTALL_ALERT_TEXT = "升级App需要先关闭软件，再手动安装升级包，是否现在退出?";
    static constexpr const char* DOWNLOADING_TOAST =
        "The current file is being downloaded. Please do not download it repeatedly.";
    static constexpr const char* MISSING_FILE_TOAST = "文件不存在";
    static constexpr const char* SIGNATURE_SUFFIX = ".sig";
    static constexpr const char* TOKEN_HEADER = "QOLA-VESK-AUTH";
    static constexpr const char* VERSION_HEADER = "appVersion";
    static constexpr std::int64_t EXPORT_REPORT_BYTES = 5000;

    struct Hooks {
        // The save dialog proposing the name; answers (success, chosen path, chosen name).
        std::function<void(const std::string& fileName,
                           std::function<void(bool success, const std::string& path, const std::string& name)>)>
            showSavePanel;
        // The "Tips" alert with the text and the buttons "Exit" and "Cancel" on the main window; answers
        // true for "Exit". Returns false (and never answers) when there is no window to show it on.
        std::function<bool(const std::string& text, std::function<void(bool exit)>)> showAlert;
        std::function<void()> hideApplication;
        // Tells the helper application to quit.
        std::function<void()> closeHelperApplication;
        // The application's close flow, which ends the process.
        std::function<void()> closeApplication;
        // Hands a file:// URI to its default handler; true when handed over. Defaults to the desktop's.
        std::function<bool(const std::string& uri)> openUri;
        // A short notice on the main window.
        std::function<void(const std::string& text)> toast;
    };

    FileBridge();
    ~FileBridge() override;

    void setHooks(Hooks hooks);

    void registerBridge(const std::shared_ptr<NvJSBridge>& bridge) override;
    void registerHandlers();

    // Upgrade packages.
    void actionStartUpgradeDownload(const Json& data, const Respond& respond);
    void downloadPackage(UPGRADE_TYPE type, const std::string& url, const std::string& pkgVersion,
                         const std::string& savePath);
    // Blocks for the device's upgrade (20 s and more); runs on a background thread.
    void upgradeRomPackage(const std::string& path, const std::string& pkgVersion, UPGRADE_TYPE type);
    void actionInterruptUpgrade(const Json& data, const Respond& respond);
    void actionInstallPackage(const Respond& respond);
    void sendUpgradeProgress(int progress, UPGRADE_TYPE type, int status);
    void sendUpgradeEnd(UPGRADE_STATUS status, UPGRADE_TYPE type);

    // Export downloads and files.
    void actionExportFileZip(const Json& data, const Respond& respond);
    void actionResetExportFileZip(const Json& data, const Respond& respond);
    void actionGetExportFileList(const Respond& respond);
    void actionStopAllExportFile(const Respond& respond);
    void actionOpenFilePath(const Json& data, const Respond& respond);
    void restartExportFile(const std::shared_ptr<ExportFileInfo>& info);
    void downloadExportFile(const std::shared_ptr<Downloader>& downloader, const std::string& url,
                            const std::string& savePath, const std::shared_ptr<ExportFileInfo>& info);
    void sendExportFileState(const ExportFileInfo& info);

    // The request header fields of an export download: the version always, the user's token only for
    // an https address of the back-end host.
    static std::map<std::string, std::string> exportHeaders(const std::string& url);
    // The address without its query and fragment: the only form of an address that is logged.
    static std::string loggableUrl(const std::string& url);
    // Where a package's signature is published: its address with ".sig" after the path.
    static std::string signatureUrl(const std::string& url);

    std::vector<std::shared_ptr<ExportFileInfo>> mFileList;
    std::shared_ptr<Downloader> mDownloader;
    std::optional<std::string> mSavePath;

private:
    void finishPackage(std::uint64_t generation, UPGRADE_TYPE type, const std::string& url,
                       const std::string& pkgVersion, const std::string& savePath);
    void fetchSignature(std::uint64_t generation, const std::string& url, const std::string& savePath);
    void revealFile(const std::string& filePath);
    Hooks hooks() const { return mHooks; }

    Hooks mHooks;
    std::uint64_t mUpgradeGeneration = 0;  // of the latest package download
    std::uint64_t mPanelRequest = 0;       // of the latest save dialog for a package
    // The signature of the last application package, kept privately for its installation.
    std::optional<std::string> mSignaturePath;
    std::atomic<bool> mRomInstalling{false};
    // Signature checks and package copies, one at a time and in order.
    LmGCDQueue mCheckQueue{"FileBridge.check"};
};
