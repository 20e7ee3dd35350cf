#pragma once
// Client of the OSS object-storage service: appendable objects (append, head) signed with temporary
// credentials (access key id, secret, security token; HMAC-SHA1 request signatures).
//
// Requests go through NvHttpClient, whose completions run on the main thread; the calls here block
// the calling thread until the request has ended, so they must not be made on the main thread (they
// then fail at once). Credentials and signatures never reach the log.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "NvPlatformNet/NvHttpClient.h"
#include "NvPlatformNet/NvHttpHeaders.h"
#include "NvPlatformNet/NvPlatformNetExport.h"

struct NvOssCredentials {
    std::string accessKeyId;
    std::string accessKeySecret;
    std::string securityToken;
};

struct NvOssResult {
    bool success = false;
    int status = 0;               // 0 when no HTTP response arrived
    std::string error;            // description of a failure (never carries credentials)
    std::string errorCode;        // the service's "Code" of an error reply; empty otherwise
    NvHttpHeaders headers;        // response header fields
    // "x-oss-next-append-position" of the response, when it carries one.
    std::optional<std::int64_t> nextAppendPosition;
};

// Bytes sent by this step, bytes sent in all, bytes to send.
using NvOssProgress = std::function<void(std::int64_t, std::int64_t, std::int64_t)>;

struct NvOssAppendRequest {
    std::string bucket;
    std::string objectKey;
    std::string contentDisposition;
    std::string contentType = "audio/mpeg";
    std::int64_t position = 0;
    std::string data;
    NvOssProgress progress;
    // The bytes in place of data, when set: sent as they are, without a copy (a part file read whole).
    std::shared_ptr<const NvHttpBody> body;
};

class NVPLATFORMNET_EXPORT NvOssClient {
public:
    static constexpr const char* NEXT_POSITION_HEADER = "x-oss-next-append-position";
    static constexpr const char* POSITION_NOT_EQUAL = "PositionNotEqualToLength";

    // endpoint: "https://host[:port]". A host that is an IP address is addressed path-style
    // (https://host/bucket/object), any other with the bucket as a sub-domain.
    NvOssClient(std::string endpoint, NvOssCredentials credentials);

    // Appends data at the position (0 creates the object). Blocks until the request has ended.
    NvOssResult appendObject(const NvOssAppendRequest& request) const;
    // The object's metadata as response header fields. Blocks until the request has ended.
    NvOssResult headObject(const std::string& bucket, const std::string& objectKey) const;

    // The pieces of the request signature, shared with whoever checks it.
    static std::string canonicalResource(const std::string& bucket, const std::string& objectKey,
                                         const std::string& subresource);
    static std::string stringToSign(const std::string& method, const std::string& contentMd5,
                                    const std::string& contentType, const std::string& date,
                                    const NvHttpHeaders& headers, const std::string& resource);
    // base64(HMAC-SHA1(secret, text)).
    static std::string signature(const std::string& secret, const std::string& text);
    // An HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT") of the current time.
    static std::string httpDateNow();
    // The value of <Code> in an error reply's XML body; empty when there is none.
    static std::string errorCodeOf(const std::string& body);

private:
    NvOssResult perform(const std::string& method, const std::string& bucket, const std::string& objectKey,
                        const std::string& subresource, NvHttpHeaders extra, const std::string& contentType,
                        std::string body, std::shared_ptr<const NvHttpBody> sharedBody = nullptr) const;

    std::string mEndpoint;
    NvOssCredentials mCredentials;
};
