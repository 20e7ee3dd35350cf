/*
 * Plays the server side of a WebSocket translation feed: it checks and records each connection
 * attempt, then lets the caller push lines to the clients. The check callback appends an entry for
 * every attempt, and the opened callback later ties the live socket to its entry by URL.
 * mConnections and mSockets are parallel lists, so index i means the same attempt in both and they
 * must grow together.
 */
#include "NvCloudStandIn/TranslationService.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "NvPlatformNet/NvUrl.h"

TranslationService::TranslationService(CloudServer& server) {
    StandInWebSocketRoute route;
    route.check = [this](const StandInRequest& r) {
        Connection c;
        c.url = r.path + (r.query.empty() ? "" : "?" + r.query);
        // <PATH>/user/<user>/record/<record>?veskAuth=<token>
        const std::string rest = r.path.substr(std::string(PATH).size());
        const std::string userMark = "/user/";
        const std::string recordMark = "/record/";
        const auto recordPos = rest.find(recordMark);
        if (rest.compare(0, userMark.size(), userMark) == 0 && recordPos != std::string::npos) {
            c.userId = rest.substr(userMark.size(), recordPos - userMark.size());
            c.recordId = rest.substr(recordPos + recordMark.size());
        }
        const std::string rawToken = r.queryValue("veskAuth").value_or("");
        c.token = NvUrl::decodeComponent(rawToken);
        // Slashes are looked for before decoding, so an id may contain an encoded %2F but not an
        // extra path segment.
        if (c.userId.empty() || c.recordId.empty() || c.userId.find('/') != std::string::npos ||
            c.recordId.find('/') != std::string::npos) {
            c.problem = "the path must be " + std::string(PATH) + "/user/<user>/record/<record>";
        } else if (r.queryItems.size() != 1 || r.queryItems[0].first != "veskAuth" || rawToken.empty()) {
            c.problem = "the query must be veskAuth=<token>";
        } else {
            c.problem = checkHeaderFields(r.headers, {}, true);
        }
        c.userId = NvUrl::decodeComponent(c.userId);
        c.recordId = NvUrl::decodeComponent(c.recordId);
        c.valid = c.problem.empty();
        const StandInVerdict verdict = mRefusals.verdictFor(c.problem);
        // A nonzero status marks the attempt as refused, and the opened callback passes over such
        // entries.
        c.refused = verdict.status != 0;
        mConnections.push_back(std::move(c));
        // The empty slot keeps the indexes aligned until a socket opens, so users of mSockets must
        // test for null.
        mSockets.emplace_back();
        return verdict;
    };
    route.opened = [this](const std::shared_ptr<StandInWebSocket>& socket, const StandInRequest& r) {
        const std::string url = r.path + (r.query.empty() ? "" : "?" + r.query);
        // The search runs from the newest entry because a client may reconnect with the same URL:
        // with entry 0 already opened and entry 1 waiting, the socket goes to entry 1.
        for (std::size_t i = mConnections.size(); i-- > 0;) {
            if (mConnections[i].url == url && !mConnections[i].opened && !mConnections[i].refused) {
                mConnections[i].opened = true;
                mSockets[i] = socket;
                socket->onText = [this](const std::string& t) { mReceived.push_back(t); };
                socket->onBinary = [this](const std::string& b) { mReceived.push_back(b); };
                // An index is captured rather than a reference, since the list may reallocate as
                // more attempts arrive.
                socket->onClosed = [this, i] { mConnections[i].closed = true; };
                return;
            }
        }
        // No waiting entry matches, so the socket is closed with 1011, the WebSocket code for an
        // internal error.
        socket->close(1011);
    };
    server.addWebSocketRoute(PATH, std::move(route));
}

// Sockets are shared and can outlive this object; detaching onClosed stops a late close from
// writing to mConnections.
TranslationService::~TranslationService() {
    for (auto& s : mSockets) {
        if (s) s->onClosed = nullptr;
    }
}

void TranslationService::refuseConnections(int n, int status) {
    mRefusals = {n, status};
}

// Sends to every open socket and returns false when there was none.
bool TranslationService::sendToClient(const std::string& text) {
    bool sent = false;
    for (auto& s : mSockets) {
        if (s && s->isOpen()) {
            s->sendText(text);
            sent = true;
        }
    }
    return sent;
}

// Drops all open sockets, not just the newest one.
bool TranslationService::dropCurrent() {
    bool dropped = false;
    for (auto& s : mSockets) {
        if (s && s->isOpen()) {
            s->drop();
            dropped = true;
        }
    }
    return dropped;
}

bool TranslationService::hasOpenConnection() const {
    return std::any_of(mSockets.begin(), mSockets.end(), [](const auto& s) { return s && s->isOpen(); });
}

void TranslationService::relayFinal(const std::string& recordId, const std::string& text, std::int64_t begin,
                                    std::int64_t end) {
    relayLine(recordId, 0, text, begin, end, true);
}

void TranslationService::relayLine(const std::string& recordId, int role, const std::string& text, std::int64_t begin,
                                   std::int64_t end, bool final) {
    const char* key = final ? "t" : "v";
    for (std::size_t i = 0; i < mSockets.size(); ++i) {
        // The recordId compared here is the decoded one, so callers pass it unescaped; if nothing
        // matches, nothing is sent.
        if (!mSockets[i] || !mSockets[i]->isOpen() || mConnections[i].recordId != recordId) continue;
        mSockets[i]->sendText(nlohmann::json{{key, text}, {"r", role}, {"b", begin}, {"e", end}, {"fr", "en"}}.dump());
        mSockets[i]->sendText(nlohmann::json{{key, "[cn] " + text}, {"r", role}, {"b", begin}, {"e", end}, {"to", "cn"}}.dump());
    }
}
