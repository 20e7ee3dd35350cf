#pragma once
// Text rules applied to recognition and translation results before they are shown, and a few small
// text tools. Texts are UTF-8; positions, lengths and "characters" are UTF-16 code units, and
// regular expressions use the ICU syntax. Stateless; any thread.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include "NvCommonLib/NvCommonLibExport.h"

struct NVCOMMONLIB_EXPORT StringRange {
    std::int64_t location = 0;
    std::int64_t length = 0;
    bool operator==(const StringRange&) const = default;
};

class NVCOMMONLIB_EXPORT StringUtils {
public:
    // The location of a range that was not found.
    static constexpr std::int64_t NotFound = std::numeric_limits<std::int64_t>::max();

    // Trims blanks, tabs and other space separators at both ends (not line breaks), deletes every
    // "<", ">" and "#", deletes leading symbol characters, and ends the sentence: nothing after a
    // symbol character, ". " after a digit-or-Latin character, "。" after anything else.
    // Nothing for nothing.
    static std::optional<std::string> replaceSymbol(const std::optional<std::string>& text);
    // Masks every ASCII-parenthesised group (innermost first) with one "*" per character inside it,
    // in time linear in the text's length, and deletes every marker run "#<#…#>#" whose content holds no "#", "<" or ">".
    static std::string replaceSensitiveWords(const std::string& text);
    // Appends one blank when the last character is an ASCII letter.
    static std::string letterAddSpace(const std::string& text);
    // Whether the text is exactly one of the symbol characters (ASCII and full-width punctuation).
    static bool isSymbol(std::string_view character);
    // Whether the text is exactly one character of [0-9a-zA-z]: digits, letters, and the six
    // characters between "Z" and "a" ("[", "\", "]", "^", "_", "`").
    static bool isNumOrEn(std::string_view character);
    // Size estimate of a subtitle text: CJK ideographs and full-width forms count one each, plus the
    // word ends of other text (a blank or the last character ends a word).
    static std::int32_t wordCount(const std::string& text);
    // The range of the first case-insensitive match of the pattern; {NotFound, 0} with no match, a
    // pattern that does not compile, or one that runs past the matcher's time limit (a fraction of
    // a second: a pattern that backtracks without end).
    static StringRange searchPatternWords(const std::string& text, const std::string& pattern);
    // Percent-encodes (upper-case hex of the UTF-8 bytes) every character except letters, marks and
    // digits of any script and "-_.!~*'()".
    static std::string encodeURIComponent(const std::string& text);

    // The part of the text that a range (in UTF-16 units, as searchPatternWords gives it) covers, and
    // the text with that part removed; a range reaching past the end is cut at the end.
    static std::string substringWithRange(const std::string& text, StringRange range);
    static std::string removeRange(const std::string& text, StringRange range);
};
