#include "NvMeetingKit/NvASRWebSocket.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "KitScheduler.h"
#include "KitSupport.h"
#include "NvAudioDeviceKit/AudioUtils.h"
#include "NvCommonLib/FileUtils.h"
#include "NvCommonLib/LmGCDTimer.h"
#include "NvCommonLib/MainQueue.h"
#include "NvCommonLib/NvLog.h"
#include "NvCommonLib/NvNotificationCenter.h"
#include "NvCommonLib/StringUtils.h"
#include "NvMeetingKit/NvMeetingKit.h"
#include "NvPlatformNet/NvHttpClient.h"
#include "NvPlatformNet/NvUrl.h"
#include "NvPlatformNet/NvWebSocketClient.h"

namespace {

std::string newRequestId() {
    char* uuid = g_uuid_string_random();
    std::string id;
    for (const char* p = uuid; *p; ++p) {
        if (*p != '-') id += static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
    }
    g_free(uuid);
    return id;
}

std::string route(std::int64_t r) { return std::to_string(r); }

}  // namespace

struct NvASRWebSocket::Events : kitsupport::ConnectionEvents<NvASRWebSocket> {};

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

struct NvASRWebSocket::PendingRetry : kitscheduler::Slot {};

NvASRWebSocket::NvASRWebSocket(Key) : mPendingRetry(std::make_shared<PendingRetry>()) {}

std::shared_ptr<NvASRWebSocket> NvASRWebSocket::create() {
    auto socket = std::make_shared<NvASRWebSocket>(Key());
    socket->mDeviceObserver = std::make_shared<DeviceObserver>(socket);
    NvNotificationCenter::defaultCenter().addObserver(socket->mDeviceObserver, DeviceChangedNotification);
    return socket;
}

NvASRWebSocket::~NvASRWebSocket() {
    NvNotificationCenter::defaultCenter().removeObserver(mDeviceObserver.get());
    mPendingRetry->cancel();
    if (mFeedEmptyFrameTimer) mFeedEmptyFrameTimer->stopGCDTimer();
    if (mWebSocket) {
        mWebSocket->setListener({});
        mWebSocket->disconnect();
    }
    closeCache(false);
}

// ---- URL, session, connection ----

std::optional<std::string> NvASRWebSocket::buildStreamUrl(const std::string& wss, const std::string& userId,
                                                          const std::string& recordId, std::int64_t route,
                                                          std::int32_t duration, const std::string& language,
                                                          const std::string& translateLanguage, bool translate) {
    std::string url = wss + "/" + std::to_string(-1) + "/" + NvUrl::encodeComponent(userId) + "/" +
                      std::to_string(-1) + "/" + NvUrl::encodeComponent(recordId) + "/" + std::to_string(duration);
    url += "?directOut=2&audioType=wav&sampleRate=16000&sampleBytes=2&channel=2&contentType=2&use_stream=1&fromLanguage=";
    url += NvUrl::encodeComponent(language);
    url += "&toLanguage=" + NvUrl::encodeComponent(translateLanguage);
    url += "&ot_var_trans_step=" + std::to_string(otVarTransStep);
    url += "&requestID=" + newRequestId();
    url += "&router=" + std::to_string(route);
    url += "&serverUpload=0";
    url += translate ? "&useSpeechStreamTrans=1&useSpeechSpeaker=0" : "&useSpeechStreamTrans=0&useSpeechSpeaker=1";
    GUri* uri = g_uri_parse(url.c_str(), G_URI_FLAGS_ENCODED, nullptr);
    if (!uri) return std::nullopt;
    const char* scheme = g_uri_get_scheme(uri);
    const bool ok = scheme && (std::string(scheme) == "wss" || std::string(scheme) == "ws") && g_uri_get_host(uri) &&
                    *g_uri_get_host(uri);
    g_uri_unref(uri);
    if (!ok) return std::nullopt;
    return url;
}

void NvASRWebSocket::start(const std::string& wss, const std::string& userId, const std::string& deviceId,
                           const std::string& recordId, std::int64_t route, std::int32_t duration,
                           const std::string& language, const std::string& translateLanguage) {
    mWss = wss;
    mUserId = userId;
    mDeviceId = deviceId;
    mRecordId = recordId;
    mRoute = route;
    mDuration = duration;
    this->language = language;
    this->translateLanguage = translateLanguage;

    closeCache(false);
    if (auto path = FileUtils::getCacheFile(CACHE_FILE_NAME)) {
        // The whole meeting's audio: readable by the user only.
        mOfflineWriteIO = ::open(path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
        if (mOfflineWriteIO >= 0) {
            ::fchmod(mOfflineWriteIO, 0600);
            mOfflineReadIO = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
        }
    }
    if (mOfflineWriteIO < 0 || mOfflineReadIO < 0) NvLog::w("websocket resend cache could not be opened");

    resetData();
    reConnectTime = 0;
    ++mRetryGen;
    mPendingRetry->cancel();
    connect(duration);
}

void NvASRWebSocket::closeCache(bool empty) {
    if (empty && mOfflineWriteIO >= 0 && ::ftruncate(mOfflineWriteIO, 0) != 0) {
        NvLog::w("websocket resend cache could not be emptied");
    }
    if (mOfflineWriteIO >= 0) ::close(mOfflineWriteIO);
    if (mOfflineReadIO >= 0) ::close(mOfflineReadIO);
    mOfflineWriteIO = -1;
    mOfflineReadIO = -1;
}

void NvASRWebSocket::resetData() {
    mReconnectState = ReconnectState::INIT;
    mReConnectOffsetSize = 0;
    mOfflineCacheSize = 0;
}

void NvASRWebSocket::stop() {
    resetData();
    if (mWebSocketState != WebSocketState::UNEXPECT_DISCONNECT) mWebSocketState = WebSocketState::USER_DISCONNECT;
    ++mRetryGen;
    mPendingRetry->cancel();
    disconnect();
    closeCache(true);
}

void NvASRWebSocket::connect(std::int32_t duration) {
    disconnect();
    // A new connection replaces the stream that an earlier end of stream was waiting for.
    if (mFeedEmptyFrameListener || mEmptyFramePending) endFeedEmptyFrame(false);
    const bool translate = NvMeetingKit::getInstance().meetingType == NvMeetingType::TRANSLATE;
    const auto url = buildStreamUrl(mWss, mUserId, mRecordId, mRoute, duration, language, translateLanguage, translate);
    mWebSocketState = WebSocketState::IDLE;
    mRecvCode9Count = 0;
    mPackIndex = 0;
    mPackNoSend = 0;
    clearOutgoing();
    mFramesInFlight = 0;
    ++mConnGen;
    if (!url) {
        NvLog::e("websocket route:" + route(mRoute) + " connect failed: the speech address does not make a URL: " +
                 NvUrl::redact(mWss));
        mWebSocketState = WebSocketState::UNEXPECT_DISCONNECT;
        NvMeetingKit::getInstance().notifyDelegates(
            [&](NvMeetingKitDelegate& d) { d.onDisConnectWithRoute(mRoute, NvWebSocketType::ASR); });
        return;
    }
    NvLog::i("websocket route:" + route(mRoute) + " connect++++ url: " + NvUrl::redact(*url));
    mEvents = std::make_shared<Events>();
    mEvents->owner = weak_from_this();
    mEvents->generation = mConnGen;
    mWebSocket = NvWebSocketClient::create({*url, {}, std::chrono::seconds(60)});
    mWebSocket->setListener(mEvents);
    mWebSocket->connect();
}

void NvASRWebSocket::disconnect() {
    if (!mWebSocket) return;
    mWebSocket->setListener({});
    mWebSocket->disconnect();
    mWebSocket.reset();
    mEvents.reset();
    clearOutgoing();
    mFramesInFlight = 0;
    ++mConnGen;
    NvLog::i("websocket route:" + route(mRoute) + " disconnect----");
}

bool NvASRWebSocket::isConnect() const {
    const WebSocketState s = mWebSocketState;
    return s == WebSocketState::CONNECT || s == WebSocketState::READY;
}

void NvASRWebSocket::setReconnectListener(ReconnectListener listener) { mReconnectListener = std::move(listener); }

void NvASRWebSocket::onConnected() {
    NvLog::i("route:" + route(mRoute) + " websocketDidConnect");
    // An end of stream asked for while connecting keeps its wait; it goes out with the ready message.
    if (!mEmptyFramePending) mWebSocketState = WebSocketState::CONNECT;
    mConnectRetryCount = reConnectTime;
    ++mRetryGen;  // the series is over: scheduled attempts of it do nothing
    NvMeetingKit::getInstance().notifyDelegates(
        [&](NvMeetingKitDelegate& d) { d.onConnectWithRoute(mRoute, mConnectRetryCount, NvWebSocketType::ASR); });
    reConnectTime = 0;
}

void NvASRWebSocket::onDisconnected(const std::optional<std::string>& error) {
    const bool waiting = mWebSocketState == WebSocketState::WAITING_CLOSE_RESPONSE || mFeedEmptyFrameListener;
    const MeetingState meetingState = NvMeetingKit::getInstance().getMeetingState();
    NvLog::i("websocket route:" + route(mRoute) + ", MeetingState:" + std::string(toString(meetingState)) +
             ", mWebSocketState:" + std::string(toString(mWebSocketState)) + " websocketDidDisconnect-Socket-    " +
             error.value_or(""));
    mWebSocketState = WebSocketState::UNEXPECT_DISCONNECT;
    clearOutgoing();  // what this connection did not send is resent from the server's offset
    if (waiting) endFeedEmptyFrame(false);
    NvMeetingKit::getInstance().notifyDelegates(
        [&](NvMeetingKitDelegate& d) { d.onDisConnectWithRoute(mRoute, NvWebSocketType::ASR); });
    if (meetingState == MeetingState::RUNNING) socketTryReconnect();
}

void NvASRWebSocket::onBinary(const std::string&) { NvLog::i("route:" + route(mRoute) + " websocketDidReceiveMessage"); }


void NvASRWebSocket::onUpgradeRequest(const std::string& request) {
    NvLog::i("route:" + route(mRoute) + " websocketHttpUpgrade, request: " + NvUrl::redactHttpMessage(request));
}

void NvASRWebSocket::onUpgradeResponse(const std::string& response) {
    NvLog::i("route:" + route(mRoute) + " websocketHttpUpgrade, response: " + NvUrl::redactHttpMessage(response));
}

// ---- sending, resend cache, end of stream ----

void NvASRWebSocket::writeData(const Bytes& pcm) {
    std::size_t cached = 0;
    if (mOfflineWriteIO >= 0) {
        while (cached < pcm.size()) {
            const ssize_t n = ::write(mOfflineWriteIO, pcm.data() + cached, pcm.size() - cached);
            if (n <= 0) break;
            cached += static_cast<std::size_t>(n);
        }
        if (cached < pcm.size()) NvLog::w("websocket Offline CacheData write failed");
    }
    mOfflineCacheSize += static_cast<std::int64_t>(cached);
    if (mWebSocketState == WebSocketState::READY) sendDue(pcm, cached);
}

void NvASRWebSocket::sendDue(const Bytes& pcm, std::size_t cached, bool endOfStream) {
    bool resent = false;
    const ReconnectState rs = mReconnectState;
    if (rs == ReconnectState::INIT || rs == ReconnectState::SUCCESS) {
        beginResend();
        resent = true;
    }
    Outgoing next;
    if (pcm.empty()) {
        NvLog::i("websocket route:" + route(mRoute) + " send empty frame!!!!");
        next.endOfStream = endOfStream;
        mEndOfStreamQueued = mEndOfStreamQueued || endOfStream;
    } else if (!resent) {
        const bool waiting = mResendLeft > 0 || !mBacklog.empty() || mFramesInFlight >= SEND_WINDOW;
        if (!waiting) {
            _doWrite(std::string(pcm.begin(), pcm.end()));
            return;
        }
        if (cached == pcm.size() && mOfflineReadIO >= 0) {
            next.cachePos = mOfflineCacheSize - static_cast<std::int64_t>(cached);
            next.cacheLength = cached;
        } else {
            next.bytes.assign(pcm.begin(), pcm.end());
        }
    } else if (cached < pcm.size()) {
        // The part the cache could not take does not go out with the resend.
        next.bytes.assign(pcm.begin() + static_cast<std::ptrdiff_t>(cached), pcm.end());
    } else {
        pump();
        return;
    }
    mBacklog.push_back(std::move(next));
    pump();
}

void NvASRWebSocket::feedData(const Bytes& pcm) {
    if (!pcm.empty()) writeData(pcm);
}

void NvASRWebSocket::beginResend() {
    const std::int64_t total = mOfflineCacheSize;
    const std::int64_t offset = mReConnectOffsetSize;
    const std::int64_t diff = total - offset;
    NvLog::i("websocket route:" + route(mRoute) + " Offline CacheData send begin:----total:" + std::to_string(total) +
             ", recv:" + std::to_string(offset) + ", diff:" + std::to_string(diff) +
             ", ReconnectState:" + std::string(toString(mReconnectState)));
    mReconnectState = ReconnectState::IDLE;
    mResendPos = offset;
    mResendLeft = diff > 0 ? diff : 0;
    if (mResendLeft == 0) NvLog::i("websocket route:" + route(mRoute) + " Offline CacheData send finish:----");
}

void NvASRWebSocket::pump() {
    while (mFramesInFlight < SEND_WINDOW) {
        if (mResendLeft > 0) {
            const auto length = static_cast<std::size_t>(std::min<std::int64_t>(mResendLeft, BUFFER_SIZE));
            mResendLeft -= static_cast<std::int64_t>(length);
            std::string frame(length, '\0');
            const ssize_t n = mOfflineReadIO >= 0 ? ::pread(mOfflineReadIO, frame.data(), length, mResendPos) : -1;
            if (n <= 0) {
                NvLog::w("websocket Offline CacheData break, no data left!!!");
                mResendLeft = 0;
            } else {
                frame.resize(static_cast<std::size_t>(n));
                mResendPos += n;
                _doWrite(std::move(frame));
            }
            if (mResendLeft == 0) NvLog::i("websocket route:" + route(mRoute) + " Offline CacheData send finish:----");
            continue;
        }
        if (mBacklog.empty()) return;
        Outgoing next = std::move(mBacklog.front());
        mBacklog.pop_front();
        std::string frame = std::move(next.bytes);
        if (next.cachePos >= 0) {
            frame.assign(next.cacheLength, '\0');
            const ssize_t n = mOfflineReadIO >= 0 ? ::pread(mOfflineReadIO, frame.data(), next.cacheLength, next.cachePos) : -1;
            if (n != static_cast<ssize_t>(next.cacheLength)) {
                NvLog::w("websocket Offline CacheData break, no data left!!!");
                continue;
            }
        }
        // The end results that confirm the end of stream are counted from here, and the time limit
        // of the wait for them runs from here.
        if (next.endOfStream) {
            mRecvCode9Count = 0;
            mEndOfStreamQueued = false;
            if (mFeedEmptyFrameListener) startFeedEmptyFrameTimer();
        }
        _doWrite(std::move(frame));
    }
}

void NvASRWebSocket::clearOutgoing() {
    mResendLeft = 0;
    mBacklog.clear();
    mEndOfStreamQueued = false;
}

void NvASRWebSocket::_doWrite(std::string frame) {
    if (mPackIndex % 50 == 0 || mEnableAudioLog) {
        NvLog::i("websocket doWrite PackIndex:" + std::to_string(mPackIndex) + ", PackNoSend:" + std::to_string(mPackNoSend));
        packSendReport();
        // While the end of stream still waits behind audio that is going out, its time limit counts
        // from the latest progress: a long resend on a slow link is not cut off, a stalled one is.
        if (mEndOfStreamQueued && mFeedEmptyFrameListener) startFeedEmptyFrameTimer();
    }
    ++mPackIndex;
    ++mPackNoSend;
    if (!mWebSocket) return;
    ++mFramesInFlight;
    mWebSocket->sendBinary(std::move(frame), [weak = weak_from_this(), gen = mConnGen](bool) {
        auto self = weak.lock();
        if (!self || self->mConnGen != gen) return;
        --self->mPackNoSend;
        --self->mFramesInFlight;
        self->pump();
    });
}

void NvASRWebSocket::packSendReport() {
    const std::int32_t total = mPackIndex;
    const std::int32_t noSend = mPackNoSend;
    NvMeetingKit::getInstance().notifyDelegates([&](NvMeetingKitDelegate& d) { d.onPackSendReportWithTotal(total, noSend); });
}

void NvASRWebSocket::feedEmptyFrame(FeedEmptyFrameListener listener) {
    mFeedEmptyFrameListener = std::move(listener);
    ++mFeedWaitGen;
    const WebSocketState state = mWebSocketState;
    const bool opening = state == WebSocketState::CONNECT || (state == WebSocketState::IDLE && mWebSocket);
    if (state == WebSocketState::READY) {
        NvLog::i("websocket feedEmptyFrame, route:" + route(mRoute));
        sendEmptyFrameNow();
        NvLog::i("websocket feedEmptyFrame");
        mWebSocketState = WebSocketState::WAITING_CLOSE_RESPONSE;
        startFeedEmptyFrameTimer();
        return;
    }
    if (opening) {
        // Not ready yet: the cache and the empty frame go out once the server is ready.
        NvLog::i("websocket feedEmptyFrame, route:" + route(mRoute) + ", sent when the server is ready");
        mEmptyFramePending = true;
        mWebSocketState = WebSocketState::WAITING_CLOSE_RESPONSE;
        startFeedEmptyFrameTimer();
        return;
    }
    NvLog::w("websocket feedEmptyFrame failed!!! WebSocketState:" + std::string(toString(state)));
    // A stream cut by a drop cannot be ended: that is a failure. Otherwise there is nothing to end.
    const bool success = state != WebSocketState::UNEXPECT_DISCONNECT;
    MainQueue::post([weak = weak_from_this(), gen = mFeedWaitGen, success] {
        auto self = weak.lock();
        if (self && self->mFeedWaitGen == gen) self->endFeedEmptyFrame(success);
    });
}

void NvASRWebSocket::sendEmptyFrameNow() {
    mEmptyFramePending = false;
    sendDue({}, 0, true);
}

void NvASRWebSocket::startFeedEmptyFrameTimer() {
    if (!mFeedEmptyFrameTimer) mFeedEmptyFrameTimer = std::make_shared<LmGCDTimer>();
    mFeedEmptyFrameTimer->startGCDTimer(
        FEED_EMPTY_FRAME_TIMEOUT_MS, FEED_EMPTY_FRAME_TIMEOUT_MS, [] {},
        [weak = weak_from_this(), gen = mFeedWaitGen](std::int64_t) {
            MainQueue::post([weak, gen] {
                auto self = weak.lock();
                if (!self || self->mFeedWaitGen != gen || !self->mFeedEmptyFrameListener) return;
                NvLog::w("websocket route:" + route(self->mRoute) + " feedEmptyFrame timed out");
                self->endFeedEmptyFrame(false);
            });
        });
}

void NvASRWebSocket::endFeedEmptyFrame(bool success) {
    if (mFeedEmptyFrameTimer && mFeedEmptyFrameTimer->isRunning()) {
        mFeedEmptyFrameTimer->stopGCDTimer();
        NvLog::i("websocket stop endFeedEmptyFrame timer.");
    }
    mEmptyFramePending = false;
    ++mFeedWaitGen;
    if (!mFeedEmptyFrameListener) return;
    NvLog::i(std::string("websocket endFeedEmptyFrame: success = ") + boolText(success));
    auto listener = std::move(mFeedEmptyFrameListener);
    mFeedEmptyFrameListener = nullptr;
    listener(mRoute, success);
}

// ---- messages ----

void NvASRWebSocket::onText(const std::string& text) {
    NvLog::i("websocketDidReceiveMessage, route:" + route(mRoute) + ", text: " + text);
    auto result = AsrResult::fromJson(text);
    if (!result) return;
    const std::string code = result->code.value_or("");
    if (code == "9") {
        NvLog::i("websocketDidReceiveMessage, Recv Code9 Count: " + std::to_string(mRecvCode9Count));
        // While the end of stream still waits (behind audio, or for the ready message), end results
        // are of earlier speech: the count starts when the empty frame goes out.
        if (!mEndOfStreamQueued && !mEmptyFramePending && ++mRecvCode9Count >= 2) {
            mRecvCode9Count = 0;
            endFeedEmptyFrame(true);
        }
    } else if (code == "0") {
        if (mWebSocketState == WebSocketState::WAITING_CLOSE_RESPONSE) {
            if (mEmptyFramePending) {
                NvLog::i("websocketDidReceiveMessage, code:0, sending the end of stream asked for while connecting");
                sendEmptyFrameNow();
            } else {
                NvLog::w("websocketDidReceiveMessage, code:0, But already send empty frame!!!");
            }
            return;
        }
        mWebSocketState = WebSocketState::READY;
        NvMeetingKit::getInstance().notifyDelegates([&](NvMeetingKitDelegate& d) { d.onReadyWithRetryCount(mConnectRetryCount); });
    }
    auto data = result->data;
    if (!data) return;
    if (data->mixed_var && !data->mixed_var->empty()) {
        const std::string var = *data->mixed_var;
        if (data->mixed_text) {
            data->text = StringUtils::letterAddSpace(StringUtils::replaceSensitiveWords(*data->mixed_text));
            data->eof = true;
            sendAsrResult(result);
        }
        auto interim = result->mutableCopy();
        interim->data->text = var;
        interim->data->eof = false;
        sendAsrResult(interim);
        return;
    }
    if (data->mixed_text) {
        // The record goes to the delegates as it is; it is not changed after delivery.
        data->text = StringUtils::replaceSensitiveWords(*data->mixed_text);
        data->eof = true;
        sendAsrResult(result);
        return;
    }
    if (data->text && (code == "8" || code == "9")) {
        data->text = StringUtils::replaceSymbol(StringUtils::replaceSensitiveWords(*data->text));
        data->eof = true;
        sendAsrResult(result);
    }
}

void NvASRWebSocket::sendAsrResult(const std::shared_ptr<AsrResult>& result) {
    if (NvMeetingKit::getInstance().meetingType == NvMeetingType::TRANSLATE || !result) return;
    const std::shared_ptr<NvMeetingResult> record = result;
    NvMeetingKit::getInstance().notifyDelegates([&](NvMeetingKitDelegate& d) { d.onResultWithRoute(mRoute, record); });
}

void NvASRWebSocket::sendAsrError(ResponseResult result) {
    const auto code = rawValue(result);
    NvMeetingKit::getInstance().notifyDelegates([&](NvMeetingKitDelegate& d) { d.onErrorWithRoute(code, ""); });
}

void NvASRWebSocket::deviceChangedToASR(const std::string& notice) {
    if (!mWebSocket) return;
    mWebSocket->sendText(notice, [notice](bool written) {
        if (written) NvLog::i("NvMeetingKit\xEF\xBC\x9A" "deviceChangedToASR: " + notice);
    });
}

// ---- reconnect and resume ----

void NvASRWebSocket::socketTryReconnect() {
    const std::int64_t t = ++reConnectTime;
    if (t < RECONNECT_LIMITCOUNT) {
        NvLog::i("----websocketTryReconnect before----" + std::to_string(t) + " route:" + route(mRoute));
        mPendingRetry->schedule(kitscheduler::reconnectDelay(t, RECONNECT_LIMITCOUNT), [weak = weak_from_this(), gen = mRetryGen] {
            if (auto self = weak.lock()) self->retryStep(gen);
        });
        return;
    }
    NvLog::e("ERROR: websocketTryReconnect failed!!! route:" + route(mRoute));
    if (mReconnectListener) mReconnectListener(t, RECONNECT_LIMITCOUNT);
}

void NvASRWebSocket::retryStep(std::uint64_t generation) {
    if (generation != mRetryGen) return;  // the series was replaced, or the session ended
    if (NvMeetingKit::getInstance().getMeetingState() != MeetingState::RUNNING) {
        NvLog::i("----websocketTryReconnect---- skipped, the meeting is not running, route:" + route(mRoute));
        return;
    }
    const bool connected = mWebSocket && mWebSocket->isConnected();
    NvLog::i(std::string("----websocketTryReconnect----") + boolText(connected) + " route:" + route(mRoute));
    if (!connected && mReconnectListener) mReconnectListener(reConnectTime, RECONNECT_LIMITCOUNT);
}

void NvASRWebSocket::reConnect() {
    NvLog::i("websocket reConnect, reConnectState: " + std::string(toString(mReconnectState)));
    ++mRetryGen;  // this attempt replaces any that is scheduled
    mPendingRetry->cancel();
    if (mWss.empty() && mRecordId.empty()) return;  // never started
    if (mReconnectState == ReconnectState::SUCCESS) {
        doReConnect();
        return;
    }
    auto provider = NvMeetingKit::getInstance().getReConnOffsetListener();
    if (!provider) return;
    provider->requestReConnOffsetInfo([weak = weak_from_this(), gen = mRetryGen](const std::string& url, const std::string& auth,
                                                                              std::int64_t appVersion) {
        MainQueue::dispatch([weak, gen, url, auth, appVersion] {
            auto self = weak.lock();
            if (!self || self->mRetryGen != gen) return;
            NvHttpHeaders headers;
            headers.add("Content-Type", "application/json");
            headers.add("QOLA-VESK-AUTH", auth);
            headers.add("appVersion", std::to_string(appVersion));
            self->mReconnectState = ReconnectState::REQUESTING;
            self->httpRequestReConnectInfo(url + "?recordId=" + NvUrl::encodeComponent(self->mRecordId), headers);
        });
    });
}

void NvASRWebSocket::httpRequestReConnectInfo(const std::string& url, const NvHttpHeaders& headers) {
    std::string names;
    for (const auto& [name, value] : headers.fields()) names += (names.empty() ? "" : ", ") + name;
    NvLog::i("websocket reConnect before, userId: " + mUserId + ", deviceId:" + mDeviceId + ", recordId: " + mRecordId +
             ", route: " + route(mRoute) + ", duration: " + std::to_string(NvMeetingKit::getInstance().getMeetingDuration()) +
             ", url: " + NvUrl::redact(url) + ", parameters:(null), headers:[" + names + "]");
    NvHttpRequest request;
    request.url = url;
    request.headers = headers;
    request.parseJson = true;
    NvHttpClient::shared().send(std::move(request), [weak = weak_from_this(), gen = mRetryGen](const NvHttpResult& r) {
        auto self = weak.lock();
        if (!self) return;
        if (self->mRetryGen != gen) {
            NvLog::i("websocket request reConnect Info: reply of a replaced attempt dropped");
            return;
        }
        std::optional<std::string> body;
        if (r.response) body = r.response->body;
        NvLog::i("websocket request reConnect Info, response=== " +
                 (r.response ? "HTTP " + std::to_string(r.response->status) + " " + r.response->headers.describeRedacted()
                             : std::string("(none)")));
        self->onOffsetReply(r.success, r.error, body);
    });
}

void NvASRWebSocket::onOffsetReply(bool success, const std::string& error, const std::optional<std::string>& body) {
    const bool running = NvMeetingKit::getInstance().getMeetingState() == MeetingState::RUNNING;
    if (!success) {
        NvLog::i("websocket request reConnect Info error: " + error);
        mReconnectState = ReconnectState::FAILED;
        if (running) socketTryReconnect();
        return;
    }
    switch (NetworkResponseCheckUtils::checkCode(body)) {
        case ResponseResult::Success: {
            const auto dict = NetworkResponseCheckUtils::parserDict(body);
            if (dict && dict->contains("data") && (*dict)["data"].is_object()) {
                const auto& data = (*dict)["data"];
                auto it = data.find("sendAllSuccessTotalLength");
                if (it != data.end() && it->is_number_integer()) {
                    const std::int64_t cached = mOfflineCacheSize;
                    const std::int64_t reported =
                        it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)
                            ? INT64_MAX
                            : it->get<std::int64_t>();
                    std::int64_t offset = std::clamp<std::int64_t>(reported, 0, cached);
                    offset -= offset % 4;  // whole 2-channel 16-bit frames only
                    if (offset != reported) {
                        NvLog::w("websocket reConnect offset " + std::to_string(reported) + " adjusted to " +
                                 std::to_string(offset) + " (cache holds " + std::to_string(cached) + " bytes)");
                    }
                    mReConnectOffsetSize = offset;
                } else if (it != data.end()) {
                    NvLog::w("websocket reConnect offset is not an integer: " + it->dump());
                }
                mReconnectState = ReconnectState::SUCCESS;
                doReConnect();
                return;
            }
            break;
        }
        case ResponseResult::MeetingFinished:
            NvLog::i("websocket request reConnect Info response = " + body.value_or(""));
            sendAsrError(ResponseResult::MeetingFinished);
            return;
        case ResponseResult::Error:
            NvLog::i("websocket request reConnect Info Failed!!!,  response = " + body.value_or(""));
            break;
    }
    if (running) socketTryReconnect();
}

void NvASRWebSocket::doReConnect() {
    if (mWss.empty() && mRecordId.empty()) return;  // never started
    const auto offsetMs = AudioUtils::calDurationByDataSize(mReConnectOffsetSize, BYTES_PER_SECOND);
    NvLog::i("websocket reConnect, userId: " + mUserId + ", deviceId:" + mDeviceId + ", recordId: " + mRecordId +
             ", route: " + route(mRoute) + ", duration: " + std::to_string(NvMeetingKit::getInstance().getMeetingDuration()) +
             ", offset: " + std::to_string(offsetMs));
    connect(static_cast<std::int32_t>(std::clamp<std::int64_t>(offsetMs, INT32_MIN, INT32_MAX)));
}
