// A long meeting through the whole engine, fed faster than real time: the recorder gets its audio
// from two generated inputs, and the speech kit and the recording upload talk to the cloud stand-in
// (run as its own process, so that what it keeps of the meeting is not counted here).
//
//   bench_meeting_engine [--hours H] [--speed X] [--standin PATH]
//
// Defaults: 8 hours of audio at 60 times real time. Reports the resident memory after the first
// minute of audio, at the end of the warm-up (15 minutes of audio, after the first recording part
// has been uploaded) and at the end, with what the allocator holds and what is in use at each of
// them; and the process's CPU time per second of audio from the first minute and from the end of
// the warm-up (the engine's recorder, fan-out and encoder, the kit and the upload). It passes when
// the end stays within 3 MB of the warm-up and the warm-up within 5 MB of the first minute.
#include <glib.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "AudioCore/CAPlayThroughHost.h"
#include "BenchStandIn.h"
#include "Engine/NvMeetingManager.h"
#include "Model/upload/OSSUploader.h"
#include "Model/store/TovUserInfoManager.h"
#include "NvCommonLib/MainQueue.h"
#include "NvMeetingKit/NvMeetingKit.h"
#include "NvPlatformNet/NvNetConfig.h"

namespace {

using benchsupport::spin;
using benchsupport::spinUntil;

std::atomic<double> gSpeed{60.0};
std::atomic<std::uint64_t> gFramesMade{0};

// An input that produces a sine at 48 kHz, 100 ms per delivery, gSpeed times faster than real time.
class GeneratedInput final : public CAPlayThroughHost {
public:
    explicit GeneratedInput(double hz) : mHz(hz) {}
    ~GeneratedInput() override { Stop(); }
    int Create(std::uint32_t) override {
        mCreated = true;
        return 0;
    }
    void Destroy() override {
        Stop();
        mCreated = false;
    }
    void SetBlocks(StateBlock stateBlock, DataBlock dataBlock) override {
        mState = std::move(stateBlock);
        mData = std::move(dataBlock);
    }
    int Start() override {
        if (mRunning) return 0;
        mRunning = true;
        if (mState) mState(true, CAStreamBasicDescription::floatMono(kRate));
        mThread = std::thread([this] { run(); });
        return 0;
    }
    int Stop() override {
        if (!mRunning) return 0;
        mRunning = false;
        mThread.join();
        if (mState) mState(false, CAStreamBasicDescription::floatMono(kRate));
        return 0;
    }
    bool HasRecorder() const override { return mCreated; }
    bool IsRunning() const override { return mRunning; }

private:
    static constexpr double kRate = 48000;
    void run() {
        // One second of the tone, made once: a whole number of cycles, so it repeats seamlessly. The
        // process's CPU time is then the program's, not the generator's sine per sample.
        std::vector<float> second(static_cast<std::size_t>(kRate));
        for (std::size_t i = 0; i < second.size(); ++i) {
            second[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * mHz * static_cast<double>(i) / kRate));
        }
        constexpr std::size_t kBlock = 4800;
        std::size_t at = 0;
        auto next = std::chrono::steady_clock::now();
        while (mRunning) {
            if (mData) mData(second.data() + at, static_cast<std::uint32_t>(kBlock), mTime);
            at = (at + kBlock) % second.size();
            mTime += static_cast<std::int64_t>(kBlock);
            gFramesMade += kBlock;
            next += std::chrono::microseconds(static_cast<std::int64_t>(100000 / gSpeed.load()));
            std::this_thread::sleep_until(next);
        }
    }

    double mHz;
    std::int64_t mTime = 0;
    bool mCreated = false;
    std::atomic<bool> mRunning{false};
    StateBlock mState;
    DataBlock mData;
    std::thread mThread;
};

long residentKb() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Resident memory, and what the allocator holds (arenas and mapped blocks) and has in use.
struct MemoryPoint {
    long residentKb = 0;
    double heldMb = 0;
    double inUseMb = 0;
    double cpu = 0;
    bool taken = false;
};

MemoryPoint memoryPoint() {
    const struct mallinfo2 m = mallinfo2();
    MemoryPoint p;
    p.residentKb = residentKb();
    p.heldMb = static_cast<double>(m.arena + m.hblkhd) / (1024.0 * 1024.0);
    p.inUseMb = static_cast<double>(m.uordblks + m.hblkhd) / (1024.0 * 1024.0);
    p.cpu = cpuSeconds();
    p.taken = true;
    return p;
}

void printPoint(const char* name, const MemoryPoint& p) {
    std::cout << name << ": resident " << p.residentKb / 1024.0 << " MB; allocator holds " << p.heldMb
              << " MB, in use " << p.inUseMb << " MB\n";
}

class StopWatcher final : public NvMeetingKitDelegate {
public:
    void onMeetingStopWithRoute(std::int64_t) override { stopped = true; }
    std::atomic<bool> stopped{false};
};

}  // namespace

int main(int argc, char** argv) {
    double hours = 8;
    std::string standin = NV_CLOUD_STANDIN;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--hours") hours = std::atof(argv[i + 1]);
        if (a == "--speed") gSpeed = std::atof(argv[i + 1]);
        if (a == "--standin") standin = argv[i + 1];
    }
    // A home of its own, and no sound server: the inputs are generated.
    const auto home = std::filesystem::temp_directory_path() / ("bench-engine-" + std::to_string(getpid()));
    std::filesystem::create_directories(home);
    for (const char* v : {"HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"}) {
        setenv(v, home.c_str(), 1);
    }
    setenv("PULSE_SERVER", ("unix:" + (home / "no-sound-server").string()).c_str(), 1);
    setenv("CANTORADESK_RESOURCES", (home / "resources").c_str(), 1);

    MainQueue::bindToCurrentThread();
    benchsupport::StandIn cloud;
    if (!benchsupport::startStandIn(standin, cloud)) {
        std::cerr << "the cloud stand-in did not start: " << standin << "\n";
        return 1;
    }
    const std::string https = cloud.https();
    const std::string wss = cloud.wss();
    const std::string ca = cloud.caFile();
    setenv(NvNetConfig::CA_FILE_ENV, ca.c_str(), 1);
    setenv("CANTORADESK_EXTRA_CA_FILE", ca.c_str(), 1);
    setenv("CANTORADESK_HOST_PRORELEASE", ("127.0.0.1:" + std::to_string(cloud.port())).c_str(), 1);
    setenv(OSSUploader::ENDPOINT_ENV, https.c_str(), 1);
    TovUserInfoManager::saveUserInfo(nlohmann::json{{"QOLA-VESK-AUTH", "bench-token"}, {"userId", 7}});

    OSSUploader::sharedInstance().create();
    if (!spinUntil([] { return OSSUploader::sharedInstance().expiration() > 0; }, std::chrono::seconds(10))) {
        std::cerr << "no upload credentials from the stand-in\n";
        return 1;
    }

    auto watcher = std::make_shared<StopWatcher>();
    NvMeetingKit::getInstance().registerDelegate(watcher);
    auto collaborators = NvMeetingManager::Collaborators::system();
    collaborators.recorderHosts = [](RecorderSide side) -> std::unique_ptr<CAPlayThroughHost> {
        return std::make_unique<GeneratedInput>(side == RecorderSide::DEVICE ? 440.0 : 1000.0);
    };
    collaborators.buildRetryDelay = std::chrono::milliseconds(1);
    auto engine = NvMeetingManager::make(collaborators);
    NvMeetingManager::Events events;  // both inputs recorded although no device is known
    events.isAutoTestMode = [] { return true; };
    events.isLocalAudioOn = [] { return true; };
    events.isRemoteAudioOn = [] { return true; };
    engine->setEvents(events);

    const std::string speech = wss + "/asr/v3/asr/ws";
    if (!engine->start(speech, wss + "/ot", "tok", "user1", "dev1", "bench-record", "benchobject", 0, "cn", "en")) {
        std::cerr << "the kit refused the start\n";
    }
    const std::uint64_t framesPerSide = static_cast<std::uint64_t>(hours * 3600 * 48000);
    const std::uint64_t minute = 60ull * 48000 * 2;  // both inputs
    const std::uint64_t warmUp = 15 * minute;
    MemoryPoint afterMinute, afterWarmUp;
    long rssMax = 0;
    std::uint64_t reported = 0;
    const auto wallStart = std::chrono::steady_clock::now();
    while (gFramesMade < framesPerSide * 2) {
        spin(std::chrono::milliseconds(200));
        const long rss = residentKb();
        if (!afterMinute.taken && gFramesMade >= minute) afterMinute = memoryPoint();
        if (!afterWarmUp.taken && gFramesMade >= warmUp) afterWarmUp = memoryPoint();
        if (afterMinute.taken) rssMax = std::max(rssMax, rss);
        const std::uint64_t quarter = 15ull * 60 * 48000 * 2;
        if (gFramesMade / quarter > reported) {
            reported = gFramesMade / quarter;
            std::cout << "at " << static_cast<double>(gFramesMade.load()) / 2 / 48000 / 3600 << " h: resident "
                      << rss / 1024.0 << " MB" << std::endl;
        }
    }
    const MemoryPoint end = memoryPoint();
    const double audioSeconds = static_cast<double>(gFramesMade.load()) / 2 / 48000;
    engine->stop();
    const bool stopped = spinUntil([&] { return watcher->stopped.load(); }, std::chrono::seconds(600));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();

    const auto perSecond = [&](const MemoryPoint& from, double fromSeconds) {
        return 1000.0 * (end.cpu - from.cpu) / std::max(1.0, audioSeconds - fromSeconds);
    };
    std::cout << "audio: " << audioSeconds / 3600 << " h in " << wall << " s (" << audioSeconds / wall
              << " x real time)\n";
    printPoint("after the first minute", afterMinute);
    if (afterWarmUp.taken) printPoint("after the warm-up (15 min)", afterWarmUp);
    printPoint("at the end", end);
    std::cout << "highest resident after the first minute: " << rssMax / 1024.0 << " MB\n"
              << "CPU per second of audio from the first minute: " << perSecond(afterMinute, 60) << " ms\n";
    if (afterWarmUp.taken) std::cout << "CPU per second of audio from the warm-up: " << perSecond(afterWarmUp, 900) << " ms\n";
    const double warmUpGrowth = afterWarmUp.taken ? (afterWarmUp.residentKb - afterMinute.residentKb) / 1024.0 : 0;
    const double laterGrowth = afterWarmUp.taken ? (end.residentKb - afterWarmUp.residentKb) / 1024.0
                                                 : (end.residentKb - afterMinute.residentKb) / 1024.0;
    std::cout << "growth in the warm-up: " << warmUpGrowth << " MB (at most 5), after it: " << laterGrowth
              << " MB (at most 3)\n"
              << "stop finished: " << (stopped ? "yes" : "no") << "\n";
    std::filesystem::remove_all(home);
    return warmUpGrowth <= 5.0 && laterGrowth <= 3.0 ? 0 : 2;
}
