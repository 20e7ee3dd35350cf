// The scrolling text line and the icon-text button: trimming, the far-down test, formatting, fonts
// and the button's title, image and border.
#include <glib.h>

#include <cstdlib>

#include "NvCommonLib/StringUtils.h"
#include "Subtitle/IconTextView.h"
#include "SubtitleTestSupport.h"

using namespace subtitletest;

namespace {

struct TrimCase {
    const char* name;
    std::string text;
    std::string expected;  // after trimming
};

const std::string IDEO = "\xE4\xB8\xAD";          // 中, one UTF-16 unit
const std::string EMOJI = "\xF0\x9F\x98\x80";     // U+1F600, a surrogate pair
const std::string MIXED = IDEO + "\xE6\x96\x87" + "abc ";  // 中文abc : 6 units, 3 words

std::vector<TrimCase> trimCases() {
    return {
        {"IdeographsOverBothLimits", repeat(IDEO, 501), repeat(IDEO, 251)},
        {"ExactlyFiveHundredIdeographs", repeat(IDEO, 500), repeat(IDEO, 500)},
        {"SixHundredCharactersOfLatinWords", repeat("abcd ", 120), repeat("abcd ", 120)},
        {"Empty", "", ""},
        // 503 units, 501 words: the cut at 251 falls between the halves of the pair; the pair goes.
        {"SurrogatePairAtTheCut", repeat(IDEO, 250) + EMOJI + repeat(IDEO, 251), repeat(IDEO, 251)},
        // 167 groups: 1002 units, 501 words; 501 units go, in the middle of a group.
        {"MixedLatinAndCjk", repeat(MIXED, 167), "bc " + repeat(MIXED, 83)},
        // 166 groups: 996 units but only 498 words.
        {"MixedUnderTheWordLimit", repeat(MIXED, 166), repeat(MIXED, 166)},
    };
}

class TrimTest : public ::testing::TestWithParam<TrimCase> {};

TEST_P(TrimTest, CutsTheFirstHalfOnlyPastBothLimits) {
    const TrimCase& c = GetParam();
    AttributedString buffer(c.text);
    buffer.addColor(NvColor{1, 1, 1, 1});
    ScrollerTextView::removeHalfNoVisibleText(&buffer);
    EXPECT_EQ(buffer.string(), c.expected);
    EXPECT_TRUE(g_utf8_validate(buffer.string().c_str(), -1, nullptr));
    // What is left keeps its attributes.
    for (const auto& run : buffer.runs()) EXPECT_TRUE(run.color.has_value());
}

INSTANTIATE_TEST_SUITE_P(Buffers, TrimTest, ::testing::ValuesIn(trimCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TrimPremises, WordCountsOfTheTableAreWhatTheCasesSay) {
    EXPECT_EQ(StringUtils::wordCount(repeat(MIXED, 167)), 501);
    EXPECT_EQ(StringUtils::wordCount(repeat(MIXED, 166)), 498);
    EXPECT_EQ(StringUtils::wordCount(repeat("abcd ", 120)), 120);
    EXPECT_EQ(StringUtils::wordCount(repeat(IDEO, 250) + EMOJI + repeat(IDEO, 251)), 501);
    EXPECT_EQ(AttributedString(repeat(IDEO, 250) + EMOJI + repeat(IDEO, 251)).length(), 503);
}

// A line without a buffer: the trim returns without touching memory (in a child process, so that a
// fault shows as this test's failure), and a real buffer afterwards is trimmed as usual.
TEST(TrimAbsent, AnAbsentBufferIsLeftAlone) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ScrollerTextView::removeHalfNoVisibleText(nullptr);
            std::exit(7);
        },
        ::testing::ExitedWithCode(7), "");
    AttributedString buffer(repeat(IDEO, 501));
    ScrollerTextView::removeHalfNoVisibleText(nullptr);
    ScrollerTextView::removeHalfNoVisibleText(&buffer);
    EXPECT_EQ(buffer.string(), repeat(IDEO, 251));
}

TEST(AttributedText, InvalidUtf8IsReplacedSoTheLineCanShowIt) {
    const AttributedString s(std::string("ab\xFF\xFE" "cd"));
    EXPECT_TRUE(g_utf8_validate(s.string().c_str(), -1, nullptr));
    EXPECT_EQ(s.string().substr(0, 2), "ab");
}

class ScrollerTextViewTest : public SubtitleTest {};

TEST_F(ScrollerTextViewTest, FormatsWithTheCachedFontAndColourOnlyOnceSet) {
    ScrollerTextView line(NvRect{0, 0, 200, 25});
    AttributedString plain = line.formatAttrString(std::string("hello"));
    ASSERT_EQ(plain.runs().size(), 1u);
    EXPECT_FALSE(plain.runs()[0].font.has_value());
    EXPECT_FALSE(plain.runs()[0].color.has_value());
    EXPECT_TRUE(line.formatAttrString(std::nullopt).empty());

    const SubtitleFont font = SubtitleFont::userFontOfSize(20);
    line.setTextFont(font);
    line.setColor(NvColor{1, 0, 0, 1});
    AttributedString styled = line.formatAttrString(std::string("hello"));
    ASSERT_EQ(styled.runs().size(), 1u);
    EXPECT_EQ(styled.runs()[0].font, font);
    EXPECT_EQ(styled.runs()[0].color->red, 1.0);
    EXPECT_EQ(line.font(), font);
}

TEST_F(ScrollerTextViewTest, AnswersALargerLineHeightForALargerFont) {
    ScrollerTextView line(NvRect{0, 0, 200, 25});
    const double small = line.setTextFont(SubtitleFont::userFontOfSize(14));
    const double large = line.setTextFont(SubtitleFont::userFontOfSize(20));
    EXPECT_GT(small, 10.0);
    EXPECT_GT(large, small);
}

// A line two text lines high, filled with n one-character lines and scrolled to its end.
TEST_F(ScrollerTextViewTest, FarDownOnlyFromSixVisibleHeights) {
    // The height of one text line as the view lays it out.
    ScrollerTextView probe(NvRect{0, 0, 200, 10});
    probe.setTextFont(SubtitleFont::userFontOfSize(14));
    probe.setColor(NvColor{1, 1, 1, 1});
    TestWindow probeWindow(probe, 200, 10);
    probe.setAttributedString(probe.formatAttrString(repeat("x\n", 19) + "x"));
    probe.scrollRangeToVisible(0, 0);
    ASSERT_TRUE(nvtest::runUntil([&] { return probe.get_vadjustment()->get_upper() > 40; }));
    const int lineHeight = static_cast<int>(std::lround(probe.get_vadjustment()->get_upper() / 20));

    for (const auto& c : std::vector<std::pair<int, bool>>{{11, false}, {12, true}}) {
        const int lines = c.first;  // named, not bound: the lambda below captures it
        const bool expected = c.second;
        SCOPED_TRACE(lines);
        ScrollerTextView line(NvRect{0, 0, 200, 2.0 * lineHeight});
        line.setTextFont(SubtitleFont::userFontOfSize(14));
        TestWindow window(line, 200, 2 * lineHeight);
        AttributedString text = line.formatAttrString(repeat("x\n", lines - 1) + "x");
        line.setAttributedString(text);
        line.scrollRangeToVisible(text.length(), 0);
        ASSERT_TRUE(nvtest::runUntil([&] { return std::abs(line.get_vadjustment()->get_upper() - lines * lineHeight) < 0.5; }));
        ASSERT_TRUE(settled(line));
        EXPECT_EQ(line.checkScroll(), expected);
    }
}

TEST_F(ScrollerTextViewTest, ShowsExactlyTheGivenContent) {
    ScrollerTextView line(NvRect{0, 0, 200, 25});
    AttributedString text("one ");
    AttributedString blue("two");
    blue.addColor(NvColor{0, 0, 1, 1});
    text.append(blue);
    line.setAttributedString(text);
    EXPECT_EQ(line.string(), "one two");
    EXPECT_EQ(colourPattern(line), "----???");
    line.setAttributedString(AttributedString("x"));
    EXPECT_EQ(line.string(), "x");
}

// What a line shows: its text, and the font and colour of each character.
std::string shownContent(ScrollerTextView& line) {
    std::string out = line.string() + "|" + colourPattern(line) + "|";
    const auto chars = g_utf8_strlen(line.string().c_str(), -1);
    for (int i = 0; i < chars; ++i) out += fontAt(line, i) + ",";
    return out;
}

// A line changed step by step, as the transcript views change it (a provisional text growing, a
// final sentence in its place, a trimmed front, a new font, characters that share leading bytes),
// shows at each step exactly what a fresh line given only that step's content shows.
TEST_F(ScrollerTextViewTest, EachUpdateShowsWhatAFreshLineShows) {
    const NvColor white{1, 1, 1, 1}, blue{108 / 255.0, 185 / 255.0, 238 / 255.0, 1};
    const SubtitleFont small = SubtitleFont::userFontOfSize(14), large = SubtitleFont::userFontOfSize(20);
    auto styled = [](const std::string& text, const SubtitleFont& font, const NvColor& colour) {
        AttributedString a(text);
        a.addFont(font);
        a.addColor(colour);
        return a;
    };
    auto joined = [](std::vector<AttributedString> parts) {
        AttributedString all;
        for (const auto& p : parts) all.append(p);
        return all;
    };
    const std::string committed = "Good morning everyone. ";
    const std::vector<std::pair<const char*, AttributedString>> steps = {
        {"provisional", joined({styled("Let", small, blue)})},
        {"provisional grows", joined({styled("Let us", small, blue)})},
        {"final in its place", joined({styled("Let us begin. ", small, white)})},
        {"provisional after a final", joined({styled("Let us begin. ", small, white), styled("Sales", small, blue)})},
        {"provisional changes its end", joined({styled("Let us begin. ", small, white), styled("Sale grew", small, blue)})},
        {"same text, another colour", joined({styled("Let us begin. ", small, white), styled("Sale grew", small, white)})},
        {"committed text in front", joined({styled(committed + "Let us begin. ", small, white)})},
        {"front trimmed", joined({styled("Let us begin. ", small, white)})},
        {"another font", joined({styled("Let us begin. ", large, white)})},
        {"ideographs", joined({styled("Let us begin. ", large, white), styled("\xE4\xB8\xAD\xE6\x96\x87", large, blue)})},
        // 丰 shares its first two bytes with 中: the change starts at the character, not the byte.
        {"an ideograph sharing lead bytes", joined({styled("Let us begin. ", large, white), styled("\xE4\xB8\xB0", large, blue)})},
        {"plain text", joined({AttributedString("plain")})},
        {"empty", AttributedString()},
        {"after empty", joined({styled("again", small, white)})},
    };
    ScrollerTextView line(NvRect{0, 0, 200, 25});
    for (const auto& [name, content] : steps) {
        SCOPED_TRACE(name);
        line.setAttributedString(content);
        ScrollerTextView fresh(NvRect{0, 0, 200, 25});
        fresh.setAttributedString(content);
        EXPECT_EQ(shownContent(line), shownContent(fresh));
    }
    // Text put in by someone else is replaced whole by the next update.
    line.textView().get_buffer()->set_text("other");
    line.setAttributedString(steps[2].second);
    ScrollerTextView fresh(NvRect{0, 0, 200, 25});
    fresh.setAttributedString(steps[2].second);
    EXPECT_EQ(shownContent(line), shownContent(fresh));
}

class IconTextViewTest : public SubtitleTest {};

TEST_F(IconTextViewTest, AlignsTheTitleAsAsked) {
    IconTextView button;
    button.setText("Retry", NvColor{1, 1, 1, 1});
    EXPECT_EQ(button.alignment(), TextAlignment::LEFT);
    EXPECT_FLOAT_EQ(button.titleLabel().get_xalign(), 0.0f);
    button.setText("Retry", NvColor{1, 1, 1, 1}, TextAlignment::CENTER);
    EXPECT_FLOAT_EQ(button.titleLabel().get_xalign(), 0.5f);
    EXPECT_EQ(button.titleLabel().get_text(), "Retry");
}

TEST_F(IconTextViewTest, LoadsNamedImagesAndIgnoresUnknownNames) {
    IconTextView button;
    button.setIcon("icon_time");
    EXPECT_TRUE(button.hasIcon());
    button.setIcon("no_such_image");
    EXPECT_FALSE(button.hasIcon());
    button.setIcon("../Images/icon_time");
    EXPECT_FALSE(button.hasIcon());
}

// The border: absent until switched on, white by default, in the set colour afterwards. The stroke
// is centred on the edge, so the edge pixels are three quarters covered.
TEST_F(IconTextViewTest, StrokesTheBorderOnlyWhenAskedInItsColour) {
    {
        IconTextView fresh;
        fresh.set_size_request(60, 20);
        fresh.setIsDrawBorder(true);
        TestWindow window(fresh, 60, 20);
        EXPECT_TRUE(window.waitForPixels([&](const auto& shot) {
            return near(pixelAt(shot, 30, 0), Rgb{191, 191, 191}, 12) &&
                   near(pixelAt(shot, 0, 10), Rgb{191, 191, 191}, 12) && near(pixelAt(shot, 30, 10), Rgb{}, 0);
        }));
    }
    IconTextView button;
    button.set_size_request(60, 20);
    button.setBorderColor(NvColor{1, 0, 0, 1});
    TestWindow window(button, 60, 20);
    ASSERT_TRUE(window.waitForPixels([&](const auto& shot) { return near(pixelAt(shot, 30, 10), Rgb{}, 0); }));
    EXPECT_EQ(countPixels(window.snapshot(), 0, 0, 60, 20, Rgb{255, 0, 0}, 80), 0);

    button.setIsDrawBorder(true);
    button.queue_draw();
    EXPECT_TRUE(window.waitForPixels([&](const auto& shot) {
        return near(pixelAt(shot, 30, 0), Rgb{191, 0, 0}, 12) && near(pixelAt(shot, 59, 10), Rgb{191, 0, 0}, 12);
    }));
}

}  // namespace
