// The real floating panel on a display of its own (a private Xvfb, so that no other test's window
// stands in the way), over a window of a known colour: its window hints as other programs see them,
// its pixels on the screen, and the pointer and the keyboard driven from outside with xdotool.
#include <glib.h>
#include <gtest/gtest.h>
#include <gtkmm/cssprovider.h>
#include <gtkmm/main.h>
#include <gtkmm/stylecontext.h>
#include <gtkmm/window.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Model/store/PrefHelper.h"
#include "NvMeetingKit/NvMeetingKit.h"
#include "Subtitle/FloatPanel.h"
#include "Subtitle/FloatWindowManager.h"
#include "Subtitle/PanelView.h"
#include "nvtest/ChildProcess.h"
#include "nvtest/GtkDisplay.h"
#include "nvtest/NvTest.h"

// From GDK's X11 backend; its header brings Xlib's macros, which clash with the C++ headers.
extern "C" unsigned long gdk_x11_window_get_xid(GdkWindow* window);

namespace {

constexpr int SCREEN_W = 1280;
constexpr int SCREEN_H = 800;

struct Rgb {
    int r = 0, g = 0, b = 0;
};
const Rgb BASE{0, 160, 0};  // the window beneath
const Rgb WHITE{255, 255, 255};
const Rgb LIGHT_BLUE{108, 185, 238};

// A private X server for this test program, and GTK on it.
bool openPrivateDisplay() {
    static const bool ready = [] {
        if (!nvtest::openPrivateGtkDisplay()) return false;
        Gtk::Main::init_gtkmm_internals();
        return true;
    }();
    return ready;
}

// Runs a tool on the private display; its standard output, or nothing when it failed.
std::optional<std::string> run(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    gchar* out = nullptr;
    gint status = 0;
    GError* error = nullptr;
    const bool ok = g_spawn_sync(nullptr, args.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out, nullptr,
                                 &status, &error);
    std::string text = out ? out : "";
    g_free(out);
    if (error) g_error_free(error);
    if (!ok || !g_spawn_check_wait_status(status, nullptr)) return std::nullopt;
    return text;
}

// Our requests (window shapes, moves) reach the X server before the tool acts, and what came back
// has been handled.
void syncDisplay() {
    gdk_display_sync(gdk_display_get_default());
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

bool xdotool(const std::vector<std::string>& args) {
    syncDisplay();
    std::vector<std::string> argv{"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv).has_value();
}

// The screen as other programs see it: the root window taken by ImageMagick's import as raw 8-bit
// RGB (quick to write and read even on a busy machine).
class Screenshot {
public:
    bool take() {
        // What GTK has still to draw is drawn first: the tool blocks the main loop while it runs.
        syncDisplay();
        const std::string path = mDir.file("screen.rgb");
        if (!run({"import", "-window", "root", "-depth", "8", "rgb:" + path})) return false;
        mBytes = nvtest::readFile(path);
        return mBytes.size() == static_cast<std::size_t>(SCREEN_W) * SCREEN_H * 3;
    }
    Rgb at(int x, int y) const {
        if (x < 0 || y < 0 || x >= SCREEN_W || y >= SCREEN_H) return Rgb{-1, -1, -1};
        const auto* p = reinterpret_cast<const unsigned char*>(mBytes.data()) + (y * SCREEN_W + x) * 3;
        return Rgb{p[0], p[1], p[2]};
    }
    int count(int x0, int y0, int w, int h, Rgb colour, int tolerance) const {
        int n = 0;
        for (int y = y0; y < y0 + h; ++y) {
            for (int x = x0; x < x0 + w; ++x) {
                const Rgb c = at(x, y);
                if (std::abs(c.r - colour.r) <= tolerance && std::abs(c.g - colour.g) <= tolerance &&
                    std::abs(c.b - colour.b) <= tolerance) {
                    ++n;
                }
            }
        }
        return n;
    }

private:
    nvtest::TempDir mDir;
    std::string mBytes;
};

bool near(Rgb a, Rgb b, int tolerance = 8) {
    return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

class RecordingObserver : public FloatWindowDelegate {
public:
    void onShowFloatWindow(bool show) override { events.push_back(show ? "shown" : "hidden"); }
    void evtShowFloatWindow(bool show, bool translateOn) override {
        events.push_back(std::string("showFloatWindow ") + (show ? "true " : "false ") + (translateOn ? "true" : "false"));
    }
    void sendScreenSwitch(bool full) override { events.push_back(std::string("screenSwitch ") + (full ? "true" : "false")); }
    bool has(const std::string& e) const { return std::find(events.begin(), events.end(), e) != events.end(); }
    std::vector<std::string> events;
};

class FloatPanelWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(openPrivateDisplay()) << "no private display (Xvfb)";
        PrefHelper::setTransOn(true);
        PrefHelper::setFullScreenOn(false);
        baseWindow = std::make_unique<Gtk::Window>();
        Gtk::Window& base = *baseWindow;
        auto css = Gtk::CssProvider::create();
        css->load_from_data("window { background-color: rgb(0,160,0); }");
        base.get_style_context()->add_provider(css, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        base.set_decorated(false);
        base.set_default_size(SCREEN_W, SCREEN_H);
        base.move(0, 0);
        base.add_events(Gdk::BUTTON_PRESS_MASK);
        base.signal_button_press_event().connect(
            [this](GdkEventButton* e) {
                presses.emplace_back(static_cast<int>(e->x_root), static_cast<int>(e->y_root));
                return true;
            },
            false);
        base.show();
        ASSERT_TRUE(nvtest::runUntil([&] { return shot.take() && near(shot.at(10, 10), BASE); }));
        manager = FloatWindowManager::create(&FloatWindowManager::desktopScreens,
                                             [](const NvRect& frame, FloatPanelActions actions) {
                                                 return std::shared_ptr<SubtitlePanel>(
                                                     FloatPanel::create(frame, std::move(actions)));
                                             });
        manager->registerDelegate(observer);
    }
    void TearDown() override {
        manager->stop();
        NvMeetingKit::getInstance().unregisterDelegate(manager);
        nvtest::spinFor(std::chrono::milliseconds(50));
    }

    FloatPanel& panel() {
        auto p = std::dynamic_pointer_cast<FloatPanel>(manager->floatWindow());
        EXPECT_TRUE(p);
        return *p;
    }
    std::string xid() {
        return std::to_string(gdk_x11_window_get_xid(panel().window().get_window()->gobj()));
    }
    // Where the panel's window stands on the screen.
    std::pair<int, int> origin() {
        int x = 0, y = 0;
        panel().window().get_window()->get_origin(x, y);
        return {x, y};
    }
    // Starts the panel and waits until it is on the screen with its first line.
    void startShown() {
        manager->start();
        ASSERT_TRUE(manager->isShow());
        ASSERT_TRUE(nvtest::runUntil([&] { return panel().window().get_mapped() && panel().panelView(); }));
    }
    void deliver(const std::string& json) {
        manager->onResultWithRoute(0, OtResult::fromJson(json));
        nvtest::spinFor(std::chrono::milliseconds(20));
    }

    nvtest::ScopedUserDirs dirs;
    nvtest::ScopedEnv resources{"CANTORADESK_RESOURCES", nvtest::sourceDir() + "/Meeting/Subtitle/resources"};
    std::unique_ptr<Gtk::Window> baseWindow;  // made once the display is open
    std::vector<std::pair<int, int>> presses;
    Screenshot shot;
    std::shared_ptr<RecordingObserver> observer = std::make_shared<RecordingObserver>();
    std::shared_ptr<FloatWindowManager> manager;
};

TEST_F(FloatPanelWindowTest, HintsAsOtherProgramsSeeThem) {
    startShown();
    const auto props = run({"xprop", "-id", xid()});
    ASSERT_TRUE(props);
    for (const char* expected : {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_STICKY", "_NET_WM_STATE_SKIP_TASKBAR",
                                 "_NET_WM_STATE_SKIP_PAGER", "_NET_WM_WINDOW_TYPE_UTILITY",
                                 "_NET_WM_USER_TIME(CARDINAL) = 0"}) {
        EXPECT_NE(props->find(expected), std::string::npos) << expected << " missing in\n" << *props;
    }
}

// On a 1280 x 800 screen in window mode the panel is (95, 0, 1090, 710) and the strip of one speaker
// with translation display on its bottom 90 pixels.
TEST_F(FloatPanelWindowTest, StripOnTheScreen) {
    startShown();
    EXPECT_EQ(origin(), (std::pair<int, int>{95, 0}));
    const int stripTop = 710 - 90;
    // The welcome line is an interim line: light blue.
    // (100, 665) lies left of the text's margin, in the middle of the strip's height.
    ASSERT_TRUE(nvtest::runUntil([&] {
        return shot.take() && near(shot.at(100, 665), Rgb{0, 0, 0}) &&
               shot.count(95, stripTop, 1090, 90, LIGHT_BLUE, 40) > 5;
    })) << "strip " << shot.at(100, 665).r << "," << shot.at(100, 665).g << "," << shot.at(100, 665).b
        << " light blue " << shot.count(95, stripTop, 1090, 90, LIGHT_BLUE, 40);
    // Beside and above the strip the window beneath shows, also inside the panel's rectangle.
    for (auto [x, y] : {std::pair{50, 700}, {600, 300}, {600, 600}, {600, 780}, {1250, 700}}) {
        EXPECT_TRUE(near(shot.at(x, y), BASE)) << x << "," << y;
    }
    deliver(R"({"r":0,"t":"Hello subtitles","fr":"cn"})");
    ASSERT_TRUE(nvtest::runUntil([&] { return shot.take() && shot.count(95, stripTop, 1090, 90, WHITE, 40) > 5; }));
    EXPECT_TRUE(near(shot.at(600, 300), BASE));
}

TEST_F(FloatPanelWindowTest, PointerShowsToolbarAndHideButtonRemovesThePanel) {
    startShown();
    ASSERT_TRUE(panel().panelView()->isBarHidden());
    ASSERT_TRUE(xdotool({"mousemove", "600", "690"}));
    ASSERT_TRUE(nvtest::runUntil([&] { return !panel().panelView()->isBarHidden(); }));
    // The toolbar's strip above the transcript is dark now.
    ASSERT_TRUE(nvtest::runUntil([&] { return shot.take() && near(shot.at(300, 710 - 90 - 20), Rgb{0, 0, 0}, 30); }));

    auto& exit = panel().panelView()->barToolView().exitIconTextView();
    int tx = 0, ty = 0;
    ASSERT_TRUE(exit.translate_coordinates(panel().window(), exit.get_allocated_width() / 2,
                                           exit.get_allocated_height() / 2, tx, ty));
    const auto [ox, oy] = origin();
    ASSERT_TRUE(xdotool({"mousemove", std::to_string(ox + tx), std::to_string(oy + ty), "click", "1"}));
    ASSERT_TRUE(nvtest::runUntil([&] { return !manager->isShow(); }));
    EXPECT_TRUE(observer->has("showFloatWindow false true"));
    EXPECT_EQ(observer->events.back(), "hidden");
    ASSERT_TRUE(nvtest::runUntil([&] { return shot.take() && near(shot.at(600, 690), BASE); }));
}

TEST_F(FloatPanelWindowTest, ClicksBesideTheStripReachTheWindowBeneath) {
    startShown();
    // Inside the panel's rectangle but beside the strip, and outside it.
    for (const auto& point : {std::pair{600, 300}, {50, 700}, {1250, 690}}) {
        const int x = point.first;  // named, not bound: the lambda below captures them
        const int y = point.second;
        ASSERT_TRUE(xdotool({"mousemove", std::to_string(x), std::to_string(y), "click", "1"}));
        ASSERT_TRUE(nvtest::runUntil([&] { return !presses.empty() && presses.back() == std::pair{x, y}; }))
            << x << "," << y;
    }
    // On the strip the panel takes the click.
    const std::size_t before = presses.size();
    ASSERT_TRUE(xdotool({"mousemove", "600", "700", "click", "1"}));
    ASSERT_TRUE(xdotool({"mousemove", "50", "300", "click", "1"}));
    ASSERT_TRUE(nvtest::runUntil([&] { return presses.size() > before; }));
    EXPECT_EQ(presses.back(), (std::pair{50, 300}));
    EXPECT_EQ(presses.size(), before + 1);
}

TEST_F(FloatPanelWindowTest, DragMovesThePanel) {
    startShown();
    ASSERT_TRUE(xdotool({"mousemove", "100", "690"}));
    ASSERT_TRUE(nvtest::runUntil([&] { return panel().panelView()->isMouseEntered(); }));
    ASSERT_TRUE(xdotool({"mousedown", "1"}));
    GdkDisplay* display = gdk_display_get_default();
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    ASSERT_TRUE(nvtest::runUntil([&] { return gdk_display_device_is_grabbed(display, pointer); }));
    ASSERT_TRUE(xdotool({"mousemove", "250", "760"}));
    ASSERT_TRUE(nvtest::runUntil([&] { return origin() == std::pair<int, int>{245, 70}; }))
        << origin().first << "," << origin().second;
    ASSERT_TRUE(xdotool({"mouseup", "1"}));
    // Released: the pointer moves without the panel.
    ASSERT_TRUE(xdotool({"mousemove", "400", "700"}));
    ASSERT_TRUE(xdotool({"mousemove", "50", "300", "click", "1"}));
    ASSERT_TRUE(nvtest::runUntil([&] { return !presses.empty(); }));
    EXPECT_EQ(origin(), (std::pair<int, int>{245, 70}));
}

TEST_F(FloatPanelWindowTest, EscapeInFullScreenModeReturnsToWindowMode) {
    PrefHelper::setFullScreenOn(true);
    startShown();
    EXPECT_EQ(origin(), (std::pair<int, int>{0, 0}));
    ASSERT_FALSE(panel().panelView()->isBarHidden());
    ASSERT_TRUE(xdotool({"mousemove", "640", "700"}));
    ASSERT_TRUE(xdotool({"key", "Escape"}));
    ASSERT_TRUE(nvtest::runUntil([&] { return observer->has("screenSwitch false"); }));
    EXPECT_FALSE(PrefHelper::isFullScreenOn());
    ASSERT_TRUE(manager->isShow());
    ASSERT_TRUE(nvtest::runUntil([&] { return panel().window().get_mapped(); }));
    EXPECT_EQ(origin(), (std::pair<int, int>{95, 0}));
}

// A panel that never got a line has no content view; taking its views away still hides it.
TEST_F(FloatPanelWindowTest, RemovingViewsHidesAPanelWithoutContent) {
    auto p = FloatPanel::create(NvRect{100, 100, 400, 300}, {});
    p->setIsVisible(true);
    ASSERT_TRUE(nvtest::runUntil([&] { return p->window().get_mapped(); }));
    const std::string id = std::to_string(gdk_x11_window_get_xid(p->window().get_window()->gobj()));
    p->removeAllViews();
    EXPECT_FALSE(p->window().get_visible());
    ASSERT_TRUE(nvtest::runUntil([&] {
        const auto info = run({"xwininfo", "-id", id});
        return info && info->find("IsUnMapped") != std::string::npos;
    }));
}

}  // namespace
