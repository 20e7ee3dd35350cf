// The stand-in program ends in order when it is told to in the middle of a meeting: a speech stream
// is running (recognised or canned) when SIGINT or SIGTERM comes, sometimes followed by a second
// signal, as when Ctrl+C reaches both the program and the script that then stops it.
#include <gtest/gtest.h>
#include <glib.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <nlohmann/json.hpp>

#include "NvCloudStandIn/SpeechService.h"
#include "NvCloudStandIn/StandInProgram.h"
#include "NvCommonLib/MainQueue.h"
#include "NvPlatformNet/NvNetConfig.h"
#include "NvPlatformNet/NvWebSocketClient.h"
#include "nvtest/NvTest.h"

namespace {

struct Listener : NvWebSocketListener {
    void onConnected() override { connected = true; }
    void onDisconnected(const std::optional<std::string>&) override { closed = true; }
    void onText(const std::string&) override { ++texts; }
    bool connected = false;
    bool closed = false;
    int texts = 0;
};

// 100 ms of two channels at 16 kHz: a tone on both, so a recogniser has work to do.
std::string audio(int& phase) {
    std::string bytes(1600 * 2 * 2, '\0');
    auto* s = reinterpret_cast<std::int16_t*>(bytes.data());
    for (int i = 0; i < 1600; ++i, ++phase) {
        const auto v = static_cast<std::int16_t>(8000 * std::sin(phase * 2 * M_PI * 440 / 16000.0));
        s[2 * i] = v;
        s[2 * i + 1] = v;
    }
    return bytes;
}

struct SignalCase {
    const char* name;
    bool recognise;
    std::vector<int> signals;  // sent 30 ms apart
};

TEST(StandInShutdown, SignalsMidStreamEndItInOrder) {
    const SignalCase cases[] = {
        {"SIGINT while recognising", true, {SIGINT}},
        {"Ctrl+C, then the script's SIGTERM", true, {SIGINT, SIGTERM}},
        {"SIGTERM twice with canned lines", false, {SIGTERM, SIGTERM}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        nvtest::TempDir dir;
        StandInProgram program;
        ASSERT_TRUE(program.start(NV_CLOUD_STANDIN, dir.path(),
                                  c.recognise ? std::vector<std::string>{} : std::vector<std::string>{"--canned"}))
            << program.error();
        nvtest::ScopedEnv trust(NvNetConfig::CA_FILE_ENV, program.caFile());
        const std::string url =
            "wss://127.0.0.1:" + std::to_string(program.httpsPort()) + SpeechService::STREAM_PATH +
            "/-1/u1/-1/r1/0?directOut=2&audioType=wav&sampleRate=16000&sampleBytes=2&channel=2&contentType=2&use_stream=1"
            "&fromLanguage=en&toLanguage=cn&ot_var_trans_step=30&requestID=0123456789ABCDEF0123456789ABCDEF&router=0"
            "&serverUpload=0&useSpeechStreamTrans=0&useSpeechSpeaker=1";
        NvWebSocketRequest request{url};
        request.defaultHeaders = false;
        auto client = NvWebSocketClient::create(request);
        auto listener = std::make_shared<Listener>();
        client->setListener(listener);
        client->connect();
        ASSERT_TRUE(nvtest::runUntil([&] { return listener->connected || listener->closed; }));
        ASSERT_TRUE(listener->connected);
        // Audio every 20 ms (five times real time) until the connection goes.
        int phase = 0;
        int sent = 0;
        bool sending = true;
        std::function<void()> tick = [&] {
            if (!sending || listener->closed) return;
            client->sendBinary(audio(phase));
            ++sent;
            MainQueue::postDelayed(std::chrono::milliseconds(20), tick);
        };
        tick();
        ASSERT_TRUE(nvtest::runUntil([&] { return sent >= 40; }));  // four seconds of sound in
        for (std::size_t i = 0; i < c.signals.size(); ++i) {
            if (i > 0) nvtest::spinFor(std::chrono::milliseconds(30));
            program.signal(c.signals[i]);
        }
        std::optional<int> status;
        nvtest::runUntil([&] { return (status = program.ended()).has_value(); }, std::chrono::seconds(30));
        sending = false;
        ASSERT_TRUE(status) << "the stand-in did not end";
        EXPECT_TRUE(WIFEXITED(*status)) << "ended by signal " << (WIFSIGNALED(*status) ? WTERMSIG(*status) : 0) << "\n"
                                        << program.errors();
        if (WIFEXITED(*status)) {
            EXPECT_EQ(WEXITSTATUS(*status), 0) << program.errors();
        }
        EXPECT_TRUE(nvtest::runUntil([&] { return listener->closed; })) << "the stream's connection was not closed";
        client->disconnect();
        nvtest::spinFor(std::chrono::milliseconds(50));
    }
}

}  // namespace
