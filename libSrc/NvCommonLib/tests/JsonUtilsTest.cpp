/*
 * Table-driven checks of the conversion between JSON text and values, where both directions answer
 * with an optional that is empty when the input is refused.
 */
#include <gtest/gtest.h>

#include <limits>

#include "NvCommonLib/JsonUtils.h"

TEST(JsonUtils, ReadsStrictlyAndWritesCompactly) {
    struct Case {
        const char* text;
        bool ok;
    };
    const Case cases[] = {{R"({"a":1})", true}, {"[1,2]", true}, {"3", true}, {"{a:1}", false}, {"", false}, {"{\"a\":1", false}};
    for (const auto& c : cases) EXPECT_EQ(jsonObjectFromText(c.text).has_value(), c.ok) << c.text;
    EXPECT_EQ(*jsonTextFromObject(nlohmann::json{{"k", "v"}, {"n", 2}}), R"({"k":"v","n":2})");
    // Reading and writing are not symmetric: the text 3 parses above, but a bare number is refused
    // here.
    EXPECT_FALSE(jsonTextFromObject(nlohmann::json(3)).has_value());
    // 0xFF and 0xFE cannot occur in UTF-8, so this string has no valid JSON text.
    EXPECT_FALSE(jsonTextFromObject(nlohmann::json{{"bad", std::string("\xff\xfe")}}).has_value());
}

// JSON has no form for NaN or the infinities: an object holding one cannot be written (and is not
// written with null in its place).
TEST(JsonUtils, NumbersWithoutAJsonFormCannotBeWritten) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const nlohmann::json cases[] = {
        nlohmann::json{{"v", nan}},
        nlohmann::json{{"v", inf}},
        nlohmann::json::array({1, -inf}),
        nlohmann::json{{"outer", {{"inner", nlohmann::json::array({0.5, nan})}}}},
    };
    for (const auto& c : cases) EXPECT_FALSE(jsonTextFromObject(c).has_value()) << c.dump();
    // Null itself can be written, and keys come out sorted, n before v.
    EXPECT_EQ(jsonTextFromObject(nlohmann::json{{"v", 0.5}, {"n", nullptr}}), R"({"n":null,"v":0.5})");
}
