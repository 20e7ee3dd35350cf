#pragma once
// One file fetched over HTTP(S) to a local path, with progress, the response's header fields and
// cancellation. The file appears under its name only when complete: a failed, refused (status outside
// 200..299) or interrupted download leaves no file there (and an earlier file of that name as it was).
// Start and cancel on the main thread; the callbacks run on the main thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "Model/ModelExport.h"
#include "NvPlatformNet/NvHttpClient.h"

class MEETINGMODEL_EXPORT Downloader : public std::enable_shared_from_this<Downloader> {
public:
    using HeaderHook = std::function<void(const NvHttpHeaders& responseHeaders)>;
    using Progress = std::function<void(int percent, std::int64_t completed, std::int64_t total)>;
    // On success the text is the saved file's path, otherwise the error's description.
    using Completion = std::function<void(bool success, const std::string& text)>;

    // A download runs to its end even when the caller drops its reference.
    static std::shared_ptr<Downloader> create();

    void download(const std::string& url, const std::string& savePath, HeaderHook onHeaders, Progress progress,
                  Completion completion);
    // savePath must be an absolute file path without "." or ".." parts (see destinationIn); missing
    // parent folders are created and an existing file there is replaced once the download is complete.
    void downloadWithHeaders(const std::string& url, const std::string& savePath,
                             const std::map<std::string, std::string>& headers, HeaderHook onHeaders, Progress progress,
                             Completion completion);
    // Cancels the remembered request (its completion reports the cancellation) and forgets it.
    void cancel();

    // folder + "/" + fileName when fileName is a plain file name (not empty, not "." or "..", no "/",
    // no NUL), so that a name from outside cannot lead out of the folder; absent otherwise.
    static std::optional<std::string> destinationIn(const std::string& folder, const std::string& fileName);

    // Longest silence of a transfer before it fails (default NvNetConfig::DEFAULT_TIMEOUT).
    void setTimeout(std::chrono::milliseconds timeout) { mTimeout = timeout; }

    std::optional<NvHttpClient::RequestId> mDownloadRequest;
    std::int64_t mContentLength = -1;

private:
    Downloader() = default;
    void onProgress(std::uint64_t generation, std::uint64_t done, std::uint64_t total, const Progress& progress);

    std::chrono::milliseconds mTimeout{0};
    std::uint64_t mGeneration = 0;
    NvHttpHeaders mResponseHeaders;  // of the most recent start
};
