// The stand-in's speech recognition on real speech: espeak-ng's voice, resampled by sox to the
// stream's 16 kHz, and digital silence.
#include <glib.h>
#include <gtest/gtest.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <sstream>

#include "NvCloudStandIn/CloudServer.h"
#include "NvCloudStandIn/SpeechRecognizer.h"
#include "NvCloudStandIn/SpeechService.h"
#include "NvCloudStandIn/TranslationService.h"
#include "NvPlatformNet/NvNetConfig.h"
#include "NvPlatformNet/NvWebSocketClient.h"
#include "nvtest/NvTest.h"

namespace {

// Must be made of the words in kWords, which the tests count. They ask for three of the five,
// which leaves room for a misheard word or two.
const char* const kSpoken = "one two three four five";
const char* const kWords[] = {"one", "two", "three", "four", "five"};

// Runs a program to its end and tells whether it succeeded. A program that cannot be started is
// also reported as a test failure with GLib's message.
bool run(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    // The pointers borrow from args, which outlives the call. The cast is needed because GLib
    // takes an array of non-const strings, though it does not change them.
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    gint status = 0;
    GError* error = nullptr;
    const bool ok = g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, nullptr,
                                 &status, &error);
    if (error) {
        ADD_FAILURE() << args[0] << ": " << error->message;
        g_error_free(error);
    }
    // Both halves are needed: ok says only that the program was started and waited for, while the
    // wait status tells whether it exited with 0. A sox that starts and then exits with 2 gives
    // true and false.
    return ok && g_spawn_check_wait_status(status, nullptr);
}

// Mono 16 kHz samples of the text spoken by espeak-ng, with the given silence before and after.
std::vector<std::int16_t> spoken(const std::string& text, double leadSeconds, double tailSeconds) {
    nvtest::TempDir dir;
    const std::string wav = dir.file("speech.wav");
    const std::string raw = dir.file("speech.raw");
    EXPECT_TRUE(run({"espeak-ng", "-v", "en-us+m1", "-s", "175", "-w", wav, text}));
    // Raw output has no header, so every byte of the file belongs to a 16-bit sample and the
    // length gives the number of samples directly.
    EXPECT_TRUE(run({"sox", wav, "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer", "-t", "raw", raw}));
    const std::string bytes = nvtest::readFile(raw);
    // New elements are zero, which is digital silence: 0.5 seconds makes 8000 samples.
    std::vector<std::int16_t> out(static_cast<std::size_t>(leadSeconds * 16000));
    std::vector<std::int16_t> voice(bytes.size() / 2);
    // Copies the bytes and does not reinterpret the string, whose buffer is one of characters. sox
    // writes raw samples in the machine's own byte order, so they need no swapping.
    std::memcpy(voice.data(), bytes.data(), voice.size() * 2);
    out.insert(out.end(), voice.begin(), voice.end());
    // Growing the vector appends zeros: a tail of 1.5 seconds adds 24000 samples.
    out.resize(out.size() + static_cast<std::size_t>(tailSeconds * 16000));
    return out;
}

int wordsOf(const std::string& text) { return nvtest::countWords(text, {std::begin(kWords), std::end(kWords)}); }

// Feeds the recogniser directly, without the service, and checks when a final comes: at the
// silence after an utterance, at the end of the stream, or not at all.
TEST(SpeechRecognizerTest, FinalsAtUtteranceAndStreamEndAndNoneForSilence) {
    struct Case {
        const char* name;
        std::vector<std::int16_t> audio;
        bool expectFinal;
        bool finalBeforeStreamEnd;  // the utterance ends in silence within the audio
    };
    // The second case has no tail, so its final can come only from finish(). The third is three
    // seconds of zeros, 48000 samples.
    const Case cases[] = {
        {"speech then silence", spoken(kSpoken, 0.5, 1.5), true, true},
        {"speech to the end of the stream", spoken(kSpoken, 0.5, 0), true, false},
        {"silence", std::vector<std::int16_t>(16000 * 3), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SpeechRecognizer recognizer;
        ASSERT_TRUE(recognizer.ok()) << recognizer.error();
        std::vector<SpeechRecognizer::Event> events;
        // Steps of 1600 samples are 100 ms. The last step may be shorter, and the minimum keeps
        // the read inside the vector.
        for (std::size_t at = 0; at < c.audio.size(); at += 1600) {
            auto got = recognizer.feed(c.audio.data() + at, std::min<std::size_t>(1600, c.audio.size() - at));
            events.insert(events.end(), got.begin(), got.end());
        }
        // Marks the border between the two sources: events below this index came from feed(), the
        // others from finish().
        const std::size_t beforeEnd = events.size();
        auto tail = recognizer.finish();
        events.insert(events.end(), tail.begin(), tail.end());

        std::vector<SpeechRecognizer::Event> finals;
        int interims = 0;
        for (std::size_t i = 0; i < events.size(); ++i) {
            if (events[i].final) {
                finals.push_back(events[i]);
                // The index was below the border exactly when the final came while audio was still
                // being fed, which is the difference between the first two cases.
                EXPECT_EQ(i < beforeEnd, c.finalBeforeStreamEnd) << events[i].text;
            } else {
                ++interims;
                // There is one utterance, so its interims have to come before its final.
                EXPECT_TRUE(finals.empty()) << "an interim after the final: " << events[i].text;
            }
        }
        if (!c.expectFinal) {
            // The message is evaluated only when the expectation fails, and then there is at least
            // one event for front() to return.
            EXPECT_TRUE(events.empty()) << events.front().text;
            continue;
        }
        ASSERT_EQ(finals.size(), 1u);
        EXPECT_GE(wordsOf(finals[0].text), 3) << finals[0].text;
        EXPECT_GT(interims, 0);
        EXPECT_LT(finals[0].beginMs, finals[0].endMs);
        // At 16 samples a millisecond, the size divided by 16 is the length in milliseconds: 16000
        // samples are 1000 ms. An utterance cannot end after the audio.
        EXPECT_LE(finals[0].endMs, c.audio.size() / 16);
    }
}

// A recogniser without models can still be called: feed() and finish() return nothing, and the
// reason, with the folder's name, is in error().
TEST(SpeechRecognizerTest, MissingModelsAreReportedAndYieldNothing) {
    SpeechRecognizer recognizer("/nonexistent-model-folder");
    EXPECT_FALSE(recognizer.ok());
    EXPECT_NE(recognizer.error().find("/nonexistent-model-folder"), std::string::npos);
    std::vector<std::int16_t> audio(16000);
    EXPECT_TRUE(recognizer.feed(audio.data(), audio.size()).empty());
    EXPECT_TRUE(recognizer.finish().empty());
}

// The speech service with recognition on, driven as the application drives it: a stereo stream in
// 100 ms frames, then the empty frame; a translation socket for the same record alongside.
class RecognitionServiceTest : public ::testing::Test {
protected:
    // Neither flag is reset: connected says that the connection was made at some time, closed that
    // it has ended. Messages are parsed on arrival, so the tests can index them by field.
    struct Listener : NvWebSocketListener {
        void onConnected() override { connected = true; }
        void onDisconnected(const std::optional<std::string>&) override { closed = true; }
        void onText(const std::string& text) override { texts.push_back(nlohmann::json::parse(text)); }
        bool connected = false;
        bool closed = false;
        std::vector<nlohmann::json> texts;
    };

    void SetUp() override {
        std::string error;
        server.speech().setRecognition(true);
        ASSERT_TRUE(server.start({}, &error)) << error;
        trust = std::make_unique<nvtest::ScopedEnv>(NvNetConfig::CA_FILE_ENV, server.caFile());
    }

    // Waits for either outcome, so a refused connection fails at once and does not use up the
    // waiting time.
    std::shared_ptr<NvWebSocketClient> open(const std::string& url, const std::shared_ptr<Listener>& listener) {
        NvWebSocketRequest r{url};
        r.defaultHeaders = false;
        auto client = NvWebSocketClient::create(r);
        // Set before connecting, so that no event can come before there is someone to receive it.
        client->setListener(listener);
        client->connect();
        EXPECT_TRUE(nvtest::runUntil([&] { return listener->connected || listener->closed; }));
        EXPECT_TRUE(listener->connected) << url;
        return client;
    }

    // The query describes the audio the test sends, 16000 Hz, 2 bytes a sample and 2 channels, and
    // has to be changed together with the frames built below. The record in the path is what ties
    // the stream to its translation socket.
    static std::string speechUrl(const std::string& base, const std::string& record) {
        return base + SpeechService::STREAM_PATH + "/-1/u1/-1/" + record +
               "/0?directOut=2&audioType=wav&sampleRate=16000&sampleBytes=2&channel=2&contentType=2&use_stream=1"
               "&fromLanguage=en&toLanguage=cn&ot_var_trans_step=30&requestID=0123456789ABCDEF0123456789ABCDEF"
               "&router=0&serverUpload=0&useSpeechStreamTrans=1&useSpeechSpeaker=0";
    }

    // Declared before the server, so these directories are in place first and are given up only
    // after the server is destroyed.
    nvtest::ScopedUserDirs dirs;
    CloudServer server;
    std::unique_ptr<nvtest::ScopedEnv> trust;
};

TEST_F(RecognitionServiceTest, EachChannelIsRecognisedAndTheEndResultsFollowTheFinals) {
    const auto speech = spoken(kSpoken, 0.5, 1.0);
    // As long as the speech, because the two channels are interleaved by a common index.
    const std::vector<std::int16_t> silence(speech.size());
    struct Case {
        const char* record;
        const std::vector<std::int16_t>* left;   // the microphone
        const std::vector<std::int16_t>* right;  // the computer's sound
        int spokenRole;                          // -1: no final expected
    };
    // The three cases share one server; records of their own keep their lines apart.
    const Case cases[] = {{"r1", &speech, &silence, 0}, {"r2", &silence, &speech, 1}, {"r3", &silence, &silence, -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.record);
        // Opened before the speech stream, so the socket is already there when the first line is
        // recognised.
        auto otListener = std::make_shared<Listener>();
        auto ot = open(server.wssBase() + TranslationService::PATH + "/user/u1/record/" + c.record + "?veskAuth=tok",
                       otListener);
        auto listener = std::make_shared<Listener>();
        auto client = open(speechUrl(server.wssBase(), c.record), listener);
        // The first message only acknowledges the start, with code "0". The loop over the results
        // therefore begins at index 1.
        ASSERT_TRUE(nvtest::runUntil([&] { return !listener->texts.empty(); }));
        EXPECT_EQ(listener->texts[0]["code"], "0");

        // Four bytes for each pair of samples: bytes 0 and 1 are the left one, 2 and 3 the right
        // one.
        std::string stereo(c.left->size() * 4, '\0');
        for (std::size_t i = 0; i < c.left->size(); ++i) {
            std::memcpy(&stereo[i * 4], &(*c.left)[i], 2);
            std::memcpy(&stereo[i * 4 + 2], &(*c.right)[i], 2);
        }
        // 6400 bytes are 1600 pairs of 4 bytes, or 100 ms. The last frame may be shorter, as
        // substr stops at the end.
        for (std::size_t at = 0; at < stereo.size(); at += 6400) client->sendBinary(stereo.substr(at, 6400));
        client->sendBinary(std::string());
        // Two end results are awaited for the stream's two channels, and a silent channel is no
        // exception: the third case waits for two as well.
        auto endResults = [&] {
            int n = 0;
            for (const auto& t : listener->texts) n += t["code"] == "9";
            return n;
        };
        // Recognition runs at its own pace (the decoder loads first): a generous bound.
        ASSERT_TRUE(nvtest::runUntil([&] { return endResults() == 2; }, std::chrono::seconds(60)));
        nvtest::spinFor(std::chrono::milliseconds(100));  // nothing may follow the end results

        std::vector<nlohmann::json> finals;
        bool interim = false;
        for (std::size_t i = 1; i < listener->texts.size(); ++i) {
            const auto& t = listener->texts[i];
            const auto& data = t["data"];
            if (t["code"] == "9") {
                EXPECT_FALSE(data.contains("text")) << t.dump();
                // True only for the last two positions: among six messages, that is for indexes 4
                // and 5. A final or an interim after an end result would push that one out of
                // them.
                EXPECT_GE(i + 2, listener->texts.size()) << "the end results come last";
            } else if (t["code"] == "8") {
                finals.push_back(data);
            } else {
                // Whatever is neither an end result nor a final has to be an interim.
                ASSERT_EQ(t["code"], "1") << t.dump();
                EXPECT_TRUE(data["var"].is_string()) << t.dump();
                // An interim for the silent channel fails here. In the third case the expected
                // role is -1, so any interim would fail.
                EXPECT_EQ(data["role"], c.spokenRole) << t.dump();
                interim = true;
            }
        }
        if (c.spokenRole < 0) {
            EXPECT_TRUE(finals.empty());
            EXPECT_FALSE(interim);
            EXPECT_TRUE(otListener->texts.empty());
        } else {
            ASSERT_EQ(finals.size(), 1u);
            EXPECT_EQ(finals[0]["role"], c.spokenRole);
            EXPECT_GE(wordsOf(finals[0]["text"].get<std::string>()), 3) << finals[0].dump();
            // Times are the stream's: the voice starts after half a second of silence.
            const auto begin = finals[0]["begin"].get<std::int64_t>();
            const auto end = finals[0]["end"].get<std::int64_t>();
            // The voice starts no earlier than 500 ms; the lower bound of 300 leaves the
            // recogniser room to place the beginning a little early.
            EXPECT_GE(begin, 300);
            EXPECT_LT(begin, end);
            // The stream's length in milliseconds, again at 16 samples each.
            EXPECT_LE(end, static_cast<std::int64_t>(speech.size() / 16));
            EXPECT_TRUE(interim);
            // The translation socket of the record carries the same line, source and translation.
            ASSERT_TRUE(nvtest::runUntil([&] {
                // The line comes over a different connection, so it may arrive after the end
                // results of the speech stream and has to be waited for. Messages without both
                // fields are passed over.
                for (const auto& t : otListener->texts) {
                    if (t.contains("t") && t.contains("fr")) return true;
                }
                return false;
            }));
            for (const auto& t : otListener->texts) {
                // Holds for each message on this socket, also for those without both a source and
                // a translation.
                EXPECT_EQ(t["r"], c.spokenRole);
                if (t.contains("t") && t.contains("fr")) {
                    EXPECT_EQ(t["t"], finals[0]["text"]);
                }
            }
        }
        client->disconnect();
        ot->disconnect();
        // Both connections have to be closed before the next case opens its own.
        EXPECT_TRUE(nvtest::runUntil([&] { return listener->closed && otListener->closed; }));
    }
}

}  // namespace
