#pragma once
// The translation-result service of the stand-in: a WebSocket that pushes transcript and
// translation lines ({"t"|"v", "r", "b", "e", "fr"|"to"}) to the client.
#include <memory>
#include <string>
#include <vector>

#include "NvCloudStandIn/CloudServer.h"

class TranslationService {
public:
    static constexpr const char* PATH = "/ot/pc/tarn";

    // One connection attempt: the URL as sent, the ids and the token decoded.
    struct Connection {
        std::string url;
        std::string userId;
        std::string recordId;
        std::string token;
        bool valid = false;    // path, query ("veskAuth=<token>" only) and header fields (none beyond the handshake's) conform
        std::string problem;   // why not valid (also the refusal's reason phrase)
        bool refused = false;
        bool opened = false;
        bool closed = false;
    };

    explicit TranslationService(CloudServer& server);
    ~TranslationService();

    void refuseConnections(int n, int status = 503);
    // Sends a line to every open connection; false when none is open.
    bool sendToClient(const std::string& text);
    // Cuts every open connection.
    bool dropCurrent();
    bool hasOpenConnection() const;
    // A final line of the speech service for the record (its id decoded): its source line and a translation.
    void relayFinal(const std::string& recordId, const std::string& text, std::int64_t begin, std::int64_t end);
    // A line of the speech service for the record, final ("t") or interim ("v"), of the speaker role:
    // its source line and a translation.
    void relayLine(const std::string& recordId, int role, const std::string& text, std::int64_t begin, std::int64_t end,
                   bool final);

    const std::vector<Connection>& connections() const { return mConnections; }
    // Frames the client sent (it should send none).
    const std::vector<std::string>& received() const { return mReceived; }

private:
    StandInRefusals mRefusals;
    std::vector<Connection> mConnections;
    std::vector<std::shared_ptr<StandInWebSocket>> mSockets;  // by connection index (null when refused)
    std::vector<std::string> mReceived;
};
