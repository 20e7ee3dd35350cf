#pragma once
// A player of one audio source (a local file or a URL) with its own five-state status, telling one
// delegate when the source is ready, when playback is likely to keep up, the progress once a second,
// the end, a failure and an unknown state. In the last three seconds of a track a watchdog reports
// the end when progress stops without the pipeline's end of stream. The platform player is a
// GStreamer playbin (replaceable for tests). The fields are guarded by one lock, never held while
// the delegate or the platform player is called; a player hears only its own pipeline.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "AutoTest/AutoTestExport.h"
#include "NvCommonLib/LmGCDTimer.h"

enum class PlayerStatus : std::int32_t { IDLE = 0, LOADING = 1, READY = 2, PLAYING = 3, PAUSE = 4 };
MEETINGAUTOTEST_EXPORT const char* playerStatusName(PlayerStatus status);

enum class MusicType : std::int32_t { LOCAL = 0, NETWORK = 1 };

class MEETINGAUTOTEST_EXPORT MusicInfo {
public:
    MusicType type = MusicType::NETWORK;
    std::optional<std::string> url;
    std::optional<std::int64_t> duration;

    bool isEqualTo(const MusicInfo* other) const;
    std::string description() const;
};

class MEETINGAUTOTEST_EXPORT AVMediaPlayerDelegate {
public:
    virtual ~AVMediaPlayerDelegate() = default;
    virtual void onProgress(const MusicInfo& musicInfo, double current, double total) = 0;
    virtual void onReadyPlay(const MusicInfo& musicInfo) = 0;
    virtual void onReadySound(const MusicInfo& musicInfo) = 0;
    virtual void onPlayEnd(const MusicInfo& musicInfo) = 0;
    virtual void onPlayFailed(const MusicInfo& musicInfo) = 0;
    virtual void onPlayUnknown(const MusicInfo& musicInfo) = 0;
};

// The platform player under AVMediaPlayer. Events may arrive on any thread.
class MEETINGAUTOTEST_EXPORT MediaBackend {
public:
    enum class Status { Unknown = 0, ReadyToPlay = 1, Failed = 2 };
    struct Events {
        std::function<void(Status)> statusChanged;
        std::function<void(double buffered, double total)> loadedTimeRanges;
        std::function<void(bool)> likelyToKeepUp;
        std::function<void()> didPlayToEnd;
        std::function<void()> failedToPlayToEnd;
        std::function<void(double position)> tick;  // about once a second while there is an item
    };

    virtual ~MediaBackend() = default;
    virtual void setEvents(Events events) = 0;
    // Replaces the current item (nothing for an empty URI).
    virtual void replaceItem(const std::string& uri) = 0;
    virtual bool hasItem() = 0;
    // The item's duration in seconds (NaN when not known or open-ended).
    virtual double duration() = 0;
    virtual void play() = 0;
    virtual void pause() = 0;
    virtual void seek(double seconds, std::function<void(bool finished)> completion) = 0;
    virtual float volume() = 0;
    virtual void setVolume(float value) = 0;
    // Stops delivering events (the owner goes away).
    virtual void shutdown() = 0;

    // A GStreamer playbin.
    static std::unique_ptr<MediaBackend> makeGStreamer();
};

class MEETINGAUTOTEST_EXPORT AVMediaPlayer : public std::enable_shared_from_this<AVMediaPlayer> {
public:
    static AVMediaPlayer& shared();
    // A player of its own on the given backend (a GStreamer playbin when none).
    static std::shared_ptr<AVMediaPlayer> create(std::unique_ptr<MediaBackend> backend = nullptr);
    ~AVMediaPlayer();
    AVMediaPlayer(const AVMediaPlayer&) = delete;
    AVMediaPlayer& operator=(const AVMediaPlayer&) = delete;

    void setDelegate(const std::shared_ptr<AVMediaPlayerDelegate>& delegate);
    PlayerStatus playerStatus();
    std::optional<MusicInfo> musicInfo();
    bool isSeeking();

    bool play(const MusicInfo& musicInfo, bool autoPlay);
    bool play(const MusicInfo& musicInfo, std::int64_t seekTime, bool autoPlay);
    float volume();
    void setVolume(float value);
    void play();
    void resume();
    void pause();
    void stop();
    void reset();
    void finished();
    void seekToTime(double seconds, std::function<void(bool)> completion);
    void playBackFinish();
    void playBackFailed();
    void readyToPlay();

private:
    explicit AVMediaPlayer(std::unique_ptr<MediaBackend> backend);
    void addObservers();
    void removeObservers();
    void setStatus(PlayerStatus status);
    // Moves to the status unless already there (a seek ends); the status before.
    PlayerStatus settle(PlayerStatus status);
    void onStatusChanged(MediaBackend::Status status);
    void onTick(double position);
    void endOfTrack();
    // The delegate and the stored info, when both are there.
    bool target(std::shared_ptr<AVMediaPlayerDelegate>& delegate, MusicInfo& info);

    std::mutex mLock;
    std::weak_ptr<AVMediaPlayerDelegate> delegate;
    std::unique_ptr<MediaBackend> player;
    std::optional<MusicInfo> mMusicInfo;
    bool hasObserver = false;
    std::optional<double> seekTime;
    bool autoPlay = true;
    bool mIsSeeking = false;
    PlayerStatus mPlayerStatus = PlayerStatus::IDLE;
    std::uint64_t mItemGeneration = 0;  // events of a replaced item are dropped
    LmGCDTimer timeoutTimer;
};
