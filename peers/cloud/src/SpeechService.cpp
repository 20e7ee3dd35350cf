/*
 * Receives audio streams over WebSocket, gathers the bytes per record id in mHeld and answers with
 * ready, result and end messages. onCheck judges a request and adds one entry each to
 * mConnections, mSent and mLive; onOpened later finds that entry and ties the socket to its index,
 * which the callbacks then use. Results come from real recognition if it is on, else they are made
 * up at fixed byte intervals, and they are passed to the translation service when the URL asks for
 * it. The offset route tells a client how many bytes are held, so that a new connection can carry
 * on from there.
 */
#include "NvCloudStandIn/SpeechService.h"

#include <glib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <nlohmann/json.hpp>

#include "NvCloudStandIn/SpeechRecognizer.h"
#include "NvCloudStandIn/TranslationService.h"
#include "NvCommonLib/MainQueue.h"
#include "NvPlatformNet/NvUrl.h"

namespace {

// 16000 samples of 2 bytes on 2 channels, the format checkStreamUrl insists on. Byte counts become
// milliseconds by * 1000 / 64000, so 128000 bytes are 2000 ms.
constexpr std::uint64_t kBytesPerSecond = 64000;

// One leading minus is allowed; an empty string, a lone "-" and "+5" are not integers here.
bool isInteger(const std::string& s) {
    if (s.empty()) return false;
    std::size_t i = s[0] == '-' ? 1 : 0;
    if (i == s.size()) return false;
    return std::all_of(s.begin() + static_cast<std::ptrdiff_t>(i), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

bool isUpperHex32(const std::string& s) {
    return s.size() == 32 && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c) || (c >= 'A' && c <= 'F'); });
}

// Keeps empty parts, so "/-1/u/-1/r/5" gives six parts with the first one empty, and a trailing
// slash adds an empty last part. Callers decode afterwards, so an encoded slash stays inside its
// part.
std::vector<std::string> splitRaw(const std::string& path) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos <= path.size()) {
        std::size_t slash = path.find('/', pos);
        if (slash == std::string::npos) slash = path.size();
        out.push_back(path.substr(pos, slash - pos));
        pos = slash + 1;
    }
    return out;
}

std::string resultMessage(const char* code, const nlohmann::json& data) {
    return nlohmann::json{{"code", code}, {"data", data}}.dump();
}

}  // namespace

// State of one opened connection. sinceResult counts the bytes not yet answered with a made-up
// result, and lineStart is the byte offset in the whole record where the current sentence began.
struct SpeechService::Live {
    std::shared_ptr<StandInWebSocket> socket;
    std::uint64_t sinceResult = 0;
    int lines = 0;
    std::uint64_t lineStart = 0;
    std::unique_ptr<StreamRecognition> recognition;  // with recognition on
};

// The route handlers hold a bare this, so the service must outlive any request the server passes
// to them.
SpeechService::SpeechService(CloudServer& server) : mServer(server) {
    StandInWebSocketRoute route;
    route.check = [this](const StandInRequest& r) { return onCheck(r); };
    route.opened = [this](const std::shared_ptr<StandInWebSocket>& s, const StandInRequest& r) { onOpened(s, r); };
    server.addWebSocketRoute(STREAM_PATH, std::move(route));
    server.addRoute(CloudServer::Listener::Https, "GET", OFFSET_PATH,
                    [this](const StandInRequest& r, StandInReply& reply) { offsetRoute(r, reply); });
}

SpeechService::~SpeechService() {
    *mAlive = false;
    // A socket can be kept alive by other owners, and its close handler uses this service, so the
    // handler is taken off here.
    for (auto& live : mLive) {
        if (live && live->socket) live->socket->onClosed = nullptr;
    }
}

void SpeechService::refuseConnections(int n, int status) {
    mRefusals = {n, status};
}

void SpeechService::dropAtBytes(std::vector<std::uint64_t> points) {
    // onAudio looks only at the front of the list, so the points must be in ascending order. They
    // are compared with the bytes held for a record, not with those of one connection.
    std::sort(points.begin(), points.end());
    mDropPoints.assign(points.begin(), points.end());
}

// While this is set, a new connection gets no ready message, and incoming audio is neither stored
// nor counted.
void SpeechService::setStall(bool stall) { mStall = stall; }
void SpeechService::setReadyDelayMs(unsigned ms) { mReadyDelayMs = ms; }
void SpeechService::setConfirmEnd(bool confirm) { mConfirmEnd = confirm; }
// An interval of 0 turns the made-up results off.
void SpeechService::setResultInterval(std::uint64_t intervalBytes) { mResultInterval = intervalBytes; }
void SpeechService::scriptOffsetReplies(std::vector<ScriptedReply> replies) {
    mOffsetScript.assign(replies.begin(), replies.end());
}
void SpeechService::setReportedOffset(std::optional<std::uint64_t> offset) { mReportedOffset = offset; }

// Returns the first problem found, or an empty string. It fills in the connection on the way, so a
// refused one still shows the parts that were read before the problem.
std::string SpeechService::checkStreamUrl(const StandInRequest& request, Connection& c) {
    c.path = request.path;
    // onOpened builds the same string to find this entry again, so the two forms must stay
    // identical.
    c.url = request.path + (request.query.empty() ? "" : "?" + request.query);
    c.query = request.queryItems;
    const std::string prefix = STREAM_PATH;
    if (request.path.compare(0, prefix.size(), prefix) != 0) return "path outside the stream path";
    const auto segments = splitRaw(request.path.substr(prefix.size()));
    // "", "-1", user, "-1", record, duration
    if (segments.size() != 6 || !segments[0].empty()) return "path must be /-1/<user>/-1/<record>/<duration>";
    if (segments[1] != "-1" || segments[3] != "-1") return "path placeholders must be -1";
    c.userId = NvUrl::decodeComponent(segments[2]);
    c.recordId = NvUrl::decodeComponent(segments[4]);
    if (c.userId.empty() || c.recordId.empty()) return "empty user or record id";
    if (!isInteger(segments[5])) return "duration is not an integer";
    c.durationMs = std::stoll(segments[5]);
    // These are in the same sequence as the first seven keys of order below, which lets one index
    // serve both tables. A new fixed value must keep that match.
    static const std::array<std::pair<const char*, const char*>, 7> fixed = {{{"directOut", "2"},
                                                                              {"audioType", "wav"},
                                                                              {"sampleRate", "16000"},
                                                                              {"sampleBytes", "2"},
                                                                              {"channel", "2"},
                                                                              {"contentType", "2"},
                                                                              {"use_stream", "1"}}};
    static const std::array<const char*, 15> order = {"directOut", "audioType", "sampleRate", "sampleBytes",
                                                      "channel", "contentType", "use_stream", "fromLanguage",
                                                      "toLanguage", "ot_var_trans_step", "requestID", "router",
                                                      "serverUpload", "useSpeechStreamTrans", "useSpeechSpeaker"};
    const auto& q = request.queryItems;
    // Checked first, because the fixed indexes up to 14 used below rely on it.
    if (q.size() != order.size()) return "query must hold exactly the 15 keys";
    for (std::size_t i = 0; i < order.size(); ++i) {
        if (q[i].first != order[i]) return std::string("query key ") + std::to_string(i) + " must be " + order[i];
    }
    for (std::size_t i = 0; i < fixed.size(); ++i) {
        if (q[i].second != fixed[i].second) return std::string("wrong value of ") + fixed[i].first;
    }
    auto known = [](const std::string& code) {
        return std::any_of(std::begin(LANGUAGES), std::end(LANGUAGES), [&](const char* l) { return code == l; });
    };
    if (!known(q[7].second)) return "fromLanguage \"" + q[7].second + "\" is not a language of the service";
    // The target language may be empty, unlike the source language, which must be a known one.
    if (!q[8].second.empty() && !known(q[8].second)) return "toLanguage \"" + q[8].second + "\" is not a language of the service";
    if (q[9].second != "30") return "ot_var_trans_step must be 30";
    if (!isUpperHex32(q[10].second)) return "requestID must be 32 upper-case hexadecimal digits";
    if (!isInteger(q[11].second)) return "router must be an integer";
    if (q[12].second != "0") return "serverUpload must be 0";
    const std::string trans = q[13].second;
    const std::string speaker = q[14].second;
    // Exactly one of the two modes must be on; translate is then set from the first.
    if (!((trans == "1" && speaker == "0") || (trans == "0" && speaker == "1"))) {
        return "useSpeechStreamTrans/useSpeechSpeaker must be 1/0 or 0/1";
    }
    c.translate = trans == "1";
    return {};
}

std::string SpeechService::checkStreamRequest(const StandInRequest& request, Connection& c) {
    std::string problem = checkStreamUrl(request, c);
    if (problem.empty()) problem = checkHeaderFields(request.headers, {}, true);
    return problem;
}

std::string SpeechService::checkOffsetRequest(const StandInRequest& request) {
    if (request.method != "GET") return "the method must be GET";
    // The search for "=" tells "recordId=" from a bare "recordId". An empty value passes here and
    // is answered later by offsetRoute with its own code.
    if (request.queryItems.size() != 1 || request.queryItems[0].first != "recordId" ||
        request.query.find('=') == std::string::npos) {
        return "the query must be recordId=<record id>";
    }
    if (!request.body.empty()) return "a GET request has no body";
    return checkHeaderFields(request.headers,
                             {{"Content-Type", std::string("application/json")}, {"QOLA-VESK-AUTH", std::nullopt}, {"appVersion", std::nullopt, true}},
                             false);
}

// Adds an entry to all three lists even when the request is refused, because one index must mean
// the same connection in each of them.
StandInVerdict SpeechService::onCheck(const StandInRequest& request) {
    Connection c;
    c.problem = checkStreamRequest(request, c);
    c.valid = c.problem.empty();
    const StandInVerdict verdict = mRefusals.verdictFor(c.problem);
    c.refused = verdict.status != 0;
    mConnections.push_back(std::move(c));
    mSent.emplace_back();
    mLive.emplace_back();
    return verdict;
}

void SpeechService::onOpened(const std::shared_ptr<StandInWebSocket>& socket, const StandInRequest& request) {
    const std::string url = request.path + (request.query.empty() ? "" : "?" + request.query);
    std::size_t index = mConnections.size();
    // Looks from the newest entry back and skips those already opened or refused, so two
    // connections with the same URL each get an entry of their own.
    for (std::size_t i = mConnections.size(); i-- > 0;) {
        if (mConnections[i].url == url && !mConnections[i].opened && !mConnections[i].refused) {
            index = i;
            break;
        }
    }
    if (index == mConnections.size()) {
        socket->close(1011);
        return;
    }
    auto& c = mConnections[index];
    c.opened = true;
    // Taken before any audio of this connection arrives, so it is the amount held from earlier
    // ones. Looking up an unknown record creates an empty stream and gives 0.
    c.startOffset = mHeld[c.recordId].size();
    auto live = std::make_unique<Live>();
    live->socket = socket;
    live->lineStart = c.startOffset;
    mLive[index] = std::move(live);
    // The handlers keep the index and not a reference, since the lists grow with later connections
    // and may move their elements.
    socket->onBinary = [this, index](const std::string& data) { onAudio(index, data); };
    socket->onText = [this, index](const std::string& text) { mConnections[index].texts.push_back(text); };
    socket->onClosed = [this, index] {
        mConnections[index].closed = true;
        // Dropping the recognizer joins its worker and cancels results not yet delivered. The Live
        // entry itself stays, so the index remains usable.
        if (mLive[index]) mLive[index]->recognition.reset();
    };
    // Comes before the ready message, so that audio sent in answer to it already finds a
    // recognizer.
    if (mRecognise) startRecognition(index);
    if (mStall) return;
    auto ready = [this, index, alive = std::weak_ptr<bool>(mAlive)] {
        // A delayed ready message can come due after the service is gone; the flag's expiry shows
        // that before this is touched.
        if (alive.expired()) return;
        send(index, nlohmann::json{{"code", "0"}, {"msg", "ready"}}.dump());
    };
    if (mReadyDelayMs == 0) {
        ready();
    } else {
        MainQueue::postDelayed(std::chrono::milliseconds(mReadyDelayMs), ready);
    }
}

// Does nothing for a connection that never opened or has closed, so mSent holds only texts handed
// to an open socket.
void SpeechService::send(std::size_t index, const std::string& text) {
    auto& live = mLive[index];
    if (!live || !live->socket || !live->socket->isOpen()) return;
    mSent[index].push_back(text);
    live->socket->sendText(text);
}

// An empty frame marks the end of the stream, and anything else is audio to store. Frames that
// arrive after a drop are ignored, so they don't add to the offset a client is told.
void SpeechService::onAudio(std::size_t index, const std::string& data) {
    auto& c = mConnections[index];
    auto& live = *mLive[index];
    if (mStall || c.dropped) return;
    c.frameSizes.push_back(data.size());
    if (data.empty()) {
        ++c.emptyFrames;
        if (live.recognition) {
            live.recognition->end();  // the end results follow the stream's last finals
            return;
        }
        if (mConfirmEnd) {
            const std::uint64_t held = mHeld[c.recordId].size();
            // The first end result closes the sentence in progress and carries its times; the
            // second has empty data.
            send(index, resultMessage("9", {{"text", "End of stream"}, {"role", 0},
                                            {"begin", live.lineStart * 1000 / kBytesPerSecond},
                                            {"end", held * 1000 / kBytesPerSecond}}));
            send(index, resultMessage("9", nlohmann::json::object()));
        }
        return;
    }
    std::string& held = mHeld[c.recordId];
    // Stored before the drop points are looked at, so the frame that reaches a point is kept and
    // counts in the offset reported afterwards.
    held += data;
    c.bytes += data.size();
    ++c.frames;
    // One frame can pass several points, and all of them are used up by a single drop. With points
    // at 1000 and 2000, going from 900 to 2100 bytes drops the connection once.
    if (!mDropPoints.empty() && held.size() >= mDropPoints.front()) {
        while (!mDropPoints.empty() && held.size() >= mDropPoints.front()) mDropPoints.pop_front();
        c.dropped = true;
        live.socket->drop();
        return;
    }
    if (live.recognition) {
        live.recognition->push(data);
        return;
    }
    if (mResultInterval == 0) return;
    live.sinceResult += data.size();
    // A large frame can earn several results, and the remainder carries over: with an interval of
    // 1000, a frame of 2500 bytes gives two results and leaves 500.
    while (live.sinceResult >= mResultInterval) {
        live.sinceResult -= mResultInterval;
        ++live.lines;
        const std::uint64_t begin = live.lineStart * 1000 / kBytesPerSecond;
        const std::uint64_t end = held.size() * 1000 / kBytesPerSecond;
        // Every third result is a final. Results 1 and 2 are partials reading "Sentence 1", the
        // third is "Sentence 1 of the meeting", and the fourth starts "Sentence 2" because 4 / 3 +
        // 1 is 2.
        if (live.lines % 3 == 0) {
            const std::string text = "Sentence " + std::to_string(live.lines / 3) + " of the meeting";
            send(index, resultMessage("8", {{"text", text}, {"role", 0}, {"begin", begin}, {"end", end}}));
            if (c.translate) mServer.translation().relayFinal(c.recordId, text, static_cast<std::int64_t>(begin), static_cast<std::int64_t>(end));
            // The next sentence begins where this final ended, so the times of successive
            // sentences join up.
            live.lineStart = held.size();
        } else {
            send(index, resultMessage("1", {{"var", "Sentence " + std::to_string(live.lines / 3 + 1)}, {"role", 0},
                                            {"begin", begin}, {"end", end}}));
        }
    }
}

// The recognizer counts from the start of this connection, so the time of the audio held earlier
// is added to place results within the whole record. The channel number serves as the role, and
// partial lines go to the translation as well as finals.
void SpeechService::startRecognition(std::size_t index) {
    const std::uint64_t baseMs = mConnections[index].startOffset * 1000 / kBytesPerSecond;
    auto onResult = [this, index, baseMs](const StreamRecognition::Result& r) {
        const auto& c = mConnections[index];
        const auto begin = static_cast<std::int64_t>(baseMs + r.event.beginMs);
        const auto end = static_cast<std::int64_t>(baseMs + r.event.endMs);
        if (r.event.final) {
            send(index, resultMessage("8", {{"text", r.event.text}, {"role", r.channel}, {"begin", begin}, {"end", end}}));
        } else {
            send(index, resultMessage("1", {{"var", r.event.text}, {"role", r.channel}, {"begin", begin}, {"end", end}}));
        }
        if (c.translate) mServer.translation().relayLine(c.recordId, r.channel, r.event.text, begin, end, r.event.final);
    };
    // The two channels match the channel count required in the URL. The end handler comes through
    // the recognizer's queue, behind the audio it has yet to decode.
    mLive[index]->recognition = std::make_unique<StreamRecognition>(2, onResult, [this, index] { sendEndResults(index); });
}

void SpeechService::sendEndResults(std::size_t index) {
    if (!mConfirmEnd) return;
    send(index, resultMessage("9", nlohmann::json::object()));
    send(index, resultMessage("9", nlohmann::json::object()));
}

// Picks the newest connection whose socket is still open and returns false if there is none.
bool SpeechService::sendToClient(const std::string& text) {
    for (std::size_t i = mLive.size(); i-- > 0;) {
        if (mLive[i] && mLive[i]->socket && mLive[i]->socket->isOpen()) {
            send(i, text);
            return true;
        }
    }
    return false;
}

bool SpeechService::dropCurrent() {
    for (std::size_t i = mLive.size(); i-- > 0;) {
        if (mLive[i] && mLive[i]->socket && mLive[i]->socket->isOpen()) {
            // Set before the socket is dropped, so frames still on their way are ignored by
            // onAudio.
            mConnections[i].dropped = true;
            mLive[i]->socket->drop();
            return true;
        }
    }
    return false;
}

bool SpeechService::hasOpenConnection() const {
    return std::any_of(mLive.begin(), mLive.end(), [](const auto& l) { return l && l->socket && l->socket->isOpen(); });
}

std::string SpeechService::heldStream(const std::string& recordId) const {
    auto it = mHeld.find(recordId);
    return it == mHeld.end() ? std::string() : it->second;
}

std::uint64_t SpeechService::heldBytes(const std::string& recordId) const {
    auto it = mHeld.find(recordId);
    return it == mHeld.end() ? 0 : it->second.size();
}

int SpeechService::emptyFrames() const {
    int n = 0;
    for (const auto& c : mConnections) n += c.emptyFrames;
    return n;
}

std::vector<std::string> SpeechService::textFrames() const {
    std::vector<std::string> out;
    for (const auto& c : mConnections) out.insert(out.end(), c.texts.begin(), c.texts.end());
    return out;
}

// Logs each request with its verdict before answering. A malformed request gets 400 and leaves the
// script untouched; a scripted reply comes next and takes precedence over the real offset.
void SpeechService::offsetRoute(const StandInRequest& request, StandInReply& reply) {
    std::optional<std::string> recordId;
    if (auto raw = request.queryValue("recordId")) recordId = NvUrl::decodeComponent(*raw);
    mOffsetRequests.push_back({request.query, recordId, request.headers, checkOffsetRequest(request)});
    if (const std::string& problem = mOffsetRequests.back().problem; !problem.empty()) {
        reply.status = 400;
        reply.reason = problem;
        reply.body = nlohmann::json{{"code", "400"}, {"msg", problem}}.dump();
        return;
    }
    if (!mOffsetScript.empty()) {
        reply.status = mOffsetScript.front().status;
        reply.body = mOffsetScript.front().body;
        mOffsetScript.pop_front();
        return;
    }
    if (!recordId || recordId->empty()) {
        reply.body = nlohmann::json{{"code", "100001"}, {"msg", "recordId is missing"}}.dump();
        return;
    }
    // A record not seen before gets an empty stream here, so its offset is 0 and not an error.
    std::string& held = mHeld[*recordId];
    // A reported offset below what is held cuts the stream back, so audio sent again from there
    // isn't stored twice. With 10000 bytes held, reporting 6000 cuts to 6000, while reporting
    // 12000 leaves the 10000 as they are and only the reply says 12000.
    if (mReportedOffset && *mReportedOffset < held.size()) held.resize(*mReportedOffset);
    const std::uint64_t offset = mReportedOffset ? *mReportedOffset : held.size();
    reply.body = nlohmann::json{{"code", "0"}, {"msg", "success"}, {"data", {{"sendAllSuccessTotalLength", offset}}}}.dump();
}
