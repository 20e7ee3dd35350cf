#pragma once
// The recording upload: a meeting's MP3 bytes go into numbered part files in the meeting's folder
// of the cache ("Cache/<object key>/<n>.mp3", 601 writes per part), and each finished part is
// appended, lowest number first, to the meeting's appendable object in object storage. Parts that
// could not be sent stay on disk with the confirmed position in the upload position table, and the
// leftover upload (historyUpload) sends them later.
//
// A part is deleted only when the object provably holds it, after the position after it has been
// stored in the table (or, when the table cannot be written, kept in memory, where the next append
// takes it from): the position a part was first sent at is stored before it is sent, so a reply
// that was lost or a crash never makes a part go twice or get lost. State (position, stop
// completion) is kept per object.
//
// A part holds whole writes only: a write that does not reach the disk whole (a full disk) is taken
// back and its bytes are dropped; the failure is logged once, with its cause, until a write
// succeeds again, and writeError() tells it to the caller.
//
// start, feedData and stop come from the engine's threads, create and historyUpload from the
// bridge's; passes, appends and leftovers run on the serial queue "OSS". The fields are guarded by
// one mutex that is never held across a request or a completion.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Model/ModelExport.h"

class LmGCDQueue;
class NvOssClient;
class OSSUploadDB;
struct NvOssResult;

class MEETINGMODEL_EXPORT OSSUploader {
public:
    using UploadResultBlock = std::function<void(bool)>;

    static constexpr const char* BUCKET = "nuvoro-nvwork";
    static constexpr const char* TOKEN_PATH = "/business/oss/token";
    static constexpr std::int64_t TOKEN_VALIDITY_ADD_MS = 28800000;
    static constexpr std::int64_t TOKEN_MARGIN_MS = 30000;
    static constexpr std::int64_t BUCKET_WRITES = 600;  // a part is rotated once it holds more writes than this
    static constexpr std::size_t MAX_OBJECT_ID = 128;
    static constexpr int HISTORY_RETRY_LIMIT = 3;
    // The endpoint setting: variable, then preference, then the built-in default.
    static constexpr const char* ENDPOINT_ENV = "CANTORADESK_OSS_ENDPOINT";
    static constexpr const char* ENDPOINT_PREF = "ossEndpoint";

    static OSSUploader& sharedInstance();
    // An uploader on a table of the caller's choice (the shared one uses the shared table). It must
    // outlive the work it queues and the credential requests it sends.
    explicit OSSUploader(OSSUploadDB& db);
    ~OSSUploader();
    OSSUploader(const OSSUploader&) = delete;
    OSSUploader& operator=(const OSSUploader&) = delete;

    void create();
    // Refused (logged, nothing created, the stop reports false) unless the id is 1 to 128 letters,
    // digits, "-" or "_".
    void start(const std::string& objectId);
    void feedData(const std::string& data);
    // The cause (an errno value) of the last feedData whose bytes did not reach the open part whole;
    // 0 once a write has succeeded again, and at start.
    int writeError();
    void stop(UploadResultBlock completion);
    void historyUpload();

    void updateToken(std::function<void()> completion);
    bool isTokenExpiration();
    void checkTokenExpiration();

    static bool isValidObjectId(const std::string& objectId);
    static std::string reverse(const std::string& text);
    // "beta/v1/<key>.mp3" in DevBeta and Beta, else "prod/v1/<key>.mp3".
    static std::string formatObjectKey(const std::string& key);
    static std::string endpoint();
    // Orders part names by the number they start with (none counts as 0).
    static std::int64_t partNumber(const std::string& name);

    std::string rootPath();
    std::int64_t expiration();
    // Returns once the work queued on the "OSS" queue before the call has run.
    void drain();

private:
    struct ObjectState {
        std::int64_t pos = 0;
        std::vector<UploadResultBlock> completions;
    };
    // The open part: synced to disk and closed with it.
    class PartFile {
    public:
        PartFile() = default;
        ~PartFile() { reset(); }
        PartFile(const PartFile&) = delete;
        PartFile& operator=(const PartFile&) = delete;
        void reset(int fd = -1);
        int fd() const { return mFd; }
        explicit operator bool() const { return mFd >= 0; }

    private:
        int mFd = -1;
    };

    void setupOSSClient(const std::string& accessKeyId, const std::string& secretKeyId, const std::string& securityToken);
    void triggerUpload(const std::string& key, bool isLast);
    void passStep(const std::string& key, bool isLast);
    void scheduleUploadHistorySubFile(const std::string& key, std::int64_t historyPos);
    std::pair<bool, std::int64_t> syncUploadFile(const std::string& path, const std::string& key, std::int64_t position);
    std::int64_t checkErrorCode(const NvOssResult& result, const std::string& key, bool* known = nullptr);
    void finish(const std::string& key, bool success);
    void closePartLocked();
    void writePartLocked(const std::string& data, const std::string& path);
    void noteWriteLocked(int error, const std::string& path);
    std::string ensureRootLocked();
    bool createFileWithRetry(const std::string& path);
    bool createDirWithRetry(const std::string& path);

    OSSUploadDB& mDB;
    std::mutex mLock;
    std::shared_ptr<NvOssClient> client;
    std::string objectKey;
    std::string objectFileDir;
    std::int64_t writeBucketCount = 0;
    std::int64_t writeBucketIndex = 0;
    PartFile fileHandle;
    std::string filePath;  // of the open part
    int mWriteError = 0;
    std::string rootPathValue;
    std::unique_ptr<LmGCDQueue> mLmGCDQueue;
    std::int64_t mExpiration = 0;
    bool mStartRefused = false;
    std::map<std::string, ObjectState> mObjects;
};
