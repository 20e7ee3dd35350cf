#include <gtest/gtest.h>

#include <chrono>

#include "NvCommonLib/StringUtils.h"

namespace {
const std::string kEmoji = "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 units
}

TEST(StringUtils, ReplaceSymbol) {
    struct Case {
        std::optional<std::string> in;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt},
        {"", ""},
        {"   \t ", ""},
        {"\u3000 hello\u00A0", "hello. "},                 // ideographic and no-break spaces trimmed
        {"\n好\n", "\n好\n\u3002"},                        // line breaks are not white space
        {"、、你好", "你好\u3002"},
        {"hello", "hello. "},
        {"2024", "2024. "},
        {"really?", "really?"},
        {"结束。", "结束。"},
        {"abc #", "abc \u3002"},                            // "#" goes, then the blank ends it
        {"a<b>c#d", "abcd. "},
        {"!?,.。，", ""},
        {"##<>", ""},
        {"(x)", "x)"},                                      // leading "(" is a symbol; ")" ends it
        {"\"quoted\"", "\"quoted\"\u3002"},                 // '"' is not a symbol character
        {"a_", "a_. "},                                     // "_" lies between "Z" and "a"
        {"end-", "end-\u3002"},
        {"smile " + kEmoji, "smile " + kEmoji + "\u3002"},
        {kEmoji + "!", kEmoji + "!"},
    };
    for (const auto& c : cases) EXPECT_EQ(StringUtils::replaceSymbol(c.in), c.want) << c.in.value_or("<none>");
}

TEST(StringUtils, ReplaceSensitiveWords) {
    struct Case {
        std::string in;
        std::string want;
    };
    const Case cases[] = {
        {"say (ab) now", "say ** now"},
        {"empty () pair", "empty  pair"},
        {"(a(b)c)", "***"},                      // inner group first, then the whole
        {"((b))", "*"},
        {"(a)(bc)", "***"},
        {"（全角）", "（全角）"},                 // full-width parentheses stay
        {"(中文)", "**"},
        {"(" + kEmoji + ")", "**"},              // one character outside the BMP is two units
        {"open ( only", "open ( only"},
        {"x#<#hidden#>#y", "xy"},
        {"x#<#a#b#>#y", "x#<#a#b#>#y"},          // content with "#" is no marker run
        {"#<##>#", ""},
        {"a#<#1#>#b#<#2#>#c", "abc"},
        {"(p)#<#m#>#", "*"},
        {"#<#(ab)#>#", ""},                      // masked first, then the marker run goes
        {"no markers", "no markers"},
        {"(a)b)", "*b)"},                        // a ")" with nothing open stays
        {"((a)", "(*"},                          // so does a "(" that is never closed
        {"(a(b)", "(a*"},
        {")(", ")("},
        {"(a)x(b(c)d)y(", "*x***y("},
    };
    for (const auto& c : cases) EXPECT_EQ(StringUtils::replaceSensitiveWords(c.in), c.want) << c.in;
}

// A long result text (the socket takes messages of megabytes) is masked in time linear in its
// length: restarting the search after every masked group took minutes for this one.
TEST(StringUtils, ReplaceSensitiveWordsOnALargeTextFinishesPromptly) {
    constexpr std::size_t kGroups = 50000;
    std::string in, want;
    for (std::size_t i = 0; i < kGroups; ++i) {
        in += "w (ab) #<#m#>#";
        want += "w ** ";
    }
    const std::string deep = std::string(kGroups, '(') + "xy" + std::string(kGroups, ')');
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(StringUtils::replaceSensitiveWords(in), want);
    EXPECT_EQ(StringUtils::replaceSensitiveWords(deep), "**");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

TEST(StringUtils, LetterAddSpace) {
    struct Case {
        std::string in;
        std::string want;
    };
    const Case cases[] = {{"word", "word "}, {"WORD", "WORD "}, {"1", "1"},    {"中", "中"},
                          {"end.", "end."},  {"", ""},          {"é", "é"},    {"a ", "a "},
                          {"_", "_"},        {"z" + kEmoji, "z" + kEmoji}};
    for (const auto& c : cases) EXPECT_EQ(StringUtils::letterAddSpace(c.in), c.want) << c.in;
}

TEST(StringUtils, CharacterClasses) {
    for (const char* s : {"`", "~", "!", "@", "#", "$", "^", "&", "(", ")", "=", "|", "{", "}", "'", ":", ";", ",", "[",
                          "]", ".", "<", ">", "/", "?", "！", "￥", "…", "（", "）", "—", "【", "】", "‘", "；", "：", "”",
                          "“", "。", "，", "、", "？"}) {
        EXPECT_TRUE(StringUtils::isSymbol(s)) << s;
    }
    for (const char* s : {"\"", "-", "_", "*", "%", "+", "\\", "’", "a", "1", " ", "", "!!", "中"}) {
        EXPECT_FALSE(StringUtils::isSymbol(s)) << s;
    }
    EXPECT_FALSE(StringUtils::isSymbol(kEmoji));

    // [0-9a-zA-z]: the six characters between "Z" and "a" are in, as the range says.
    for (const char* s : {"0", "9", "a", "z", "A", "Z", "[", "\\", "]", "^", "_", "`"}) {
        EXPECT_TRUE(StringUtils::isNumOrEn(s)) << s;
    }
    for (const char* s : {"@", "{", "/", ":", " ", "é", "中", "", "ab", "１"}) EXPECT_FALSE(StringUtils::isNumOrEn(s)) << s;
}

TEST(StringUtils, WordCount) {
    struct Case {
        std::string in;
        std::int32_t want;
    };
    const Case cases[] = {
        {"", 0},
        {"hello world", 2},
        {"中文字", 3},
        {" hello", 2},                 // a leading blank counts one extra word
        {"a   b", 2},                  // runs of blanks count once
        {"ab中", 2},                   // the ideograph ends the pending word
        {"ab 中", 2},
        {"ab中 ", 3},                  // a blank after an ideograph that followed letters
        {"12 34", 2},                  // digits only count as the last character
        {"1234", 1},
        {"hi, there", 2},
        {"！", 1},                      // full-width forms count as ideographs
        {kEmoji, 1},                   // the last unit ends a word
        {"a" + kEmoji + "b", 1},
    };
    for (const auto& c : cases) EXPECT_EQ(StringUtils::wordCount(c.in), c.want) << c.in;
}

TEST(StringUtils, SearchPatternWords) {
    struct Case {
        std::string text;
        std::string pattern;
        StringRange want;
    };
    const StringRange none{StringUtils::NotFound, 0};
    const Case cases[] = {
        {"abc HELLO", "hello", {4, 5}},
        {"say hello", "HELLO", {4, 5}},
        {"xx^{\"a\":1}$yy^{}$", "\\^[^\\^\\$]*\\$", {2, 9}},
        {"no match", "zzz", none},
        {"text", "(unclosed", none},
        {"中文abc", "abc", {2, 3}},
        {kEmoji + "abc", "abc", {2, 3}},   // positions are UTF-16 units
        {"", "x*", {0, 0}},
    };
    for (const auto& c : cases) EXPECT_EQ(StringUtils::searchPatternWords(c.text, c.pattern), c.want) << c.pattern;

    const std::string buffer = kEmoji + "^frame$rest";
    const auto r = StringUtils::searchPatternWords(buffer, "\\^[^\\^\\$]*\\$");
    EXPECT_EQ(StringUtils::substringWithRange(buffer, r), "^frame$");
    EXPECT_EQ(StringUtils::removeRange(buffer, r), kEmoji + "rest");
    EXPECT_EQ(StringUtils::substringWithRange("abc", {1, 99}), "bc");
    EXPECT_EQ(StringUtils::removeRange("abc", {5, 1}), "abc");
}

// A pattern that backtracks without end is stopped and reports no match; an ordinary pattern still
// finds its match at the end of a large text.
TEST(StringUtils, SearchPatternWordsStopsARunawayPattern) {
    const StringRange none{StringUtils::NotFound, 0};
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(StringUtils::searchPatternWords(std::string(64, 'a'), "(.+)+b"), none);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));

    const std::string large = std::string(1 << 20, 'a') + "^frame$";
    EXPECT_EQ(StringUtils::searchPatternWords(large, "\\^[^\\^\\$]*\\$"), (StringRange{1 << 20, 7}));
    EXPECT_EQ(StringUtils::searchPatternWords(std::string(64, 'a') + "b", "(.+)+b"), (StringRange{0, 65}));
}

TEST(StringUtils, EncodeURIComponent) {
    struct Case {
        std::string in;
        std::string want;
    };
    const Case cases[] = {
        {"a b", "a%20b"},
        {"~'()*!-_.", "~'()*!-_."},
        {"a+b/c=", "a%2Bb%2Fc%3D"},
        {"中文", "中文"},                     // letters of every script stay
        {"é", "é"},
        {"٣", "٣"},                           // a digit of another script
        {"&?#%:@", "%26%3F%23%25%3A%40"},
        {"\n", "%0A"},
        {"。", "%E3%80%82"},
        {kEmoji, "%F0%9F%98%80"},
        {"\xF0\x9D\x90\x80", "\xF0\x9D\x90\x80"},  // U+1D400, a letter outside the BMP
        {std::string("\xff", 1), "%FF"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(StringUtils::encodeURIComponent(c.in), c.want) << c.in;
}
