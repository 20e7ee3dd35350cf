#include <gtest/gtest.h>

#include "NvCommonLib/JsonUtils.h"

TEST(JsonUtils, ReadsStrictlyAndWritesCompactly) {
    struct Case {
        const char* text;
        bool ok;
    };
    const Case cases[] = {{R"({"a":1})", true}, {"[1,2]", true}, {"3", true}, {"{a:1}", false}, {"", false}, {"{\"a\":1", false}};
    for (const auto& c : cases) EXPECT_EQ(jsonObjectFromText(c.text).has_value(), c.ok) << c.text;
    EXPECT_EQ(*jsonTextFromObject(nlohmann::json{{"k", "v"}, {"n", 2}}), R"({"k":"v","n":2})");
    EXPECT_FALSE(jsonTextFromObject(nlohmann::json(3)).has_value());
    EXPECT_FALSE(jsonTextFromObject(nlohmann::json{{"bad", std::string("\xff\xfe")}}).has_value());
}
