#pragma once
// The object-storage side of the stand-in: the back end's temporary-credential endpoint and an OSS
// bucket of appendable objects, on the HTTPS listener.
//
// Credentials: POST /business/oss/token with exactly the header field "QOLA-VESK-AUTH" and no body
// answers {"code":"0","data":{accessKeyId, accessKeySecret, securityToken, expiration}} with fresh
// values; "expiration" is in milliseconds since 1970 and, like the real back end's, 8 hours short of
// the real end of validity (the client adds them).
//
// Objects: POST /<bucket>/<object>?append&position=<n> and HEAD /<bucket>/<object>, path-style, with
// exactly the header fields Date, Authorization, x-oss-security-token (and, for appends,
// Content-Type, Content-Disposition); anything else is refused with 400. The signature is checked
// against the credentials handed out (403 InvalidAccessKeyId / SignatureDoesNotMatch /
// SecurityTokenExpired). An append at a position other than the object's length gets 409
// PositionNotEqualToLength with the length in "x-oss-next-append-position".
//
// Objects are files under the stand-in's folder, objects/<bucket>/<object>, so a run's recordings
// can be looked at after it (scripts/run keeps the folder).
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "NvCloudStandIn/CloudServer.h"

class ObjectStorageService {
public:
    static constexpr const char* TOKEN_PATH = "/business/oss/token";
    static constexpr const char* BUCKET = "nuvoro-nvwork";
    static constexpr std::int64_t EXPIRATION_SHIFT_MS = 28800000;

    // What happens to one append request, taken in order before the ordinary handling.
    enum class Fault {
        None,
        ApplyAndDrop,  // the bytes are appended, then the connection is cut without a reply
        Refuse,        // 503 ServiceUnavailable, nothing appended
        Expire,        // every credential handed out so far expires now; 403 SecurityTokenExpired
    };

    explicit ObjectStorageService(CloudServer& server);
    static constexpr const char* OBJECTS_FOLDER = "objects";

    // The token the credential endpoint accepts (any non-empty one when empty).
    void setUserToken(std::string token) { mUserToken = std::move(token); }
    // How long new credentials are valid (default one hour).
    void setValidityMs(std::int64_t ms) { mValidityMs = ms; }
    // Replies of the credential endpoint other than "code" "0" (one per request).
    void scriptTokenReplies(std::vector<std::string> bodies) { mTokenScript.assign(bodies.begin(), bodies.end()); }
    void scriptAppendFaults(std::vector<Fault> faults) { mFaults.assign(faults.begin(), faults.end()); }
    // Called for every append that was applied, with the count of applied appends so far, before
    // the reply leaves.
    void setAppendObserver(std::function<void(int)> observer) { mAppendObserver = std::move(observer); }
    void expireCredentials();

    // Objects by name (after the server started).
    bool putObject(const std::string& name, const std::string& content);
    bool hasObject(const std::string& name) const;
    std::string object(const std::string& name) const;
    std::map<std::string, std::string> objects() const;
    // The file of an object: <folder>/objects/<bucket>/<name>.
    std::string objectFile(const std::string& name) const;

    struct Append {
        std::string object;
        std::int64_t position = 0;
        std::size_t size = 0;
        int status = 0;
        std::string contentDisposition;
    };
    const std::vector<Append>& appends() const { return mAppends; }
    int heads() const { return mHeads; }
    int tokenRequests() const { return mTokenRequests; }
    // Requests refused with 400, and why.
    const std::vector<std::string>& problems() const { return mProblems; }

private:
    struct Credential {
        std::string secret;
        std::string securityToken;
        std::int64_t expiresAtMs = 0;
    };
    void token(const StandInRequest& r, StandInReply& reply);
    void objectRequest(const StandInRequest& r, StandInReply& reply);
    // Empty when the signature and credentials hold; otherwise the error code.
    std::string checkAuthorization(const StandInRequest& r, const std::string& resource);
    std::string bucketFolder() const;
    // The object's length, absent when it does not exist.
    std::optional<std::int64_t> objectLength(const std::string& name) const;
    bool appendToObject(const std::string& name, const std::string& bytes);

    CloudServer& mServer;

    std::string mUserToken;
    std::int64_t mValidityMs = 3600000;
    std::deque<std::string> mTokenScript;
    std::deque<Fault> mFaults;
    std::function<void(int)> mAppendObserver;
    std::map<std::string, Credential> mCredentials;
    std::vector<Append> mAppends;
    std::vector<std::string> mProblems;
    int mApplied = 0;
    int mHeads = 0;
    int mTokenRequests = 0;
    int mIssued = 0;
};
