/*
 * Feeds response bodies to NetworkResponseCheckUtils and compares the ResponseResult of checkCode
 * and whether parserDict finds a JSON object. One table drives both calls, since a body can be a
 * well-formed object and still count as an error.
 */
#include <gtest/gtest.h>

#include "NvMeetingKit/NetworkResponseCheckUtils.h"

TEST(NetworkResponseCheckUtils, CheckCode) {
    struct Case {
        std::optional<std::string> body;
        ResponseResult want;
        bool isDict;
    };
    // The code must be an exact JSON string: "0" succeeds, while the number 0 and " 0" are errors.
    // Near the end are bodies that fail at parsing, such as one with a byte that is not UTF-8 and
    // one of 13 bytes, where 12 bytes of JSON are followed by a NUL.
    const Case cases[] = {
        {R"({"code":"0"})", ResponseResult::Success, true},
        {R"({"code":"0","data":{"sendAllSuccessTotalLength":6400}})", ResponseResult::Success, true},
        {R"({"code":"201725","msg":"x"})", ResponseResult::MeetingFinished, true},
        {R"({"code":0})", ResponseResult::Error, true},
        {R"({"code":201725})", ResponseResult::Error, true},
        {R"({"code":null})", ResponseResult::Error, true},
        {R"({"code":"1"})", ResponseResult::Error, true},
        {R"({"code":" 0"})", ResponseResult::Error, true},
        {R"({"msg":"no code"})", ResponseResult::Error, true},
        {R"([{"code":"0"}])", ResponseResult::Error, false},
        {R"("0")", ResponseResult::Error, false},
        {"not json", ResponseResult::Error, false},
        {"", ResponseResult::Error, false},
        {std::string("{\"code\":\"0\",\"m\":\"\xff\"}"), ResponseResult::Error, false},
        {std::string("{\"code\":\"0\"}\0", 13), ResponseResult::Error, false},
        {std::nullopt, ResponseResult::Error, false},
    };
    for (const auto& c : cases) {
        std::optional<std::string_view> body;
        // The view points into the table's string, which outlives both calls. A missing body stays
        // nullopt and so remains distinct from an empty one.
        if (c.body) body = *c.body;
        const auto label = c.body.value_or("<none>");
        EXPECT_EQ(NetworkResponseCheckUtils::checkCode(body), c.want) << label;
        auto dict = NetworkResponseCheckUtils::parserDict(body);
        EXPECT_EQ(dict.has_value(), c.isDict) << label;
        if (dict) {
            EXPECT_TRUE(dict->is_object());
        }
    }
}

TEST(NetworkResponseCheckUtils, RawValues) {
    EXPECT_EQ(ResponseResultFromRaw(0), ResponseResult::Success);
    EXPECT_EQ(ResponseResultFromRaw(201725), ResponseResult::MeetingFinished);
    EXPECT_EQ(ResponseResultFromRaw(-1), ResponseResult::Error);
    EXPECT_FALSE(ResponseResultFromRaw(1));
    EXPECT_EQ(static_cast<std::int64_t>(ResponseResult::MeetingFinished), 201725);
}
