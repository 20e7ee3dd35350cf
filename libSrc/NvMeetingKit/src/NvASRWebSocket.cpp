/*
 * Streams meeting audio to a speech server over a WebSocket and passes results and connection
 * events to the kit's delegates. Audio is appended to a cache first and goes to the send pump only
 * while the server is ready, so a resend from the server's offset can fill what a late or dropped
 * connection missed. start leads to connect, onConnected and then the ready message, which opens
 * sending. feedEmptyFrame ends the stream through EndOfStreamWait. mConnGen shuts out events of
 * replaced connections, and mRetryGen voids scheduled reconnect attempts.
 */
#include "NvMeetingKit/NvASRWebSocket.h"

#include <glib.h>

#include <algorithm>
#include <cctype>

#include "EndOfStreamWait.h"
#include "KitScheduler.h"
#include "KitSupport.h"
#include "NvASRWebSocketParts.h"
#include "NvAudioDeviceKit/AudioUtils.h"
#include "NvCommonLib/FileUtils.h"
#include "NvCommonLib/MainQueue.h"
#include "NvCommonLib/NvLog.h"
#include "NvCommonLib/NvNotificationCenter.h"
#include "NvMeetingKit/AsrMessage.h"
#include "NvMeetingKit/NvMeetingKit.h"
#include "NvPlatformNet/NvHttpClient.h"
#include "NvPlatformNet/NvUrl.h"
#include "NvPlatformNet/NvWebSocketClient.h"
#include "ResendCache.h"
#include "SpeechSendPump.h"

namespace {

// Takes a random UUID of 36 characters, drops its 4 hyphens and upper-cases the rest, which gives
// an id of 32 characters. GLib allocates the text, so it is released with g_free.
std::string newRequestId() {
    char* uuid = g_uuid_string_random();
    std::string id;
    for (const char* p = uuid; *p; ++p) {
        if (*p != '-') id += static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
    }
    g_free(uuid);
    return id;
}

}  // namespace

using asrsocket::route;

// The limit is declared in two headers; changing one without the other stops the build.
static_assert(EndOfStreamWait::PROGRESS_LIMIT_MS == NvASRWebSocket::FEED_EMPTY_FRAME_TIMEOUT_MS);

struct NvASRWebSocket::Events : kitsupport::ConnectionEvents<NvASRWebSocket> {};

// Holds the socket weakly, so being registered for device notices does not keep it alive. The
// notice is copied out and the owner is locked only when the main-thread task runs, since the
// socket may be gone by then.
class NvASRWebSocket::DeviceObserver : public NvNotificationObserver {
public:
    explicit DeviceObserver(std::weak_ptr<NvASRWebSocket> owner) : mOwner(std::move(owner)) {}
    void onNotification(const std::string&, const nlohmann::json& userInfo) override {
        if (!userInfo.is_object()) return;
        auto it = userInfo.find("info");
        if (it == userInfo.end() || !it->is_string()) return;
        MainQueue::dispatch([owner = mOwner, notice = it->get<std::string>()] {
            if (auto o = owner.lock()) o->deviceChangedToASR(notice);
        });
    }

private:
    std::weak_ptr<NvASRWebSocket> mOwner;
};

NvASRWebSocket::NvASRWebSocket(Key)
    : mCache(std::make_shared<ResendCache>()), mPendingRetry(std::make_shared<PendingRetry>()) {}

// The hooks need a weak pointer to the socket, which exists only after make_shared has returned,
// so the pump, the wait and the observer are set up here and not in the constructor. The hooks
// hold the socket weakly because the socket owns the pump and the wait; strong pointers would form
// a cycle and the destructor would not run.
std::shared_ptr<NvASRWebSocket> NvASRWebSocket::create() {
    auto socket = std::make_shared<NvASRWebSocket>(Key());
    std::weak_ptr<NvASRWebSocket> weak = socket;
    SpeechSendPump::Hooks hooks;
    hooks.packReport = [weak](std::int32_t total, std::int32_t noSend) {
        if (auto s = weak.lock()) s->packSendReport(total, noSend);
    };
    hooks.endOfStreamHandedOver = [weak] {
        if (auto s = weak.lock()) s->onEndOfStreamHandedOver();
    };
    socket->mPump = std::make_shared<SpeechSendPump>(socket->mCache, std::move(hooks), SEND_WINDOW);
    socket->mEnd = std::make_unique<EndOfStreamWait>([weak](bool stopLimit) {
        if (auto s = weak.lock()) s->onEndOfStreamExpired(stopLimit);
    });
    socket->mDeviceObserver = std::make_shared<DeviceObserver>(socket);
    NvNotificationCenter::defaultCenter().addObserver(socket->mDeviceObserver, DeviceChangedNotification);
    return socket;
}

NvASRWebSocket::~NvASRWebSocket() {
    NvNotificationCenter::defaultCenter().removeObserver(mDeviceObserver.get());
    mPendingRetry->cancel();
    if (mWebSocket) {
        // The listener is taken off before disconnect, so closing the connection does not call
        // back into a socket that is being destroyed.
        mWebSocket->setListener({});
        mWebSocket->disconnect();
    }
}

template <class F>
void NvASRWebSocket::notifyDelegates(F&& f) {
    // A retired socket stays silent towards the delegates but goes on working: its end of stream
    // still completes, and that listener is called directly, not through here.
    if (!mRetired) NvMeetingKit::getInstance().notifyDelegates(std::forward<F>(f));
}

// ---- URL, session, connection ----

std::optional<std::string> NvASRWebSocket::buildStreamUrl(const std::string& wss, const std::string& userId,
                                                          const std::string& recordId, std::int64_t route,
                                                          std::int32_t duration, const std::string& language,
                                                          const std::string& translateLanguage, bool translate) {
    // The path has the form address/-1/user/-1/record/duration. The ids are encoded as path
    // segments so that a slash inside one cannot shift the parts after it.
    std::string url = wss + "/" + std::to_string(-1) + "/" + NvUrl::encodePathSegment(userId) + "/" +
                      std::to_string(-1) + "/" + NvUrl::encodePathSegment(recordId) + "/" + std::to_string(duration);
    url += "?directOut=2&audioType=wav&sampleRate=16000&sampleBytes=2&channel=2&contentType=2&use_stream=1&fromLanguage=";
    url += NvUrl::encodeQueryValue(language);
    url += "&toLanguage=" + NvUrl::encodeQueryValue(translateLanguage);
    url += "&ot_var_trans_step=" + std::to_string(otVarTransStep);
    url += "&requestID=" + newRequestId();
    url += "&router=" + std::to_string(route);
    url += "&serverUpload=0";
    url += translate ? "&useSpeechStreamTrans=1&useSpeechSpeaker=0" : "&useSpeechStreamTrans=0&useSpeechSpeaker=1";
    // The whole text is parsed once it is complete, so a bad address shows up here as nullopt;
    // connect turns that into a disconnect notice.
    const auto parts = NvUrl::parse(url);
    if (!parts || (parts->scheme != "wss" && parts->scheme != "ws") || parts->host.empty()) return std::nullopt;
    return url;
}

void NvASRWebSocket::start(const std::string& wss, const std::string& userId, const std::string& deviceId,
                           const std::string& recordId, std::int64_t route, std::int32_t duration,
                           const std::string& language, const std::string& translateLanguage) {
    MeetingStartInfo record = meetingStartOf(wss, "", "", userId, deviceId, recordId, "", duration, language, translateLanguage);
    // The type is read from the kit at this moment; a later change there does not reach a stream
    // that has already started.
    record.type = NvMeetingKit::getInstance().meetingType.load();
    start(record, route);
}

void NvASRWebSocket::start(const MeetingStartInfo& start, std::int64_t route) {
    mWss = start.wss;
    mUserId = start.userId;
    mDeviceId = start.deviceId;
    mRecordId = start.recordId;
    mRoute = route;
    mDuration = start.duration;
    mMeetingType = start.type.value_or(NvMeetingType::NORMAL);
    this->language = start.language;
    this->translateLanguage = start.translateLanguage;
    const std::int32_t duration = start.duration;
    mPump->setRoute(route);

    const auto path = FileUtils::getCacheFile(CACHE_FILE_NAME);
    // A cache that does not open is only logged and the start goes on. Chunks the cache cannot
    // take are still sent while the server is ready, but they cannot be resent.
    if (!path || !mCache->open(*path)) NvLog::w("websocket resend cache could not be opened");

    resetData();
    reConnectTime = 0;
    // Attempts scheduled for the previous stream must not fire into this one, so the series is
    // voided before connect runs.
    ++mRetryGen;
    mPendingRetry->cancel();
    mReconnecting = false;
    connect(duration, false);
}

void NvASRWebSocket::closeCache(bool empty) { mCache->close(empty); }

std::int64_t NvASRWebSocket::getOfflineCacheSize() const { return mCache->size(); }

// INIT with offset 0 arms a resend from the very beginning, so audio written before the server is
// ready goes out ahead of later chunks.
void NvASRWebSocket::resetData() {
    mReconnectState = ReconnectState::INIT;
    mReConnectOffsetSize = 0;
    mCache->resetSize();
}

void NvASRWebSocket::stop() {
    resetData();
    // An unexpected drop stays on record. A feedEmptyFrame that comes after the stop then reports
    // failure, whereas after USER_DISCONNECT it reports success because nothing is left to end.
    if (mWebSocketState != WebSocketState::UNEXPECT_DISCONNECT) mWebSocketState = WebSocketState::USER_DISCONNECT;
    ++mRetryGen;
    mPendingRetry->cancel();
    mReconnecting = false;
    disconnect();
    closeCache(true);
}

void NvASRWebSocket::retire() { mRetired = true; }

bool NvASRWebSocket::isEndingStream() const { return mEnd->waiting(); }

void NvASRWebSocket::connect(std::int32_t duration, bool resume) {
    disconnect();
    // A new session replaces the stream that an earlier end of stream was waiting for; a reconnect
    // carries it on only for a stop, whose stream has to get out.
    if (mEnd->waiting() && !(resume && mEnd->finishesStream() && mEnd->phase() == EndOfStreamWait::Phase::AwaitingConnection)) {
        endFeedEmptyFrame(false);
    }
    mEnd->connectionReplaced();
    const bool translate = mMeetingType == NvMeetingType::TRANSLATE;
    const auto url = buildStreamUrl(mWss, mUserId, mRecordId, mRoute, duration, language, translateLanguage, translate);
    mWebSocketState = WebSocketState::IDLE;
    mRecvCode9Count = 0;
    // disconnect raises the number only when there was a socket to close; raising it here gives
    // each connection its own number in either case.
    ++mConnGen;
    if (!url) {
        NvLog::e("websocket route:" + route(mRoute) + " connect failed: the speech address does not make a URL: " +
                 NvUrl::redact(mWss));
        mPump->attach(nullptr);
        mWebSocketState = WebSocketState::UNEXPECT_DISCONNECT;
        // Without a URL there will be no connection to wait for, so even a stop's wait that was
        // carried over above ends with failure. No reconnect is started on this path.
        if (mEnd->waiting()) endFeedEmptyFrame(false);
        notifyDelegates([&](NvMeetingKitDelegate& d) { d.onDisConnectWithRoute(mRoute, NvWebSocketType::ASR); });
        return;
    }
    NvLog::i("websocket route:" + route(mRoute) + " connect++++ url: " + NvUrl::redact(*url));
    mEvents = std::make_shared<Events>();
    mEvents->owner = weak_from_this();
    mEvents->generation = mConnGen;
    mWebSocket = NvWebSocketClient::create({*url, {}, std::chrono::seconds(60), false});
    mPump->attach(mWebSocket);
    // The pump and the listener are in place before connect, so the first event finds both ready.
    mWebSocket->setListener(mEvents);
    mWebSocket->connect();
}

// Closes the connection on our own account. With the listener removed first, onDisconnected does
// not run, so there is no delegate notice and no reconnect; the new mConnGen drops events of the
// old connection that are still under way. The cache is left alone, which lets a later connection
// resend from it.
void NvASRWebSocket::disconnect() {
    if (!mWebSocket) return;
    mWebSocket->setListener({});
    mWebSocket->disconnect();
    mWebSocket.reset();
    mEvents.reset();
    mPump->attach(nullptr);
    ++mConnGen;
    NvLog::i("websocket route:" + route(mRoute) + " disconnect----");
}

bool NvASRWebSocket::isConnect() const {
    const WebSocketState s = mWebSocketState;
    // WAITING_CLOSE_RESPONSE gives false, even though the connection may still be open while the
    // stream is ending.
    return s == WebSocketState::CONNECT || s == WebSocketState::READY;
}

void NvASRWebSocket::setReconnectListener(ReconnectListener listener) { mReconnectListener = std::move(listener); }

void NvASRWebSocket::onConnected() {
    NvLog::i("route:" + route(mRoute) + " websocketDidConnect");
    // An end of stream that waits for this connection keeps its wait; it goes out with the ready
    // message.
    const bool endWaits = mEnd->phase() == EndOfStreamWait::Phase::AwaitingConnection;
    mWebSocketState = endWaits ? WebSocketState::WAITING_CLOSE_RESPONSE : WebSocketState::CONNECT;
    // The count is kept before reConnectTime goes back to 0, because onReadyWithRetryCount reports
    // it later, when the ready message arrives. After 3 attempts both notices say 3.
    mConnectRetryCount = reConnectTime;
    mReconnecting = false;
    ++mRetryGen;  // the series is over: scheduled attempts of it do nothing
    notifyDelegates([&](NvMeetingKitDelegate& d) { d.onConnectWithRoute(mRoute, mConnectRetryCount, NvWebSocketType::ASR); });
    reConnectTime = 0;
}

void NvASRWebSocket::onDisconnected(const std::optional<std::string>& error) {
    const MeetingState meetingState = NvMeetingKit::getInstance().getMeetingState();
    NvLog::i("websocket route:" + route(mRoute) + ", MeetingState:" + std::string(toString(meetingState)) +
             ", mWebSocketState:" + std::string(toString(mWebSocketState)) + " websocketDidDisconnect-Socket-    " +
             error.value_or(""));
    mWebSocketState = WebSocketState::UNEXPECT_DISCONNECT;
    mPump->attach(nullptr);  // what this connection did not send is resent from the server's offset
    if (mEnd->waiting()) {
        // A stop's stream whose empty frame has not gone out waits for the next connection;
        // otherwise the end of stream has failed.
        if (mEnd->finishesStream() && mEnd->phase() != EndOfStreamWait::Phase::Sent && !mEnd->stopLimitPassed()) {
            NvLog::i("websocket route:" + route(mRoute) + " feedEmptyFrame waits for the connection to come back");
            mEnd->setPhase(EndOfStreamWait::Phase::AwaitingConnection);
        } else {
            endFeedEmptyFrame(false);
        }
    }
    notifyDelegates([&](NvMeetingKitDelegate& d) { d.onDisConnectWithRoute(mRoute, NvWebSocketType::ASR); });
    // This is asked after the wait was settled above: a failed one has been finished and no longer
    // calls for a reconnect. A stop still waiting for its connection keeps the series going even
    // when the meeting is not RUNNING.
    if (meetingState == MeetingState::RUNNING || mEnd->finishesStream()) {
        socketTryReconnect();
    } else {
        mReconnecting = false;
    }
}

void NvASRWebSocket::onBinary(const std::string&) { NvLog::i("route:" + route(mRoute) + " websocketDidReceiveMessage"); }

void NvASRWebSocket::onUpgradeRequest(const std::string& request) {
    NvLog::i("route:" + route(mRoute) + " websocketHttpUpgrade, request: " + NvUrl::redactHttpMessage(request));
}

void NvASRWebSocket::onUpgradeResponse(const std::string& response) {
    NvLog::i("route:" + route(mRoute) + " websocketHttpUpgrade, response: " + NvUrl::redactHttpMessage(response));
}

// ---- sending and the end of stream ----

void NvASRWebSocket::writeData(const Bytes& pcm) { writeData(std::make_shared<const Bytes>(pcm)); }

void NvASRWebSocket::writeData(Chunk pcm) {
    if (!pcm) return;
    // The cache takes the chunk in every state, and cached tells how many bytes it accepted.
    // Before the ready message that is all that happens; the first write after it sends the
    // backlog.
    const std::size_t cached = mCache->append(*pcm);
    if (mWebSocketState == WebSocketState::READY) sendDue(pcm, cached);
}

void NvASRWebSocket::feedData(const Bytes& pcm) {
    // An empty chunk stands for the empty frame further down, so an empty capture buffer must not
    // get through as one.
    if (!pcm.empty()) writeData(pcm);
}

// Sends one chunk that writeData has just appended. If a resend is armed, its range already
// includes this chunk, and sending it again would double the audio.
void NvASRWebSocket::sendDue(const Chunk& pcm, std::size_t cached) {
    if (beginResend()) {
        // The chunk went out as the tail of the resend, except for any part the cache could not take.
        if (cached < pcm->size()) {
            // With 1000 of 1280 bytes cached, the resend covers the first 1000 and the last 280
            // follow from memory; -1 says that they have no place in the cache.
            mPump->chunk(std::make_shared<const Bytes>(pcm->begin() + static_cast<std::ptrdiff_t>(cached), pcm->end()), -1);
        }
        return;
    }
    if (pcm->empty()) NvLog::i("websocket route:" + route(mRoute) + " send empty frame!!!!");
    const bool whole = cached == pcm->size() && !pcm->empty();
    // The append has already moved the end of the cache, so the chunk starts at size minus cached:
    // with 7680 bytes after appending 1280, it starts at 6400. A chunk cached only in part gets
    // -1.
    mPump->chunk(pcm, whole ? mCache->size() - static_cast<std::int64_t>(cached) : -1);
}

// Queues the resend of what the server lacks when one is armed (after a start or a reconnect).
bool NvASRWebSocket::beginResend() {
    const ReconnectState rs = mReconnectState;
    if (rs != ReconnectState::INIT && rs != ReconnectState::SUCCESS) return false;
    const std::int64_t total = mCache->size();
    const std::int64_t offset = mReConnectOffsetSize;
    NvLog::i("websocket route:" + route(mRoute) + " Offline CacheData send begin:----total:" + std::to_string(total) +
             ", recv:" + std::to_string(offset) + ", diff:" + std::to_string(total - offset) +
             ", ReconnectState:" + std::string(toString(rs)));
    // Leaving INIT or SUCCESS disarms the resend, so it is queued once per start or reconnect and
    // later chunks go out singly.
    mReconnectState = ReconnectState::IDLE;
    mPump->resend(offset, total, BUFFER_SIZE);
    return true;
}

void NvASRWebSocket::packSendReport(std::int32_t total, std::int32_t noSend) {
    NvLog::i("websocket doWrite PackIndex:" + std::to_string(total) + ", PackNoSend:" + std::to_string(noSend));
    notifyDelegates([&](NvMeetingKitDelegate& d) { d.onPackSendReportWithTotal(total, noSend); });
    // While the end of stream waits behind audio that is going out, its time limit counts from the
    // latest progress: a long resend on a slow link is not cut off, a stalled one is.
    if (mPump->endOfStreamQueued()) mEnd->progressed();
}

void NvASRWebSocket::feedEmptyFrame(FeedEmptyFrameListener listener, bool stopMeeting) {
    // The wait begins before the state is looked at, so each path below, including the immediate
    // failure, has a listener and a generation to work with.
    mEnd->begin(std::move(listener), stopMeeting);
    const WebSocketState state = mWebSocketState;
    // IDLE counts as opening only when there is a socket, that is between connect and onConnected.
    // IDLE without one means that no stream is open, which ends below as a success.
    const bool opening = state == WebSocketState::CONNECT || (state == WebSocketState::IDLE && mWebSocket);
    if (state == WebSocketState::READY) {
        NvLog::i("websocket feedEmptyFrame, route:" + route(mRoute));
        mWebSocketState = WebSocketState::WAITING_CLOSE_RESPONSE;
        sendEmptyFrameNow();
        NvLog::i("websocket feedEmptyFrame");
        return;
    }
    if (opening) {
        // Not ready yet: the cache and the empty frame go out once the server is ready.
        NvLog::i("websocket feedEmptyFrame, route:" + route(mRoute) + ", sent when the server is ready");
        mWebSocketState = WebSocketState::WAITING_CLOSE_RESPONSE;
        mEnd->setPhase(EndOfStreamWait::Phase::AwaitingConnection);
        return;
    }
    if (stopMeeting && state == WebSocketState::UNEXPECT_DISCONNECT && mReconnecting) {
        // The stream is down inside a reconnect series: the audio the server lacks is still in the
        // cache. The stop goes on with the series and ends the stream once it is back.
        NvLog::i("websocket feedEmptyFrame, route:" + route(mRoute) + ", sent once the connection is back");
        mEnd->setPhase(EndOfStreamWait::Phase::AwaitingConnection);
        return;
    }
    NvLog::w("websocket feedEmptyFrame failed!!! WebSocketState:" + std::string(toString(state)));
    // A stream cut by a drop cannot be ended: that is a failure. Otherwise there is nothing to end.
    const bool success = state != WebSocketState::UNEXPECT_DISCONNECT;
    // The result is posted, so the listener does not run inside the caller's own call. If another
    // wait has begun or this one has ended by then, the generation differs and nothing is
    // reported.
    MainQueue::post([weak = weak_from_this(), gen = mEnd->generation(), success] {
        auto self = weak.lock();
        if (self && self->mEnd->generation() == gen) self->endFeedEmptyFrame(success);
    });
}

// Any resend that is due, then the empty frame, behind whatever still waits to go out.
void NvASRWebSocket::sendEmptyFrameNow() {
    // The phase is set before the pump gets the frame; set afterwards, it could overwrite Sent if
    // the handover were reported during the call. The resend is queued first so that the server
    // gets the missing audio before the end.
    mEnd->setPhase(EndOfStreamWait::Phase::Queued);
    beginResend();
    NvLog::i("websocket route:" + route(mRoute) + " send empty frame!!!!");
    mPump->endOfStream();
}

void NvASRWebSocket::onEndOfStreamHandedOver() {
    if (!mEnd->waiting()) return;
    // Entering Sent also restarts the progress limit, so the server has a full 15 s to confirm,
    // however long the audio took to go out.
    mEnd->setPhase(EndOfStreamWait::Phase::Sent);
    // The server confirmed while the empty frame was still on its way: that takes effect now.
    if (mEnd->confirmed()) endFeedEmptyFrame(true);
}

void NvASRWebSocket::onEndOfStreamExpired(bool stopLimit) {
    if (stopLimit) {
        // The figures are read before the wait ends, since its listener may stop the socket and
        // reset both. With 96000 bytes cached and an offset of 64000, the log says 32000.
        NvLog::e("websocket route:" + route(mRoute) + " feedEmptyFrame failed: the connection did not come back within " +
                 std::to_string(EndOfStreamWait::stopLimit().count() / 1000) + " s; " +
                 std::to_string(mCache->size() - mReConnectOffsetSize) +
                 " bytes of audio may not have reached the server");
    } else {
        NvLog::w("websocket route:" + route(mRoute) + " feedEmptyFrame timed out");
    }
    endFeedEmptyFrame(false);
}

void NvASRWebSocket::endFeedEmptyFrame(bool success) {
    // finish empties the wait before the listener runs. A second call, such as a timeout just
    // after a confirmation, gets no listener and returns, so each wait reports at most once.
    auto listener = mEnd->finish();
    if (!listener) return;
    NvLog::i(std::string("websocket endFeedEmptyFrame: success = ") + boolText(success));
    listener(mRoute, success);
}

// ---- messages ----

void NvASRWebSocket::onText(const std::string& text) {
    NvLog::i("websocketDidReceiveMessage, route:" + route(mRoute) + ", text: " + text);
    const AsrMessage message = AsrMessage::interpret(text);
    switch (message.kind) {
        case AsrMessage::Kind::NotARecord:
            return;
        case AsrMessage::Kind::EndResult:
            NvLog::i("websocketDidReceiveMessage, Recv Code9 Count: " + std::to_string(mRecvCode9Count));
            // Every second end result since the connection opened confirms the end of stream; one
            // that comes while the empty frame is still on its way takes effect once it is out.
            if (++mRecvCode9Count >= 2) {
                mRecvCode9Count = 0;
                if (mEnd->confirm()) endFeedEmptyFrame(true);
            }
            break;
        case AsrMessage::Kind::Ready:
            // The stream is already ending, so the state does not become READY and the delegates
            // get no ready notice. Audio written from here on is cached but not sent by writeData.
            if (mWebSocketState == WebSocketState::WAITING_CLOSE_RESPONSE) {
                if (mEnd->phase() == EndOfStreamWait::Phase::AwaitingConnection) {
                    NvLog::i("websocketDidReceiveMessage, code:0, sending the end of stream asked for before");
                    sendEmptyFrameNow();
                } else {
                    NvLog::w("websocketDidReceiveMessage, code:0, But already send empty frame!!!");
                }
                return;
            }
            // Nothing is resent at this point; the armed resend starts with the next chunk written
            // or with the empty frame.
            mWebSocketState = WebSocketState::READY;
            notifyDelegates([&](NvMeetingKitDelegate& d) { d.onReadyWithRetryCount(mConnectRetryCount); });
            break;
        case AsrMessage::Kind::Other:
            break;
    }
    // Results that come with an end result are delivered after the end-of-stream listener has run.
    // A ready message that arrives while the stream is ending returns above and does not get here.
    for (const auto& result : message.deliveries) sendAsrResult(result);
}

void NvASRWebSocket::sendAsrResult(const std::shared_ptr<AsrResult>& result) {
    // A translation meeting drops these results, so its delegates get none through
    // onResultWithRoute.
    if (mMeetingType == NvMeetingType::TRANSLATE || !result) return;
    const std::shared_ptr<NvMeetingResult> record = result;
    notifyDelegates([&](NvMeetingKitDelegate& d) { d.onResultWithRoute(mRoute, record); });
}

void NvASRWebSocket::sendAsrError(ResponseResult result) {
    const auto code = rawValue(result);
    notifyDelegates([&](NvMeetingKitDelegate& d) { d.onErrorWithRoute(code, ""); });
}

void NvASRWebSocket::deviceChangedToASR(const std::string& notice) {
    if (!mWebSocket || mRetired) return;
    // The notice goes straight to the socket, past the pump and the cache, so it is not resent
    // after a reconnect.
    mWebSocket->sendText(notice, [notice](bool written) {
        // The literal is split because a hex escape takes in as many hex digits as follow, and the
        // d and e of the next word would count.
        if (written) NvLog::i("NvMeetingKit\xEF\xBC\x9A" "deviceChangedToASR: " + notice);
    });
}
