// A meeting whose sound server is stopped (as a user's session stops it) while a tone plays into each
// side: started again at once, the routing and both captures come back and the time the server was
// away is silence in the recording; not started again, the meeting ends with a recorder error and
// what was recorded goes to the upload.
#include "EngineTestSupport.h"

#include <iostream>
#include <sstream>
#include <thread>

#include "../../AudioCore/tests/AudioTestUtil.h"
#include "nvtest/LogCapture.h"

using namespace enginetest;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kSystemHz = 1000;

// Plays a tone into a sink of the test's server, again and again, also across a restart of the
// server, until it is told to end.
class TonePlayer {
public:
    TonePlayer(const PulseServer& server, std::string sink, double hz)
        : mThread([this, &server, sink = std::move(sink), hz] {
              while (!mQuit) {
                  // A few seconds at a time: a stopped server ends the turn, the next starts anew.
                  if (!server.playTone(sink, hz, 3.0)) std::this_thread::sleep_for(20ms);
              }
          }) {}
    ~TonePlayer() {
        mQuit = true;
        mThread.join();
    }

private:
    std::atomic<bool> mQuit{false};
    std::thread mThread;
};

class SoundServerRestartTest : public SoundFixture {
protected:
    SoundServerRestartTest() : SoundFixture(fedMicrophoneModules()) {}

    void SetUp() override {
        SoundFixture::SetUp();
        if (HasFatalFailure()) return;
        kit->keepStream = true;
        upload->autoComplete = true;
        before = soundState();
    }

    void makeEngine(std::chrono::milliseconds soundServerWait) {
        NvMeetingManager::Collaborators c;
        c.kit = kit;
        c.upload = upload;
        c.buildRetryDelay = 10ms;
        c.soundServerWait = soundServerWait;
        engine = EngineLifetime::make(c);
        NvMeetingManager::Events events;
        events.evtRecordError = [this](std::int64_t, const std::string& message) {
            std::lock_guard lk(mLock);
            errors.push_back(message);
        };
        engine->setEvents(events);
        engine->create();
    }

    bool startMeeting() {
        if (!engine->start("wss", "otWss", "token", "user", "device", "record", "obj1", 0, "cn", "en")) return false;
        return nvtest::runUntil([&] { return kit->chunks >= 20; }, 30s);  // two seconds recorded
    }

    std::vector<std::string> errorList() {
        std::lock_guard lk(mLock);
        return errors;
    }

    Journal journal;
    std::shared_ptr<RecordingKit> kit = std::make_shared<RecordingKit>(journal);
    std::shared_ptr<HeldUpload> upload = std::make_shared<HeldUpload>(journal);
    std::shared_ptr<NvMeetingManager> engine;
    SoundState before;
    nvtest::LogCapture log;
    std::mutex mLock;
    std::vector<std::string> errors;
};

TEST_F(SoundServerRestartTest, CaptureComesBackAndTheGapIsSilenceOfItsLength) {
    makeEngine(30s);
    TonePlayer system(server, PulseServer::kVirtual, kSystemHz);
    TonePlayer voice(server, PulseServer::kMicrophoneFeed, PulseServer::kMicrophoneHz);
    const auto started = Clock::now();
    ASSERT_TRUE(startMeeting());
    const auto firstChunk = Clock::now() - started;  // at most what the start took

    const int atStop = kit->chunks;
    ASSERT_TRUE(server.restart(300ms)) << server.log();
    // Eight seconds with both tones after the restart: both captures came back (the server brings
    // its devices back one by one, the microphone maybe last).
    const std::size_t from = static_cast<std::size_t>(atStop) * 6400;
    std::string seen;
    int checkedAt = 0;
    auto both = [&] {
        checkedAt = kit->chunks;
        const auto stream = kit->stream();
        int seconds = 0;
        std::ostringstream os;
        for (std::size_t at = from; at + 64000 <= stream.size(); at += 64000) {
            const audiotest::Bytes part(stream.begin() + static_cast<std::ptrdiff_t>(at),
                                        stream.begin() + static_cast<std::ptrdiff_t>(at + 64000));
            const double micHz = nvtest::toneFrequency(toFloat(audiotest::channel(part, 0)), 16000);
            const double systemHz = nvtest::toneFrequency(toFloat(audiotest::channel(part, 1)), 16000);
            seconds += std::abs(micHz - PulseServer::kMicrophoneHz) < 10 && std::abs(systemHz - kSystemHz) < 15;
            os << (at - from) / 64000 << ": " << micHz << " Hz, " << systemHz << " Hz\n";
        }
        seen = os.str();
        return seconds;
    };
    EXPECT_TRUE(nvtest::runUntil([&] { return kit->chunks >= checkedAt + 10 && both() >= 8; }, 90s))
        << kit->chunks << " chunks, " << atStop << " at the restart\n" << seen;
    const auto elapsed = Clock::now() - started;
    EXPECT_TRUE(engine->stop());
    EXPECT_TRUE(engine->waitUntilStopped(30s));
    engine->performSync([] {});  // the routing is put back

    // The recording keeps time: as long as the meeting ran, the time without a server included.
    const double recorded = static_cast<double>(kit->stream().size()) / 64000.0;
    const double ran = std::chrono::duration<double>(elapsed).count();
    EXPECT_GT(recorded, ran - std::chrono::duration<double>(firstChunk).count() - 0.5) << "recorded " << recorded << " s of " << ran << " s";
    EXPECT_LT(recorded, ran + 0.5) << "recorded " << recorded << " s of " << ran << " s";
    if (HasFailure()) std::cout << "the engine's log:\n" << log.text();
    EXPECT_TRUE(errorList().empty()) << errorList().front();
    EXPECT_EQ(soundState(), before);
    EXPECT_FALSE(aggregateOutput());
}

TEST_F(SoundServerRestartTest, MeetingEndsWhenTheServerStaysAway) {
    makeEngine(1500ms);
    ASSERT_TRUE(startMeeting());
    const auto recorded = kit->bytes.load();
    server.stop();
    ASSERT_TRUE(nvtest::runUntil([&] { return engine->meetingPhase() != NvMeetingManager::MeetingPhase::RUNNING; }, 30s));
    ASSERT_TRUE(engine->waitUntilStopped(30s));
    EXPECT_EQ(engine->meetingPhase(), NvMeetingManager::MeetingPhase::IDLE);
    EXPECT_EQ(journal.count("kit.stop"), 1);
    const auto errors = errorList();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("device: ", 0), 0u) << errors[0];
    // What was recorded went to the speech kit and the upload, which was stopped after it.
    EXPECT_GE(kit->bytes.load(), recorded);
    EXPECT_GT(upload->mp3Bytes.load(), 0u);
    EXPECT_EQ(journal.count("upload.stop"), 1);
    EXPECT_FALSE(engine->stop());
}

}  // namespace
