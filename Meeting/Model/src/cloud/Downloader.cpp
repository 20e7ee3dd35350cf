/*
 * Downloads a URL into a file through the shared HTTP client and reports percent, bytes done and
 * total. A call first checks the destination and creates its folder, then starts the request with
 * callbacks that hold this object alive. The response callback stores the headers, and onProgress
 * takes a size from them when the transfer itself knows no total. A generation number, raised by
 * each call, keeps callbacks of an earlier request from changing the state of the current one.
 */
#include "Model/cloud/Downloader.h"

#include <glib.h>

#include <charconv>

#include "NvCommonLib/MainQueue.h"
#include "NvCommonLib/NvLog.h"

namespace {

// The header's value as a number; 0 when absent or not a number.
std::int64_t sizeHeader(const NvHttpHeaders& headers, const char* name) {
    const std::string text = headers.get(name).value_or("0");
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be digits with an optional minus sign: "12 MB" stops at the space and
    // gives 0. A negative number passes, so callers test for more than 0.
    if (ec != std::errc() || end != text.data() + text.size()) return 0;
    return value;
}

// Accepts only absolute file paths without empty, "." or ".." parts, so "/a//b", "/a/../b" and
// "/a/" are refused.
bool plainAbsolutePath(const std::string& path) {
    if (path.empty() || path.front() != '/' || path.back() == '/' || path.find('\0') != std::string::npos) return false;
    std::size_t pos = 1;
    // For "/a/b" the first part is "a" at 1, the second "b" at 3; pos then becomes 5, past the
    // size of 4, and the loop ends.
    while (pos <= path.size()) {
        std::size_t slash = path.find('/', pos);
        if (slash == std::string::npos) slash = path.size();
        const std::string part = path.substr(pos, slash - pos);
        if (part.empty() || part == "." || part == "..") return false;
        pos = slash + 1;
    }
    return true;
}

}  // namespace

// downloadWithHeaders calls shared_from_this, which needs an owning shared_ptr, so the object is
// created inside one.
std::shared_ptr<Downloader> Downloader::create() { return std::shared_ptr<Downloader>(new Downloader()); }

// Joins folder and name with exactly one added slash when needed: "/tmp" and "/tmp/" both give
// "/tmp/a.mp3". An empty folder gives "/a.mp3". A name that could leave the folder gives nothing.
std::optional<std::string> Downloader::destinationIn(const std::string& folder, const std::string& fileName) {
    if (fileName.empty() || fileName == "." || fileName == ".." || fileName.find('/') != std::string::npos ||
        fileName.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    return (folder.empty() || folder.back() != '/' ? folder + "/" : folder) + fileName;
}

void Downloader::download(const std::string& url, const std::string& savePath, HeaderHook onHeaders, Progress progress,
                          Completion completion) {
    downloadWithHeaders(url, savePath, {}, std::move(onHeaders), std::move(progress), std::move(completion));
}

void Downloader::downloadWithHeaders(const std::string& url, const std::string& savePath,
                                     const std::map<std::string, std::string>& headers, HeaderHook onHeaders,
                                     Progress progress, Completion completion) {
    mContentLength = 0;
    // Callbacks compare their copy of this number with mGeneration; a late one from an earlier
    // download then leaves the headers and the content length alone.
    const std::uint64_t generation = ++mGeneration;
    mResponseHeaders = {};
    auto self = shared_from_this();  // the request holds the downloader until it ends

    // The text is the saved path on success and the error message on failure.
    auto finish = [completion](bool ok, const std::string& text) {
        if (ok) {
            NvLog::i("download success. path = " + text);
        } else {
            NvLog::e("download error: " + text);
        }
        if (completion) completion(ok, text);
    };

    std::string error;
    if (!plainAbsolutePath(savePath)) {
        error = "The destination is not an absolute file path: " + savePath;
    } else if (g_mkdir_with_parents(savePath.substr(0, savePath.rfind('/')).c_str(), 0755) != 0 &&
               savePath.rfind('/') != 0) {
        error = "The destination folder could not be created: " + savePath.substr(0, savePath.rfind('/'));
    }
    if (!error.empty()) {
        mDownloadRequest.reset();
        // Posted, so that the completion does not run inside this call.
        MainQueue::post([finish, error] { finish(false, error); });
        return;
    }

    NvHttpRequest req;
    req.url = url;
    for (const auto& [name, value] : headers) req.headers.add(name, value);
    req.defaultHeaders = false;
    if (mTimeout.count() > 0) req.timeout = mTimeout;
    req.onResponse = [self, generation, onHeaders](const NvHttpResponse& response) {
        // Only the stored headers are guarded by the generation; the caller's own hook runs for
        // its request in either case.
        if (generation == self->mGeneration) self->mResponseHeaders = response.headers;
        if (onHeaders) onHeaders(response.headers);
    };
    mDownloadRequest = NvHttpClient::shared().download(
        std::move(req), savePath,
        [self, generation, progress](std::uint64_t done, std::uint64_t total) { self->onProgress(generation, done, total, progress); },
        [self, finish, savePath](const NvHttpResult& r) {
            NvLog::d(std::string("download response: ") +
                     (r.response ? "HTTP " + std::to_string(r.response->status) : std::string("no response")));
            if (r.success) {
                finish(true, savePath);
            } else {
                finish(false, r.error.empty() ? "The download failed." : r.error);
            }
        });
}

void Downloader::onProgress(std::uint64_t generation, std::uint64_t done, std::uint64_t transferTotal,
                            const Progress& progress) {
    // The first positive size found is kept for the rest of this download, with Content-Length
    // tried before Audiosize.
    if (mContentLength <= 0 && generation == mGeneration) {
        if (const auto length = sizeHeader(mResponseHeaders, "Content-Length"); length > 0) {
            mContentLength = length;
        } else if (const auto audio = sizeHeader(mResponseHeaders, "Audiosize"); audio > 0) {
            mContentLength = audio;
        }
    }
    const auto completed = static_cast<std::int64_t>(done);
    auto total = static_cast<std::int64_t>(transferTotal);
    int percent = 0;
    if (total >= 1) {
        percent = static_cast<int>(completed * 100 / total);
    } else {
        // Without a total from the transfer the header size stands in: 512 of 2048 bytes gives 25.
        // With no size at all, percent and total are 0 and only the byte count moves.
        total = mContentLength > 0 ? mContentLength : 0;
        percent = total > 0 ? static_cast<int>(completed * 100 / total) : 0;
    }
    NvLog::d("Download Progress: " + std::to_string(percent) + ", " + std::to_string(completed) + ", " + std::to_string(total));
    if (progress) progress(percent, completed, total);
}

void Downloader::cancel() {
    if (!mDownloadRequest) return;
    NvHttpClient::shared().cancel(*mDownloadRequest);
    // Dropping the handle makes a second cancel do nothing.
    mDownloadRequest.reset();
}
