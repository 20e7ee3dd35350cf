/*
 * Keeps one WebSocket connection for OT results, passes its text lines to the meeting kit's
 * delegates and paces retries after a lost connection. Each connect replaces the client and its
 * event object, while a lost connection during a running meeting leads through tryReconnect() to a
 * delayed retryStep(). That step opens nothing itself: it tells the reconnect listener, and a new
 * connection comes only when someone calls reConnect() or startOT(). Two counters keep old work
 * out: mConnGen numbers connections and mRetryGen numbers retry series.
 */
#include "NvMeetingKit/NvOTWebSocket.h"

#include "KitScheduler.h"
#include "KitSupport.h"
#include "NvCommonLib/NvLog.h"
#include "NvCommonLib/StringUtils.h"
#include "NvMeetingKit/NvMeetingKit.h"
#include "NvMeetingKit/OtResult.h"

struct NvOTWebSocket::Events : kitsupport::ConnectionEvents<NvOTWebSocket> {};

struct NvOTWebSocket::PendingRetry : kitscheduler::Slot {};

NvOTWebSocket::NvOTWebSocket(Key) : mPendingRetry(std::make_shared<PendingRetry>()) {}

// The object must be owned by a shared_ptr, because connect() and tryReconnect() use
// weak_from_this(), which is empty without such an owner.
std::shared_ptr<NvOTWebSocket> NvOTWebSocket::create() { return std::make_shared<NvOTWebSocket>(Key()); }

NvOTWebSocket::~NvOTWebSocket() {
    mPendingRetry->cancel();
    if (mWebSocket) {
        mWebSocket->setListener({});
        mWebSocket->disconnect();
    }
}

void NvOTWebSocket::startOT(const NvWebSocketRequest& request) {
    // The request may be a reference to urlRequest itself, as doReConnect() passes it, so
    // urlRequest must not be cleared before connect() has used it.
    connect(request);
    urlRequest = request;
    mHasRequest = true;
}

void NvOTWebSocket::connect(const NvWebSocketRequest& request) {
    // The previous client is closed and detached before it goes: none of its events may follow.
    if (mWebSocket) {
        mWebSocket->setListener({});
        mWebSocket->disconnect();
    }
    ++mConnGen;
    mEvents = std::make_shared<Events>();
    mEvents->owner = weak_from_this();
    mEvents->generation = mConnGen;
    mWebSocket = NvWebSocketClient::create(request);
    mWebSocket->setListener(mEvents);
    mWebSocket->connect();
}

void NvOTWebSocket::stopOT() {
    // Raising the number as well as cancelling means a retry that has already left the slot still
    // fails the check in retryStep().
    ++mRetryGen;
    mPendingRetry->cancel();
    urlRequest.reset();
    mHasRequest = false;
    if (!mWebSocket) return;
    mWebSocket->disconnect();
    mWebSocket->setListener({});
    ++mConnGen;
}

void NvOTWebSocket::setReconnectListener(ReconnectListener listener) { mReconnectListener = std::move(listener); }

void NvOTWebSocket::reConnect() {
    NvLog::i("OTwebsocket reConnect, reConnectState: " + std::string(toString(mReconnectState)));
    ++mRetryGen;
    mPendingRetry->cancel();
    doReConnect();
}

void NvOTWebSocket::doReConnect() {
    // After stopOT() the request is gone, so a reconnect does nothing until startOT() supplies
    // one.
    if (urlRequest) startOT(*urlRequest);
}

bool NvOTWebSocket::isConnect() const {
    // Read once, so that both comparisons judge the same value.
    const WebSocketState s = mWebSocketState;
    return s == WebSocketState::CONNECT || s == WebSocketState::READY;
}

void NvOTWebSocket::onConnected() {
    NvLog::i("route:" + std::to_string(mRoute) + " OTwebsocketDidConnect");
    mWebSocketState = WebSocketState::CONNECT;
    // The count is cleared before the report: this socket's connects always report 0 attempts.
    reConnectTime = 0;
    ++mRetryGen;
    NvMeetingKit::getInstance().notifyDelegates(
        [&](NvMeetingKitDelegate& d) { d.onConnectWithRoute(mRoute, reConnectTime, NvWebSocketType::OT); });
}

void NvOTWebSocket::onText(const std::string& text) {
    NvLog::i("ot=> " + text);
    auto line = OtResult::fromJson(text);
    if (!line) return;
    if (!line->isEof()) {
        // An unfinished line carries its words in varText, a finished one in text; an unfinished
        // line without varText is dropped.
        if (!line->varText) return;
        line->varText = StringUtils::letterAddSpace(StringUtils::replaceSensitiveWords(*line->varText));
    } else {
        line->text = StringUtils::letterAddSpace(StringUtils::replaceSensitiveWords(*line->text));
    }
    const std::shared_ptr<NvMeetingResult> record = line;
    NvMeetingKit::getInstance().notifyDelegates([&](NvMeetingKitDelegate& d) { d.onResultWithRoute(mRoute, record); });
}

void NvOTWebSocket::onDisconnected(const std::optional<std::string>&) {
    NvLog::i("route:" + std::to_string(mRoute) + " OTwebsocketDidDisConnect");
    // Taken before the delegates run, so a delegate that changes the meeting state does not alter
    // this decision; retryStep() checks the state again when the delay is over.
    const MeetingState state = NvMeetingKit::getInstance().getMeetingState();
    NvMeetingKit::getInstance().notifyDelegates([&](NvMeetingKitDelegate& d) { d.onDisConnectWithRoute(mRoute, NvWebSocketType::OT); });
    mWebSocketState = WebSocketState::UNEXPECT_DISCONNECT;
    if (state == MeetingState::RUNNING) tryReconnect();
}

void NvOTWebSocket::tryReconnect() {
    const std::int64_t t = ++reConnectTime;
    // With a limit of 5, losses 1 to 4 each schedule a retry and the fifth reports to the listener
    // at once. The count returns to 0 only in onConnected(), so failed attempts add up.
    if (t < RECONNECT_LIMITCOUNT) {
        NvLog::i("----OTwebsocketTryReconnect before----" + std::to_string(t) + " route:" + std::to_string(mRoute));
        mPendingRetry->schedule(kitscheduler::reconnectDelay(t, RECONNECT_LIMITCOUNT), [weak = weak_from_this(), gen = mRetryGen] {
            if (auto self = weak.lock()) self->retryStep(gen);
        });
        return;
    }
    NvLog::e("ERROR: OTwebsocketTryReconnect failed!!! route:" + std::to_string(mRoute));
    if (mReconnectListener) mReconnectListener(t, RECONNECT_LIMITCOUNT);
}

void NvOTWebSocket::retryStep(std::uint64_t generation) {
    // A retry of a replaced series, or one that falls due after a stop or during a pause, does nothing.
    if (generation != mRetryGen || NvMeetingKit::getInstance().getMeetingState() != MeetingState::RUNNING) return;
    const bool connected = mWebSocket && mWebSocket->isConnected();
    NvLog::i(std::string("----OTwebsocketTryReconnect----") + (connected ? "true" : "false") +
             " route:" + std::to_string(mRoute));
    if (!connected && mReconnectListener) mReconnectListener(reConnectTime, RECONNECT_LIMITCOUNT);
}
