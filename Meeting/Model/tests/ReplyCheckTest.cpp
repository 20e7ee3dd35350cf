/*
 * Checks how a server reply is reduced to a success flag and an error code, how raw numbers map to
 * error codes, and how the query of an address is split into parameters. The functions are called
 * directly with literal input, so no fixture or order of calls is needed.
 */
#include <gtest/gtest.h>

#include "Model/cloud/NetworkResponseCheckUtils.h"

namespace {

// The body is optional because no body and an empty one are separate inputs, although both end in
// Error.
struct ReplyCase {
    const char* what;
    std::optional<std::string> body;
    TovNetworkResult expected;
};

TEST(NetworkResponseCheckUtils, ReplyCodeTable) {
    using C = TovNetErrorCode;
    // A code counts only as a JSON string that reads completely as an integer. "00" and "+0" are
    // therefore 0 and succeed, while " 0", "-" and the bare number 0 fail. The twenty nines exceed
    // the 64-bit range and must not wrap into a listed code.
    const ReplyCase cases[] = {
        {"success", R"({"code":"0","data":{}})", {true, C::Success}},
        {"no exist or finish", R"({"code":"201694"})", {false, C::NoExistOrFinish}},
        {"no exist", R"({"code":"201602"})", {false, C::NoExist}},
        {"user invalid", R"({"code":"4011","msg":"x"})", {false, C::UserInvalid}},
        {"auth timeout", R"({"code":"201633"})", {false, C::AuthTimeout}},
        {"minus one", R"({"code":"-1"})", {false, C::Error}},
        {"unknown number", R"({"code":"12345"})", {false, C::Error}},
        {"letters", R"({"code":"abc"})", {false, C::Error}},
        // One reading of the code decides both fields: they never disagree.
        {"two zeros", R"({"code":"00"})", {true, C::Success}},
        {"plus zero", R"({"code":"+0"})", {true, C::Success}},
        {"empty code", R"({"code":""})", {false, C::Error}},
        {"sign only", R"({"code":"-"})", {false, C::Error}},
        {"blank inside", R"({"code":" 0"})", {false, C::Error}},
        {"overflow", R"({"code":"99999999999999999999"})", {false, C::Error}},
        {"number code", R"({"code":0})", {false, C::Error}},
        {"no code", R"({"data":1})", {false, C::Error}},
        {"array", R"([{"code":"0"}])", {false, C::Error}},
        {"empty body", std::string(), {false, C::Error}},
        {"plain text", std::string("hello"), {false, C::Error}},
        {"not utf-8", std::string("{\"code\":\"0\",\"m\":\"\xff\"}"), {false, C::Error}},
        {"no body", std::nullopt, {false, C::Error}},
    };
    for (const auto& c : cases) {
        const auto r = app::NetworkResponseCheckUtils::checkCode(c.body);
        EXPECT_EQ(r.success, c.expected.success) << c.what;
        EXPECT_EQ(r.code, c.expected.code) << c.what;
    }
}

TEST(NetworkResponseCheckUtils, CodesFromRawValues) {
    EXPECT_EQ(tovNetErrorCodeFromRaw(201630), TovNetErrorCode::ShortTokenInvalid);
    EXPECT_EQ(tovNetErrorCodeFromRaw(201632), TovNetErrorCode::TokenInvalid);
    // An unlisted number gives none; choosing Error is left to the caller.
    EXPECT_FALSE(tovNetErrorCodeFromRaw(1));
}

TEST(UrlParameters, QueryItems) {
    using M = std::map<std::string, std::string>;
    // A repeated name keeps its last value, so a is 3.
    EXPECT_EQ(urlParameters("qola://open?a=1&b=2&a=3"), (M{{"a", "3"}, {"b", "2"}}));
    // An item without "=" voids the whole query: even a=1 is dropped. The result is an empty map,
    // whereas an address without a query gives none.
    EXPECT_EQ(urlParameters("https://h/p?a=1&a"), M{});
    EXPECT_EQ(urlParameters("https://h/p?x=a%20b&y="), (M{{"x", "a b"}, {"y", ""}}));
    EXPECT_FALSE(urlParameters("https://h/p"));
    EXPECT_FALSE(urlParameters("not a url"));
}

}  // namespace
