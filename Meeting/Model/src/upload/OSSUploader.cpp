/*
 * Writes the incoming data of one live object into numbered .mp3 part files and appends those
 * parts, in order, to one object in cloud storage. start names the object, feedData fills a part
 * and moves on to the next, and stop closes the last one; finished parts go to passStep on
 * mLmGCDQueue, which sends one part and queues itself again. Folders left by earlier runs are sent
 * by historyUpload. Both ways meet in syncUploadFile, which uses the positions in OSSUploadDB to
 * avoid sending a part twice. mLock guards the shared state and is not recursive, so methods
 * ending in Locked expect it held and network calls run without it.
 */
#include "Model/upload/OSSUploader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

#include "Model/cloud/EnvConfig.h"
#include "Model/upload/OSSUploadDB.h"
#include "Model/store/TovUserInfoManager.h"
#include "NvCommonLib/FileUtils.h"
#include "NvCommonLib/LmGCDQueue.h"
#include "NvCommonLib/LmPrefManager.h"
#include "NvCommonLib/NvLog.h"
#include "NvPlatformNet/NvHttpClient.h"
#include "NvPlatformNet/NvOssClient.h"

namespace fs = std::filesystem;

#ifndef NV_OSS_ENDPOINT
// Last choice of endpoint(), after the environment variable and the preference; a build may define
// its own value.
#define NV_OSS_ENDPOINT "https://oss.cantoradesk.example"
#endif

namespace {

// Names in a folder; nullopt when it cannot be listed (missing, not a folder).
std::optional<std::vector<std::string>> listDir(const std::string& path) {
    std::error_code ec;
    // symlink_status does not follow links, so a link to a folder counts as not a folder.
    if (!fs::is_directory(fs::symlink_status(path, ec))) return std::nullopt;
    std::vector<std::string> names;
    for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) names.push_back(it->path().filename().string());
    // A listing that breaks off midway is dropped, so callers do not take a partial one for the
    // whole folder.
    if (ec) return std::nullopt;
    return names;
}

void sortParts(std::vector<std::string>& names) {
    // Sorts by number, since as text "10.mp3" would come before "2.mp3" and the parts would be
    // appended in the wrong order. Names without leading digits count as 0 and move to the front,
    // where the upload loops find and remove those that are not .mp3 files.
    std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        const auto na = OSSUploader::partNumber(a), nb = OSSUploader::partNumber(b);
        return na != nb ? na < nb : a < b;
    });
}

// Highest part number among the part files of a folder (0 when it holds none).
std::int64_t highestPart(const std::string& dir) {
    std::int64_t highest = 0;
    if (const auto names = listDir(dir)) {
        for (const auto& name : *names) {
            if (name.find(".mp3") != std::string::npos) highest = std::max(highest, OSSUploader::partNumber(name));
        }
    }
    return highest;
}

// Creates the file when it is missing; one that exists keeps its bytes.
bool createKeeping(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

std::string removeFile(const std::string& path) {
    std::error_code ec;
    fs::remove(path, ec);
    // Removing a file that does not exist is no error and also gives "(null)".
    return ec ? ec.message() : std::string("(null)");
}

bool isExpiryCode(const std::string& code) {
    // Codes on which syncUploadFile fetches new credentials although the clock still accepts the
    // old ones.
    return code == "SecurityTokenExpired" || code == "InvalidAccessKeyId" || code == "InvalidSecurityToken";
}

std::int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

// Takes ownership of fd. The previous file is flushed to disk before it is closed, so a part is
// synced before feedData or stop hands it to the upload. A negative fd, as from a failed open,
// leaves the handle empty.
void OSSUploader::PartFile::reset(int fd) {
    if (mFd >= 0) {
        ::fsync(mFd);
        ::close(mFd);
    }
    mFd = fd;
}

OSSUploader& OSSUploader::sharedInstance() {
    static OSSUploader* instance = [] {
        static OSSUploader shared(OSSUploadDB::sharedInstance());
        return &shared;
    }();
    return *instance;
}

OSSUploader::OSSUploader(OSSUploadDB& db) : mDB(db), mLmGCDQueue(std::make_unique<LmGCDQueue>("OSS")) {}

OSSUploader::~OSSUploader() = default;

// The id becomes a folder name and a piece of the object key, so characters such as '/' and '.'
// are refused. The rule holds for the reversed id as well, which lets historyUpload apply it to
// folder names.
bool OSSUploader::isValidObjectId(const std::string& objectId) {
    return !objectId.empty() && objectId.size() <= MAX_OBJECT_ID &&
           std::all_of(objectId.begin(), objectId.end(), [](unsigned char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
           });
}

// "abc1" becomes "1cba". start applies this once; from there on the reversed form is the key for
// the folder, the table rows and the stored object.
std::string OSSUploader::reverse(const std::string& text) { return std::string(text.rbegin(), text.rend()); }

std::string OSSUploader::formatObjectKey(const std::string& key) {
    // Key "1cba" becomes "prod/v1/1cba.mp3", or "beta/v1/1cba.mp3" in a beta or test environment.
    return std::string(EnvConfig::isBetaOrTest() ? "beta/v1/" : "prod/v1/") + key + ".mp3";
}

std::string OSSUploader::endpoint() {
    // The environment variable comes first, then the preference; one that is set but empty is
    // passed over.
    if (const char* v = std::getenv(ENDPOINT_ENV); v && *v) return v;
    const auto p = LmPrefManager::objectForKey(ENDPOINT_PREF);
    if (p && p->is_string() && !p->get_ref<const std::string&>().empty()) return p->get<std::string>();
    return NV_OSS_ENDPOINT;
}

// Reads the leading digits: "12.mp3" gives 12, "tmp.mp3" gives 0. Stopping after 18 digits keeps
// the value inside int64.
std::int64_t OSSUploader::partNumber(const std::string& name) {
    std::int64_t n = 0;
    for (std::size_t i = 0; i < name.size() && i < 18 && name[i] >= '0' && name[i] <= '9'; ++i) n = n * 10 + (name[i] - '0');
    return n;
}

std::string OSSUploader::ensureRootLocked() {
    // A failure to make the cache folder is not remembered: the path stays empty and the next call
    // tries again.
    if (rootPathValue.empty()) {
        const auto cache = FileUtils::createCacheDir();
        if (cache) rootPathValue = *cache + "/Cache";
    }
    return rootPathValue;
}

std::string OSSUploader::rootPath() {
    std::lock_guard<std::mutex> lock(mLock);
    return ensureRootLocked();
}

std::int64_t OSSUploader::expiration() {
    std::lock_guard<std::mutex> lock(mLock);
    return mExpiration;
}

void OSSUploader::drain() {
    // The empty block makes the caller wait its turn in the queue. Steps queued after it are not
    // waited for.
    mLmGCDQueue->dispatch_sync([] {});
}

// Makes up to four attempts, 50 ms apart. feedData calls this with mLock held, so a failing disk
// can hold up other users of the lock for about 150 ms.
bool OSSUploader::createFileWithRetry(const std::string& path) {
    bool ok = createKeeping(path);
    if (!ok) NvLog::w("OSSUploader createFile Failed, " + path);
    for (int i = 0; !ok && i < 3; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ok = createKeeping(path);
        if (!ok) NvLog::w("OSSUploader createFile Failed " + std::to_string(i) + ", " + path);
    }
    return ok;
}

bool OSSUploader::createDirWithRetry(const std::string& path) {
    bool ok = FileUtils::createDir(path);
    if (!ok) NvLog::w("OSSUploader createDir Failed, " + path);
    for (int i = 0; !ok && i < 3; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ok = FileUtils::createDir(path);
        if (!ok) NvLog::w("OSSUploader createDir Failed " + std::to_string(i) + ", " + path);
    }
    return ok;
}

// ---- credentials ----

void OSSUploader::updateToken(std::function<void()> completion) {
    // completion runs after new credentials are in place. Without a user token, without a response
    // or with a refused reply it is not called, and the present client and expiration stay as they
    // are.
    const std::string token = TovUserInfoManager::getUserToken();
    if (token.empty()) return;
    NvHttpRequest request;
    request.method = "POST";
    request.url = "https://" + EnvConfig::getHostUrl() + TOKEN_PATH;
    request.headers.add("QOLA-VESK-AUTH", token);
    request.defaultHeaders = false;
    request.validateStatus = false;
    NvHttpClient::shared().send(std::move(request), [this, completion = std::move(completion)](const NvHttpResult& r) {
        const std::string body = r.response ? r.response->body : std::string();
        // Parsing without exceptions turns a broken body into a value that is no object, which the
        // checks below reject.
        const auto json = nlohmann::json::parse(body, nullptr, false);
        const std::string code = json.is_object() && json.contains("code") ? json["code"].dump() : std::string("(null)");
        NvLog::i("OSSUploader updateToken result: " + code + ", error:" + (r.response ? std::string("(null)") : r.error));
        if (!r.response) return;
        // The code must be the string "0"; a numeric 0 does not match.
        if (!json.is_object() || !json.contains("code") || json["code"] != "0" || !json.contains("data") || !json["data"].is_object()) {
            return;
        }
        const auto& data = json["data"];
        auto text = [&](const char* key) {
            return data.contains(key) && data[key].is_string() ? data[key].get<std::string>() : std::string();
        };
        std::int64_t expiration = 0;
        if (data.contains("expiration")) {
            const auto& e = data["expiration"];
            if (e.is_number_integer()) {
                expiration = e.get<std::int64_t>();
            } else if (e.is_string()) {
                const std::string s = e.get<std::string>();
                // At most 18 digits, so that stoll cannot overflow and throw. Other text leaves
                // the expiration at 0.
                if (!s.empty() && s.size() <= 18 && std::all_of(s.begin(), s.end(), [](unsigned char c) { return c >= '0' && c <= '9'; })) {
                    expiration = std::stoll(s);
                }
            }
        }
        {
            // The lock ends with this block because setupOSSClient takes mLock itself.
            std::lock_guard<std::mutex> lock(mLock);
            mExpiration = expiration + TOKEN_VALIDITY_ADD_MS;
        }
        setupOSSClient(text("accessKeyId"), text("accessKeySecret"), text("securityToken"));
        // Comes last: historyUpload, passed in by create and syncUploadFile, checks the new
        // expiration and then sends with the new client.
        if (completion) completion();
    });
}

void OSSUploader::setupOSSClient(const std::string& accessKeyId, const std::string& secretKeyId, const std::string& securityToken) {
    auto created = std::make_shared<NvOssClient>(endpoint(), NvOssCredentials{accessKeyId, secretKeyId, securityToken});
    {
        std::lock_guard<std::mutex> lock(mLock);
        // An append under way holds its own shared_ptr to the previous client, which lives until
        // that append is done.
        client = std::move(created);
    }
    NvLog::i("OSSUploader setupClient success.");
}

bool OSSUploader::isTokenExpiration() {
    std::int64_t expiration = 0;
    {
        std::lock_guard<std::mutex> lock(mLock);
        expiration = mExpiration;
    }
    // Current times in milliseconds, about 1.7e12, are far below 2^53, so going through double
    // keeps them exact.
    const auto diff = static_cast<std::int64_t>(static_cast<double>(expiration) - static_cast<double>(nowMs()));
    // Credentials count as expired once no more than TOKEN_MARGIN_MS is left, ahead of their
    // recorded end.
    if (diff > TOKEN_MARGIN_MS) return false;
    NvLog::i("OSSUploader check tokenExpirationDiff: " + std::to_string(diff));
    return true;
}

void OSSUploader::checkTokenExpiration() {
    // The renewal may still be running when this returns, so callers ask isTokenExpiration again
    // before they send.
    if (isTokenExpiration()) updateToken({});
}

// ---- the live meeting ----

void OSSUploader::create() {
    std::string root;
    {
        std::lock_guard<std::mutex> lock(mLock);
        root = ensureRootLocked();
    }
    if (!root.empty()) createDirWithRetry(root);
    // Leftovers wait for credentials, since historyUpload gives up at once without valid ones.
    updateToken([this] { historyUpload(); });
}

void OSSUploader::closePartLocked() { fileHandle.reset(); }

void OSSUploader::start(const std::string& objectId) {
    if (!isValidObjectId(objectId)) {
        {
            // A refused start also ends the object that was live. With objectKey empty feedData
            // opens no file, and mStartRefused makes the next stop report false.
            std::lock_guard<std::mutex> lock(mLock);
            closePartLocked();
            objectKey.clear();
            writeBucketCount = 0;
            writeBucketIndex = -1;
            mStartRefused = true;
        }
        NvLog::e("OSSUploader start refused: the object id is not 1 to 128 letters, digits, '-' or '_'");
        return;
    }
    bool ok = false;
    std::string key;
    {
        std::lock_guard<std::mutex> lock(mLock);
        closePartLocked();
        mStartRefused = false;
        key = reverse(objectId);
        objectKey = key;
        // Parts of an earlier run of this object may still wait on disk: go on from its last confirmed position.
        const auto row = mDB.queryById(key);
        mObjects[key].pos = row ? row->positon : 0;
        writeBucketCount = 0;
        // 0 means started with no part chosen yet, which makes the next feedData pick a number.
        // Positive values are the number of the current part, and -1 is set when writing ends.
        writeBucketIndex = 0;
        mWriteError = 0;
        // Inserted after the query above, which would otherwise find this row for a new object. If
        // an older row exists, it keeps winning in queryById.
        mDB.insert(OSSInfo::initWithObjectId(key, 0));
        const std::string root = ensureRootLocked();
        objectFileDir = root + "/" + key;
        ok = !root.empty() && createDirWithRetry(objectFileDir);
    }
    // Outside the lock, because the check takes mLock itself.
    checkTokenExpiration();
    NvLog::i("OSSUploader start: " + key + ", ret:" + std::to_string(ok ? 1 : 0));
}

void OSSUploader::feedData(const std::string& data) {
    std::string finished;
    {
        std::lock_guard<std::mutex> lock(mLock);
        // The count is tested before the write and raised after it, so a part takes BUCKET_WRITES
        // + 1 calls. With a limit of 2, the calls that find 0, 1 and 2 share a part, and the one
        // that finds 3 begins the next.
        if (writeBucketIndex == 0 || writeBucketCount > BUCKET_WRITES) {
            closePartLocked();
            // On the first call of a run no part of this run has been filled, so there is nothing
            // to send yet.
            if (writeBucketIndex > 0) finished = objectKey;
            writeBucketCount = 0;
            // The first part of a run comes after any part an earlier run of this object left unsent.
            writeBucketIndex = writeBucketIndex > 0 ? writeBucketIndex + 1 : highestPart(objectFileDir) + 1;
        }
        // Also reached when an open failed or writePartLocked dropped the file: the handle is
        // empty, and the same part number is tried again.
        if (!fileHandle && writeBucketIndex >= 0 && !objectKey.empty()) {
            const std::string name = std::to_string(writeBucketIndex) + ".mp3";
            const std::string path = objectFileDir + "/" + name;
            const bool ok = createFileWithRetry(path);
            // A part of this name from an earlier run of the same meeting is gone: so is its start.
            mDB.deletePartStart(objectKey, name);
            NvLog::i("OSSUploader createFile, ret = " + std::to_string(ok ? 1 : 0) + ", " + path);
            const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
            // Copied at once, because later calls may overwrite errno.
            const int openError = errno;
            fileHandle.reset(fd);
            filePath = path;
            if (!fileHandle) noteWriteLocked(openError, path);
        }
        if (fileHandle) writePartLocked(data, filePath);
        // Counts calls, including those whose data could not be written, so a failing file does
        // not stop the move to the next part.
        writeBucketCount += 1;
    }
    // Both calls below take mLock, so they wait until the block above has released it.
    if (!finished.empty()) {
        checkTokenExpiration();
        triggerUpload(finished, false);
    }
}

// Straight to the file, no buffer of our own: what the engine handed in survives a crash of the
// application. A write that does not reach the file whole (the disk is full) is taken back, so that
// the part holds whole writes only; its bytes are dropped.
void OSSUploader::writePartLocked(const std::string& data, const std::string& path) {
    const int fd = fileHandle.fd();
    struct stat st {};
    // The length before the write is the point to return to; -1 records that it could not be
    // learned.
    const off_t before = ::fstat(fd, &st) == 0 ? st.st_size : -1;
    std::size_t done = 0;
    int error = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            // A write of 0 bytes sets no errno and is treated as EIO, since trying again could
            // loop forever.
            error = n < 0 ? errno : EIO;
            break;
        }
    }
    // With 4000 bytes in the part and 600 of 1000 new ones written before the error, the file is
    // cut back to 4000.
    if (error != 0 && (before < 0 || ::ftruncate(fd, before) != 0)) {
        // A torn write that cannot be taken back: the part is not sent, and the next write starts it anew.
        NvLog::e("OSSUploader feedData: part dropped, a failed write could not be taken back: " + path + ": " +
                 std::error_code(errno, std::generic_category()).message());
        fileHandle.reset();
        removeFile(path);
    }
    noteWriteLocked(error, path);
}

// One line when writes start failing, with the cause, and one when they succeed again.
void OSSUploader::noteWriteLocked(int error, const std::string& path) {
    // Looks at changes between failing and succeeding: a second error in a row, even a different
    // one, is stored without a new log line.
    if (error != 0 && mWriteError == 0) {
        NvLog::e("OSSUploader feedData: write failed, bytes are dropped until a write succeeds: " + path + ": " +
                 std::error_code(error, std::generic_category()).message() + " (errno " + std::to_string(error) + ")");
    } else if (error == 0 && mWriteError != 0) {
        NvLog::i("OSSUploader feedData: writes succeed again, " + path);
    }
    mWriteError = error;
}

int OSSUploader::writeError() {
    std::lock_guard<std::mutex> lock(mLock);
    // The errno of the latest open or write, 0 when it went well; start resets it.
    return mWriteError;
}

void OSSUploader::stop(UploadResultBlock completion) {
    std::string key;
    bool refused = false;
    {
        std::lock_guard<std::mutex> lock(mLock);
        closePartLocked();
        writeBucketCount = 0;
        writeBucketIndex = -1;
        key = objectKey;
        refused = mStartRefused;
        mStartRefused = false;
        // Parked under the key until finish calls it. When there is no live object it is not moved
        // and is answered below.
        if (!key.empty() && completion) mObjects[key].completions.push_back(std::move(completion));
        // Cleared before the upload is triggered, because passStep leaves the current part of the
        // live object alone and would otherwise skip the last one.
        objectKey.clear();
    }
    if (key.empty()) {
        // Without a live object there is nothing to send, which counts as success unless the
        // preceding start was refused.
        if (completion) completion(!refused);
        return;
    }
    NvLog::i("OSSUploader stop");
    checkTokenExpiration();
    triggerUpload(key, true);
}

void OSSUploader::finish(const std::string& key, bool success) {
    std::vector<UploadResultBlock> completions;
    {
        std::lock_guard<std::mutex> lock(mLock);
        const auto it = mObjects.find(key);
        // Swapping the list out under the lock means a second finish for the same key does not
        // call a completion twice. They run after the lock is released, so a completion may call
        // back into the uploader.
        if (it != mObjects.end()) completions.swap(it->second.completions);
    }
    for (auto& c : completions) c(success);
}

void OSSUploader::triggerUpload(const std::string& key, bool isLast) {
    if (isTokenExpiration()) {
        NvLog::w("OSSUploader triggerUpload: " + key + ". but tokenExpiration!!!");
        // The parts stay on disk for a later pass. A pass before the last has no result to report.
        if (isLast) finish(key, false);
        return;
    }
    mLmGCDQueue->dispatch_async([this, key, isLast] { passStep(key, isLast); });
}

// Handles the front file of the folder and queues the next pass, so other work can run on the
// queue between two parts.
void OSSUploader::passStep(const std::string& key, bool isLast) {
    NvLog::i("OSSUploader triggerUpload: " + key);
    const std::string root = rootPath();
    if (!listDir(root)) {
        if (isLast) finish(key, false);
        return;
    }
    auto names = listDir(root + "/" + key);
    if (!names || names->empty()) {
        // A folder that is missing or empty has nothing left to send, which is success. A root
        // that cannot be listed, above, is failure.
        if (isLast) finish(key, true);
        return;
    }
    sortParts(*names);
    const std::string first = names->front();
    std::int64_t pos = 0;
    {
        std::lock_guard<std::mutex> lock(mLock);
        // The front has the lowest number, so reaching the part being written means that the
        // earlier ones are gone. feedData or stop triggers a pass again once it is closed.
        if (key == objectKey && partNumber(first) == writeBucketIndex) return;  // the part being written
        pos = mObjects[key].pos;
    }
    const bool onlyOne = names->size() == 1;
    const std::string path = root + "/" + key + "/" + first;
    if (first.find(".mp3") == std::string::npos) {
        NvLog::i("OSSUploader triggerUpload remove invalid File, firstFile: " + first);
        removeFile(path);
        triggerUpload(key, isLast);
        return;
    }
    NvLog::i("OSSUploader triggerUpload begin, objId: " + key + ", pos: " + std::to_string(pos) + ", IsLast:(" +
             std::to_string(isLast) + "," + std::to_string(onlyOne) + ") firstFile: " + first);
    // The first value says whether to go on with the next part, the second where the next append
    // belongs.
    const auto [success, next] = syncUploadFile(path, key, pos);
    NvLog::i(std::string("OSSUploader triggerUpload end, ret = ") + (success ? "success" : "failed") + ", objId: " + key +
             ", nextPos:" + std::to_string(next) + ", firstFile: " + first);
    // Taken over after a failure too, because syncUploadFile may have learned the object's real
    // end.
    if (next >= 0) {
        std::lock_guard<std::mutex> lock(mLock);
        mObjects[key].pos = next;
    }
    // The pass ends here so that no later part overtakes this one; the next pass begins with the
    // same file.
    if (!success) {
        if (isLast) finish(key, false);
        return;
    }
    // The folder's single part is done, so waiting completions can be told now. The pass queued
    // below reports again, but finish has already taken them out.
    if (onlyOne) finish(key, true);
    triggerUpload(key, isLast);
}

std::pair<bool, std::int64_t> OSSUploader::syncUploadFile(const std::string& path, const std::string& key, std::int64_t position) {
    NvLog::i("OSSUploader syncUploadFile: " + path + ", objectId:" + key + ", pos=" + std::to_string(position));
    const std::string part = fs::path(path).filename().string();
    // Read once into memory of its own and handed to the transport as it is: no copy of the part on
    // its way to the service, and no freed block of its size left in the heap after each append.
    const std::shared_ptr<const NvHttpBody> bytes = NvHttpBody::readFile(path);
    // A part without readable bytes adds nothing to the object. It is removed and reported as
    // success with the position unchanged, so the parts behind it can go on.
    if (!bytes || bytes->size() == 0) {
        NvLog::i("OSSUploader syncUploadFile remove invalid file: " + path);
        removeFile(path);
        mDB.deletePartStart(key, part);
        return {true, position};
    }
    const auto length = static_cast<std::int64_t>(bytes->size());
    // The position this part was first sent at is what proves later that the object holds it.
    std::optional<std::int64_t> start = mDB.queryPartStart(key, part);
    // An earlier attempt at the recorded start may have arrived without its reply reaching us.
    const bool triedBefore = start.has_value();
    // Recorded before the append: if the reply is lost, the next attempt still knows where this
    // part went.
    if (!start && mDB.setPartStart(key, part, position)) start = position;
    // A recorded start outranks the position passed in. If it cannot be stored, the passed
    // position serves for this attempt.
    const std::int64_t at = start.value_or(position);

    std::shared_ptr<NvOssClient> c;
    {
        std::lock_guard<std::mutex> lock(mLock);
        // The copy keeps this client alive through the append even if setupOSSClient replaces it
        // meanwhile.
        c = client;
    }
    NvOssResult result;
    if (c) {
        NvOssAppendRequest request;
        request.bucket = BUCKET;
        request.objectKey = formatObjectKey(key);
        request.contentDisposition = "attachment; filename=\"" + key + ".mp3\"";
        request.position = at;
        request.body = bytes;
        request.progress = [](std::int64_t step, std::int64_t sent, std::int64_t total) {
            NvLog::i("OSSUploader uploadProgress: " + std::to_string(step) + ", " + std::to_string(sent) + ", " + std::to_string(total));
        };
        result = c->appendObject(request);
    } else {
        result.error = "no object storage client";
    }
    // The object holds the part: the position after it goes into the table first, then the part is
    // deleted. When the table cannot be written (the disk is full) the position lives on in memory,
    // where the next append of this object takes it from; a part kept would go again at the new end.
    auto settle = [&](std::int64_t next) {
        const bool stored = mDB.updateById(key, next);
        std::string removed = removeFile(path);
        mDB.deletePartStart(key, part);
        if (!stored) removed += ", position not stored, kept in memory";
        return removed;
    };
    if (result.success) {
        // Without a position in the reply it is computed: 1200 bytes appended at 5000 give 6200.
        const std::int64_t next = result.nextAppendPosition.value_or(at + length);
        const std::string removed = settle(next);
        NvLog::i("OSSUploader uploadFile: objectKey: " + formatObjectKey(key) + ", append object success!, nextPosition: " +
                 std::to_string(next) + ", remove error:" + removed);
        return {true, next};
    }
    NvLog::i("OSSUploader uploadFile: append object failed, error: " + result.error);
    if (isExpiryCode(result.errorCode)) {
        // The service says the credentials are no longer good, whatever the clock says: renew them,
        // and send the leftovers once they have come.
        {
            std::lock_guard<std::mutex> lock(mLock);
            // Zero makes isTokenExpiration true, so further passes hold back until updateToken has
            // stored a new value.
            mExpiration = 0;
        }
        updateToken([this] { historyUpload(); });
    }
    // Separates a position read from the service from the 0 that checkErrorCode returns when it
    // learned none. Without it that 0 could be recorded as the start of this part.
    bool known = false;
    const std::int64_t n = checkErrorCode(result, key, &known);
    NvLog::i("OSSUploader uploadFile: append object failed. objectId=" + key + ", pos=" + std::to_string(at) +
             ", fileLen=" + std::to_string(length) + ", nextPosition=" + std::to_string(n));
    // The failure was no position mismatch, so the recorded start still stands and the part is
    // tried there again.
    if (n < 0) return {false, at};
    // For example, 1200 bytes were sent at 5000 and the reply was lost. The retry at 5000 is
    // refused, the object ends at 6200, and 6200 >= 5000 + 1200 shows that the part is there.
    // Sending it at 6200 would store it twice. An end of 5500 would not pass the test.
    if (triedBefore && known && n >= at + length) {
        // Sent at this start before, and the object reaches past it: that attempt arrived. Nothing
        // else is ever appended at a part's start while the part exists.
        const std::string removed = settle(n);
        NvLog::i("OSSUploader uploadFile repeat, remove error:" + removed);
        return {false, n};
    }
    // Nothing of this part is at its start (the object would reach past it otherwise): it goes at
    // the object's end from now on.
    if (start && known) mDB.setPartStart(key, part, n);
    return {false, n};
}

// Finds the object's real end after a position mismatch. Gives -1 for other errors, 0 with known
// untouched when the end cannot be learned, and otherwise the end with known set to true.
std::int64_t OSSUploader::checkErrorCode(const NvOssResult& result, const std::string& key, bool* known) {
    if (result.errorCode != NvOssClient::POSITION_NOT_EQUAL) return -1;
    std::shared_ptr<NvOssClient> c;
    {
        std::lock_guard<std::mutex> lock(mLock);
        c = client;
    }
    if (!c) return 0;
    const NvOssResult head = c->headObject(BUCKET, formatObjectKey(key));
    NvLog::i("OSSUploader query HEADMeta, objectId:" + key + ", " + (head.success ? std::string("(null)") : head.error) + ", " +
             std::to_string(head.status));
    if (!head.success) return 0;
    std::optional<std::string> value = head.headers.get(NvOssClient::NEXT_POSITION_HEADER);
    // Content-Length stands in when the position header is absent: the next append belongs at the
    // object's present length.
    if (!value) value = head.headers.get("Content-Length");
    // Digits alone, at most 18, so that stoll below neither throws nor overflows.
    if (!value || value->empty() || value->size() > 18 ||
        !std::all_of(value->begin(), value->end(), [](unsigned char ch) { return ch >= '0' && ch <= '9'; })) {
        return 0;
    }
    if (known) *known = true;
    return std::stoll(*value);
}

// ---- leftovers ----

void OSSUploader::historyUpload() {
    checkTokenExpiration();
    // The renewal started above carries no completion, so with expired credentials this run ends
    // and the folders wait for another call.
    if (isTokenExpiration()) {
        NvLog::w("OSSUploader historyUpload. but tokenExpiration!!!");
        return;
    }
    mLmGCDQueue->dispatch_async([this] {
        const std::string root = rootPath();
        const auto names = listDir(root);
        if (!names || names->empty()) {
            NvLog::i("OSSUploader Has NO History.");
            return;
        }
        for (const auto& name : *names) {
            {
                std::lock_guard<std::mutex> lock(mLock);
                // The live object belongs to passStep. Compared for each name, because a meeting
                // can start while earlier folders are being sent.
                if (name == objectKey) continue;
            }
            std::error_code ec;
            if (fs::is_regular_file(fs::symlink_status(root + "/" + name, ec))) {
                NvLog::i("OSSUploader clearEmptyObjectId: stray file");
                fs::remove(root + "/" + name, ec);
                continue;
            }
            if (!isValidObjectId(name)) {
                // start creates folders under reversed valid ids, so a name that fails the test
                // did not come from it and the folder is left alone.
                NvLog::w("OSSUploader historyUpload: skipping a folder whose name is no object key");
                continue;
            }
            // Position 0 makes the call read the stored one.
            scheduleUploadHistorySubFile(name, 0);
        }
    });
}

// Sends the parts of one folder in a loop on the queue until it is empty, a removal fails, the
// object goes live or the failures reach their limit.
void OSSUploader::scheduleUploadHistorySubFile(const std::string& key, std::int64_t historyPos) {
    const std::string dir = rootPath() + "/" + key;
    int failures = 0;
    while (true) {
        {
            std::lock_guard<std::mutex> lock(mLock);
            if (key == objectKey) return;  // the meeting was started again meanwhile
        }
        auto names = listDir(dir);
        if (!names || names->empty()) {
            std::error_code ec;
            // remove takes an empty folder but not a filled one, so a part that has appeared since
            // the listing is kept.
            fs::remove(dir, ec);
            NvLog::i("OSSUploader clearEmptyObjectId: " + key);
            // A later start of this id begins at 0. The append is then refused for its position,
            // and checkErrorCode supplies the object's real end.
            mDB._deleteById(key);
            return;
        }
        sortParts(*names);
        const std::string first = names->front();
        const std::string path = dir + "/" + first;
        if (first.find(".mp3") == std::string::npos) {
            NvLog::i("OSSUploader historyUpload remove invalid File, firstFile: " + first);
            std::error_code ec;
            // remove_all, because the entry may be a folder. Returning on an error avoids meeting
            // the same entry again without end.
            fs::remove_all(path, ec);
            if (ec) return;
            continue;
        }
        // 0 stands for no position yet, either on entry or after a failed query for the object's
        // end, so the table is asked.
        if (historyPos == 0) historyPos = mDB.queryPositonById(key);
        NvLog::i("OSSUploader historyUpload begin, objId:" + key + ", pos: " + std::to_string(historyPos) + ", firstFile: " + first);
        const auto [success, next] = syncUploadFile(path, key, historyPos);
        NvLog::i(std::string("OSSUploader historyUpload end, ret = ") + (success ? "success" : "failed") + ", objId: " + key +
                 ", nextPos:" + std::to_string(next) + ", firstFile: " + first);
        if (next >= 0) historyPos = next;
        if (success) {
            // The limit counts failures in a row, so a part that gets through clears the earlier
            // ones.
            failures = 0;
            continue;
        }
        // Below the limit the same part is tried again at once, which suits a position just
        // corrected by syncUploadFile. With expired credentials another try would be pointless.
        if (++failures >= HISTORY_RETRY_LIMIT || isTokenExpiration()) {
            NvLog::w("OSSUploader historyUpload: giving up on " + key + " for now");
            return;
        }
    }
}
