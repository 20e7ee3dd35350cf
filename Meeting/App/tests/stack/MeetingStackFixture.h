#pragma once
// The whole meeting stack behind the stand-in page: the real meeting bridge with the services the
// application hands it (the process's engine and speech kit, the shared uploader), a private sound server with
// the virtual device and a microphone, and the cloud stand-in for speech, storage and the finish
// report.
#include <atomic>
#include <thread>

#include "../../../Engine/tests/EngineTestSupport.h"
#include "../../../WebBridge/tests/PageBridgeFixture.h"
#include "App/MeetingWiring.h"
#include "Model/store/MeetingHistoryDB.h"
#include "Model/upload/OSSUploader.h"
#include "Model/store/PrefHelper.h"
#include "Model/store/TovUserInfoManager.h"
#include "NvCloudStandIn/BackendService.h"
#include "NvCloudStandIn/ObjectStorageService.h"
#include "NvCloudStandIn/SpeechService.h"
#include "NvMeetingKit/NvMeetingKit.h"

class MeetingStackFixture : public PageBridgeFixture {
protected:
    static constexpr const char* TOKEN = "user-token";
    static constexpr std::int64_t BYTES_PER_SECOND = 64000;  // 16 kHz, two channels, 16 bit

    void SetUp() override {
        PageBridgeFixture::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(pulse.ok()) << pulse.log();
        const auto virt = enginetest::outputByUid(nvtest::PulseServer::kVirtual);
        ASSERT_TRUE(virt);
        Driver::setVirtualDeviceId(virt->id());
        Driver::setShown(false);
        ASSERT_TRUE(enginetest::outputByUid(nvtest::PulseServer::kHeadphones)->setAsDefaultOutputDevice());
        ASSERT_TRUE(enginetest::inputByUid(nvtest::PulseServer::kMicrophone)->setAsDefaultInputDevice());
        setEnv(OSSUploader::ENDPOINT_ENV, server.httpsBase());
        server.objectStorage().setUserToken(TOKEN);
        NvMeetingKit::getInstance().meetingType = NvMeetingType::NORMAL;
        PrefHelper::setMeetingStartCount(1);
        MeetingBridge::setServices(systemMeetingServices({}));
        ASSERT_NO_FATAL_FAILURE(openWithBridges());
    }

    void TearDown() override {
        // The uploader's queued work has run before the stand-in goes (the main loop turns meanwhile).
        std::atomic<bool> drained{false};
        std::thread t([&] {
            OSSUploader::sharedInstance().drain();
            drained = true;
        });
        nvtest::runUntil([&] { return drained.load(); }, std::chrono::seconds(60));
        t.join();
        PageBridgeFixture::TearDown();
    }

    // The page signs the user in; the uploader then fetches its storage credentials.
    void signIn() {
        ASSERT_TRUE(call("sendUserInfo", R"({"userId": 7, "mobile": "138", "QOLA-VESK-AUTH": ")" + std::string(TOKEN) + "\"}", false)
                        .is_null());
        ASSERT_EQ(TovUserInfoManager::getUserToken(), TOKEN);
        if (OSSUploader::sharedInstance().expiration() <= 0) OSSUploader::sharedInstance().create();
        ASSERT_TRUE(nvtest::runUntil([] { return OSSUploader::sharedInstance().expiration() > 0; }, std::chrono::seconds(30)));
    }

    // A page call whose answer may take long (a start, a stop that waits for the finish report).
    nlohmann::json slowCall(const std::string& name, const std::string& dataLiteral, std::chrono::seconds limit) {
        const int index = startCall(name, dataLiteral);
        nlohmann::json answer;
        nvtest::runUntil(
            [&] {
                answer = answerOf(index);
                return answer.is_object();
            },
            limit);
        return answer.is_object() ? answer["data"] : nlohmann::json();
    }

    static std::int64_t kitMilliseconds() { return NvMeetingKit::getInstance().getMeetingDuration(); }
    bool waitForKitTime(std::int64_t ms) {
        return nvtest::runUntil([&] { return kitMilliseconds() >= ms; }, std::chrono::seconds(60));
    }

    nvtest::PulseServer pulse{enginetest::soundModules()};
};
