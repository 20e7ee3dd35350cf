/*
 * Keeps the meeting's state and duration, and connects it with its delegates, the speech socket
 * and the translation socket. Audio is counted under mLock and then travels through mChunkHop to
 * the current speech socket; start, stop and resume post their socket work through the same hop.
 * Delegates are notified after mLock is released, so they may call back into the kit. The session
 * generation, raised by each successful start, lets the late end of one meeting recognise that
 * another has begun.
 */
#include "NvMeetingKit/NvMeetingKit.h"

#include <ctime>

#include "ChunkHop.h"
#include "KitSupport.h"
#include "NvCommonLib/MainQueue.h"
#include "NvCommonLib/NvLog.h"
#include "NvMeetingKit/NvASRWebSocket.h"
#include "NvMeetingKit/NvClientToken.h"
#include "NvMeetingKit/NvNetworkTimeApi.h"
#include "NvMeetingKit/NvOTWebSocket.h"
#include "NvPlatformNet/NvUrl.h"

NvMeetingKit& NvMeetingKit::getInstance() {
    // Allocated once and never deleted, so the callbacks here that capture a plain this stay
    // valid, even during process exit.
    static auto* kit = new NvMeetingKit();
    return *kit;
}

namespace {
// Spare chunk buffers the kit keeps: a few seconds of audio, more than the send window holds.
constexpr std::size_t SPARE_CHUNKS = 32;
}  // namespace

NvMeetingKit::NvMeetingKit()
    : mChunkPool(std::make_unique<ChunkPool>(SPARE_CHUNKS)),
      mChunkHop(std::make_unique<ChunkHop>([this](ChunkHop::Chunk chunk) {
          // The socket is looked up when the chunk is delivered, not when it was queued. A chunk
          // that finds no socket is dropped.
          if (auto socket = micWebSocket()) socket->writeData(std::move(chunk));
      })) {}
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

// Both values must go back together, because countChunk() reports on their difference. With the
// total at 0 and the last report left at 60000, no update would come until the total reached
// 61000.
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

// Created on first use under the lock, so concurrent callers get the same socket. Callers use the
// result without a null check, and resume() and stopMicASR() create it too, even in a meeting
// without translation.
std::shared_ptr<NvOTWebSocket> NvMeetingKit::translateWebSocket() {
    std::lock_guard lk(mLock);
    if (!mTranslateWebSocket) mTranslateWebSocket = NvOTWebSocket::create();
    return mTranslateWebSocket;
}

// ---- lifecycle ----

bool NvMeetingKit::start(const std::string& wss, const std::string& otWss, const std::string& token,
                         const std::string& userId, const std::string& deviceId, const std::string& recordId,
                         std::int32_t duration, const std::string& language, const std::string& translateLanguage) {
    return start(meetingStartOf(wss, otWss, token, userId, deviceId, recordId, "", duration, language, translateLanguage));
}

// Refused only while a meeting is RUNNING; from PAUSE it begins a new session. The return value
// says that the session was opened, not that a socket has connected, since the connecting is
// posted.
bool NvMeetingKit::start(const MeetingStartInfo& start) {
    const std::string& userId = start.userId;
    const std::string& recordId = start.recordId;
    std::uint64_t generation = 0;
    MeetingStartInfo session = start;
    {
        // The state test, the new generation and the zeroed counters share one lock, so of two
        // simultaneous starts only one succeeds and no chunk is counted in between.
        std::lock_guard lk(mLock);
        if (mMeetingState == MeetingState::RUNNING) return false;
        mMeetingState = MeetingState::RUNNING;
        generation = ++mSessionGeneration;
        mMeetingDuration = 0;
        mLastUpdateDuration = 0;
        // The meeting's kind: the record's, else the last meeting's; kept for the next start.
        session.type = start.type.value_or(meetingType.load());
        meetingType = *session.type;
    }
    notifyDelegates([](NvMeetingKitDelegate& d) { d.onMeetingStart(); });
    const bool translate = session.type == NvMeetingType::TRANSLATE;
    // The ids are path segments and the token is a query value, so each is encoded for its place.
    // An id containing "/" would otherwise change the path.
    const std::string otUrl = start.otWss + "/user/" + NvUrl::encodePathSegment(userId) + "/record/" +
                              NvUrl::encodePathSegment(recordId) + "?veskAuth=" + NvUrl::encodeQueryValue(start.token);
    // The lambda works on copies of session and otUrl, because the caller's start may be gone by
    // the time it runs.
    mChunkHop->post([=, this] {
        startMicASR(session, 0);
        if (translate) {
            // Records which meeting last opened the translation socket. The end of an earlier
            // meeting compares its own generation with this before closing that socket.
            mTranslateSession = generation;
            startTranslate(otUrl, 0);
        }
    });
    NvLog::i("NvMeetingKit start, deviceId:" + start.deviceId + ", userId:" + userId + ", recordId:" + recordId +
             ", duration:" + std::to_string(start.duration));
    return true;
}

void NvMeetingKit::startMicASR(const std::string& wss, const std::string& userId, const std::string& deviceId,
                               const std::string& recordId, std::int64_t route, std::int32_t duration,
                               const std::string& language, const std::string& translateLanguage) {
    startMicASR(meetingStartOf(wss, "", "", userId, deviceId, recordId, "", duration, language, translateLanguage), route);
}

// Reuses the current speech socket unless it is still ending the previous meeting's stream. In
// that case the old one is retired and a new one takes its place.
void NvMeetingKit::startMicASR(const MeetingStartInfo& start, std::int64_t route) {
    auto socket = micWebSocket();
    if (socket && socket->isEndingStream()) {
        // The meeting stopped just before still has its stream to finish: its socket goes on with
        // that alone, and the new meeting gets a socket of its own.
        socket->retire();
        // This list keeps the retired socket alive once mMicWebSocket points to the new one. The
        // callback in feedEmptyFrame() removes it when its stream has ended.
        mRetiredWebSockets.push_back(socket);
        socket = nullptr;
    }
    if (!socket) {
        socket = NvASRWebSocket::create();
        // The listener is stored in the socket, so it holds the socket weakly; a shared pointer
        // would make the socket own itself and never be freed.
        socket->setReconnectListener([this, route, weak = std::weak_ptr<NvASRWebSocket>(socket)](std::int64_t count, std::int64_t limit) {
            if (count < limit) {
                if (auto s = weak.lock()) s->reConnect();
            } else {
                notifyDelegates([&](NvMeetingKitDelegate& d) { d.onReconnectFailedWithRoute(route); });
            }
        });
        // Published only after the listener is set, so a thread that obtains the socket through
        // micWebSocket() does not see it without one.
        std::lock_guard lk(mLock);
        mMicWebSocket = socket;
    }
    MeetingStartInfo session = start;
    session.type = start.type.value_or(meetingType.load());
    socket->start(session, route);
}

void NvMeetingKit::startTranslate(const std::string& url, std::int64_t route) {
    // A URL that cannot be parsed or has no host leaves the translation socket untouched, while
    // the speech side of the meeting goes on.
    const auto parts = NvUrl::parse(url);
    if (!parts || parts->host.empty()) return;
    auto socket = translateWebSocket();
    socket->startOT({url, {}, std::chrono::seconds(60), false});
    socket->setReconnectListener([this, route](std::int64_t count, std::int64_t limit) {
        if (count < limit) {
            // Asks the kit for the socket instead of capturing it, which avoids a socket that owns
            // itself through its listener.
            translateWebSocket()->reConnect();
        } else {
            notifyDelegates([&](NvMeetingKitDelegate& d) { d.onReconnectFailedWithRoute(route); });
        }
    });
}

// Works from RUNNING and PAUSE. The state turns IDLE first, so countChunk() refuses further audio
// before the end of the stream is requested. The generation is read under the same lock, so a
// start that follows at once cannot lend its number to this stop.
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

// Asks the speech socket to finish its stream and does the rest in the callback. By then a new
// meeting may have started, hence the generation taken at the stop and the comparison with the
// current socket.
void NvMeetingKit::feedEmptyFrame(bool stopMeeting, std::uint64_t generation) {
    mChunkHop->post([this, stopMeeting, generation] {
        auto socket = micWebSocket();
        if (!socket) return;
        const std::weak_ptr<NvASRWebSocket> weak = socket;
        socket->feedEmptyFrame([this, stopMeeting, generation, weak](std::int64_t route, bool success) {
            NvLog::i(std::string("websocket feedMicASREmptyFrame end. ") + boolText(success) + " route:" + std::to_string(route));
            // A difference means that startMicASR() has replaced this socket meanwhile. The local
            // shared pointer keeps it alive while it is stopped and erased from the list.
            if (auto ended = weak.lock(); ended && ended != micWebSocket()) {
                // A retired socket has finished its stream.
                ended->stop();
                std::erase(mRetiredWebSockets, ended);
            }
            if (!stopMeeting) return;
            // If no meeting has started since, both sockets are stopped. Suppose meeting 1 ends
            // after meeting 2 began: if 2 opened translation, mTranslateSession is 2, 2 <= 1 fails
            // and the socket stays. If 2 has no translation, the value is still 1 or lower and the
            // socket is closed.
            if (generation == sessionGeneration()) {
                stopMicASR();
            } else if (mTranslateSession <= generation) {
                // A meeting started since this stop keeps its speech socket, but a translation
                // socket still opened for this meeting (or an earlier one) goes with it.
                translateWebSocket()->stopOT();
            }
            // Sent whether or not the stream ended successfully. The generation tells the delegate
            // which meeting has stopped, as a newer one may already be running.
            notifyDelegates([&](NvMeetingKitDelegate& d) { d.onMeetingStopOfSession(route, generation); });
        }, stopMeeting);
    });
}

void NvMeetingKit::stopMicASR() {
    if (auto socket = micWebSocket()) socket->stop();
    translateWebSocket()->stopOT();
}

// Returns false only when IDLE, so chunks that arrive during a pause are still counted and sent. A
// report falls due once 1000 or more has accumulated since the last: chunks of 300 report at 1200
// and then at 2400. It is handed back through the parameter so that the callers notify without
// holding the lock.
bool NvMeetingKit::countChunk(std::int64_t duration, std::optional<std::int64_t>& report) {
    std::lock_guard lk(mLock);
    if (mMeetingState == MeetingState::IDLE) return false;
    mMeetingDuration += duration;
    if (mMeetingDuration - mLastUpdateDuration > 999) {
        mLastUpdateDuration = mMeetingDuration;
        report = mMeetingDuration;
    }
    return true;
}

void NvMeetingKit::writeData(const Bytes& pcm, std::int64_t duration) {
    std::optional<std::int64_t> report;
    if (!countChunk(duration, report)) return;
    // The caller keeps its buffer in this overload, so the audio is copied into one from the pool
    // before it is queued.
    mChunkHop->push(mChunkPool->copyOf(pcm));
    if (report) notifyMeetingDurationUpdate(*report);
}

void NvMeetingKit::writeData(Bytes&& pcm, std::int64_t duration) {
    std::optional<std::int64_t> report;
    if (!countChunk(duration, report)) return;
    // The chunk itself travels on: through the cache to the socket's frame without another copy.
    mChunkHop->push(mChunkPool->take(std::move(pcm)));
    if (report) notifyMeetingDurationUpdate(*report);
}

// Changes the state only if it is still the expected one, so two pauses in a row notify once. The
// duration is read in the same locked step and returned, while nullopt means that nothing changed
// and nobody was told.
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

// The sockets are not closed here. Reconnecting does stop: a retry that falls due while paused
// finds keepsReconnecting() false, unless a stream is being ended.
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
    // A connection lost during the pause has not been retried, so each socket is checked here and
    // reconnected if it is down.
    mChunkHop->post([this, reason, duration] {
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
    // Uses the local clock unless it is known to run well behind network time. It never waits for
    // the network: a missing offset is requested for later calls and this call gets local time.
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
    // The cast drops the fraction, so the correction starts at a full 120 seconds: 119.9 counts as
    // 119 and keeps local time. A local clock ahead of the network gives a negative value and is
    // not corrected either.
    const auto ahead = std::chrono::duration_cast<std::chrono::seconds>(*offset).count();
    if (ahead > 119) {
        // Requests a new reading each time the correction is applied, so the offset follows later
        // changes of the local clock.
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
        // A failed request keeps the offset already stored.
        if (!success || !date) return;
        const auto offset = *date - std::chrono::system_clock::now();
        std::lock_guard lk(mLock);
        // A Date header counts whole seconds, so it puts the offset up to a second low. A new reading
        // that agrees with the stored one within that keeps the larger (the closer), so the time
        // stamps never step back; one that disagrees more replaces it.
        if (mNetworkOffset && std::chrono::abs(offset - *mNetworkOffset) < std::chrono::seconds(1)) {
            // With 130.4 seconds stored, a reading of 129.8 differs by 0.6 and 130.4 stays. A
            // reading of 125 differs by 5.4 and replaces it.
            mNetworkOffset = std::max(offset, *mNetworkOffset);
        } else {
            mNetworkOffset = offset;
        }
    });
}

std::optional<std::string> NvMeetingKit::signa(TimePoint date, const std::string& userId, bool encode) {
    return NvClientToken::signa(date, userId, encode);
}
