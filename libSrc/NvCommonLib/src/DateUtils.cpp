/*
 * Parses dates such as "Thu, 01 Jan 1970 08:00:00 GMT+8" into seconds since the Unix epoch. A
 * Reader moves through the text from left to right, and the parser chains its calls with &&, so
 * the first part that does not fit ends the parse with nothing. The zone comes last and must use
 * up the rest of the text.
 */
#include "NvCommonLib/DateUtils.h"

#include <array>
#include <chrono>
#include <cctype>

namespace {

// A cursor over the text; every reader consumes on success only.
class Reader {
public:
    explicit Reader(std::string_view text) : mText(text) {}
    bool atEnd() const { return mText.empty(); }

    bool literal(std::string_view s) {
        // On a remainder shorter than s, substr gives just what is left, so the comparison fails
        // without reading past the end.
        if (mText.substr(0, s.size()) != s) return false;
        mText.remove_prefix(s.size());
        return true;
    }
    // minDigits to maxDigits decimal digits.
    bool number(std::size_t minDigits, std::size_t maxDigits, int& value) {
        std::size_t n = 0;
        int v = 0;
        while (n < maxDigits && n < mText.size() && std::isdigit(static_cast<unsigned char>(mText[n]))) {
            v = v * 10 + (mText[n] - '0');
            ++n;
        }
        // Too few digits leave both the text and value untouched. The callers ask for at most four
        // digits, so v cannot overflow.
        if (n < minDigits) return false;
        mText.remove_prefix(n);
        value = v;
        return true;
    }
    // One of the names, compared without regard to ASCII case; gives its index.
    template <std::size_t N>
    bool name(const std::array<std::string_view, N>& names, int& index) {
        for (std::size_t i = 0; i < N; ++i) {
            const auto& nm = names[i];
            if (mText.size() < nm.size()) continue;
            bool same = true;
            for (std::size_t k = 0; k < nm.size() && same; ++k) {
                same = std::tolower(static_cast<unsigned char>(mText[k])) == std::tolower(static_cast<unsigned char>(nm[k]));
            }
            if (same) {
                mText.remove_prefix(nm.size());
                index = static_cast<int>(i);
                return true;
            }
        }
        return false;
    }

private:
    std::string_view mText;
};

constexpr std::array<std::string_view, 7> kWeekdays{"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// "GMT", "UTC" or "UT", optionally followed by +H, +HH or +HH:MM; or a bare +HHMM. Seconds east of UTC.
bool zone(Reader& r, int& east) {
    east = 0;
    // "UTC" is tried before "UT"; the other way round, its "C" would be left over and the zone
    // refused.
    const bool named = r.literal("GMT") || r.literal("UTC") || r.literal("UT");
    int sign = 0;
    if (r.literal("+")) {
        sign = 1;
    } else if (r.literal("-")) {
        sign = -1;
    }
    // Without a sign, only a bare name is a zone, with offset 0; an empty zone is refused.
    if (sign == 0) return named && r.atEnd();
    int hours = 0;
    int minutes = 0;
    if (named) {
        if (!r.number(1, 2, hours)) return false;
        if (r.literal(":") && !r.number(2, 2, minutes)) return false;
    } else {
        int hhmm = 0;
        if (!r.number(4, 4, hhmm)) return false;
        // "+0530" reads as 530, giving 5 hours and 30 minutes, so east is 19800.
        hours = hhmm / 100;
        minutes = hhmm % 100;
    }
    if (!r.atEnd() || hours > 23 || minutes > 59) return false;
    east = sign * (hours * 3600 + minutes * 60);
    return true;
}

}  // namespace

std::optional<double> DateUtils::parseDateGMT2UTC(std::string_view text, std::int64_t offsetGMTSecond) {
    Reader r(text);
    int weekday = 0, day = 0, month = 0, year = 0, hour = 0, minute = 0, second = 0, east = 0;
    const bool ok = r.name(kWeekdays, weekday) && r.literal(", ") && r.number(1, 2, day) && r.literal(" ") &&
                    r.name(kMonths, month) && r.literal(" ") && r.number(4, 4, year) && r.literal(" ") &&
                    r.number(2, 2, hour) && r.literal(":") && r.number(2, 2, minute) && r.literal(":") &&
                    r.number(2, 2, second) && r.literal(" ") && zone(r, east);
    // A seconds value of 60, as in a leap second, is refused too.
    if (!ok || hour > 23 || minute > 59 || second > 59) return std::nullopt;

    using namespace std::chrono;
    const year_month_day date{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month + 1)},
                              std::chrono::day{static_cast<unsigned>(day)}};
    // Refuses days the month does not have, such as 30 Feb; month is a zero-based index, hence the
    // + 1 above.
    if (!date.ok()) return std::nullopt;
    const std::int64_t days = sys_days{date}.time_since_epoch().count();
    // Subtracting east turns local time into UTC: 08:00:00 at GMT+8 on 1 Jan 1970 is 28800 - 28800
    // = 0. The caller's offset is then added on top.
    const std::int64_t seconds = days * 86400 + hour * 3600 + minute * 60 + second - east;
    return static_cast<double>(seconds) + static_cast<double>(offsetGMTSecond);
}
