// Update sequences of the transcript views: committed and provisional text, roles, trimming, font
// changes and the translation switch.
#include "Subtitle/MultiRoleView.h"
#include "Subtitle/SingleRoleView.h"
#include "SubtitleTestSupport.h"

using namespace subtitletest;

namespace {

// These tests drive SingleRoleView and MultiRoleView directly, with no panel or controller around
// them. Text goes in through updateText and updateTransText, and up to three results are compared:
// what the line displays (string()), the colour of each displayed character (colourPattern) and
// the text the view hands back (getTextA and its siblings). Displayed and returned text can
// differ, since provisional words of a transcript line are shown but not returned. The final flag
// is the third argument of updateText but the fourth of updateTransText.
constexpr double W = 400;

// Adds no state: the inherited SetUp turns translation display on and full screen off before each
// test builds its views.
class TranscriptViewsTest : public SubtitleTest {};

TEST_F(TranscriptViewsTest, InterimUpdatesThenTheFinalShowTheSentenceOnceInWhite) {
    SingleRoleView view(NvRect{0, 0, W, 90});
    for (const char* interim : {"How", "How are", "How are you"}) {
        view.updateText(0, std::string(interim), false, false);
        EXPECT_EQ(view.textViewA().string(), interim);
        // strlen counts bytes while colourPattern yields one letter per character; the two agree
        // only because these words are ASCII.
        EXPECT_EQ(colourPattern(view.textViewA()), std::string(strlen(interim), 'B'));
        EXPECT_EQ(view.getTextA(), "");
    }
    view.updateText(0, std::string("How are you?"), true, false);
    EXPECT_EQ(view.textViewA().string(), "How are you?");
    // The 12 characters of "How are you?" and nothing more: a leftover interim would lengthen the
    // pattern or add a 'B'.
    EXPECT_EQ(colourPattern(view.textViewA()), std::string(12, 'W'));
    EXPECT_EQ(view.getTextA(), "How are you?");
}

TEST_F(TranscriptViewsTest, InterimAfterFinalFollowsTheFinalSentencesInLightBlue) {
    SingleRoleView view(NvRect{0, 0, W, 90});
    view.updateText(0, std::string("Done. "), true, false);
    view.updateText(0, std::string("Next"), false, false);
    EXPECT_EQ(view.textViewA().string(), "Done. Next");
    EXPECT_EQ(colourPattern(view.textViewA()), "WWWWWWBBBB");
    EXPECT_EQ(view.getTextA(), "Done. ");

    view.updateTransText(0, std::string("Fini. "), false, true);
    view.updateTransText(0, std::string("Suivant"), false, false);
    // Unlike getTextA, which left out "Next" above, the translation getter includes the
    // provisional part. The colours still tell them apart: six white for "Fini. ", seven blue for
    // "Suivant".
    EXPECT_EQ(view.getTextATrans(), "Fini. Suivant");
    EXPECT_EQ(colourPattern(view.textViewATrans()), "WWWWWWBBBBBBB");
}

TEST_F(TranscriptViewsTest, WelcomeLineIsShownUntilRealTextReplacesIt) {
    SingleRoleView view(NvRect{0, 0, W, 90});
    // Sent as an interim, so it is never committed and the next interim replaces it instead of
    // following it.
    view.updateText(0, std::string("Welcome"), false, false);
    EXPECT_EQ(colourPattern(view.textViewA()), "BBBBBBB");
    EXPECT_EQ(view.getTextA(), "");
    view.updateText(0, std::string("Hi"), false, false);
    EXPECT_EQ(view.textViewA().string(), "Hi");
    view.updateText(0, std::string("Hi."), true, false);
    EXPECT_EQ(view.textViewA().string(), "Hi.");
    EXPECT_EQ(view.getTextA(), "Hi.");
}

TEST_F(TranscriptViewsTest, OneSpeakerViewTakesEveryRoleOnItsLine) {
    SingleRoleView view(NvRect{0, 0, W, 90});
    view.updateText(0, std::string("a "), true, false);
    view.updateText(1, std::string("b"), true, false);
    EXPECT_EQ(view.getTextA(), "a b");
    // The line reports the role of its latest update, here 1 after 0.
    EXPECT_EQ(view.getRoleA(), 1);
}

TEST_F(TranscriptViewsTest, TwoSpeakerViewRoutesRolesAndIgnoresOthers) {
    MultiRoleView view(NvRect{0, 0, W, 131});
    view.updateText(0, std::string("A said."), true, false);
    view.updateText(1, std::string("B said."), true, false);
    view.updateTransText(1, std::string("B dit."), false, true);
    EXPECT_EQ(view.getTextA(), "A said.");
    EXPECT_EQ(view.getTextB(), "B said.");
    EXPECT_EQ(view.getTextBTrans(), "B dit.");
    EXPECT_EQ(view.getTextATrans(), "");

    view.updateText(2, std::string("nobody"), true, false);
    // An interim for an unknown role would not show up in getTextA or getTextB, hence the checks
    // on the displayed strings below.
    view.updateText(2, std::string("nobody"), false, false);
    view.updateTransText(2, std::string("personne"), false, true);
    EXPECT_EQ(view.textViewA().string(), "A said.");
    EXPECT_EQ(view.textViewB().string(), "B said.");
    EXPECT_EQ(view.getTextATrans(), "");
    EXPECT_EQ(view.getTextBTrans(), "B dit.");
}

// Final sentences of 100 ideographs each into a shown line that GTK scrolls to its end.
std::int64_t fillLine(SingleRoleView& view, bool isMouseEntered, int sentences) {
    // One ideograph of three UTF-8 bytes, repeated: 300 bytes, but 100 characters in the buffer's
    // length.
    const std::string sentence = repeat("\xE4\xB8\xAD", 100);
    for (int i = 0; i < sentences; ++i) {
        view.updateText(0, sentence, true, isMouseEntered);
        // Scrolling happens in idle steps of the main loop, so each sentence must settle before
        // the next update can meet the line at its real scroll position.
        EXPECT_TRUE(settled(view.textViewA()));
    }
    return view.bufferA().length();
}

TEST_F(TranscriptViewsTest, PointerOverThePanelNeverTrims) {
    SingleRoleView hovered(NvRect{0, 0, W, 90});
    // The line needs a shown window to get a size and scroll. Declared after the view, the window
    // is destroyed first and releases the widget while it still exists.
    TestWindow hoveredWindow(hovered, static_cast<int>(W), 90);
    EXPECT_EQ(fillLine(hovered, true, 12), 1200);
    EXPECT_TRUE(hovered.textViewA().checkScroll());

    // Without the pointer the same line is trimmed once it lies far down.
    SingleRoleView plain(NvRect{0, 0, W, 90});
    TestWindow plainWindow(plain, static_cast<int>(W), 90);
    // Only an upper bound, because how much is cut depends on the layout; untrimmed, 12 sentences
    // would give 1200.
    EXPECT_LT(fillLine(plain, false, 12), 1200);
}

TEST_F(TranscriptViewsTest, FontChangeDropsProvisionalTextAndRestylesFinalText) {
    SingleRoleView view(NvRect{0, 0, W, 90});
    view.updateText(0, std::string("Final. "), true, false);
    view.updateText(0, std::string("maybe"), false, false);
    view.updateTransText(0, std::string("Trans."), false, true);
    // Taken before the change, to prove that the translation line keeps its font.
    const std::string transFont = fontAt(view.textViewATrans(), 0);

    SubtitleFont bigger = SubtitleFont::userFontOfSize(30);
    view.actionChangeFont(bigger);
    EXPECT_EQ(view.textViewA().string(), "Final. ");
    EXPECT_EQ(colourPattern(view.textViewA()), "WWWWWWW");
    EXPECT_EQ(fontAt(view.textViewA(), 0), bigger.family + "@30");
    EXPECT_EQ(view.getTextA(), "Final. ");
    EXPECT_EQ(fontAt(view.textViewATrans(), 0), transFont);
    EXPECT_EQ(view.getTextATrans(), "Trans.");

    MultiRoleView two(NvRect{0, 0, W, 131});
    two.updateText(1, std::string("B. "), true, false);
    two.updateText(1, std::string("b"), false, false);
    two.actionChangeFont(bigger);
    EXPECT_EQ(two.textViewB().string(), "B. ");
    EXPECT_EQ(fontAt(two.textViewB(), 0), bigger.family + "@30");
    // font() still reports size 20 although line B is now drawn at 30, so the new size has to be
    // read from the line's tags.
    EXPECT_EQ(two.font(), SubtitleFont::userFontOfSize(20));
}

TEST_F(TranscriptViewsTest, TranslationOffHidesLinesAndEmptiesBuffersButKeepsTheirText) {
    SingleRoleView view(NvRect{0, 0, W, 90});
    view.updateTransText(0, std::string("Bonjour. "), false, true);
    view.actionTransOn(false);
    EXPECT_FALSE(view.textViewATrans().get_visible());
    EXPECT_TRUE(view.bufferATrans().empty());
    EXPECT_EQ(view.getTextATrans(), "Bonjour. ");
    // Switching off emptied the buffer, so this sentence starts afresh: the result is "Salut.",
    // not "Bonjour. Salut.".
    view.updateTransText(0, std::string("Salut."), false, true);
    EXPECT_EQ(view.getTextATrans(), "Salut.");
    view.actionTransOn(true);
    EXPECT_TRUE(view.textViewATrans().get_visible());

    MultiRoleView two(NvRect{0, 0, W, 131});
    two.updateTransText(0, std::string("A."), false, true);
    two.updateTransText(1, std::string("B."), false, true);
    two.actionTransOn(false);
    EXPECT_FALSE(two.textViewATrans().get_visible());
    EXPECT_FALSE(two.textViewBTrans().get_visible());
    EXPECT_TRUE(two.bufferATrans().empty());
    EXPECT_TRUE(two.bufferBTrans().empty());
    EXPECT_EQ(two.getTextATrans(), "A.");
    EXPECT_EQ(two.getTextBTrans(), "B.");
}

TEST_F(TranscriptViewsTest, TranslationLinesStayHiddenWhenThePanelShowsAll) {
    SingleRoleView view(NvRect{0, 0, W, 90});
    view.actionTransOn(false);
    // Must come after the switch: the constructor calls show_all(), which would reveal an ordinary
    // hidden child.
    TestWindow window(view, static_cast<int>(W), 90);
    EXPECT_FALSE(view.textViewATrans().get_visible());
}

TEST_F(TranscriptViewsTest, AbsentTextRedrawsTheBufferAlone) {
    SingleRoleView view(NvRect{0, 0, W, 90});
    view.updateText(0, std::string("Kept."), true, false);
    view.updateText(0, std::string("gone"), false, false);
    // No text with an interim redraws the committed part only, so "gone" disappears; with the
    // final flag, below, nothing is added either.
    view.updateText(0, std::nullopt, false, false);
    EXPECT_EQ(view.textViewA().string(), "Kept.");
    view.updateText(0, std::nullopt, true, false);
    EXPECT_EQ(view.getTextA(), "Kept.");
}

TEST_F(TranscriptViewsTest, ColourChangeSetsTheMainLinesBackgroundColour) {
    MultiRoleView two(NvRect{0, 0, W, 131});
    two.actionChangeColor(NvColor{0, 0, 1, 1});
    ASSERT_TRUE(two.textViewA().backgroundColor().has_value());
    ASSERT_TRUE(two.textViewB().backgroundColor().has_value());
    EXPECT_EQ(two.textViewB().backgroundColor()->blue, 1.0);
    EXPECT_FALSE(two.textViewATrans().backgroundColor().has_value());
}

}  // namespace
