/*
 * Runs one audio track at a time on a media backend and turns the backend's events into status
 * changes and delegate calls. Loading a track only installs its item and event handlers; the
 * backend's ready event then leads, after a seek if one was asked for, to playback and the ready
 * callback. Ticks report progress and, near the end, arm a watchdog that shares one end-of-track
 * path with the backend's own end events. A generation number ties event handlers and the watchdog
 * to their track, so late ones are dropped. Status is changed under the lock, but the backend and
 * the delegate are called after its release, because they may call back in and the mutex is not
 * recursive.
 */
#include "AutoTest/AVMediaPlayer.h"

#include <glib.h>

#include <cmath>

#include "NvCommonLib/MainQueue.h"
#include "NvCommonLib/NvLog.h"

namespace {
// Log form with at most six significant digits: 2.5 gives "2.5", 1234567 gives "1.23457e+06".
std::string seconds(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}
}  // namespace

const char* playerStatusName(PlayerStatus status) {
    switch (status) {
        case PlayerStatus::IDLE: return "IDLE";
        case PlayerStatus::LOADING: return "LOADING";
        case PlayerStatus::READY: return "READY";
        case PlayerStatus::PLAYING: return "PLAYING";
        case PlayerStatus::PAUSE: return "PAUSE";
    }
    // Reached only for a value outside the enumerators, which a cast from an integer can produce.
    return "IDLE";
}

// A null pointer compares unequal, while two absent URLs or two absent durations compare equal.
bool MusicInfo::isEqualTo(const MusicInfo* other) const {
    return other && other->url == url && other->type == type && other->duration == duration;
}

std::string MusicInfo::description() const {
    return "{type: " + std::to_string(static_cast<int>(type)) + ", url: " + url.value_or("nil") +
           ", duration: " + (duration ? std::to_string(*duration) : std::string("nil")) + "}";
}

AVMediaPlayer& AVMediaPlayer::shared() {
    static std::shared_ptr<AVMediaPlayer>* player = new std::shared_ptr<AVMediaPlayer>(create());  // never freed
    return **player;
}

// The private constructor rules out make_shared. The object must be owned by a shared_ptr, since
// the callbacks hold it through weak_from_this, which would yield an empty pointer otherwise.
std::shared_ptr<AVMediaPlayer> AVMediaPlayer::create(std::unique_ptr<MediaBackend> backend) {
    if (!backend) backend = MediaBackend::makeGStreamer();
    return std::shared_ptr<AVMediaPlayer>(new AVMediaPlayer(std::move(backend)));
}

AVMediaPlayer::AVMediaPlayer(std::unique_ptr<MediaBackend> backend) : player(std::move(backend)) { player->setVolume(1.0f); }

AVMediaPlayer::~AVMediaPlayer() {
    timeoutTimer.stopGCDTimer();
    player->shutdown();
}

void AVMediaPlayer::setDelegate(const std::shared_ptr<AVMediaPlayerDelegate>& d) {
    std::lock_guard lock(mLock);
    delegate = d;
}

PlayerStatus AVMediaPlayer::playerStatus() {
    std::lock_guard lock(mLock);
    return mPlayerStatus;
}

std::optional<MusicInfo> AVMediaPlayer::musicInfo() {
    std::lock_guard lock(mLock);
    return mMusicInfo;
}

bool AVMediaPlayer::isSeeking() {
    std::lock_guard lock(mLock);
    return mIsSeeking;
}

// Compares and changes in one locked step, so of several threads settling on the same status only
// one gets a different earlier status back and goes on to act on it.
PlayerStatus AVMediaPlayer::settle(PlayerStatus status) {
    std::lock_guard lock(mLock);
    const PlayerStatus was = mPlayerStatus;
    if (was != status) {
        mIsSeeking = false;
        mPlayerStatus = status;
    }
    return was;
}

void AVMediaPlayer::setStatus(PlayerStatus status) {
    std::lock_guard lock(mLock);
    mPlayerStatus = status;
}

// Takes a strong reference and a copy of the info, so the caller can use both after the lock is
// released, even if the owner drops the delegate or another track is stored meanwhile.
bool AVMediaPlayer::target(std::shared_ptr<AVMediaPlayerDelegate>& d, MusicInfo& info) {
    std::lock_guard lock(mLock);
    d = delegate.lock();
    if (!d || !mMusicInfo) return false;
    info = *mMusicInfo;
    return true;
}

bool AVMediaPlayer::play(const MusicInfo& musicInfo, bool autoPlayNow) { return play(musicInfo, 0, autoPlayNow); }

bool AVMediaPlayer::play(const MusicInfo& info, std::int64_t seekSeconds, bool autoPlayNow) {
    // An empty URL is refused before anything is touched, so the current track keeps playing.
    if (info.url && info.url->empty()) {
        NvLog::w("MediaPlayer playWithMusicInfo: " + info.description() + ", FAILED!!!");
        return false;
    }
    // Must come before addObservers below, which does nothing while hasObserver is still set.
    removeObservers();
    timeoutTimer.stopGCDTimer();  // an earlier track's watchdog never ends this one
    {
        std::lock_guard lock(mLock);
        mMusicInfo = info;
        seekTime = static_cast<double>(seekSeconds);
        autoPlay = autoPlayNow;
        mPlayerStatus = PlayerStatus::LOADING;
    }
    if (!info.url) return false;
    std::string uri;
    if (info.type == MusicType::LOCAL) {
        // g_filename_to_uri accepts only absolute paths, so a relative one is first resolved
        // against the working directory. It returns null on failure, which becomes an empty URI
        // and a false result.
        gchar* absolute = g_canonicalize_filename(info.url->c_str(), nullptr);
        gchar* fileUri = g_filename_to_uri(absolute, nullptr, nullptr);
        uri = fileUri ? fileUri : "";
        g_free(fileUri);
        g_free(absolute);
    } else if (g_uri_is_valid(info.url->c_str(), G_URI_FLAGS_NONE, nullptr)) {
        uri = *info.url;
    }
    if (uri.empty()) return false;
    player->replaceItem(uri);
    addObservers();
    return true;
}

void AVMediaPlayer::addObservers() {
    std::uint64_t generation;
    {
        std::lock_guard lock(mLock);
        // Keeps a second call from raising the generation, which would silence the handlers
        // already installed.
        if (hasObserver) return;
        hasObserver = true;
        generation = ++mItemGeneration;
    }
    std::weak_ptr<AVMediaPlayer> weak = weak_from_this();
    // Yields the player only while the handler's own track is current. The first track's handlers
    // carry generation 1; loading a second raises it to 2 on removal and 3 on installation, so a
    // late event of the first finds no match. The lock is gone again when this returns, so the
    // handlers can take it themselves.
    auto self = [weak, generation]() -> std::shared_ptr<AVMediaPlayer> {
        auto p = weak.lock();
        if (!p) return nullptr;
        std::lock_guard lock(p->mLock);
        return p->mItemGeneration == generation && p->hasObserver ? p : nullptr;
    };
    MediaBackend::Events events;
    events.statusChanged = [self](MediaBackend::Status status) {
        if (auto p = self()) p->onStatusChanged(status);
    };
    events.loadedTimeRanges = [self](double buffered, double total) {
        if (self()) {
            NvLog::i("MediaPlayer keyPath loadedTimeRanges: " + seconds(buffered) + ", " + seconds(total) + ", " +
                     seconds(buffered / total));
        }
    };
    events.likelyToKeepUp = [self](bool likely) {
        auto p = self();
        if (!p || !likely) return;
        std::shared_ptr<AVMediaPlayerDelegate> d;
        MusicInfo info;
        if (p->target(d, info)) d->onReadySound(info);
    };
    events.didPlayToEnd = [self] {
        if (auto p = self()) p->playBackFinish();
    };
    events.failedToPlayToEnd = [self] {
        if (auto p = self()) p->playBackFailed();
    };
    events.tick = [self](double position) {
        if (auto p = self()) p->onTick(position);
    };
    player->setEvents(std::move(events));
}

void AVMediaPlayer::removeObservers() {
    {
        std::lock_guard lock(mLock);
        if (!hasObserver) return;
        hasObserver = false;
        // Outdates handlers already on their way and a watchdog whose main-queue step is still
        // waiting, which clearing the backend's events alone would not reach.
        ++mItemGeneration;
    }
    player->setEvents({});
}

void AVMediaPlayer::onStatusChanged(MediaBackend::Status status) {
    NvLog::i("MediaPlayer keyPath player status change: " + std::to_string(static_cast<int>(status)));
    std::shared_ptr<AVMediaPlayerDelegate> d;
    MusicInfo info;
    switch (status) {
        case MediaBackend::Status::ReadyToPlay: {
            std::optional<double> seek;
            {
                std::lock_guard lock(mLock);
                seek = seekTime;
            }
            // With a start position the track stays LOADING until the seek completes, so play and
            // resume are ignored until then. The completion goes on whether or not the seek
            // succeeded.
            if (seek && *seek > 0.0) {
                std::weak_ptr<AVMediaPlayer> weak = weak_from_this();
                seekToTime(*seek, [weak](bool) {
                    if (auto p = weak.lock()) p->readyToPlay();
                });
            } else {
                readyToPlay();
            }
            break;
        }
        case MediaBackend::Status::Failed:
            if (target(d, info)) d->onPlayFailed(info);
            break;
        case MediaBackend::Status::Unknown:
            if (target(d, info)) d->onPlayUnknown(info);
            break;
    }
}

void AVMediaPlayer::readyToPlay() {
    NvLog::i("MediaPlayer readyToPlay");
    bool start;
    {
        std::lock_guard lock(mLock);
        // READY has to be set before play is called, as play returns at once in any other status.
        // With autoplay the delegate therefore hears onReadyPlay after playback was requested.
        mPlayerStatus = PlayerStatus::READY;
        start = autoPlay;
    }
    if (start) play();
    std::shared_ptr<AVMediaPlayerDelegate> d;
    MusicInfo info;
    if (target(d, info)) d->onReadyPlay(info);
}

void AVMediaPlayer::play() {
    {
        std::lock_guard lock(mLock);
        if (mPlayerStatus != PlayerStatus::READY) return;
        mPlayerStatus = PlayerStatus::PLAYING;
    }
    player->play();
    NvLog::i("MediaPlayer play");
}

void AVMediaPlayer::resume() {
    {
        std::lock_guard lock(mLock);
        // Unlike play, also accepts PAUSE; LOADING and IDLE are ignored.
        if (mPlayerStatus != PlayerStatus::PAUSE && mPlayerStatus != PlayerStatus::READY) return;
        mPlayerStatus = PlayerStatus::PLAYING;
    }
    player->play();
    NvLog::i("MediaPlayer resume");
}

void AVMediaPlayer::pause() {
    {
        std::lock_guard lock(mLock);
        if (mPlayerStatus != PlayerStatus::PLAYING) return;
        mIsSeeking = false;
        mPlayerStatus = PlayerStatus::PAUSE;
    }
    // A countdown armed by an earlier tick would otherwise run on through the pause and report the
    // track's end.
    timeoutTimer.stopGCDTimer();
    player->pause();
    NvLog::i("MediaPlayer pause");
}

void AVMediaPlayer::stop() {
    const PlayerStatus was = settle(PlayerStatus::IDLE);
    if (was == PlayerStatus::IDLE) {
        NvLog::w(std::string("MediaPlayer stop INVALID, status: ") + playerStatusName(was));
        return;
    }
    timeoutTimer.stopGCDTimer();
    player->pause();
    NvLog::i("MediaPlayer stop");
}

// Goes to IDLE from any status, where stop does nothing when already idle. The delegate is not
// told.
void AVMediaPlayer::reset() {
    NvLog::w(std::string("MediaPlayer reset status: ") + playerStatusName(playerStatus()));
    {
        std::lock_guard lock(mLock);
        mIsSeeking = false;
        mPlayerStatus = PlayerStatus::IDLE;
    }
    player->pause();
    timeoutTimer.stopGCDTimer();
    NvLog::i("MediaPlayer reset");
}

// Leaves the player READY, so play can start it again, and pauses even when playBackFinish
// returned early because the status was READY already. The delegate is not told here.
void AVMediaPlayer::finished() {
    NvLog::w(std::string("MediaPlayer finished status: ") + playerStatusName(playerStatus()));
    {
        std::lock_guard lock(mLock);
        mIsSeeking = false;
        mPlayerStatus = PlayerStatus::READY;
    }
    player->pause();
    timeoutTimer.stopGCDTimer();
    NvLog::i("MediaPlayer finished");
}

void AVMediaPlayer::seekToTime(double secondsValue, std::function<void(bool)> completion) {
    // Drops the fraction, so 12.9 seeks to 12; NaN and infinity seek to 0.
    const double whole = std::isfinite(secondsValue) ? std::trunc(secondsValue) : 0.0;
    {
        std::lock_guard lock(mLock);
        // Set before the backend is called, so that a completion arriving at once is not
        // overwritten by it.
        mIsSeeking = true;
    }
    NvLog::i("MediaPlayer seekToTime:" + seconds(secondsValue));
    std::weak_ptr<AVMediaPlayer> weak = weak_from_this();
    player->seek(whole, [weak, completion = std::move(completion)](bool done) {
        if (auto p = weak.lock()) {
            std::lock_guard lock(p->mLock);
            p->mIsSeeking = false;
        }
        // Called outside the lock, because it may call back into the player as the start seek
        // does, and called even when the player is gone.
        if (completion) completion(done);
    });
}

void AVMediaPlayer::onTick(double current) {
    if (!player->hasItem()) return;
    // An unknown duration is NaN, which makes both comparisons below false: no end is detected, no
    // watchdog is armed, and progress is still reported with a NaN total.
    const double total = player->duration();
    if (total < current) {
        NvLog::w("MediaPlayer WARNING: current progres > total !!!" + seconds(current) + ", " + seconds(total));
        playBackFinish();
        finished();
        return;
    }
    if (total - current <= 3.0) {
        std::uint64_t generation;
        {
            std::lock_guard lock(mLock);
            generation = mItemGeneration;
        }
        std::weak_ptr<AVMediaPlayer> weak = weak_from_this();
        // Each tick in the last three seconds restarts the countdown with the time left plus one
        // second of grace. At 98 of 100 seconds it is 3000 ms; a tick at 99 replaces it with 2000
        // ms, so it fires only when ticks stop coming.
        timeoutTimer.stopGCDTimer();
        timeoutTimer.startGCDTimer(
            static_cast<std::int64_t>((total - current + 1) * 1000), 1000,
            [weak, generation] {
                NvLog::w("MediaPlayer Progress TIMEOUT!!!");
                // The end is handled on the main queue, and the track is checked there rather than
                // at the timeout, since another may have been loaded while this step waited.
                MainQueue::dispatch([weak, generation] {
                    auto p = weak.lock();
                    if (!p) return;
                    {
                        std::lock_guard lock(p->mLock);
                        if (p->mItemGeneration != generation) return;  // another track by now
                    }
                    p->playBackFinish();
                    p->finished();
                });
            },
            [](std::int64_t) {});
    }
    std::shared_ptr<AVMediaPlayerDelegate> d;
    MusicInfo info;
    if (target(d, info)) d->onProgress(info, current, total);
}

void AVMediaPlayer::endOfTrack() {
    // The end is claimed under the lock, so one track end is told once even when its end of stream,
    // a tick and the watchdog report it at the same time.
    const PlayerStatus was = settle(PlayerStatus::READY);
    if (was == PlayerStatus::READY) {
        NvLog::w(std::string("MediaPlayer playBackFailed INVALID, status: ") + playerStatusName(was));
        return;
    }
    NvLog::i("MediaPlayer playBackFailed");
    NvLog::w(std::string("MediaPlayer finished status: ") + playerStatusName(was));
    // Both calls come before the delegate is told, so they cannot pause a new track, or stop its
    // watchdog, that the delegate starts from onPlayEnd.
    player->pause();
    timeoutTimer.stopGCDTimer();
    NvLog::i("MediaPlayer finished");
    std::shared_ptr<AVMediaPlayerDelegate> d;
    MusicInfo info;
    if (target(d, info)) d->onPlayEnd(info);
}

void AVMediaPlayer::playBackFinish() { endOfTrack(); }
// A failure to play to the end reaches the delegate as onPlayEnd; onPlayFailed comes only from the
// backend's Failed status.
void AVMediaPlayer::playBackFailed() { endOfTrack(); }

// Needs no lock of its own here, as the backend pointer is set in the constructor and not replaced
// afterwards.
float AVMediaPlayer::volume() { return player->volume(); }
void AVMediaPlayer::setVolume(float value) { player->setVolume(value); }
