#pragma once
// The back end's HTTP API on the stand-in: the finish-meeting report, the log feedback upload and file
// downloads. Every request is recorded as sent (headers included); one that does not conform is
// refused with status 400 (the reason says why) before any scripted reply.
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "NvCloudStandIn/CloudServer.h"

class BackendService {
public:
    static constexpr const char* FINISH_PATH = "/business/v3/online/finish";
    static constexpr const char* FEEDBACK_PATH = "/business/ota/device/log/upgrade";
    static constexpr const char* FEEDBACK_QUERY = "platform=mac";
    static constexpr const char* FILES_PATH = "/files/";

    struct ScriptedReply {
        int status = 200;
        std::string body;
        std::string contentType = "application/json";
        StandInTransfer transfer;     // e.g. stallAfter 0: the head goes out, the body never does
        bool dropConnection = false;  // the connection is cut instead of a reply
    };

    // The finish report: POST, no query, the header fields Content-Type "application/json", appVersion
    // (digits), recordId, recordContentType "json" and, optionally, userId (digits) and QOLA-VESK-AUTH;
    // the body a JSON object of exactly the nine report keys with their types.
    struct FinishRequest {
        NvHttpHeaders headers;
        std::string body;
        std::string problem;  // empty when it conforms
    };

    // One file of a feedback archive as the server unpacked it.
    struct ZipEntry {
        std::string name;
        std::string content;
    };
    // The feedback upload: POST, the query "platform=mac", exactly the header fields Content-Type
    // (multipart/form-data), userId (digits), ts (digits), signa and appVersion (digits); the body one
    // file part "file" holding a zip archive.
    struct FeedbackRequest {
        NvHttpHeaders headers;
        std::string fileName;
        std::vector<ZipEntry> entries;
        std::string problem;
    };

    // A file served under FILES_PATH + name.
    struct File {
        std::string content;
        int status = 200;
        NvHttpHeaders headers;  // extra response fields (e.g. "Audiosize")
        StandInTransfer transfer;
        // The header fields a download of it must carry (besides the transport's).
        std::vector<StandInHeaderRule> requestHeaders;
    };
    struct FileRequest {
        std::string name;
        NvHttpHeaders headers;
        std::string problem;
    };

    explicit BackendService(CloudServer& server);

    // Replies used one per request before the ordinary {"code":"0"}.
    void scriptFinishReplies(std::vector<ScriptedReply> replies);
    void scriptFeedbackReplies(std::vector<ScriptedReply> replies);
    void addFile(const std::string& name, File file);

    const std::vector<FinishRequest>& finishRequests() const { return mFinish; }
    const std::vector<FeedbackRequest>& feedbackRequests() const { return mFeedback; }
    const std::vector<FileRequest>& fileRequests() const { return mFiles; }

    static std::string checkFinish(const StandInRequest& request);
    // Parses the upload; fills the file name and entries and answers the problem (empty if none).
    static std::string checkFeedback(const StandInRequest& request, FeedbackRequest& out);

private:
    std::deque<ScriptedReply> mFinishScript;
    std::deque<ScriptedReply> mFeedbackScript;
    std::map<std::string, File> mServed;
    std::vector<FinishRequest> mFinish;
    std::vector<FeedbackRequest> mFeedback;
    std::vector<FileRequest> mFiles;
};
