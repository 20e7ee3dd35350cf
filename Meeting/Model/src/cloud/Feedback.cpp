/*
 * Packs the feedback text, logs and crash reports into a zip in the log folder and uploads it.
 * archiveLog hands the file work to a work queue, where makeArchive runs the steps in order; the
 * uploads and the monitor hook are then posted to the main thread. An archive is deleted only when
 * the server accepts it, so one that failed stays in the folder and a later feedback sends it
 * again if its name carries the same user. Hook, crash folder and size cap are shared settings
 * behind one mutex.
 */
#include "Model/cloud/Feedback.h"

#include <dirent.h>
#include <minizip/zip.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "Model/util/AppUtils.h"
#include "Model/cloud/EnvConfig.h"
#include "Model/cloud/NetworkResponseCheckUtils.h"
#include "Model/store/TovUserInfoManager.h"
#include "NvCommonLib/FileUtils.h"
#include "NvCommonLib/LmGCDQueue.h"
#include "NvCommonLib/MainQueue.h"
#include "NvCommonLib/NvLog.h"
#include "NvMeetingKit/NvMeetingKit.h"
#include "NvPlatformNet/NvHttpClient.h"

namespace {

// Setters, the work queue and the main thread all use this, so each access takes the mutex.
// Readers copy what they need and release it before doing slow work.
struct Settings {
    std::mutex mutex;
    Feedback::MonitorHook hook;
    std::string crashDir = "/var/crash";
    std::uint64_t cap = Feedback::DEFAULT_ARCHIVE_CAP;
};
Settings& settings() {
    // Never freed, so no destructor runs at exit while queued work may still use the mutex.
    static auto* s = new Settings();  // lives for the process
    return *s;
}

LmGCDQueue& workQueue() {
    static auto* q = new LmGCDQueue("Feedback");  // lives for the process
    return *q;
}

bool contains(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

// A folder that cannot be opened gives nothing and fills error; an empty folder gives an empty
// list. The names are sorted because readdir promises no order.
std::optional<std::vector<std::string>> listNames(const std::string& dir, std::string& error) {
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), &::closedir);
    if (!d) {
        error = dir + ": " + std::strerror(errno);
        return std::nullopt;
    }
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d.get())) {
        const std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Writes a sibling file and renames it over the target, so a reader sees the old text or the
// complete new one, never half of it.
bool writeAtomically(const std::string& path, const std::string& text) {
    const std::string tmp = path + ".writing";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << text;
        // Buffered data may fail only when it is written out; the flush brings such an error into
        // the stream state before the test.
        out.flush();
        if (!out) {
            ::unlink(tmp.c_str());
            return false;
        }
    }
    return std::rename(tmp.c_str(), path.c_str()) == 0;
}

// Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole string comes back.
std::string baseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

struct Gathered {
    std::string path;
    std::uint64_t size = 0;
    std::int64_t mtime = 0;
};

// The data comes from content when it is not null, otherwise from the file at path, so one of the
// two must be given. An entry that was opened is closed even after a failed write.
bool addEntry(zipFile zf, const std::string& name, const std::string* content, const std::string* path) {
    zip_fileinfo info{};
    if (zipOpenNewFileInZip64(zf, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, Z_DEFAULT_COMPRESSION, 1) !=
        ZIP_OK) {
        return false;
    }
    bool ok = true;
    if (content) {
        ok = zipWriteInFileInZip(zf, content->data(), static_cast<unsigned>(content->size())) == ZIP_OK;
    } else {
        std::ifstream in(*path, std::ios::binary);
        ok = static_cast<bool>(in);
        std::vector<char> buf(64 * 1024);
        while (ok && in) {
            // The last read is usually short and sets the fail state, yet gcount still tells how
            // much arrived. A file of 100000 bytes is written as 65536 and then 34464.
            in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
            const auto n = in.gcount();
            if (n > 0) ok = zipWriteInFileInZip(zf, buf.data(), static_cast<unsigned>(n)) == ZIP_OK;
        }
        // Reaching the end sets the fail bit too, so only bad() tells a real read error from a
        // normal end.
        if (in.bad()) ok = false;
    }
    return zipCloseFileInZip(zf) == ZIP_OK && ok;
}

// Writes the archive under a temporary name (one no feedback takes for an archive) and renames it.
bool writeZip(const std::string& zipPath, const std::vector<Gathered>& files, const std::string& note) {
    // The leading dot is what keeps a leftover from being sent: its name still contains ".zip",
    // but archiveOwner accepts only names that begin with "Mac_".
    const std::string tmp = zipPath.substr(0, zipPath.rfind('/') + 1) + "." + baseName(zipPath) + ".incomplete";
    zipFile zf = zipOpen64(tmp.c_str(), APPEND_STATUS_CREATE);
    if (!zf) return false;
    bool ok = true;
    std::vector<std::string> used;
    for (const auto& f : files) {
        std::string name = baseName(f.path);
        // Files from the log folder and the crash folder can share a name. The second "a.crash" is
        // stored as "2-a.crash", a third as "3-a.crash".
        for (int n = 2; std::find(used.begin(), used.end(), name) != used.end(); ++n) name = std::to_string(n) + "-" + baseName(f.path);
        used.push_back(name);
        if (!addEntry(zf, name, nullptr, &f.path)) {
            ok = false;
            break;
        }
    }
    if (ok && !note.empty()) ok = addEntry(zf, "omitted.txt", &note, nullptr);
    // Runs after a failed entry as well, since zipClose also releases the handle. The rename comes
    // after it because closing writes the zip's central directory.
    if (zipClose(zf, nullptr) != ZIP_OK) ok = false;
    if (ok && std::rename(tmp.c_str(), zipPath.c_str()) != 0) ok = false;
    if (!ok) ::unlink(tmp.c_str());
    return ok;
}

std::string localTimeText() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    char buf[32];
    // Fourteen digits, the length that archiveOwner expects at the end of an archive name.
    std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
    return buf;
}

// ---- the steps of one feedback archive, on the work queue ----

// The log folder's files: those that go into the archive, and earlier archives.
struct LogFolder {
    std::vector<std::string> toArchive;
    std::vector<std::string> earlier;
};

std::optional<LogFolder> readLogFolder(const std::string& dir) {
    std::string error;
    const auto names = listNames(dir, error);
    if (!names) {
        NvLog::e("Feedback Exception: " + error);
        return std::nullopt;
    }
    LogFolder folder;
    for (const auto& name : *names) {
        // The tests look anywhere in the name and this one comes first, so "a.log.zip" is packed
        // as a log and not treated as an earlier archive.
        if (contains(name, ".crash") || contains(name, ".log") || contains(name, ".txt")) {
            NvLog::i("Feedback ++++++" + name);
            folder.toArchive.push_back(dir + "/" + name);
        } else if (contains(name, ".zip")) {
            folder.earlier.push_back(dir + "/" + name);
        }
    }
    return folder;
}

// The system's crash reports of this application.
void addSystemCrashes(const std::string& crashDir, std::vector<std::string>& toArchive) {
    std::string error;
    const auto crashes = listNames(crashDir, error);
    // An unreadable crash folder is only logged; the feedback goes out without the system's
    // reports.
    if (!crashes) {
        NvLog::e("Feedback Get System Crash File Exception: " + error);
        return;
    }
    for (const auto& name : *crashes) {
        if (contains(name, AppUtils::getAppName().c_str())) toArchive.push_back(crashDir + "/" + name);
    }
}

struct CappedFiles {
    std::vector<Gathered> files;
    std::string note;  // names what was left out; empty when nothing was
};

// The size cap: the feedback text always goes; other files are left out oldest first.
CappedFiles capFiles(const std::vector<std::string>& paths, const std::string& textPath, std::uint64_t cap) {
    CappedFiles out;
    auto& files = out.files;
    for (const auto& path : paths) {
        struct stat st{};
        // Skips what has vanished since the listing and what is not a regular file, such as a
        // folder with a matching name.
        if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        files.push_back({path, static_cast<std::uint64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtime)});
    }
    std::stable_sort(files.begin(), files.end(), [&](const Gathered& a, const Gathered& b) {
        if ((a.path == textPath) != (b.path == textPath)) return b.path == textPath;  // the text last: never dropped
        return a.mtime < b.mtime;
    });
    std::uint64_t total = 0;
    for (const auto& f : files) total += f.size;
    std::vector<std::string> omitted;
    std::size_t first = 0;
    // With a cap of 100, files of 60, 50 and 30 and a text of 10, the sum is 150; dropping the 60
    // leaves 90 and the loop stops. It also stops at the text, which therefore goes even when it
    // exceeds the cap alone.
    while (total > cap && first < files.size() && files[first].path != textPath) {
        total -= files[first].size;
        omitted.push_back(baseName(files[first].path));
        ++first;
    }
    files.erase(files.begin(), files.begin() + static_cast<std::ptrdiff_t>(first));
    if (!omitted.empty()) {
        out.note = "The archive is capped at " + std::to_string(cap) + " bytes of files; left out (oldest first):\n";
        for (const auto& n : omitted) out.note += n + "\n";
    }
    return out;
}

// Only this user's archives (and those made while nobody was logged in) go out under this id.
std::vector<std::string> archivesToResend(const std::vector<std::string>& earlier, const std::string& mobile) {
    std::vector<std::string> resend;
    for (const auto& path : earlier) {
        const std::string owner = Feedback::archiveOwner(baseName(path));
        // The mobile is never empty here, so the empty owner that archiveOwner gives for a foreign
        // name matches neither side.
        if (owner == mobile || owner == "unknow") {
            resend.push_back(path);
        } else {
            NvLog::i("Feedback: an archive of another user stays: " + baseName(path));
        }
    }
    return resend;
}

// On the main thread: the uploads under the user's id, then the monitor hook.
void uploadAndTell(const std::optional<UserInfoModel>& user, const std::string& zipPath, const std::vector<std::string>& resend,
                   const Feedback::UploadResult& uploadResult, const std::string& text) {
    MainQueue::post([user, zipPath, resend, uploadResult, text] {
        // Without a user id nothing is sent and only the hook runs; the archive stays in the
        // folder.
        if (user && user->userId) {
            const std::string id = std::to_string(*user->userId);
            Feedback().uploadZipFile(id, zipPath, uploadResult);
            // Resent archives carry no callback, so uploadResult reports on the new archive alone.
            for (const auto& path : resend) Feedback().uploadZipFile(id, path, nullptr);
        }
        Feedback::MonitorHook hook;
        {
            std::lock_guard lk(settings().mutex);
            // Copied under the lock and called after it is released, so a hook may call the
            // setters without a deadlock.
            hook = settings().hook;
        }
        if (hook) hook(text, baseName(zipPath));
    });
}

// The crash reports and texts now in the archive leave the log folder; false at the first that stays.
bool removeArchivedTexts(const std::vector<Gathered>& files) {
    for (const auto& f : files) {
        const std::string name = baseName(f.path);
        // Plain log files stay and can go into the next archive too. Files left out by the cap are
        // not in this list, so they also remain on disk.
        if (!contains(name, ".crash") && !contains(name, ".txt")) continue;
        if (::unlink(f.path.c_str()) != 0) {
            NvLog::e("Feedback Exception: " + f.path + ": " + std::strerror(errno));
            return false;
        }
    }
    return true;
}

// The order of the steps matters: the text is written before the folder is listed, so that the
// listing picks it up, and texts and reports are removed only after the zip is complete. A step
// that fails before then ends the work with the crash reports and texts still in place.
void makeArchive(const std::string& text, const Feedback::UploadResult& uploadResult) {
    const auto dir = FileUtils::createCacheLogDir();
    if (!dir) {
        NvLog::e("Feedback Exception: the log folder could not be created");
        return;
    }
    const std::string textPath = *dir + "/feedback.txt";
    if (!writeAtomically(textPath, text)) {
        NvLog::e(std::string("Feedback Exception: feedback.txt could not be written: ") + std::strerror(errno));
        return;
    }
    // Listed before the new zip exists; otherwise that zip would appear among the earlier archives
    // and be uploaded twice.
    auto folder = readLogFolder(*dir);
    if (!folder) return;
    std::string crashDir;
    std::uint64_t cap = 0;
    {
        std::lock_guard lk(settings().mutex);
        crashDir = settings().crashDir;
        cap = settings().cap;
    }
    addSystemCrashes(crashDir, folder->toArchive);
    if (folder->toArchive.empty()) return;
    const CappedFiles capped = capFiles(folder->toArchive, textPath, cap);

    const auto user = TovUserInfoManager::getUserInfo();
    // The same cleaned form goes into the file name and into the owner comparison, so a mobile
    // with replaced characters still matches its own archives.
    const std::string mobile = Feedback::archiveMobile(user && user->mobile ? *user->mobile : "");
    const std::string zipPath = *dir + "/Mac_" + mobile + "_" + localTimeText() + ".zip";
    if (!writeZip(zipPath, capped.files, capped.note)) return;

    // The uploads read only the zips, so the packed texts can be removed right after this without
    // waiting for them.
    uploadAndTell(user, zipPath, archivesToResend(folder->earlier, mobile), uploadResult, text);
    if (removeArchivedTexts(capped.files)) NvLog::i("Feedback ========applicationUploadLog========");
}

}  // namespace

void Feedback::setMonitorHook(MonitorHook hook) {
    std::lock_guard lk(settings().mutex);
    settings().hook = std::move(hook);
}
void Feedback::setSystemCrashDir(const std::string& dir) {
    std::lock_guard lk(settings().mutex);
    settings().crashDir = dir;
}
void Feedback::setArchiveCap(std::uint64_t bytes) {
    // Takes effect with the next archive that reads the settings; one already past that point
    // keeps its copied value.
    std::lock_guard lk(settings().mutex);
    settings().cap = bytes;
}

// Replaces each byte other than ASCII letters, digits, plus and minus, so "+1 (555)" becomes
// "+1--555-". No slash or underscore can get into the archive name this way. An empty mobile gives
// the fixed word that archivesToResend accepts for any user.
std::string Feedback::archiveMobile(const std::string& mobile) {
    if (mobile.empty()) return "unknow";
    std::string out = mobile;
    for (char& c : out) {
        const bool keep = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' || c == '-';
        if (!keep) c = '-';
    }
    return out;
}

std::string Feedback::archiveOwner(const std::string& fileName) {
    constexpr std::size_t TIME_LEN = 14;
    // The shortest valid name has 24 characters: the prefix, one character of owner, an
    // underscore, the time and ".zip". Testing this first keeps the subtraction below from
    // wrapping.
    if (fileName.rfind("Mac_", 0) != 0 || fileName.size() < 4 + 1 + 1 + TIME_LEN + 4) return {};
    if (fileName.compare(fileName.size() - 4, 4, ".zip") != 0) return {};
    // Counts from the end. "Mac_123_" with fourteen digits and ".zip" has 26 characters, so under
    // is 26 - 4 - 14 - 1 = 7, and the owner is the 3 characters from 4 on.
    const std::size_t under = fileName.size() - 4 - TIME_LEN - 1;
    if (fileName[under] != '_') return {};
    const std::string time = fileName.substr(under + 1, TIME_LEN);
    if (!std::all_of(time.begin(), time.end(), [](char c) { return c >= '0' && c <= '9'; })) return {};
    return fileName.substr(4, under - 4);
}

void Feedback::archiveLog(const std::string& text, UploadResult uploadResult) {
    // Returns at once; text and callback are captured by value because the work outlives this
    // call.
    workQueue().dispatch_async([text, uploadResult = std::move(uploadResult)] { makeArchive(text, uploadResult); });
}

void Feedback::uploadZipFile(const std::string& userId, const std::string& zipPath, UploadResult uploadResult) {
    const auto when = NvMeetingKit::getInstance().getTimestamp();
    const std::int64_t ts = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
    NvLog::i("Feedback uploadZipFile: " + zipPath);
    // Signed with the time cut to whole seconds, the same value that goes out in the ts header, so
    // signature and header agree.
    const auto signa = NvMeetingKit::signa(std::chrono::system_clock::time_point(std::chrono::seconds(ts)), userId, false);
    if (!signa) {
        NvLog::e("Feedback uploadZipFile: no client token could be made; the archive stays");
        // Posted, so the caller's callback does not run inside this call.
        MainQueue::post([uploadResult] {
            if (uploadResult) uploadResult(false);
        });
        return;
    }
    NvHttpRequest req;
    req.method = "POST";
    req.url = "https://" + EnvConfig::getHostUrl() + "/business/ota/device/log/upgrade?platform=mac";
    req.headers.add("userId", userId);
    req.headers.add("ts", std::to_string(ts));
    req.headers.add("signa", *signa);
    req.headers.add("appVersion", std::to_string(AppUtils::getVersionCode()));
    req.validateStatus = false;
    req.defaultHeaders = false;
    const std::string fileName = baseName(zipPath);
    NvLog::i("Feedback multipartFormData fileName: " + fileName);
    NvHttpClient::shared().uploadMultipart(
        std::move(req), {{"file", "", fileName, "application/zip", zipPath}}, {},
        [zipPath, uploadResult](const NvHttpResult& r) {
            const std::string body = r.response ? r.response->body : std::string();
            NvLog::i("Feedback responseString: " +
                     (r.response ? "HTTP " + std::to_string(r.response->status) + " " + body.substr(0, 512) : r.error));
            // A finished transfer is not enough: the code in the response body must also report
            // success.
            const bool accepted = r.success && r.response && app::NetworkResponseCheckUtils::checkCode(body).success;
            // A refused or failed archive keeps its file, which is what lets archivesToResend find
            // it later.
            if (accepted) ::unlink(zipPath.c_str());
            if (uploadResult) uploadResult(accepted);
        });
}
