#pragma once
// What the engine tests share: a private sound server with a built-in speaker, USB headphones, the
// virtual device and a sine microphone; a speech kit double that records what the engine asks of
// it; an upload double whose stop completion the test releases; and a journal both write into, so
// that the order of the calls across them shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "AudioCore/AudioDevice.h"
#include "AudioCore/Driver.h"
#include "AudioCore/NvAggregateAudioDevice.h"
#include "Engine/NvMeetingManager.h"
#include "EngineLifetime.h"
#include "NvPlatformAudio/AudioSystem.h"
#include "nvtest/NvTest.h"
#include "nvtest/PulseServer.h"

namespace enginetest {

using nvtest::PulseServer;

inline constexpr const char* kUsbMic = "usbmic";

// The speaker is the machine's own, the headphones are USB: the devices a user's defaults are.
inline std::vector<std::string> soundModules() {
    return {
        std::string("module-null-sink sink_name=") + PulseServer::kSpeaker +
            " sink_properties='device.description=Speaker device.form_factor=internal'",
        std::string("module-null-sink sink_name=") + PulseServer::kHeadphones +
            " sink_properties='device.description=Headphones device.bus=usb'",
        std::string("module-null-sink sink_name=") + PulseServer::kVirtual +
            " sink_properties='device.description=\"Virtual Audio\"'",
        std::string("module-sine-source source_name=") + PulseServer::kMicrophone + " rate=48000 frequency=" +
            std::to_string(PulseServer::kMicrophoneHz),
        std::string("module-sine-source source_name=") + kUsbMic + " rate=48000 frequency=880",
    };
}

// The same devices, but the microphone carries what is played into PulseServer::kMicrophoneFeed.
inline std::vector<std::string> fedMicrophoneModules() { return PulseServer::withFedMicrophone(soundModules()); }

// 16-bit samples as floats in [-1, 1).
inline std::vector<float> toFloat(const std::vector<std::int16_t>& s) {
    std::vector<float> f(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) f[i] = static_cast<float>(s[i]) / 32768.0f;
    return f;
}

class Journal {
public:
    void add(const std::string& entry) {
        std::lock_guard lk(mLock);
        mEntries.push_back(entry);
    }
    std::vector<std::string> entries() {
        std::lock_guard lk(mLock);
        return mEntries;
    }
    int count(const std::string& entry) {
        std::lock_guard lk(mLock);
        return static_cast<int>(std::count(mEntries.begin(), mEntries.end(), entry));
    }

private:
    std::mutex mLock;
    std::vector<std::string> mEntries;
};

// The speech kit as the engine sees it: answers as told, keeps a state like the kit's own.
class RecordingKit final : public MeetingKitPort {
public:
    explicit RecordingKit(Journal& journal) : mJournal(journal) {}

    bool start(const MeetingStartInfo&) override {
        mJournal.add("kit.start");
        const bool ok = startAnswer && state == MeetingState::IDLE;
        if (ok) state = MeetingState::RUNNING;
        return ok;
    }
    bool stop() override {
        mJournal.add("kit.stop");
        const bool ok = state != MeetingState::IDLE;
        state = MeetingState::IDLE;
        return ok;
    }
    bool pause(RECORDER_STATE_CHANGE_REASON reason) override {
        mJournal.add("kit.pause:" + std::to_string(rawValue(reason)));
        if (state != MeetingState::RUNNING) return false;
        state = MeetingState::PAUSE;
        return true;
    }
    bool resume(RECORDER_STATE_CHANGE_REASON reason) override {
        mJournal.add("kit.resume:" + std::to_string(rawValue(reason)));
        if (state != MeetingState::PAUSE) return false;
        state = MeetingState::RUNNING;
        return true;
    }
    void feedMicASREmptyFrame(bool stopMeeting) override {
        mJournal.add(std::string("kit.emptyFrame:") + (stopMeeting ? "stop" : "keep"));
    }
    void writeData(Bytes&& pcm, std::int64_t duration) override {
        bytes += pcm.size();
        durationMs += duration;
        ++chunks;
        if (keepStream) {
            std::lock_guard lk(mStreamLock);
            mStream.insert(mStream.end(), pcm.begin(), pcm.end());
        }
    }
    // What writeData was given while keepStream was on.
    Bytes stream() {
        std::lock_guard lk(mStreamLock);
        return mStream;
    }
    std::int64_t getMeetingDuration() override { return durationMs; }
    MeetingState getMeetingState() override { return state; }
    void registerDelegate(const std::shared_ptr<NvMeetingKitDelegate>&) override {}

    std::atomic<bool> startAnswer{true};
    std::atomic<MeetingState> state{MeetingState::IDLE};
    std::atomic<std::uint64_t> bytes{0};
    std::atomic<std::int64_t> durationMs{0};
    std::atomic<int> chunks{0};
    std::atomic<bool> keepStream{false};

private:
    Journal& mJournal;
    std::mutex mStreamLock;
    Bytes mStream;
};

// The upload as the engine sees it; each stop's completion waits for the test (or runs at once).
class HeldUpload final : public RecordingUploadPort {
public:
    explicit HeldUpload(Journal& journal) : mJournal(journal) {}

    void start(const std::string& objectId) override { mJournal.add("upload.start:" + objectId); }
    void feedData(const std::string& data) override { mp3Bytes += data.size(); }
    void stop(std::function<void(bool)> completion) override {
        mJournal.add("upload.stop");
        if (autoComplete) {
            mJournal.add("upload.done");
            completion(true);
            return;
        }
        std::lock_guard lk(mLock);
        mHeld.push_back(std::move(completion));
    }

    // Runs the oldest held completion (from another thread, as the uploader's queue would); it is
    // kept so that the test can call it once more.
    bool release(bool success) {
        std::function<void(bool)> c;
        {
            std::lock_guard lk(mLock);
            if (mHeld.empty()) return false;
            c = std::move(mHeld.front());
            mHeld.pop_front();
            mDone.push_back(c);
        }
        mJournal.add("upload.done");
        std::thread([c, success] { c(success); }).join();
        return true;
    }
    // Calls an already released completion again, as a confused uploader might.
    bool repeatFirst(bool success) {
        std::function<void(bool)> c;
        {
            std::lock_guard lk(mLock);
            if (mDone.empty()) return false;
            c = mDone.front();
        }
        std::thread([c, success] { c(success); }).join();
        return true;
    }

    std::atomic<bool> autoComplete{false};
    std::atomic<std::uint64_t> mp3Bytes{0};

private:
    Journal& mJournal;
    std::mutex mLock;
    std::deque<std::function<void(bool)>> mHeld;
    std::vector<std::function<void(bool)>> mDone;
};

// The server's defaults and sinks, to compare before and after a meeting.
struct SoundState {
    std::string defaultSink;
    std::string defaultSource;
    std::vector<std::string> sinks;
    bool operator==(const SoundState&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const SoundState& s) {
    os << "{sink " << s.defaultSink << ", source " << s.defaultSource << ", sinks";
    for (const auto& n : s.sinks) os << ' ' << n;
    return os << '}';
}

inline SoundState soundState() {
    SoundState s;
    if (auto d = AudioDevice::defaultOutputDevice()) s.defaultSink = d->uid().value_or(d->name());
    if (auto d = AudioDevice::defaultInputDevice()) s.defaultSource = d->uid().value_or(d->name());
    for (const auto& d : AudioDevice::allOutputDevices()) s.sinks.push_back(d.uid().value_or(d.name()));
    std::sort(s.sinks.begin(), s.sinks.end());
    return s;
}

inline std::optional<AudioDevice> outputByUid(const std::string& uid) {
    for (const auto& d : AudioDevice::allOutputDevices()) {
        if (d.uid() == uid) return d;
    }
    return std::nullopt;
}

inline std::optional<AudioDevice> inputByUid(const std::string& uid) {
    for (const auto& d : AudioDevice::allInputDevices()) {
        if (d.uid() == uid) return d;
    }
    return std::nullopt;
}

inline std::optional<AudioDevice> aggregateOutput() {
    for (const auto& d : AudioDevice::allOutputDevices()) {
        if (d.name() == Driver::productSpeakerName) return d;
    }
    return std::nullopt;
}

// The members of the engine's aggregate output, by sink name.
inline std::vector<std::string> aggregateMembers() {
    const auto a = aggregateOutput();
    if (!a) return {};
    return NvAggregateAudioDevice::subDevices(std::make_shared<CAudioDeviceID>(a->id(), a->uid()));
}

// A private sound server as the application finds it outside a meeting: the virtual device known
// to the device layer but hidden, the headphones the default output.
class SoundFixture : public ::testing::Test {
protected:
    explicit SoundFixture(std::vector<std::string> modules = soundModules()) : server(std::move(modules)) {}

    void SetUp() override {
        ASSERT_TRUE(server.ok()) << server.log();
        const auto virt = outputByUid(PulseServer::kVirtual);
        ASSERT_TRUE(virt);
        Driver::setVirtualDeviceId(virt->id());
        Driver::setShown(false);
        ASSERT_FALSE(Driver::isShown());
        ASSERT_TRUE(outputByUid(PulseServer::kHeadphones)->setAsDefaultOutputDevice());
        ASSERT_TRUE(inputByUid(PulseServer::kMicrophone)->setAsDefaultInputDevice());
    }

    nvtest::ScopedUserDirs dirs;
    PulseServer server;
};

}  // namespace enginetest
