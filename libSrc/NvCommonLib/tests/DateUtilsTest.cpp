/*
 * Checks that HTTP date text is parsed to seconds since 1970, with an offset added, and that
 * anything else is refused. One table of cases runs twice, first in the locale the process started
 * with and then under a German locale and time zone, because the result must depend on neither.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <ctime>

#include "NvCommonLib/DateUtils.h"
#include "NvCommonLib/Script.h"
#include "nvtest/NvTest.h"

namespace {
constexpr double kSample = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT

void expectDates() {
    struct Case {
        const char* text;
        std::int64_t offset;
        // An empty value means the text must be refused, which keeps failure apart from a valid 0.
        std::optional<double> want;
    };
    // Offsets are in seconds and are added to the result. A zone in the text is taken off:
    // 10:49:37 at +02:00 is 08:49:37 GMT.
    const Case cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", 0, kSample},
        {"Sun, 06 Nov 1994 08:49:37 GMT", -3600, kSample - 3600},
        {"Sun, 06 Nov 1994 08:49:37 GMT", 120, kSample + 120},
        {"sun, 06 nov 1994 08:49:37 GMT", 0, kSample},
        {"Thu, 01 Jan 1970 00:00:00 GMT", 0, 0},
        {"Wed, 31 Dec 1969 23:59:59 GMT", 0, -1},
        {"Thu, 29 Feb 2024 23:15:25 GMT", 0, 1709248525},
        {"Sun, 06 Nov 1994 08:49:37 UTC", 0, kSample},
        {"Sun, 06 Nov 1994 10:49:37 GMT+02:00", 0, kSample},
        {"Sun, 06 Nov 1994 03:49:37 -0500", 0, kSample},
        {"Tue, 19 Jan 2038 03:14:08 GMT", 0, 2147483648.0},
        // Not dates: failures, not the start of 1970.
        {"", 0, std::nullopt},
        {"", 3600, std::nullopt},
        {"yesterday", 0, std::nullopt},
        {"Sunday, 06-Nov-94 08:49:37 GMT", 0, std::nullopt},
        {"Sun Nov  6 08:49:37 1994", 0, std::nullopt},
        {"So, 06 Nov 1994 08:49:37 GMT", 0, std::nullopt},
        {"Sun, 06 Nov. 1994 08:49:37 GMT", 0, std::nullopt},
        {"Sun, 30 Feb 2023 08:49:37 GMT", 0, std::nullopt},
        {"Sun, 06 Nov 1994 24:00:00 GMT", 0, std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37", 0, std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37 GMT trailing", 0, std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37 XYZ", 0, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(DateUtils::parseDateGMT2UTC(c.text, c.offset), c.want) << c.text;
}
}  // namespace

TEST(DateUtils, ParsesHttpDates) { expectDates(); }

TEST(DateUtils, ReadsTheSameUnderAGermanLocale) {
    // Build a German locale in a temporary folder and make it the process's locale.
    nvtest::TempDir dir;
    const auto built = Script::exec({"localedef", "-i", "de_DE", "-f", "UTF-8", dir.file("de_DE.UTF-8")});
    if (!built.succeeded()) GTEST_SKIP() << "localedef could not build de_DE";
    // Must be set before setlocale(), which looks in this folder for the locale just built.
    nvtest::ScopedEnv locpath("LOCPATH", dir.path());
    nvtest::ScopedEnv tz("TZ", "Europe/Berlin");
    ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr);
    tzset();

    char name[32] = {};
    std::tm tm{};
    tm.tm_wday = 0;
    std::strftime(name, sizeof name, "%A", &tm);
    // Proves that the German names are in force; without this the second run of the table would
    // show nothing new.
    EXPECT_STREQ(name, "Sonntag");
    expectDates();

    // The locale belongs to the whole process, so later tests need it put back.
    std::setlocale(LC_ALL, "C");
}
