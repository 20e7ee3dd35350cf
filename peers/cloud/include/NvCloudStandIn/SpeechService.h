#pragma once
// The speech-recognition service of the stand-in: the streaming WebSocket and the recognised-byte
// offset endpoint, with scriptable faults and a record of everything received.
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "NvCloudStandIn/CloudServer.h"

class SpeechService {
public:
    static constexpr const char* STREAM_PATH = "/asr/v3/asr/ws";
    static constexpr const char* OFFSET_PATH = "/asr/getRecordVoiceStatisticsInfo";

    // The language codes the service knows; the target language may also be empty.
    static constexpr const char* LANGUAGES[] = {"cn", "zh", "en"};

    // One connection attempt that reached the stream path.
    struct Connection {
        std::string url;  // path and query as sent
        std::string path;
        std::vector<std::pair<std::string, std::string>> query;  // as sent, in order
        std::string userId;    // decoded, as the server reads it
        std::string recordId;  // decoded, as the server reads it
        std::int64_t durationMs = -1;
        bool translate = false;
        bool valid = false;      // path, query and header fields as the protocol lays down
        std::string problem;     // why not valid (also the refusal's reason phrase)
        bool refused = false;    // refused by a scripted fault or as invalid
        bool opened = false;
        bool closed = false;
        bool dropped = false;    // cut by a scripted fault
        std::uint64_t bytes = 0;     // audio bytes taken on this connection
        std::uint64_t startOffset = 0;  // bytes of the record held when it opened
        int frames = 0;
        int emptyFrames = 0;
        std::vector<std::size_t> frameSizes;  // every binary frame taken (0 for an empty one), in order
        std::vector<std::string> texts;  // text frames received
    };

    // One request of the offset endpoint; one that does not conform is refused with status 400.
    struct OffsetRequest {
        std::string query;
        std::optional<std::string> recordId;  // decoded, as the server reads it
        NvHttpHeaders headers;
        std::string problem;  // empty when the request conforms
    };

    struct ScriptedReply {
        int status = 200;
        std::string body;
    };

    explicit SpeechService(CloudServer& server);
    ~SpeechService();

    // ---- faults ----
    // Refuses the next n handshakes with the status.
    void refuseConnections(int n, int status = 503);
    // Cuts the connection once the record holds at least each of these byte counts (each once,
    // in ascending order); the frame that crosses a point is kept whole.
    void dropAtBytes(std::vector<std::uint64_t> points);
    // Accepted connections get no ready message and their audio is ignored.
    void setStall(bool stall);
    // Delay of the ready message after the connection opens.
    void setReadyDelayMs(unsigned ms);
    // Whether the end of stream is confirmed (two "9" messages after the empty frame).
    void setConfirmEnd(bool confirm);
    // Recognition messages: an interim line every intervalBytes of audio and a final line every
    // third one; 0 turns them off.
    void setResultInterval(std::uint64_t intervalBytes);
    // Recognises the speech of each channel (role = channel: 0 the microphone, 1 the computer's sound)
    // instead of the canned lines: an interim line ("1", "var") whenever a channel's partial text
    // changes, a final line ("8", "text") when an utterance or the stream ends; the end results ("9")
    // then carry no text. Off by default (the canned lines of setResultInterval).
    void setRecognition(bool on) { mRecognise = on; }
    // Replies of the offset endpoint, used one per request before the ordinary reply.
    void scriptOffsetReplies(std::vector<ScriptedReply> replies);
    // The offset the endpoint reports instead of the bytes held (the record is cut to it).
    void setReportedOffset(std::optional<std::uint64_t> offset);

    // ---- driving an open connection ----
    // Sends a text frame on the newest open connection; false when there is none.
    bool sendToClient(const std::string& text);
    // Cuts the newest open connection.
    bool dropCurrent();
    bool hasOpenConnection() const;

    // ---- what was received ----
    const std::vector<Connection>& connections() const { return mConnections; }
    // The stream the service holds for a record (the id decoded, as a server reads it).
    std::string heldStream(const std::string& recordId) const;
    std::uint64_t heldBytes(const std::string& recordId) const;
    const std::vector<OffsetRequest>& offsetRequests() const { return mOffsetRequests; }
    int emptyFrames() const;
    std::vector<std::string> textFrames() const;
    // Where the messages went (as sent to the client, in order) on each connection.
    const std::vector<std::vector<std::string>>& sentMessages() const { return mSent; }

    // Checks a stream URL (path and query, as sent) against the protocol; empty when it conforms.
    static std::string checkStreamUrl(const StandInRequest& request, Connection& out);
    // The same for the whole upgrade request: the URL and the header fields (none beyond the
    // handshake's).
    static std::string checkStreamRequest(const StandInRequest& request, Connection& out);
    // Checks an offset request: GET, the query "recordId=<id>", no body, and exactly the header
    // fields Content-Type "application/json", QOLA-VESK-AUTH and appVersion (decimal digits).
    static std::string checkOffsetRequest(const StandInRequest& request);

private:
    struct Live;
    StandInVerdict onCheck(const StandInRequest& request);
    void onOpened(const std::shared_ptr<StandInWebSocket>& socket, const StandInRequest& request);
    void onAudio(std::size_t index, const std::string& data);
    void sendEndResults(std::size_t index);
    void startRecognition(std::size_t index);
    void send(std::size_t index, const std::string& text);
    void offsetRoute(const StandInRequest& request, StandInReply& reply);

    CloudServer& mServer;
    StandInRefusals mRefusals;
    std::deque<std::uint64_t> mDropPoints;
    bool mStall = false;
    unsigned mReadyDelayMs = 0;
    bool mConfirmEnd = true;
    std::uint64_t mResultInterval = 64000;
    bool mRecognise = false;
    std::deque<ScriptedReply> mOffsetScript;
    std::optional<std::uint64_t> mReportedOffset;
    std::vector<Connection> mConnections;
    std::vector<std::vector<std::string>> mSent;
    std::vector<std::unique_ptr<Live>> mLive;  // by connection index (null when refused)
    std::map<std::string, std::string> mHeld;  // record id (decoded) -> bytes held
    std::vector<OffsetRequest> mOffsetRequests;
    std::shared_ptr<bool> mAlive = std::make_shared<bool>(true);
};
