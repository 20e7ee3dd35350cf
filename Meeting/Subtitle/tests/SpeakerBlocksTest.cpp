// Two speakers on the real panel, fed through the controller as the translation socket sends them:
// each line of a speaker, transcript or translation, interim or final, stays in that speaker's block.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "NvMeetingKit/NvMeetingKit.h"
#include "Subtitle/FloatPanel.h"
#include "Subtitle/FloatWindowManager.h"
#include "Subtitle/MultiRoleView.h"
#include "Subtitle/PanelView.h"
#include "SubtitleTestSupport.h"

using namespace subtitletest;

namespace {

// One result of the socket: role, interim or final, the words, and whether it is the translation.
struct Line {
    int role;
    bool final;
    const char* words;
    bool translation;
};

struct SpeakerCase {
    const char* name;
    std::vector<Line> lines;
};

std::string json(const Line& l) {
    nlohmann::json j;
    j[l.final ? "t" : "v"] = l.translation ? std::string("[cn] ") + l.words : std::string(l.words);
    j["r"] = l.role;
    if (l.translation) {
        j["to"] = "cn";
    } else {
        j["fr"] = "en";
    }
    return j.dump();
}

class SpeakerBlocksTest : public SubtitleTest {
protected:
    void SetUp() override {
        SubtitleTest::SetUp();
        manager = FloatWindowManager::create([] { return std::vector<NvRect>{{0, 0, 1280, 800}}; },
                                             [](const NvRect& frame, FloatPanelActions actions) {
                                                 return std::shared_ptr<SubtitlePanel>(
                                                     FloatPanel::create(frame, std::move(actions)));
                                             });
        manager->setMeetingType(NvMeetingType::TRANSLATE);
    }
    void TearDown() override {
        manager->stop();
        NvMeetingKit::getInstance().unregisterDelegate(manager);
        nvtest::spinFor(std::chrono::milliseconds(20));
    }
    PanelView* view() {
        auto* panel = dynamic_cast<FloatPanel*>(manager->floatWindow().get());
        return panel ? panel->panelView() : nullptr;
    }

    std::shared_ptr<FloatWindowManager> manager;
};

// Words of speaker 0 start with "mic", those of speaker 1 with "pc".
TEST_F(SpeakerBlocksTest, EachSpeakersLinesStayInItsBlock) {
    const SpeakerCase cases[] = {
        {"computer sound's first interim after the microphone's",
         {{0, false, "mic-a", false}, {0, false, "mic-a", true}, {1, false, "pc-the", false}, {1, false, "pc-the", true},
          {0, true, "mic-a mic-b", false}, {0, true, "mic-a mic-b", true}, {1, false, "pc-why", false},
          {1, false, "pc-why", true}, {1, true, "pc-the pc-why", false}, {1, true, "pc-the pc-why", true}}},
        {"computer sound speaks first",
         {{1, false, "pc-the", false}, {1, false, "pc-the", true}, {0, false, "mic-a", false}, {0, false, "mic-a", true},
          {1, true, "pc-the pc-why", false}, {1, true, "pc-the pc-why", true}, {0, true, "mic-a mic-b", false},
          {0, true, "mic-a mic-b", true}}},
        {"a translation ahead of its speaker's first transcript line",
         {{0, true, "mic-a mic-b", false}, {0, true, "mic-a mic-b", true}, {1, false, "pc-the", true},
          {1, false, "pc-the", false}, {1, true, "pc-the pc-why", true}, {1, true, "pc-the pc-why", false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        manager->start();
        ASSERT_TRUE(nvtest::runUntil([&] { return view() != nullptr; }));
        // All lines arrive in one go, as a burst from the socket does: transcript lines reach the
        // panel through the main queue, translations at once.
        for (const auto& l : c.lines) manager->onResultWithRoute(0, OtResult::fromJson(json(l)));
        nvtest::spinFor(std::chrono::milliseconds(50));
        ASSERT_TRUE(view()->multiRoleView());
        MultiRoleView& two = *view()->multiRoleView();
        const std::pair<const char*, std::string> blocks[] = {
            {"A", two.textViewA().string()},      {"A translation", two.textViewATrans().string()},
            {"B", two.textViewB().string()},      {"B translation", two.textViewBTrans().string()},
        };
        for (const auto& [block, text] : blocks) {
            SCOPED_TRACE(std::string(block) + ": " + text);
            const bool speakerA = block[0] == 'A';
            EXPECT_EQ(text.find(speakerA ? "pc-" : "mic-"), std::string::npos);
        }
        EXPECT_NE(two.textViewA().string().find("mic-a mic-b"), std::string::npos);
        EXPECT_NE(two.textViewATrans().string().find("[cn] mic-a mic-b"), std::string::npos);
        EXPECT_NE(two.textViewB().string().find("pc-the"), std::string::npos);
        EXPECT_NE(two.textViewBTrans().string().find("[cn] pc-the pc-why"), std::string::npos);
        // Next case: the meeting ends, the panel and its buffers go.
        manager->onMeetingStopWithRoute(0);
        ASSERT_TRUE(nvtest::runUntil([&] { return !manager->isShow() && manager->asrInfo().isEmpty(); }));
    }
}

}  // namespace
