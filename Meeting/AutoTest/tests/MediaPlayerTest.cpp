/*
 * Tests the media player mostly against a scripted backend: the player's orders land in a call
 * list, the test fires the platform events by hand, and a recording delegate collects what the
 * player tells its listener. A virtual clock drives the watchdog that ends a stalled track, so
 * those tests need no real waiting. Events have to be fetched again after each load, since the
 * player ignores the set belonging to a replaced item. The last two tests cover the external audio
 * manager's path check and a real tone played through GStreamer.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <mutex>

#include "AutoTest/AVMediaPlayer.h"
#include "AutoTest/ExtAudioManager.h"
#include "NvCommonLib/LmTimerService.h"
#include "nvtest/NvTest.h"
#include "nvtest/MainQueueDrain.h"
#include "nvtest/PulseServer.h"

namespace {

// A platform player the test drives: it records calls and fires the events the test asks for.
class ScriptedBackend final : public MediaBackend {
public:
    // The player owns the backend, so the state lives in a separate shared object that the test
    // can still reach.
    struct Shared {
        std::mutex lock;
        Events events;
        std::vector<std::string> calls;
        // In seconds. The tick values in the tests are chosen against it: 9.5 leaves half a second
        // and 10.5 is past the end.
        double duration = 10.0;
        // Kept until the test calls it, which leaves the player in the middle of a seek for as
        // long as needed.
        std::function<void(bool)> pendingSeek;
    };
    explicit ScriptedBackend(std::shared_ptr<Shared> shared) : s(std::move(shared)) {}
    void setEvents(Events events) override {
        std::lock_guard lock(s->lock);
        s->events = std::move(events);
    }
    void replaceItem(const std::string& uri) override { call("load " + uri); }
    bool hasItem() override { return true; }
    double duration() override {
        std::lock_guard lock(s->lock);
        return s->duration;
    }
    void play() override { call("play"); }
    void pause() override { call("pause"); }
    void seek(double seconds, std::function<void(bool)> completion) override {
        // call() locks the shared state itself, so it has to finish before the lock below is
        // taken.
        call("seek " + std::to_string(static_cast<int>(seconds)));
        std::lock_guard lock(s->lock);
        s->pendingSeek = std::move(completion);
    }
    float volume() override { return 1.0f; }
    void setVolume(float) override {}
    // Replaces the handlers with empty ones, so the backend no longer holds the callbacks the
    // player gave it.
    void shutdown() override { setEvents({}); }

private:
    void call(const std::string& text) {
        std::lock_guard lock(s->lock);
        s->calls.push_back(text);
    }
    std::shared_ptr<Shared> s;
};

class RecordingDelegate final : public AVMediaPlayerDelegate {
public:
    // The position is cut to whole seconds, so a tick at 9.5 is recorded as "progress 9".
    void onProgress(const MusicInfo&, double current, double) override { add("progress " + std::to_string(static_cast<int>(current))); }
    void onReadyPlay(const MusicInfo&) override { add("ready"); }
    void onReadySound(const MusicInfo&) override { add("sound"); }
    void onPlayEnd(const MusicInfo&) override { add("end"); }
    void onPlayFailed(const MusicInfo&) override { add("failed"); }
    void onPlayUnknown(const MusicInfo&) override { add("unknown"); }
    // Returns a copy, so callers can search it without holding the lock while further events
    // arrive.
    std::vector<std::string> seen() {
        std::lock_guard lock(mLock);
        return mSeen;
    }
    // Matches whole strings, so "progress" would not count "progress 9".
    std::size_t count(const std::string& what) {
        const auto all = seen();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), what));
    }

private:
    void add(const std::string& what) {
        std::lock_guard lock(mLock);
        mSeen.push_back(what);
    }
    std::mutex mLock;
    std::vector<std::string> mSeen;
};

// The watchdog runs on virtual time: the tests move it past its expiry and then wait for the main
// queue to run what was posted to it by then.
class Player : public ::testing::Test {
protected:
    void SetUp() override {
        // Installed before the player is created, so that the timers it starts come from the
        // virtual clock.
        LmTimerService::setShared(clock);
        player = AVMediaPlayer::create(std::make_unique<ScriptedBackend>(backend));
        player->setDelegate(delegate);
    }
    void TearDown() override {
        // The player goes first, while the clock it was using is still installed.
        player.reset();
        LmTimerService::setShared(nullptr);
    }
    // Moves the clock on, then runs the main queue up to a task posted after whatever the timers posted.
    void advance(std::int64_t ms) {
        clock->advance(ms);
        // A failed ASSERT leaves just this helper, not the test. Callers therefore wrap advance()
        // in ASSERT_NO_FATAL_FAILURE.
        ASSERT_TRUE(nvtest::drainMainQueue());
    }
    // Hands out a copy so that handlers run without the lock. A handler may order the backend to
    // play, and that call locks the same mutex.
    MediaBackend::Events events() {
        std::lock_guard lock(backend->lock);
        return backend->events;
    }
    MusicInfo local(const std::string& path) {
        MusicInfo info;
        info.type = MusicType::LOCAL;
        info.url = path;
        return info;
    }
    // Loads a track and reports it ready. Without a start position the player is then PLAYING;
    // with one it stays LOADING until the seek completes.
    void loadAndStart(std::int64_t seek = 0) {
        ASSERT_TRUE(player->play(local("/tmp/a.wav"), seek, true));
        // Fetched after play(), because the events of an earlier item are no longer listened to.
        events().statusChanged(MediaBackend::Status::ReadyToPlay);
    }

    std::shared_ptr<LmVirtualTimerService> clock = std::make_shared<LmVirtualTimerService>();
    std::shared_ptr<ScriptedBackend::Shared> backend = std::make_shared<ScriptedBackend::Shared>();
    std::shared_ptr<AVMediaPlayer> player;
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
};

// Reports one end in four ways: the end event, a tick at 10.5 of 10 seconds, a failed end, and the
// watchdog armed by the tick at 9.5. The delegate must hear of it once.
TEST_F(Player, OneTrackEndIsToldOnceHoweverItIsReported) {
    loadAndStart();
    EXPECT_EQ(player->playerStatus(), PlayerStatus::PLAYING);
    events().tick(9.5);  // starts the watchdog
    events().didPlayToEnd();
    events().tick(10.5);  // past the total
    events().failedToPlayToEnd();
    ASSERT_NO_FATAL_FAILURE(advance(10000));  // well past the watchdog's expiry
    EXPECT_EQ(delegate->count("end"), 1u);
    EXPECT_EQ(player->playerStatus(), PlayerStatus::READY);
}

// No end event is fired here. After the tick at 9.5 nothing but the clock moves, so the single
// "end" can come only from the watchdog.
TEST_F(Player, WatchdogEndsATrackWhoseTicksStopNearTheEnd) {
    loadAndStart();
    events().tick(8.0);  // three seconds or less left: the watchdog starts
    events().tick(9.5);  // and restarts with each tick
    ASSERT_NO_FATAL_FAILURE(advance(10000));
    EXPECT_EQ(delegate->count("end"), 1u);
    EXPECT_EQ(player->playerStatus(), PlayerStatus::READY);
}

// The tick at 9.5 arms the watchdog for the first track, and the second starts before it expires.
// The second gets no ticks, so an "end" here could only come from the first one's timer.
TEST_F(Player, AnEarlierTracksWatchdogDoesNotEndTheNextOne) {
    loadAndStart();
    events().tick(9.5);
    ASSERT_TRUE(player->play(local("/tmp/b.wav"), 0, true));
    events().statusChanged(MediaBackend::Status::ReadyToPlay);
    ASSERT_NO_FATAL_FAILURE(advance(10000));
    EXPECT_EQ(delegate->count("end"), 0u);
    EXPECT_EQ(player->playerStatus(), PlayerStatus::PLAYING);
}

// The platform says it is ready, but the delegate must not be told until the start seek to second
// 5 has finished.
TEST_F(Player, AStartSeekComesBeforeReady) {
    loadAndStart(5);
    EXPECT_EQ(player->playerStatus(), PlayerStatus::LOADING);
    EXPECT_TRUE(player->isSeeking());
    std::function<void(bool)> done;
    {
        std::lock_guard lock(backend->lock);
        // Copied out so it can be called after the lock is released, since completing the seek may
        // send the backend a new order.
        done = backend->pendingSeek;
        EXPECT_EQ(backend->calls.back(), "seek 5");
    }
    done(true);
    EXPECT_FALSE(player->isSeeking());
    EXPECT_EQ(player->playerStatus(), PlayerStatus::PLAYING);
    // Compares the whole list, so a second "ready" or any other report would fail as well.
    EXPECT_EQ(delegate->seen(), std::vector<std::string>{"ready"});
}

TEST_F(Player, StatusMachine) {
    struct Step {
        std::function<void(AVMediaPlayer&)> action;
        PlayerStatus after;
    };
    EXPECT_FALSE(player->play(local(""), 0, true));  // an empty address changes nothing
    EXPECT_EQ(player->playerStatus(), PlayerStatus::IDLE);
    loadAndStart();
    // The steps share one player, so each starts from the status the previous one left and their
    // order matters. resume() does nothing from IDLE but plays from PAUSE and from READY, the
    // status finished() leaves.
    const std::vector<Step> steps = {
        {[](AVMediaPlayer& p) { p.pause(); }, PlayerStatus::PAUSE},
        {[](AVMediaPlayer& p) { p.pause(); }, PlayerStatus::PAUSE},
        {[](AVMediaPlayer& p) { p.play(); }, PlayerStatus::PAUSE},  // play() only from READY
        {[](AVMediaPlayer& p) { p.resume(); }, PlayerStatus::PLAYING},
        {[](AVMediaPlayer& p) { p.stop(); }, PlayerStatus::IDLE},
        {[](AVMediaPlayer& p) { p.stop(); }, PlayerStatus::IDLE},
        {[](AVMediaPlayer& p) { p.resume(); }, PlayerStatus::IDLE},
        {[](AVMediaPlayer& p) { p.finished(); }, PlayerStatus::READY},
        {[](AVMediaPlayer& p) { p.resume(); }, PlayerStatus::PLAYING},
        {[](AVMediaPlayer& p) { p.reset(); }, PlayerStatus::IDLE},
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        steps[i].action(*player);
        EXPECT_EQ(player->playerStatus(), steps[i].after) << "step " << i;
    }
    // The player is IDLE after reset(), yet these events must still reach the delegate, once each.
    // likelyToKeepUp is what arrives there as "sound".
    events().statusChanged(MediaBackend::Status::Failed);
    events().statusChanged(MediaBackend::Status::Unknown);
    events().likelyToKeepUp(true);
    EXPECT_EQ(delegate->count("failed"), 1u);
    EXPECT_EQ(delegate->count("unknown"), 1u);
    EXPECT_EQ(delegate->count("sound"), 1u);
}

TEST_F(Player, AReplacedItemsEventsAreNotHeard) {
    loadAndStart();
    // Takes the first item's handlers before the second load, so they can be fired late as a slow
    // platform might do.
    const auto old = events();
    ASSERT_TRUE(player->play(local("/tmp/b.wav"), 0, false));
    old.didPlayToEnd();
    old.statusChanged(MediaBackend::Status::Failed);
    EXPECT_EQ(delegate->count("end"), 0u);
    EXPECT_EQ(delegate->count("failed"), 0u);
    // Still LOADING because the second item has not been reported ready and the old failure was
    // ignored.
    EXPECT_EQ(player->playerStatus(), PlayerStatus::LOADING);
}

TEST(ExtAudio, PlayAnswersFalseWithoutAFileAtTheJoinedPath) {
    auto backend = std::make_shared<ScriptedBackend::Shared>();
    auto player = AVMediaPlayer::create(std::make_unique<ScriptedBackend>(backend));
    auto manager = ExtAudioManager::create(*player);
    nvtest::TempDir dir;
    // The contents don't matter: the scripted backend opens nothing, so it is enough that the file
    // exists.
    nvtest::writeFile(dir.file("a.wav"), "RIFF");
    EXPECT_FALSE(manager->play("", ""));
    EXPECT_FALSE(manager->play(dir.path(), "missing.wav"));
    EXPECT_FALSE(manager->play(dir.path(), ""));  // a folder is no file
    // None of the refused calls may have touched the player.
    EXPECT_EQ(player->playerStatus(), PlayerStatus::IDLE);
    EXPECT_TRUE(manager->play(dir.path() + "/", "a.wav"));
    EXPECT_EQ(player->playerStatus(), PlayerStatus::LOADING);
    std::lock_guard lock(backend->lock);
    EXPECT_EQ(backend->calls.back(), "load file://" + dir.path() + "/a.wav");
}

// A real playbin playing a two-second tone to the private sound server.
TEST(GStreamerPlayer, PlaysAToneToTheEndAndCarriesOnAfterAPause) {
    // Declared before the player, so the private server is up when playback starts and outlives
    // the player.
    nvtest::PulseServer pulse;
    ASSERT_TRUE(pulse.ok()) << pulse.log();
    nvtest::TempDir dir;
    const std::string tone = dir.file("tone.wav");
    // Needs the sox tool. It writes two seconds of a 660 Hz sine in stereo at 48 kHz, and a
    // non-zero exit fails the test here.
    ASSERT_EQ(std::system(("sox -n -r 48000 -c 2 " + tone + " synth 2 sine 660 2>/dev/null").c_str()), 0);

    auto player = AVMediaPlayer::create();
    auto delegate = std::make_shared<RecordingDelegate>();
    player->setDelegate(delegate);
    MusicInfo info;
    info.type = MusicType::LOCAL;
    info.url = tone;
    ASSERT_TRUE(player->play(info, true));
    ASSERT_TRUE(nvtest::runUntil([&] { return delegate->count("ready") == 1; })) << pulse.log();
    EXPECT_EQ(player->playerStatus(), PlayerStatus::PLAYING);

    // The sound server has a stream playing into the default sink.
    ASSERT_TRUE(nvtest::runUntil([&] {
        // Empty output means no stream is connected yet, so the wait goes on until one is listed.
        const auto inputs = pulse.pactl({"list", "short", "sink-inputs"});
        return inputs && !inputs->empty();
    }));
    player->pause();
    EXPECT_EQ(player->playerStatus(), PlayerStatus::PAUSE);
    player->resume();
    // The end can be reached only if playback really carries on after the pause.
    ASSERT_TRUE(nvtest::runUntil([&] { return delegate->count("end") == 1; }));
    const auto seen = delegate->seen();
    // rfind with position 0 is a prefix test, so one progress report at any second is enough.
    EXPECT_NE(std::find_if(seen.begin(), seen.end(), [](const std::string& s) { return s.rfind("progress", 0) == 0; }), seen.end());
    // Leaves 300 ms for a second end report to turn up before counting again.
    nvtest::spinFor(std::chrono::milliseconds(300));
    EXPECT_EQ(delegate->count("end"), 1u);
}

}  // namespace
