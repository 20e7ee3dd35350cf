/*
 * Plays a local audio file through the media player it is given and logs what the player reports.
 * Control runs from play, which checks the file and registers this object as delegate, to the
 * player, and back through the on... callbacks, which do nothing but log. The object has to be
 * owned by a shared_ptr, as play hands out shared_from_this; create and shared both see to that.
 */
#include "AutoTest/ExtAudioManager.h"

#include <sys/stat.h>

#include "NvCommonLib/NvLog.h"

ExtAudioManager& ExtAudioManager::shared() {
    // The shared_ptr itself is on the heap and is not deleted, so the manager outlives the
    // destructors of other statics at exit.
    static std::shared_ptr<ExtAudioManager>* manager = new std::shared_ptr<ExtAudioManager>(create(AVMediaPlayer::shared()));
    return **manager;
}

std::shared_ptr<ExtAudioManager> ExtAudioManager::create(AVMediaPlayer& player) { return std::make_shared<ExtAudioManager>(player); }

bool ExtAudioManager::play(const std::string& filePath, const std::string& fileName) {
    NvLog::i("player play, filePath = " + filePath + ", fileName = " + fileName);
    MusicInfo info;
    info.type = MusicType::LOCAL;
    info.url = filePath + "/" + fileName;
    struct stat st {};
    // A missing path and a directory both end here with false, before the delegate or the player
    // is touched. stat follows links, so a link to a regular file passes.
    if (::stat(info.url->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        NvLog::w("player play: no file at " + *info.url);
        return false;
    }
    mPlayer.setDelegate(shared_from_this());
    return mPlayer.play(info, true);
}

void ExtAudioManager::pause() {
    NvLog::i("player pause ");
    mPlayer.pause();
}

void ExtAudioManager::resume() {
    NvLog::i("player resume ");
    mPlayer.resume();
}

void ExtAudioManager::stop() {
    NvLog::i("player stop ");
    mPlayer.stop();
}

void ExtAudioManager::onProgress(const MusicInfo&, double current, double total) {
    NvLog::i("player onProgress: " + std::to_string(current) + " -> " + std::to_string(total));
}
void ExtAudioManager::onReadyPlay(const MusicInfo& info) { NvLog::i("player onReady Play: " + info.description()); }
void ExtAudioManager::onReadySound(const MusicInfo& info) { NvLog::i("player onReady Sound: " + info.description()); }
void ExtAudioManager::onPlayEnd(const MusicInfo& info) { NvLog::i("player onPlayEnd: " + info.description()); }
void ExtAudioManager::onPlayFailed(const MusicInfo& info) { NvLog::i("player onPlayFailed: " + info.description()); }
void ExtAudioManager::onPlayUnknown(const MusicInfo& info) { NvLog::i("player onPlayUnknown: " + info.description()); }
