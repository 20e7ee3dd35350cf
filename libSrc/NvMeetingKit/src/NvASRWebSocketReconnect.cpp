// The speech socket's reconnect series and the resume after it: the next try's delay, the
// recognised-byte offset asked of the back end, and the connection that resumes from there.
#include <algorithm>

#include "EndOfStreamWait.h"
#include "KitScheduler.h"
#include "NvASRWebSocketParts.h"
#include "NvAudioDeviceKit/AudioUtils.h"
#include "NvCommonLib/MainQueue.h"
#include "NvCommonLib/NvLog.h"
#include "NvMeetingKit/NvMeetingKit.h"
#include "NvPlatformNet/NvHttpClient.h"
#include "NvPlatformNet/NvUrl.h"
#include "NvPlatformNet/NvWebSocketClient.h"
#include "ResendCache.h"
#include "SpeechSendPump.h"

using asrsocket::route;

// ---- reconnect and resume ----

bool NvASRWebSocket::keepsReconnecting() const {
    // A paused meeting does not qualify: a try that comes due during a pause is dropped by
    // retryStep(), and NvMeetingKit::resume() calls reConnect() itself. A stop that is finishing
    // its stream keeps the series alive although the meeting is no longer RUNNING.
    return NvMeetingKit::getInstance().getMeetingState() == MeetingState::RUNNING || mEnd->finishesStream();
}

// Clears the flag, and ends a stop that still waits for a connection as failed, because no further
// try will bring it one. In other phases the stop is left alone.
void NvASRWebSocket::seriesEnded(const char* why) {
    mReconnecting = false;
    if (mEnd->finishesStream() && mEnd->phase() == EndOfStreamWait::Phase::AwaitingConnection) {
        NvLog::e("websocket route:" + route(mRoute) + " feedEmptyFrame failed: " + why);
        endFeedEmptyFrame(false);
    }
}

void NvASRWebSocket::socketTryReconnect() {
    // Counted before the test, so the call that brings the counter to RECONNECT_LIMITCOUNT gives
    // up instead of scheduling. With a counter at 0 and a limit of 5, calls one to four schedule a
    // try and the fifth ends the series.
    const std::int64_t t = ++reConnectTime;
    if (t < RECONNECT_LIMITCOUNT) {
        NvLog::i("----websocketTryReconnect before----" + std::to_string(t) + " route:" + route(mRoute));
        mReconnecting = true;
        // The weak pointer keeps a waiting try from prolonging the socket's life. The generation
        // is the one current at scheduling, so retryStep() can tell whether reConnect() has taken
        // over since.
        mPendingRetry->schedule(kitscheduler::reconnectDelay(t, RECONNECT_LIMITCOUNT), [weak = weak_from_this(), gen = mRetryGen] {
            if (auto self = weak.lock()) self->retryStep(gen);
        });
        return;
    }
    NvLog::e("ERROR: websocketTryReconnect failed!!! route:" + route(mRoute));
    seriesEnded("the reconnect series gave up");
    // The count has reached the limit here, which the kit's listener turns into
    // onReconnectFailedWithRoute. A retired socket stays silent, since the kit has given the
    // current meeting another socket.
    if (mReconnectListener && !mRetired) mReconnectListener(t, RECONNECT_LIMITCOUNT);
}

// Does not connect by itself: it calls the listener, and the one NvMeetingKit installs answers a
// count below the limit with reConnect(). A failed offset request leads back to
// socketTryReconnect(), which closes the loop.
void NvASRWebSocket::retryStep(std::uint64_t generation) {
    if (generation != mRetryGen) return;  // the series was replaced, or the session ended
    if (!keepsReconnecting()) {
        NvLog::i("----websocketTryReconnect---- skipped, the meeting is not running, route:" + route(mRoute));
        // seriesEnded() is not needed on this path: keepsReconnecting() was false, so no stop is
        // waiting for the stream to finish.
        mReconnecting = false;
        return;
    }
    const bool connected = mWebSocket && mWebSocket->isConnected();
    NvLog::i(std::string("----websocketTryReconnect----") + boolText(connected) + " route:" + route(mRoute));
    if (!connected && mReconnectListener) mReconnectListener(reConnectTime, RECONNECT_LIMITCOUNT);
}

// With the state at SUCCESS it connects at once from the stored mReConnectOffsetSize. Otherwise it
// takes three steps: the provider supplies URL and auth, the back end reports the offset, and
// onOffsetReply() connects.
void NvASRWebSocket::reConnect() {
    NvLog::i("websocket reConnect, reConnectState: " + std::string(toString(mReconnectState)));
    ++mRetryGen;  // this attempt replaces any that is scheduled
    mPendingRetry->cancel();
    if (mWss.empty() && mRecordId.empty()) return;  // never started
    mReconnecting = true;
    if (mReconnectState == ReconnectState::SUCCESS) {
        doReConnect();
        return;
    }
    auto provider = NvMeetingKit::getInstance().getReConnOffsetListener();
    if (!provider) {
        // Without a provider the offset cannot be asked for, so trying again would not help. The
        // series ends here and a waiting stop is told.
        seriesEnded("no provider of the offset request");
        return;
    }
    // The generation is captured after the increment above, so this attempt matches itself and
    // stops matching as soon as another reConnect() runs.
    provider->requestReConnOffsetInfo([weak = weak_from_this(), gen = mRetryGen](const std::string& url, const std::string& auth,
                                                                              std::int64_t appVersion) {
        // The members are touched only after the hop to the main queue, and the generation is
        // compared there, right before use, so an attempt begun while the provider was answering
        // wins over this one.
        MainQueue::dispatch([weak, gen, url, auth, appVersion] {
            auto self = weak.lock();
            if (!self || self->mRetryGen != gen) return;
            NvHttpHeaders headers;
            headers.add("Content-Type", "application/json");
            headers.add("QOLA-VESK-AUTH", auth);
            headers.add("appVersion", std::to_string(appVersion));
            self->mReconnectState = ReconnectState::REQUESTING;
            // The query is appended with a plain "?", so the provider's URL must not carry a query
            // of its own. The record id is encoded because characters such as & or # would
            // otherwise cut the value short.
            self->httpRequestReConnectInfo(url + "?recordId=" + NvUrl::encodeQueryValue(self->mRecordId), headers);
        });
    });
}

void NvASRWebSocket::httpRequestReConnectInfo(const std::string& url, const NvHttpHeaders& headers) {
    std::string names;
    // Only the header names go to the log, because the values include the auth passed in by
    // reConnect(). The URL is redacted for the log as well.
    for (const auto& [name, value] : headers.fields()) names += (names.empty() ? "" : ", ") + name;
    NvLog::i("websocket reConnect before, userId: " + mUserId + ", deviceId:" + mDeviceId + ", recordId: " + mRecordId +
             ", route: " + route(mRoute) + ", duration: " + std::to_string(NvMeetingKit::getInstance().getMeetingDuration()) +
             ", url: " + NvUrl::redact(url) + ", parameters:(null), headers:[" + names + "]");
    NvHttpRequest request;
    request.url = url;
    request.headers = headers;
    request.parseJson = true;
    request.defaultHeaders = false;
    NvHttpClient::shared().send(std::move(request), [weak = weak_from_this(), gen = mRetryGen](const NvHttpResult& r) {
        auto self = weak.lock();
        if (!self) return;
        // A late reply must not overwrite the state or offset of the attempt that replaced it, nor
        // open a second connection.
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

// A usable reply stores the offset and connects, and a finished meeting ends the series. A failed
// request, an error code or a success without a data object leads to another try, provided
// keepsReconnecting() held on entry.
void NvASRWebSocket::onOffsetReply(bool success, const std::string& error, const std::optional<std::string>& body) {
    const bool again = keepsReconnecting();
    if (!success) {
        NvLog::i("websocket request reConnect Info error: " + error);
        mReconnectState = ReconnectState::FAILED;
        if (again) {
            socketTryReconnect();
        } else {
            mReconnecting = false;
        }
        return;
    }
    switch (NetworkResponseCheckUtils::checkCode(body)) {
        case ResponseResult::Success: {
            const auto dict = NetworkResponseCheckUtils::parserDict(body);
            if (dict && dict->contains("data") && (*dict)["data"].is_object()) {
                const auto& data = (*dict)["data"];
                auto it = data.find("sendAllSuccessTotalLength");
                // A data object without this field, or with a value that is not an integer, leaves
                // mReConnectOffsetSize as it was and still goes on to connect.
                if (it != data.end() && it->is_number_integer()) {
                    const std::int64_t cached = mCache->size();
                    // An unsigned value above INT64_MAX would turn negative when read as signed,
                    // and the clamp would then restart from 0. Saturating it makes the clamp
                    // choose the end of the cache instead.
                    const std::int64_t reported =
                        it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)
                            ? INT64_MAX
                            : it->get<std::int64_t>();
                    // Exactly where the server says it stands: it appends what follows there.
                    const std::int64_t offset = std::clamp<std::int64_t>(reported, 0, cached);
                    // With 64000 bytes cached, a report of 32000 is used as it is, 70000 becomes
                    // 64000 and -5 becomes 0. The resume point therefore lies within what the
                    // cache holds.
                    if (offset != reported) {
                        NvLog::w("websocket reConnect offset " + std::to_string(reported) + " adjusted to " +
                                 std::to_string(offset) + " (cache holds " + std::to_string(cached) + " bytes)");
                    }
                    mReConnectOffsetSize = offset;
                } else if (it != data.end()) {
                    NvLog::w("websocket reConnect offset is not an integer: " + it->dump());
                }
                // Set before connecting. As long as it stands, a further reConnect() skips the
                // request and reuses the stored offset.
                mReconnectState = ReconnectState::SUCCESS;
                doReConnect();
                return;
            }
            break;
        }
        case ResponseResult::MeetingFinished:
            NvLog::i("websocket request reConnect Info response = " + body.value_or(""));
            // A stop that waits for the stream learns that the server has closed the meeting.
            if (mEnd->finishesStream()) {
                seriesEnded("the server has finished the meeting");
                return;
            }
            // With no stop waiting, the end of the meeting is passed on as a speech error, and no
            // further try is made.
            mReconnecting = false;
            sendAsrError(ResponseResult::MeetingFinished);
            return;
        case ResponseResult::Error:
            NvLog::i("websocket request reConnect Info Failed!!!,  response = " + body.value_or(""));
            break;
    }
    // Reached by an error code and by a success whose body has no data object.
    if (again) {
        socketTryReconnect();
    } else {
        mReconnecting = false;
    }
}

void NvASRWebSocket::doReConnect() {
    if (mWss.empty() && mRecordId.empty()) return;  // never started
    // The offset is kept in bytes but connect() takes a duration, so it is converted at the
    // stream's byte rate.
    const auto offsetMs = AudioUtils::calDurationByDataSize(mReConnectOffsetSize, BYTES_PER_SECOND);
    NvLog::i("websocket reConnect, userId: " + mUserId + ", deviceId:" + mDeviceId + ", recordId: " + mRecordId +
             ", route: " + route(mRoute) + ", duration: " + std::to_string(NvMeetingKit::getInstance().getMeetingDuration()) +
             ", offset: " + std::to_string(offsetMs));
    // The clamp comes before the narrowing cast, so an offset too large for 32 bits stays at the
    // limit instead of wrapping to a negative one.
    connect(static_cast<std::int32_t>(std::clamp<std::int64_t>(offsetMs, INT32_MIN, INT32_MAX)), true);
}
