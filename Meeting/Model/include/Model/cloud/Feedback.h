#pragma once
// The user's feedback: the text and the application's logs packed into one zip archive in the log
// folder and uploaded to the back end; archives that were not accepted go out again with the next
// feedback of the same user.
#include <cstdint>
#include <functional>
#include <string>

#include "Model/ModelExport.h"

class MEETINGMODEL_EXPORT Feedback {
public:
    using UploadResult = std::function<void(bool accepted)>;
    // Told of each feedback made: the text and the archive's file name (main thread).
    using MonitorHook = std::function<void(const std::string& text, const std::string& archiveName)>;

    // Files of the log folder larger together than this are left out, oldest first; a note in the
    // archive ("omitted.txt") names them and the cap.
    static constexpr std::uint64_t DEFAULT_ARCHIVE_CAP = 64ull * 1024 * 1024;

    // Writes the text, gathers and zips the logs off the caller's thread, then uploads the new archive
    // (uploadResult gets its verdict, once, on the main thread) and the earlier archives of the same
    // user. Returns at once.
    void archiveLog(const std::string& text, UploadResult uploadResult);
    // Uploads one archive; deletes it when accepted; then uploadResult(verdict) on the main thread.
    void uploadZipFile(const std::string& userId, const std::string& zipPath, UploadResult uploadResult);

    static void setMonitorHook(MonitorHook hook);
    // Where the system keeps crash reports (default "/var/crash").
    static void setSystemCrashDir(const std::string& dir);
    static void setArchiveCap(std::uint64_t bytes);

    // The mobile part of an archive name "Mac_<mobile>_<yyyyMMddHHmmss>.zip"; empty when the name is
    // not of that form.
    static std::string archiveOwner(const std::string& fileName);
    // The mobile as it goes into an archive name: "unknow" when empty; characters other than letters,
    // digits, "+" and "-" become "-".
    static std::string archiveMobile(const std::string& mobile);
};
