#include "NvMeetingKit/NvMeetingKit.h"

#include <glib.h>

#include <ctime>

#include "KitSupport.h"
#include "NvCommonLib/MainQueue.h"
#include "NvCommonLib/NvLog.h"
#include "NvMeetingKit/NvASRWebSocket.h"
#include "NvMeetingKit/NvClientToken.h"
#include "NvMeetingKit/NvNetworkTimeApi.h"
#include "NvMeetingKit/NvOTWebSocket.h"
#include "NvPlatformNet/NvUrl.h"

NvMeetingKit& NvMeetingKit::getInstance() {
    static auto* kit = new NvMeetingKit();
    return *kit;
}

NvMeetingKit::NvMeetingKit() = default;
NvMeetingKit::~NvMeetingKit() = default;

// ---- delegates ----

void NvMeetingKit::registerDelegate(const std::shared_ptr<NvMeetingKitDelegate>& delegate) { mDelegateList.add(delegate); }

void NvMeetingKit::unregisterDelegate(const std::shared_ptr<NvMeetingKitDelegate>& delegate) {
    mDelegateList.remove(delegate);
}

std::vector<std::shared_ptr<NvMeetingKitDelegate>> NvMeetingKit::getDelegateList() const { return mDelegateList.snapshot(); }

void NvMeetingKit::notifyMeetingState(MeetingState from, MeetingState to, RECORDER_STATE_CHANGE_REASON reason) {
    notifyDelegates([&](NvMeetingKitDelegate& d) { d.onMeetingStateChangeFrom(from, to, reason); });
}

void NvMeetingKit::notifyMeetingDurationUpdate(std::int64_t duration) {
    notifyDelegates([&](NvMeetingKitDelegate& d) { d.onMeetingDurationUpdateWithDuration(duration); });
}

// ---- state ----

std::int64_t NvMeetingKit::getMeetingDuration() const {
    std::lock_guard lk(mLock);
    return mMeetingDuration;
}

void NvMeetingKit::resetData() {
    std::lock_guard lk(mLock);
    mMeetingDuration = 0;
    mLastUpdateDuration = 0;
}

MeetingState NvMeetingKit::getMeetingState() const {
    std::lock_guard lk(mLock);
    return mMeetingState;
}

bool NvMeetingKit::isMeeting() const { return getMeetingState() == MeetingState::RUNNING; }

std::uint64_t NvMeetingKit::sessionGeneration() const {
    std::lock_guard lk(mLock);
    return mSessionGeneration;
}

WebSocketState NvMeetingKit::getWebSocketState() const {
    auto socket = micWebSocket();
    return socket ? socket->getWebSocketState() : WebSocketState::IDLE;
}

void NvMeetingKit::setReconnectDelegate(const std::shared_ptr<ReconnectDelegate>& reConnOffsetListener) {
    std::lock_guard lk(mLock);
    mReconnectDelegate = reConnOffsetListener;
}

std::shared_ptr<ReconnectDelegate> NvMeetingKit::getReConnOffsetListener() const {
    std::lock_guard lk(mLock);
    return mReconnectDelegate;
}

std::shared_ptr<NvASRWebSocket> NvMeetingKit::micWebSocket() const {
    std::lock_guard lk(mLock);
    return mMicWebSocket;
}

std::shared_ptr<NvOTWebSocket> NvMeetingKit::translateWebSocket() {
    std::lock_guard lk(mLock);
    if (!mTranslateWebSocket) mTranslateWebSocket = NvOTWebSocket::create();
    return mTranslateWebSocket;
}

// ---- lifecycle ----

bool NvMeetingKit::start(const std::string& wss, const std::string& otWss, const std::string& token,
                         const std::string& userId, const std::string& deviceId, const std::string& recordId,
                         std::int32_t duration, const std::string& language, const std::string& translateLanguage) {
    std::uint64_t generation = 0;
    {
        std::lock_guard lk(mLock);
        if (mMeetingState == MeetingState::RUNNING) return false;
        mMeetingState = MeetingState::RUNNING;
        generation = ++mSessionGeneration;
        mMeetingDuration = 0;
        mLastUpdateDuration = 0;
    }
    notifyDelegates([](NvMeetingKitDelegate& d) { d.onMeetingStart(); });
    const bool translate = meetingType == NvMeetingType::TRANSLATE;
    const std::string otUrl = otWss + "/user/" + NvUrl::encodeComponent(userId) + "/record/" +
                              NvUrl::encodeComponent(recordId) + "?veskAuth=" + NvUrl::encodeComponent(token);
    MainQueue::post([=, this] {
        startMicASR(wss, userId, deviceId, recordId, 0, duration, language, translateLanguage);
        if (translate) {
            mTranslateSession = generation;
            startTranslate(otUrl, 0);
        }
    });
    NvLog::i("NvMeetingKit start, deviceId:" + deviceId + ", userId:" + userId + ", recordId:" + recordId +
             ", duration:" + std::to_string(duration));
    return true;
}

void NvMeetingKit::startMicASR(const std::string& wss, const std::string& userId, const std::string& deviceId,
                               const std::string& recordId, std::int64_t route, std::int32_t duration,
                               const std::string& language, const std::string& translateLanguage) {
    auto socket = micWebSocket();
    if (!socket) {
        socket = NvASRWebSocket::create();
        socket->setReconnectListener([this, route](std::int64_t count, std::int64_t limit) {
            if (count < limit) {
                if (auto s = micWebSocket()) s->reConnect();
            } else {
                notifyDelegates([&](NvMeetingKitDelegate& d) { d.onReconnectFailedWithRoute(route); });
            }
        });
        std::lock_guard lk(mLock);
        mMicWebSocket = socket;
    }
    socket->start(wss, userId, deviceId, recordId, route, duration, language, translateLanguage);
}

void NvMeetingKit::startTranslate(const std::string& url, std::int64_t route) {
    GUri* uri = g_uri_parse(url.c_str(), G_URI_FLAGS_ENCODED, nullptr);
    const bool valid = uri && g_uri_get_host(uri) && *g_uri_get_host(uri);
    if (uri) g_uri_unref(uri);
    if (!valid) return;
    auto socket = translateWebSocket();
    socket->startOT({url, {}, std::chrono::seconds(60)});
    socket->setReconnectListener([this, route](std::int64_t count, std::int64_t limit) {
        if (count < limit) {
            translateWebSocket()->reConnect();
        } else {
            notifyDelegates([&](NvMeetingKitDelegate& d) { d.onReconnectFailedWithRoute(route); });
        }
    });
}

bool NvMeetingKit::stop() {
    std::int64_t duration = 0;
    std::uint64_t generation = 0;
    {
        std::lock_guard lk(mLock);
        if (mMeetingState == MeetingState::IDLE) return false;
        mMeetingState = MeetingState::IDLE;
        duration = mMeetingDuration;
        generation = mSessionGeneration;
    }
    feedEmptyFrame(true, generation);
    NvLog::i("NvMeetingKit stop. meeting duration:" + std::to_string(duration));
    return true;
}

void NvMeetingKit::feedMicASREmptyFrame(bool stopMeeting) { feedEmptyFrame(stopMeeting, sessionGeneration()); }

void NvMeetingKit::feedEmptyFrame(bool stopMeeting, std::uint64_t generation) {
    MainQueue::post([this, stopMeeting, generation] {
        auto socket = micWebSocket();
        if (!socket) return;
        socket->feedEmptyFrame([this, stopMeeting, generation](std::int64_t route, bool success) {
            NvLog::i(std::string("websocket feedMicASREmptyFrame end. ") + boolText(success) + " route:" + std::to_string(route));
            if (!stopMeeting) return;
            if (generation == sessionGeneration()) {
                stopMicASR();
            } else if (mTranslateSession <= generation) {
                // A meeting started since this stop keeps its speech socket, but a translation
                // socket still opened for this meeting (or an earlier one) goes with it.
                translateWebSocket()->stopOT();
            }
            notifyDelegates([&](NvMeetingKitDelegate& d) { d.onMeetingStopWithRoute(route); });
        });
    });
}

void NvMeetingKit::stopMicASR() {
    if (auto socket = micWebSocket()) socket->stop();
    translateWebSocket()->stopOT();
}

void NvMeetingKit::writeData(const Bytes& pcm, std::int64_t duration) {
    std::optional<std::int64_t> report;
    {
        std::lock_guard lk(mLock);
        if (mMeetingState == MeetingState::IDLE) return;
        mMeetingDuration += duration;
        if (mMeetingDuration - mLastUpdateDuration > 999) {
            mLastUpdateDuration = mMeetingDuration;
            report = mMeetingDuration;
        }
    }
    MainQueue::post([this, chunk = std::make_shared<const Bytes>(pcm)] {
        if (auto socket = micWebSocket()) socket->writeData(*chunk);
    });
    if (report) notifyMeetingDurationUpdate(*report);
}

std::optional<std::int64_t> NvMeetingKit::changeState(MeetingState from, MeetingState to,
                                                      RECORDER_STATE_CHANGE_REASON reason) {
    std::int64_t duration = 0;
    {
        std::lock_guard lk(mLock);
        if (mMeetingState != from) return std::nullopt;
        mMeetingState = to;
        duration = mMeetingDuration;
    }
    notifyMeetingState(from, to, reason);
    return duration;
}

bool NvMeetingKit::pause(RECORDER_STATE_CHANGE_REASON reason) {
    const auto duration = changeState(MeetingState::RUNNING, MeetingState::PAUSE, reason);
    if (!duration) return false;
    NvLog::i("NvMeetingKit pause. reason:" + std::string(toString(reason)) + ", meeting duration:" + std::to_string(*duration));
    return true;
}

bool NvMeetingKit::resume(RECORDER_STATE_CHANGE_REASON reason) {
    const auto changed = changeState(MeetingState::PAUSE, MeetingState::RUNNING, reason);
    if (!changed) return false;
    const std::int64_t duration = *changed;
    MainQueue::post([this, reason, duration] {
        auto socket = micWebSocket();
        const bool connected = socket && socket->isConnect();
        if (socket && !connected) socket->reConnect();
        auto translate = translateWebSocket();
        const bool otConnected = translate->isConnect();
        if (!otConnected) translate->reConnect();
        NvLog::i("NvMeetingKit resume. reason:" + std::string(toString(reason)) + ", meeting duration:" +
                 std::to_string(duration) + ", check websocket conn:" + boolText(connected) +
                 ", check oTWebsocket conn:" + boolText(otConnected));
    });
    return true;
}

// ---- time ----

NvMeetingKit::TimePoint NvMeetingKit::getTimestamp() {
    const TimePoint local = std::chrono::system_clock::now();
    std::optional<std::chrono::system_clock::duration> offset;
    {
        std::lock_guard lk(mLock);
        offset = mNetworkOffset;
    }
    if (!offset) {
        requestNetworkTime();
        NvLog::i("websocket use local date: " + kitsupport::dateText(local));
        return local;
    }
    const auto ahead = std::chrono::duration_cast<std::chrono::seconds>(*offset).count();
    if (ahead > 119) {
        requestNetworkTime();
        const TimePoint network = local + *offset;
        NvLog::i("websocket use network date: " + kitsupport::dateText(network));
        return network;
    }
    NvLog::i("websocket use local date: " + kitsupport::dateText(local));
    return local;
}

void NvMeetingKit::requestNetworkTime() {
    NvNetworkTimeApi::requestNetworkTime([this](bool success, std::optional<TimePoint> date) {
        NvLog::i(std::string("websocket requestNetworkTime success: ") + boolText(success) + ", " +
                 (date ? kitsupport::dateText(*date) : std::string("(null)")));
        if (!success || !date) return;
        const auto offset = *date - std::chrono::system_clock::now();
        std::lock_guard lk(mLock);
        // A Date header counts whole seconds, so it puts the offset up to a second low. A new reading
        // that agrees with the stored one within that keeps the larger (the closer), so the time
        // stamps never step back; one that disagrees more replaces it.
        if (mNetworkOffset && std::chrono::abs(offset - *mNetworkOffset) < std::chrono::seconds(1)) {
            mNetworkOffset = std::max(offset, *mNetworkOffset);
        } else {
            mNetworkOffset = offset;
        }
    });
}

std::optional<std::string> NvMeetingKit::signa(TimePoint date, const std::string& userId, bool encode) {
    return NvClientToken::signa(date, userId, encode);
}
