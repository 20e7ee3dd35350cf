/*
 * Feeds a table of URLs to NvUrl::parse and compares the scheme, host, port, path and query it
 * returns, or checks that it returns nothing.
 */
#include <gtest/gtest.h>

#include "NvPlatformNet/NvUrl.h"

namespace {

TEST(NvUrlParseTest, PiecesOfAbsoluteUrls) {
    struct Case {
        const char* url;
        bool parses;
        const char* scheme;
        const char* host;
        int port;
        const char* path;
        const char* query;
    };
    // A port of -1 means the URL names none. Percent escapes stay as written, while WS comes back
    // in lower case and [::1] without its brackets. 99999 is beyond the 16-bit port range, so
    // nothing is returned.
    const Case cases[] = {
        {"wss://h.example:8443/asr/v3/asr/ws/-1/u%201/-1/r/0?a=1&b=%26", true, "wss", "h.example", 8443,
         "/asr/v3/asr/ws/-1/u%201/-1/r/0", "a=1&b=%26"},
        {"WS://127.0.0.1/x", true, "ws", "127.0.0.1", -1, "/x", ""},
        {"https://[::1]:9/p?", true, "https", "::1", 9, "/p", ""},
        {"wss:///no-host", true, "wss", "", -1, "/no-host", ""},
        {"mailto:someone", true, "mailto", "", -1, "someone", ""},
        {"not a url", false, "", "", -1, "", ""},
        {"/relative/path", false, "", "", -1, "", ""},
        {"", false, "", "", -1, "", ""},
        {"wss://h:99999/", false, "", "", -1, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const auto parts = NvUrl::parse(c.url);
        ASSERT_EQ(parts.has_value(), c.parses);
        // Rows that must not parse end here; their remaining columns are only filler.
        if (!parts) continue;
        EXPECT_EQ(parts->scheme, c.scheme);
        EXPECT_EQ(parts->host, c.host);
        EXPECT_EQ(parts->port, c.port);
        EXPECT_EQ(parts->path, c.path);
        EXPECT_EQ(parts->query, c.query);
    }
}

}  // namespace
