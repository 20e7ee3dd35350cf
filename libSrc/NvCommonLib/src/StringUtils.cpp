#include "NvCommonLib/StringUtils.h"

#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

using icu::UnicodeString;

UnicodeString utf16(std::string_view text) {
    return UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string utf8(const UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

bool isSymbolUnit(char16_t c) {
    static constexpr std::u16string_view symbols =
        u"`~!@#$^&()=|{}':;,[].<>/?"
        u"\uFF01\uFFE5\u2026\uFF08\uFF09\u2014\u3010\u3011\u2018\uFF1B\uFF1A\u201D\u201C\u3002\uFF0C\u3001\uFF1F";
    return symbols.find(c) != std::u16string_view::npos;
}

// [0-9a-zA-z]: the second range runs from "A" up to lower-case "z".
bool isNumOrEnUnit(char16_t c) { return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'z'); }

bool isAsciiLetter(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }

// Blank, tab and the other space separators; line breaks are not white space here.
bool isWhiteSpaceUnit(char16_t c) { return c == u'\t' || u_charType(c) == U_SPACE_SEPARATOR; }

std::optional<char16_t> singleUnit(std::string_view character) {
    const UnicodeString s = utf16(character);
    if (s.length() != 1) return std::nullopt;
    return s.charAt(0);
}

const icu::RegexPattern* fixedPattern(const char16_t* source) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexPattern> pattern(
        icu::RegexPattern::compile(UnicodeString(source), UREGEX_CASE_INSENSITIVE, status));
    if (U_FAILURE(status)) return nullptr;
    return pattern.release();
}

// The match engine's steps a caller's pattern may take (each about a millisecond's work on a slow
// machine, far less here): a framed message in a large buffer needs a small fraction of it.
constexpr int32_t kPatternTimeLimit = 2000;

// Compiled once; a compiled pattern may be shared by matchers on any thread.
const icu::RegexPattern* markerPattern() {
    static const std::unique_ptr<const icu::RegexPattern> p(fixedPattern(u"\\#<#[^\\#<#\\#>#]*\\#>#"));
    return p.get();
}

}  // namespace

std::optional<std::string> StringUtils::replaceSymbol(const std::optional<std::string>& input) {
    if (!input) return std::nullopt;
    UnicodeString s = utf16(*input);

    int32_t start = 0;
    int32_t end = s.length();
    while (start < end && isWhiteSpaceUnit(s.charAt(start))) ++start;
    while (end > start && isWhiteSpaceUnit(s.charAt(end - 1))) --end;
    if (start == end) return std::string();

    UnicodeString kept;
    for (int32_t i = start; i < end; ++i) {
        const char16_t c = s.charAt(i);
        if (c != u'<' && c != u'>' && c != u'#') kept.append(c);
    }
    int32_t first = 0;
    while (first < kept.length() && isSymbolUnit(kept.charAt(first))) ++first;
    kept.remove(0, first);

    if (!kept.isEmpty()) {
        const char16_t last = kept.charAt(kept.length() - 1);
        if (!isSymbolUnit(last)) kept.append(isNumOrEnUnit(last) ? UnicodeString(u". ") : UnicodeString(u"\u3002"));
    }
    return utf8(kept);
}

std::string StringUtils::replaceSensitiveWords(const std::string& text) {
    UnicodeString s = utf16(text);
    // Masking the innermost group "(…)" again and again until none is left collapses every pair of
    // ASCII parentheses that match each other, with all the pairs inside it, into one "*" per unit
    // that is not one of those parentheses. The pairs are found in one pass with a stack; the text
    // is then written in a second, so a text of many groups costs no more than its length.
    const int32_t n = s.length();
    std::vector<bool> paired(static_cast<std::size_t>(n), false);
    std::vector<int32_t> open;
    for (int32_t i = 0; i < n; ++i) {
        const char16_t c = s.charAt(i);
        if (c == u'(') {
            open.push_back(i);
        } else if (c == u')' && !open.empty()) {
            paired[static_cast<std::size_t>(open.back())] = true;
            paired[static_cast<std::size_t>(i)] = true;
            open.pop_back();
        }
    }
    UnicodeString masked;
    int32_t depth = 0;
    for (int32_t i = 0; i < n; ++i) {
        const char16_t c = s.charAt(i);
        if (paired[static_cast<std::size_t>(i)]) {
            depth += c == u'(' ? 1 : -1;
        } else {
            masked.append(depth > 0 ? u'*' : c);
        }
    }
    s = std::move(masked);

    UErrorCode status = U_ZERO_ERROR;
    if (const auto* marker = markerPattern()) {
        std::unique_ptr<icu::RegexMatcher> m(marker->matcher(s, status));
        if (U_SUCCESS(status)) {
            UnicodeString replaced = m->replaceAll(UnicodeString(), status);
            if (U_SUCCESS(status)) s = replaced;
        }
    }
    return utf8(s);
}

std::string StringUtils::letterAddSpace(const std::string& text) {
    // The last UTF-16 unit is an ASCII letter exactly when the last byte is one.
    if (!text.empty() && isAsciiLetter(static_cast<unsigned char>(text.back()))) return text + " ";
    return text;
}

bool StringUtils::isSymbol(std::string_view character) {
    auto c = singleUnit(character);
    return c && isSymbolUnit(*c);
}

bool StringUtils::isNumOrEn(std::string_view character) {
    auto c = singleUnit(character);
    return c && isNumOrEnUnit(*c);
}

std::int32_t StringUtils::wordCount(const std::string& text) {
    const UnicodeString s = utf16(text);
    std::int32_t ideographs = 0;
    std::int32_t words = 0;
    bool inWord = false;
    bool justCounted = false;
    bool pending = false;
    const int32_t n = s.length();
    for (int32_t i = 0; i < n; ++i) {
        const char16_t c = s.charAt(i);
        const bool isLast = i == n - 1;
        if ((c >= 0x4E00 && c <= 0x9FA5) || (c >= 0xFE30 && c <= 0xFFA0)) {
            if (inWord) {
                if (pending) ++words;
                pending = false;
            }
            ++ideographs;
            inWord = false;
        } else if (c == u' ' || (c >= 0x41 && c <= 0x7A) || isLast) {
            inWord = true;
            if (c != u' ') {
                pending = true;
                justCounted = false;
            }
            if ((c == u' ' || isLast) && !justCounted) {
                ++words;
                justCounted = true;
                pending = false;
            }
        }
    }
    return ideographs + words;
}

StringRange StringUtils::searchPatternWords(const std::string& text, const std::string& pattern) {
    const StringRange notFound{NotFound, 0};
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexPattern> compiled(
        icu::RegexPattern::compile(utf16(pattern), UREGEX_CASE_INSENSITIVE, status));
    if (U_FAILURE(status) || !compiled) return notFound;
    const UnicodeString s = utf16(text);
    std::unique_ptr<icu::RegexMatcher> m(compiled->matcher(s, status));
    if (U_FAILURE(status)) return notFound;
    // A caller's pattern may backtrack without end ("(.+)+b"): one that runs out of time has no match.
    m->setTimeLimit(kPatternTimeLimit, status);
    if (U_FAILURE(status) || !m->find(status) || U_FAILURE(status)) return notFound;
    const int32_t from = m->start(status);
    const int32_t to = m->end(status);
    if (U_FAILURE(status)) return notFound;
    return {from, to - from};
}

std::string StringUtils::encodeURIComponent(const std::string& text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    static constexpr std::string_view unreserved = "-_.!~*'()";
    std::string out;
    out.reserve(text.size());
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const int32_t length = static_cast<int32_t>(text.size());
    int32_t i = 0;
    while (i < length) {
        const int32_t start = i;
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        bool keep = false;
        if (c >= 0) {
            const uint32_t mask = U_GET_GC_MASK(c);
            keep = (mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0 ||
                   (c < 0x80 && unreserved.find(static_cast<char>(c)) != std::string_view::npos);
        }
        if (keep) {
            out.append(text, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
        } else {
            for (int32_t k = start; k < i; ++k) {
                out += '%';
                out += hex[bytes[k] >> 4];
                out += hex[bytes[k] & 0xF];
            }
        }
    }
    return out;
}

namespace {
// The range clamped to the text's UTF-16 length.
std::pair<int32_t, int32_t> clamp(const UnicodeString& s, StringRange range) {
    const std::int64_t len = s.length();
    const std::int64_t from = std::clamp<std::int64_t>(range.location, 0, len);
    const std::int64_t count = std::clamp<std::int64_t>(range.length, 0, len - from);
    return {static_cast<int32_t>(from), static_cast<int32_t>(count)};
}
}  // namespace

std::string StringUtils::substringWithRange(const std::string& text, StringRange range) {
    const UnicodeString s = utf16(text);
    const auto [from, count] = clamp(s, range);
    return utf8(s.tempSubString(from, count));
}

std::string StringUtils::removeRange(const std::string& text, StringRange range) {
    UnicodeString s = utf16(text);
    const auto [from, count] = clamp(s, range);
    s.remove(from, count);
    return utf8(s);
}
