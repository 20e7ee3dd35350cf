// The main window's frame per screen, the helper's start requests and the logged URI line.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "App/AppDelegate.h"
#include "App/MeetingWindow.h"

namespace {

// Checks three conversions by table: a screen size to the window's frame and minimum size, the
// helper's JSON text to a start request, and an opened URL to its log line. They are called as
// static functions, so no window or bus is set up. Input that is refused gives nullopt.
struct GeometryCase {
    int sw, sh;
    MeetingWindowGeometry expected;
};

TEST(MeetingWindowGeometry, FollowsThePrimaryScreen) {
    // The window takes 70 % of the screen each way and leaves 15 % at the left and top, so 1440 x
    // 900 gives 1008 x 630 at (216, 135). The minimum is 800 x 400, but no larger than the window:
    // 1100 x 500 gives 770 x 350, which is then the minimum too.
    const GeometryCase cases[] = {
        {1440, 900, {216, 135, 1008, 630, 800, 400}},
        {1000, 700, {150, 105, 700, 490, 700, 400}},
        {1100, 500, {165, 75, 770, 350, 770, 350}},
        {1280, 800, {192, 120, 896, 560, 800, 400}},
        {1920, 1080, {288, 162, 1344, 756, 800, 400}},
    };
    for (const auto& c : cases) {
        const auto g = MeetingWindowGeometry::forScreen(c.sw, c.sh);
        EXPECT_EQ(g, c.expected) << c.sw << "x" << c.sh << " -> " << g.width << "x" << g.height << " at (" << g.x << ", " << g.y
                                 << ") min " << g.minWidth << "x" << g.minHeight;
    }
}

TEST(AppDelegate, ParsesHelperStartRequests) {
    using R = AppDelegate::StartRequest;
    // For device 1 the flag is the reverse of data, which must be a JSON boolean; the number 1 is
    // refused. Device 0 ignores data, whether absent or of another type.
    const std::pair<const char*, std::optional<R>> cases[] = {
        {R"({"device":1,"data":false})", R{true, 1}},
        {R"({"device":1,"data":true})", R{false, 1}},
        {R"({"device":0})", R{false, 0}},
        {R"({"device":0,"data":"ignored"})", R{false, 0}},
        {R"({"device":2})", std::nullopt},
        {R"({"device":"1","data":true})", std::nullopt},
        {R"({"device":1})", std::nullopt},
        {R"({"device":1,"data":1})", std::nullopt},
        {R"({"device":1.5,"data":true})", std::nullopt},
        {R"([1])", std::nullopt},
        {"x", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(AppDelegate::parseStartRequest(text), expected) << text;
    }
}

TEST(AppDelegate, OpenedUrlLineNamesQueryItemsWithoutValues) {
    // Query values can be secrets, so just the names may reach the line: a=1&b=2 leaves {a, b}.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"cantoradesk://x?a=1&b=2", "applicationOpenUrl----{a, b}"},
        {"cantoradesk://x?token=secret", "applicationOpenUrl----{token}"},
        {"cantoradesk://x", "applicationOpenUrl----no query parameters"},
        {"not a url", std::nullopt},
    };
    for (const auto& [uri, expected] : cases) {
        const auto line = AppDelegate::openedUrlLine(uri);
        EXPECT_EQ(line, expected) << uri;
        if (line) {
            EXPECT_EQ(line->find("secret"), std::string::npos);
        }
    }
}

}  // namespace
