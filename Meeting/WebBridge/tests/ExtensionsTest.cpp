/*
 * Tests the case and geometry helpers, text measuring, and the static IBridge functions that
 * build, push and print events. Most inputs sit in tables of input and expected output, and the
 * event tests run without a page or a registered bridge.
 */
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "WebBridge/IBridge.h"
#include "WebBridge/ViewExtensions.h"
#include "WebTestSupport.h"

namespace {

// The rows cover characters of more than one byte, an upper case longer than its lower case, a
// leading digit and a double space. "a ßig" shows both helpers at work: lowered first, then its
// second word capitalized to "SSig".
TEST(StringExtensions, CaseChanges) {
    struct Case {
        const char* in;
        const char* capitalized;
        const char* camel;
    } cases[] = {
        {"", "", ""},
        {"ß", "SS", "ß"},
        {"1abc", "1abc", "1abc"},
        {"hello big WORLD", "Hello big WORLD", "helloBigWorld"},
        {"a  b", "A  b", "aB"},
        {"HELLO", "HELLO", "hello"},
        {"émile zola", "Émile zola", "émileZola"},
        {"a ßig", "A ßig", "aSSig"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StringExtensions::capitalizingFirstLetter(c.in), c.capitalized) << c.in;
        EXPECT_EQ(StringExtensions::camelCased(c.in), c.camel) << c.in;
    }
    EXPECT_EQ(StringExtensions::StringError{"broken"}.errorDescription(), "broken");
}

TEST(ViewExtensions, PointsAndTextSize) {
    ASSERT_TRUE(webtest::initGtk());
    const ViewPoint c = ViewExtensions::centerPoint(100, 50);
    const ViewPoint b = ViewExtensions::bottomPoint(100, 50);
    EXPECT_DOUBLE_EQ(c.x, 50);
    EXPECT_DOUBLE_EQ(c.y, 25);
    EXPECT_DOUBLE_EQ(b.x, 50);
    EXPECT_DOUBLE_EQ(b.y, 10);
    // From a widget's size, wherever it sits.
    GtkWidget* window = gtk_offscreen_window_new();
    GtkWidget* fixed = gtk_fixed_new();
    GtkWidget* child = gtk_event_box_new();
    gtk_widget_set_size_request(child, 100, 50);
    // The offset keeps the child away from the origin: a centre in the parent's coordinates would
    // be (60, 35), while the checks below expect 50 and 25.
    gtk_fixed_put(GTK_FIXED(fixed), child, 10, 10);
    gtk_container_add(GTK_CONTAINER(window), fixed);
    gtk_widget_show_all(window);
    // The size is allocated while the main loop runs, so the checks must wait for it. If it never
    // comes, they fail.
    nvtest::runUntil([&] { return gtk_widget_get_allocated_width(child) == 100; });
    EXPECT_DOUBLE_EQ(ViewExtensions::halfSizePoint(child).x, 50);
    EXPECT_DOUBLE_EQ(ViewExtensions::centerPoint(child).y, 25);
    EXPECT_DOUBLE_EQ(ViewExtensions::bottomPoint(child).y, 10);
    gtk_widget_destroy(window);
    // Real text widths depend on the installed fonts, so only the empty text has an exact value;
    // the others are compared with each other.
    EXPECT_EQ(ViewExtensions::sizeWithSystemFont("", 14).width, 0);
    const TextSize small = ViewExtensions::sizeWithSystemFont("Meeting", 12);
    const TextSize large = ViewExtensions::sizeWithSystemFont("Meeting", 24);
    EXPECT_GT(small.width, 0);
    EXPECT_GT(large.width, small.width);
}

// These compare exact text, which works because the JSON library sorts object keys, putting "data"
// before "event". No data leaves the key out, while an empty object is kept as {}.
TEST(EventEnvelope, FormsAndPushesWithoutBridge) {
    EXPECT_EQ(IBridge::eventEnvelope("updateDocumentList", std::nullopt), R"({"event":"updateDocumentList"})");
    EXPECT_EQ(IBridge::eventEnvelope("x", nlohmann::json::object()), R"({"data":{},"event":"x"})");
    EXPECT_EQ(nlohmann::json::parse(IBridge::eventEnvelope("network", nlohmann::json{{"state", "connect"}})),
              nlohmann::json::parse(R"({"event": "network", "data": {"state": "connect"}})"));
    // A bridge group that has not been registered drops its pushes quietly.
    IBridge group;
    IBridge::pushEvent(group.mBridge, "stopMeeting", nlohmann::json::object());
    group.onTokenUpdate("");
    group.onTokenUpdate("token");
    EXPECT_FALSE(group.mBridge);
}

// A string is printed without quotes but with control characters escaped. Backslashes are doubled,
// so a typed \n stays distinct from a real line break. Other values print as their JSON text.
TEST(EventEnvelope, PrintableFormEscapesControlCharacters) {
    struct Case {
        nlohmann::json value;
        const char* printed;
    } cases[] = {
        {"plain text", "plain text"},
        {"two\nlines\r\tand\x1b[31m\x7f", "two\\nlines\\r\\tand\\u001b[31m\\u007f"},
        {"back\\slash", "back\\\\slash"},
        {nlohmann::json{{"a", "x\ny"}}, R"({"a":"x\ny"})"},
        {12, "12"},
        {nullptr, "null"},
    };
    for (const auto& c : cases) EXPECT_EQ(IBridge::printable(c.value), c.printed) << c.value.dump();
}

}  // namespace
