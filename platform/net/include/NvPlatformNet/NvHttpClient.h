#pragma once
// HTTP client: JSON and plain requests with header fields, downloads to a file with progress and
// multipart uploads, on libsoup. Every operation may be called from any thread; completions and
// progress reports run on the main thread (MainQueue), each completion exactly once (a cancelled
// request completes as a failure).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "NvPlatformNet/NvHttpHeaders.h"
#include "NvPlatformNet/NvNetConfig.h"
#include "NvPlatformNet/NvPlatformNetExport.h"

struct NvHttpResponse;

// The bytes of a request body held in memory of their own and shared by whoever sends them: the
// transport takes them as they are, without a copy. The memory comes straight from the kernel and
// goes back to it when the last holder lets go, so a large body (a recording part of about a
// megabyte, sent once a minute) leaves no freed block of its size in the allocator's heap.
class NVPLATFORMNET_EXPORT NvHttpBody {
public:
    // The whole file as it reads now (also what it grows by while it is read); null when it cannot
    // be read. Later changes to the file do not reach the bytes.
    static std::shared_ptr<const NvHttpBody> readFile(const std::string& path);
    ~NvHttpBody();
    NvHttpBody(const NvHttpBody&) = delete;
    NvHttpBody& operator=(const NvHttpBody&) = delete;

    const char* data() const { return mData; }
    std::size_t size() const { return mSize; }

private:
    NvHttpBody() = default;
    bool reserve(std::size_t bytes);

    char* mData = nullptr;
    std::size_t mSize = 0;
    std::size_t mCapacity = 0;  // bytes mapped
};

struct NVPLATFORMNET_EXPORT NvHttpRequest {
    std::string method = "GET";
    std::string url;
    NvHttpHeaders headers;
    // Sent as the body when not empty (or when the method is POST/PUT); the content type comes
    // from the "Content-Type" header field.
    std::string body;
    // Sent as the body in place of `body` when set, without a copy.
    std::shared_ptr<const NvHttpBody> sharedBody;
    // Whole exchange for plain requests; longest silence for downloads and uploads.
    std::chrono::milliseconds timeout = NvNetConfig::DEFAULT_TIMEOUT;
    // A status outside 200..299 makes the request fail (the response is still reported).
    bool validateStatus = true;
    // The body must be JSON; the parsed value is reported in NvHttpResult::json.
    bool parseJson = false;
    // With false the request carries only its own header fields and those HTTP itself needs (Host,
    // Content-Length): the client's User-Agent and Accept-Encoding are left out.
    bool defaultHeaders = true;
    // Sending the request twice does no harm (the server refuses or ignores a repeat): it may then
    // go out on a kept-alive connection, as GET and HEAD do, instead of on a new one, and it is sent
    // again if that connection turns out to be closed.
    bool idempotent = false;
    // Downloads: called on the main thread with the response head (status and header fields, any
    // status) as soon as it arrives, before any of the body is written.
    std::function<void(const NvHttpResponse&)> onResponse;
};

struct NVPLATFORMNET_EXPORT NvHttpResponse {
    int status = 0;
    std::string reason;
    NvHttpHeaders headers;
    std::string body;  // empty for downloads (the body went to the file)
};

struct NVPLATFORMNET_EXPORT NvHttpResult {
    bool success = false;
    // Description of the failure (transport error, status, unreadable JSON); empty on success.
    std::string error;
    // Present whenever an HTTP response arrived, also when the request failed on its status.
    std::optional<NvHttpResponse> response;
    // The parsed body when the request asked for JSON and the body was JSON.
    std::optional<nlohmann::json> json;
};

using NvHttpCompletion = std::function<void(const NvHttpResult&)>;
// Bytes done and bytes expected (0 when the size is not known).
using NvHttpProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// One part of a multipart/form-data body: a plain field (data only) or a file (fileName set;
// content from data, or from filePath when data is empty).
struct NvMultipartPart {
    std::string name;
    std::string data;
    std::string fileName;
    std::string contentType;
    std::string filePath;
};

class NVPLATFORMNET_EXPORT NvHttpClient {
public:
    using RequestId = std::uint64_t;

    static NvHttpClient& shared();

    RequestId send(NvHttpRequest request, NvHttpCompletion completion);
    // GET with the reply read as JSON.
    RequestId getJson(const std::string& url, const NvHttpHeaders& headers, NvHttpCompletion completion);
    // POST of a JSON body (Content-Type "application/json" unless the headers name one), reply read as JSON.
    RequestId postJson(const std::string& url, const NvHttpHeaders& headers, const nlohmann::json& body,
                       NvHttpCompletion completion);
    // Streams the body into destPath (written to destPath + ".part" first and renamed when complete;
    // removed on failure). A status outside 200..299 fails and leaves no file.
    RequestId download(NvHttpRequest request, std::string destPath, NvHttpProgress progress,
                       NvHttpCompletion completion);
    // Sends the parts as multipart/form-data (method POST unless the request names another).
    RequestId uploadMultipart(NvHttpRequest request, std::vector<NvMultipartPart> parts, NvHttpProgress progress,
                              NvHttpCompletion completion);
    // Gives the request up: its completion follows once, after cancel has returned, as a failure
    // ("The request was cancelled."), unless the request had already completed. A completion that may
    // outlive its owner must not capture the owner strongly or by bare pointer.
    void cancel(RequestId id);

    struct Impl;

private:
    NvHttpClient();
    Impl* mImpl;  // process-lifetime
};
