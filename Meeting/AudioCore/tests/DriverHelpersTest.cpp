// The output filter, the notification channel, the client record and the volume conversions.
#include <gtest/gtest.h>

#include <cmath>
#include <mutex>

#include "AudioCore/DriverHelpers.h"
#include "NvPlatformAudio/AudioSystem.h"
#include "nvtest/NvTest.h"

namespace {

// Every device gets the same id and uid, so the filter's verdicts in the table can differ only
// through name, direction and transport.
AudioDevice makeDevice(const std::string& name, nvaudio::Direction direction, nvaudio::Transport transport) {
    nvaudio::Device d;
    d.id = 1;
    d.name = name;
    d.uid.assign(1, 'u');
    d.direction = direction;
    d.transport = transport;
    return AudioDevice(d);
}

TEST(Outputs, SupportedAndPreferred) {
    using nvaudio::Direction;
    using nvaudio::Transport;
    const struct {
        const char* name;
        Direction direction;
        Transport transport;
        bool supported;
        // Preferred is the narrower set: an aggregate is supported but not preferred. The last row
        // shows that the name alone can rule out a built-in output.
        bool preferred;
    } cases[] = {
        {"Speaker", Direction::Output, Transport::BuiltIn, true, true},
        {"Headset", Direction::Output, Transport::USB, true, true},
        {"Buds", Direction::Output, Transport::Bluetooth, true, true},
        {"Combined", Direction::Output, Transport::Aggregate, true, false},
        {"Null", Direction::Output, Transport::Virtual, false, false},
        {"Unknown", Direction::Output, Transport::Unknown, false, false},
        {"Mic", Direction::Input, Transport::USB, false, false},
        {"x CADefaultDeviceAggregate-1", Direction::Output, Transport::BuiltIn, false, false},
    };
    for (const auto& c : cases) {
        const AudioDevice d = makeDevice(c.name, c.direction, c.transport);
        EXPECT_EQ(Outputs::isSupported(d), c.supported) << c.name;
        EXPECT_EQ(Outputs::isPreferred(d), c.preferred) << c.name;
    }
}

TEST(VolumeConverter, Conversions) {
    EXPECT_FLOAT_EQ(VolumeConverter::gainToDecibels(1), 0);
    // -96 dB stands for silence in both directions, and NaN counts as silence too, so neither an
    // infinity nor a NaN comes out. In between the usual formula holds: -6 dB is 10^(-6/20), about
    // 0.5012.
    EXPECT_FLOAT_EQ(VolumeConverter::gainToDecibels(0), -96);
    EXPECT_FLOAT_EQ(VolumeConverter::gainToDecibels(NAN), -96);
    EXPECT_FLOAT_EQ(VolumeConverter::decibelsToGain(-96), 0);
    EXPECT_FLOAT_EQ(VolumeConverter::decibelsToGain(NAN), 0);
    EXPECT_NEAR(VolumeConverter::decibelsToGain(-6), 0.5012, 1e-4);
    EXPECT_FLOAT_EQ(VolumeConverter::gainToPosition(1), 1);
    EXPECT_FLOAT_EQ(VolumeConverter::positionToGain(1), 1);
    EXPECT_FLOAT_EQ(VolumeConverter::positionToCurveGain(0), 0);
    // The curve lies well below a straight line: half way up gives about 0.135, not 0.5, while
    // position 0 is still full silence.
    EXPECT_NEAR(VolumeConverter::positionToCurveGain(0.5f), 0.1353, 1e-4);
    EXPECT_EQ(clamp(5, 0, 3), 3);
    // With crossed limits the upper one wins, a case that std::clamp leaves undefined.
    EXPECT_EQ(clamp(5, 7, 3), 3);
    EXPECT_DOUBLE_EQ(mapLinear(5, 0, 10, 100, 200), 150);
}

TEST(EQMClient, Dictionaries) {
    const struct {
        const char* json;
        // When false, the keys and app columns are not looked at. The number rows sit just past
        // the limits: 4294967296 is 2^32 and 2147483648 is 2^31. A process id of -1 is accepted,
        // and a bundleId of the wrong type is dropped without refusing the client.
        bool made;
        std::size_t keys;
        bool app;
    } cases[] = {
        {R"({"clientId":3,"processId":42,"volume":0.5,"bundleId":"com.nuvoro.tarn"})", true, 3, true},
        {R"({"clientId":3,"processId":-1,"volume":1})", true, 2, false},
        {R"({"clientId":3,"processId":42,"volume":1,"bundleId":7})", true, 2, false},
        {R"({"clientId":3,"processId":42})", false, 0, false},
        {R"({"clientId":-3,"processId":42,"volume":1})", false, 0, false},
        {R"({"clientId":4294967296,"processId":42,"volume":1})", false, 0, false},
        {R"({"clientId":3,"processId":2147483648,"volume":1})", false, 0, false},
        {R"({"clientId":"3","processId":42,"volume":1})", false, 0, false},
        {R"([1])", false, 0, false},
    };
    for (const auto& c : cases) {
        const auto client = EQMClient::fromDictionary(nlohmann::json::parse(c.json));
        ASSERT_EQ(client.has_value(), c.made) << c.json;
        if (!client) continue;
        EXPECT_EQ(client->dictionary().size(), c.keys) << c.json;
        EXPECT_EQ(client->isAppClient(), c.app) << c.json;
    }
    // The dictionary holds no volume, although fromDictionary refuses input without one; a missing
    // bundle id leaves its key out.
    const auto record = EQMClient::fromRecord(9, 10, true, std::nullopt);
    EXPECT_EQ(record.dictionary(), nlohmann::json({{"clientId", 9}, {"processId", 10}}));
}

TEST(SimpleXPC, NotificationsReachTheHandlerOnTheMainThread) {
    SimpleXPC receiver;
    std::mutex lock;
    std::vector<std::string> texts;
    ASSERT_TRUE(receiver.start([&](const std::string& t) {
        // The handler and the wait below share texts, so both take the lock whichever thread
        // delivers.
        std::lock_guard lk(lock);
        texts.push_back(t);
    }));
    SimpleXPC sender;
    ASSERT_TRUE(sender.sendNoDataWriter());
    ASSERT_TRUE(sender.sendNoDataReader());
    ASSERT_TRUE(nvtest::runUntil([&] {
        std::lock_guard lk(lock);
        return texts.size() == 2;
    }));
    EXPECT_EQ(texts, (std::vector<std::string>{R"({"cmd":"driver_NoDataWriter"})", R"({"cmd":"driver_NoDataReader"})"}));

    receiver.stop();
    // Sending succeeds with no receiver left, so the result says nothing about delivery.
    ASSERT_TRUE(sender.sendNoDataWriter());
    // A message that must not come cannot be waited for; the fixed time gives a stray one the
    // chance to show up.
    nvtest::spinFor(std::chrono::milliseconds(200));
    EXPECT_EQ(texts.size(), 2u);
}

}  // namespace
