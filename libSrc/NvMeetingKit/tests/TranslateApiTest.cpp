#include "KitTestSupport.h"
#include "NvCloudStandIn/TextTranslateService.h"
#include "NvMeetingKit/NvTranslateApi.h"

using namespace kittest;

namespace {

const char* kProduct = "100000001";
const char* kKey = "0123456789abcdef0123456789abcdef";

class TranslateApiTest : public KitTest {
protected:
    void SetUp() override {
        KitTest::SetUp();
        NvTranslateApi::configure(server.httpsBase(), kProduct, kKey);
    }

    // Waits until the callback has filled the result and also checks that it runs on the main
    // thread. If none comes, the pair is false with "none", which differs from the empty text of a
    // malformed reply.
    std::pair<bool, std::string> translate(const std::string& text) {
        std::optional<std::pair<bool, std::string>> out;
        NvTranslateApi::transZh2En(text, {"cn", "en"}, [&](bool ok, const std::string& result) {
            EXPECT_TRUE(MainQueue::isMainThread());
            EXPECT_FALSE(out) << "one call only";
            out.emplace(ok, result);
        });
        EXPECT_TRUE(nvtest::runUntil([&] { return out.has_value(); }));
        return out.value_or(std::make_pair(false, std::string("none")));
    }
};

TEST_F(TranslateApiTest, RequestCarriesCredentialsHeadersAndBody) {
    auto [ok, result] = translate("你好");
    EXPECT_TRUE(ok);
    EXPECT_EQ(result, "[en] 你好");
    // An assertion that ends the test, since the next line indexes the first request.
    ASSERT_EQ(server.textTranslate().requests().size(), 1u);
    const auto& req = server.textTranslate().requests()[0];
    EXPECT_EQ(req.problem, "") << "the service takes the request as laid down, with no header field besides those named";
    EXPECT_EQ(req.productId, kProduct);
    EXPECT_EQ(req.apiKey, kKey);
    EXPECT_EQ(req.headers.get("Content-Type"), "application/json;charset=UTF-8");
    EXPECT_EQ(req.headers.get("Accept"), "application/json, text/plain, */*");
    // Comparing parsed JSON keeps the check independent of key order and spacing in the body.
    EXPECT_EQ(nlohmann::json::parse(req.body), (nlohmann::json{{"from", "cn"}, {"to", "en"}, {"q", "你好"}}));
    EXPECT_EQ(NvTranslateApi::describeTarget().find(kKey), std::string::npos);
}

TEST_F(TranslateApiTest, ReplyShapes) {
    struct Case {
        const char* name;
        int status;
        std::string body;
        bool ok;
        std::string result;  // "*" for any non-empty description
    };
    // Two kinds of failure are told apart. A 200 reply that is valid JSON but holds no usable
    // translation gives an empty result, while a bad status or unparsable body gives a
    // description. The 500 case carries a well-formed translation, so it passes only if the status
    // outweighs the body.
    const Case cases[] = {
        {"first element counts", 200, R"({"data":{"transResults":[{"dst":"first"},{"dst":"second"}]}})", true, "first"},
        {"empty list", 200, R"({"data":{"transResults":[]}})", false, ""},
        {"empty translation", 200, R"({"data":{"transResults":[{"dst":""}]}})", false, ""},
        {"dst not text", 200, R"({"data":{"transResults":[{"dst":5}]}})", false, ""},
        {"no data", 200, R"({"code":"0"})", false, ""},
        {"data not an object", 200, R"({"data":[]})", false, ""},
        {"array reply", 200, R"([1])", false, ""},
        {"server error", 500, R"({"data":{"transResults":[{"dst":"x"}]}})", false, "*"},
        {"not json", 200, "oops", false, "*"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.textTranslate().scriptReplies({{c.status, c.body}});
        testing::internal::CaptureStdout();
        auto [ok, result] = translate("text");
        // Ends the capture before the checks, so it holds just the output of this call; the next
        // round can then begin its own, as googletest allows one stdout capture at a time.
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.find(kKey), std::string::npos) << "the key never reaches the standard output";
        EXPECT_EQ(ok, c.ok);
        if (c.result == "*") {
            EXPECT_FALSE(result.empty());
            EXPECT_EQ(result.find(kKey), std::string::npos);
        } else {
            EXPECT_EQ(result, c.result);
        }
    }
}

TEST_F(TranslateApiTest, WrongCredentialsAndNoListener) {
    NvTranslateApi::configure(server.httpsBase(), kProduct, "ffffffffffffffffffffffffffffffff");
    auto [ok, result] = translate("text");
    EXPECT_FALSE(ok);
    EXPECT_NE(result.find("401"), std::string::npos) << result;

    NvTranslateApi::transZh2En("quiet", {"cn", "en"}, nullptr);
    // Without a callback there is nothing to wait for on the client side, so the server's count
    // shows that the request went out. The rejected call above was recorded too, hence 2.
    ASSERT_TRUE(nvtest::runUntil([&] { return server.textTranslate().requests().size() == 2; }));
}

}  // namespace
