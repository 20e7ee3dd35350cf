#pragma once
// The loopback stand-in for the cloud: one HTTPS/WSS listener and one plain-HTTP listener on
// 127.0.0.1, ports chosen at start, a CA and server certificate generated at start. Services plug
// into its route table. Everything runs on the main thread (the default GLib main context).
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "NvPlatformNet/NvHttpHeaders.h"

// A request as the client sent it: path and query are never decoded, so a change in how a client
// encodes them shows.
struct StandInRequest {
    std::string method;
    std::string path;                           // as sent
    std::string query;                          // as sent, without "?"
    std::vector<std::pair<std::string, std::string>> queryItems;  // split at "&" and the first "=", as sent
    NvHttpHeaders headers;
    std::string body;
    bool secure = false;

    // The first value of a query key, as sent.
    std::optional<std::string> queryValue(const std::string& key) const;
};

// A header field that a request must carry.
struct StandInHeaderRule {
    std::string name;
    std::optional<std::string> value;  // the exact value, or absent for any
    bool digits = false;               // the value must be decimal digits
    bool optional = false;             // the field may be left out (when present, the rules apply)
};

// Empty when the request carries each named field once, with a conforming value, and no field
// besides them and those of the transport (Host, Connection, Content-Length and, for a WebSocket
// upgrade, the handshake's own); otherwise why not.
std::string checkHeaderFields(const NvHttpHeaders& headers, const std::vector<StandInHeaderRule>& rules, bool upgrade);

// How a reply's body goes out. The default sends it whole with its Content-Length.
struct StandInTransfer {
    bool noContentLength = false;           // chunked encoding: no Content-Length field
    std::size_t chunkSize = 0;              // bytes per write; 0 for the whole body at once
    unsigned chunkDelayMs = 0;              // pause before each further chunk (a slow transfer)
    std::optional<std::size_t> stallAfter;  // after that many body bytes nothing more is sent (the connection stays)
    std::optional<std::size_t> dropAfter;   // after that many body bytes the connection is cut

    bool streamed() const { return noContentLength || chunkSize > 0 || chunkDelayMs > 0 || stallAfter || dropAfter; }
};

struct StandInReply {
    int status = 200;
    std::string reason;  // the status line's reason phrase; the standard one when empty
    NvHttpHeaders headers;
    std::string body;
    std::string contentType = "application/json";
    // Leaves the Date header out of the response.
    bool omitDate = false;
    StandInTransfer transfer;
    // Cuts the connection instead of replying, as if the reply were lost on the way.
    bool dropConnection = false;
};

// The server side of one WebSocket connection.
class StandInWebSocket {
public:
    std::function<void(const std::string&)> onText;
    std::function<void(const std::string&)> onBinary;
    std::function<void()> onClosed;

    ~StandInWebSocket();
    bool isOpen() const;
    // The connection is gone: closed by either side, or dropped.
    bool hasClosed() const;
    void sendText(const std::string& text);
    // A normal close with the code.
    void close(int code = 1000);
    // Cuts the connection without a close frame, as a failing network would.
    void drop();

    struct Impl;
    explicit StandInWebSocket(std::unique_ptr<Impl> impl);

private:
    std::unique_ptr<Impl> mImpl;
};

// The answer to a WebSocket upgrade: status 0 accepts it, another (e.g. 400, 503) refuses it, with
// the reason as the status line's phrase when one is given.
struct StandInVerdict {
    StandInVerdict(int s = 0, std::string r = {}) : status(s), reason(std::move(r)) {}  // NOLINT: from a bare status
    int status;
    std::string reason;
};

// Handshakes to turn away on purpose (a client's retries under test).
struct StandInRefusals {
    int remaining = 0;
    int status = 503;
    // The verdict on a handshake: 400 with the problem when the request is malformed, else this
    // refusal's status while refusals remain, else acceptance.
    StandInVerdict verdictFor(const std::string& problem) {
        if (!problem.empty()) return {400, problem};
        if (remaining > 0) {
            --remaining;
            return {status};
        }
        return {};
    }
};

struct StandInWebSocketRoute {
    // Before the handshake.
    std::function<StandInVerdict(const StandInRequest&)> check;
    // After the handshake.
    std::function<void(const std::shared_ptr<StandInWebSocket>&, const StandInRequest&)> opened;
};

class SpeechService;
class TranslationService;
class TimeService;
class TextTranslateService;
class BackendService;
class ObjectStorageService;
class WebUiService;

class CloudServer {
public:
    enum class Listener { Https, Http };
    using Route = std::function<void(const StandInRequest&, StandInReply&)>;

    CloudServer();
    ~CloudServer();
    CloudServer(const CloudServer&) = delete;
    CloudServer& operator=(const CloudServer&) = delete;

    // Generates the certificates into dir (a fresh temporary folder when empty) and listens.
    bool start(const std::string& dir = {}, std::string* error = nullptr);
    void stop();
    // The end of the program: every open WebSocket is closed as going away and its close is
    // awaited (within the bound, the main context turning meanwhile), then stop().
    void shutdown(std::chrono::milliseconds bound = std::chrono::seconds(3));

    std::uint16_t httpsPort() const;
    std::uint16_t httpPort() const;
    std::string caFile() const;
    // The folder of its files (certificates, stored objects); empty before start.
    std::string dir() const;
    std::string httpsBase() const;  // https://127.0.0.1:<port>
    std::string wssBase() const;    // wss://127.0.0.1:<port>
    std::string httpBase() const;   // http://127.0.0.1:<port> (plain listener)

    // Routes: exact path (or, with prefix, every path below it) on one listener; "*" as method
    // takes every method. The longest matching path wins.
    void addRoute(Listener listener, const std::string& method, const std::string& path, Route route,
                  bool prefix = false);
    void addWebSocketRoute(const std::string& pathPrefix, StandInWebSocketRoute route);

    SpeechService& speech();
    TranslationService& translation();
    TimeService& time();
    TextTranslateService& textTranslate();
    BackendService& backend();
    ObjectStorageService& objectStorage();
    WebUiService& webUi();

    struct Impl;

private:
    std::unique_ptr<Impl> mImpl;
};
