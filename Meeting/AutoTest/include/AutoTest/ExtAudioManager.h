#pragma once
// Plays the audio file a test names through the shared media player (one at a time) and logs the
// player's callbacks.
#include <memory>
#include <string>

#include "AutoTest/AVMediaPlayer.h"
#include "AutoTest/AutoTestExport.h"

class MEETINGAUTOTEST_EXPORT ExtAudioManager : public AVMediaPlayerDelegate, public std::enable_shared_from_this<ExtAudioManager> {
public:
    static ExtAudioManager& shared();
    // A manager on a player of its own (tests).
    static std::shared_ptr<ExtAudioManager> create(AVMediaPlayer& player);

    // Plays filePath + "/" + fileName; false (nothing changes) when no file is there.
    bool play(const std::string& filePath, const std::string& fileName);
    void pause();
    void resume();
    void stop();

    void onProgress(const MusicInfo& musicInfo, double current, double total) override;
    void onReadyPlay(const MusicInfo& musicInfo) override;
    void onReadySound(const MusicInfo& musicInfo) override;
    void onPlayEnd(const MusicInfo& musicInfo) override;
    void onPlayFailed(const MusicInfo& musicInfo) override;
    void onPlayUnknown(const MusicInfo& musicInfo) override;

    explicit ExtAudioManager(AVMediaPlayer& player) : mPlayer(player) {}

private:
    AVMediaPlayer& mPlayer;
};
