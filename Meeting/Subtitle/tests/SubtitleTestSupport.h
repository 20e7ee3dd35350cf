#pragma once
// Shared fixtures of the subtitle tests: GTK on the test's main loop, a private preference store,
// the source tree's images, toplevel windows on a black background and their pixels.
#include <gdk/gdk.h>
#include <gtest/gtest.h>
#include <gtkmm/cssprovider.h>
#include <gtkmm/main.h>
#include <gtkmm/stylecontext.h>
#include <gtkmm/textview.h>
#include <gtkmm/window.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>

#include "Model/store/PrefHelper.h"
#include "Subtitle/ScrollerTextView.h"
#include "Subtitle/SubtitleTypes.h"
#include "nvtest/GtkDisplay.h"
#include "nvtest/NvTest.h"

namespace subtitletest {

inline void ensureGtk() {
    static const bool ready = [] {
        // No accessibility bus: its traffic would keep the main loop busy.
        g_setenv("NO_AT_BRIDGE", "1", TRUE);
        if (!nvtest::openGtkDisplay()) return false;
        Gtk::Main::init_gtkmm_internals();
        return true;
    }();
    ASSERT_TRUE(ready) << "no display: the subtitle tests run under Xvfb";
}

inline std::string sourceImages() { return nvtest::sourceDir() + "/Meeting/Subtitle/resources"; }

// Preferences in a private folder, the panel's images from the source tree, window mode with
// translation display on unless a test says otherwise.
class SubtitleTest : public ::testing::Test {
protected:
    void SetUp() override {
        ensureGtk();
        PrefHelper::setTransOn(true);
        PrefHelper::setFullScreenOn(false);
    }
    static void setModes(bool fullScreen, bool transOn) {
        PrefHelper::setFullScreenOn(fullScreen);
        PrefHelper::setTransOn(transOn);
    }

    nvtest::ScopedUserDirs mDirs;
    nvtest::ScopedEnv mResources{"CANTORADESK_RESOURCES", sourceImages()};
};

struct Rgb {
    int r = 0, g = 0, b = 0;
};

// A toplevel window with a black background holding one widget at a fixed size.
class TestWindow {
public:
    TestWindow(Gtk::Widget& content, int width, int height) {
        auto css = Gtk::CssProvider::create();
        css->load_from_data("window { background-color: #000000; }");
        mWindow.get_style_context()->add_provider(css, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        mWindow.set_decorated(false);
        mWindow.set_default_size(width, height);
        mWindow.add(content);
        mWindow.signal_draw().connect_notify([this](const Cairo::RefPtr<Cairo::Context>&) { ++mDraws; }, true);
        mWindow.move(0, 0);
        mWindow.show_all();
        EXPECT_TRUE(nvtest::runUntil([&] { return mDraws > 0; }));
    }
    ~TestWindow() { mWindow.remove(); }

    Gtk::Window& window() { return mWindow; }

    // The window's pixels as GTK draws them now. Drawn into an image rather than read back from
    // the display, so that windows of other tests on the same display cannot cover it.
    Glib::RefPtr<Gdk::Pixbuf> snapshot() {
        const int w = mWindow.get_allocated_width();
        const int h = mWindow.get_allocated_height();
        if (w <= 0 || h <= 0) return {};
        auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, w, h);
        auto cr = Cairo::Context::create(surface);
        gtk_widget_draw(GTK_WIDGET(mWindow.gobj()), cr->cobj());
        surface->flush();
        GdkPixbuf* raw = gdk_pixbuf_get_from_surface(surface->cobj(), 0, 0, w, h);
        return raw ? Glib::wrap(raw) : Glib::RefPtr<Gdk::Pixbuf>();
    }

    // Waits until the window's pixels satisfy the predicate (the display is updated asynchronously).
    bool waitForPixels(const std::function<bool(const Glib::RefPtr<Gdk::Pixbuf>&)>& pred) {
        return nvtest::runUntil([&] {
            auto shot = snapshot();
            return shot && pred(shot);
        });
    }

private:
    Gtk::Window mWindow;
    int mDraws = 0;
};

inline Rgb pixelAt(const Glib::RefPtr<Gdk::Pixbuf>& shot, int x, int y) {
    const guint8* p = shot->get_pixels() + y * shot->get_rowstride() + x * shot->get_n_channels();
    return Rgb{p[0], p[1], p[2]};
}

inline bool near(const Rgb& a, const Rgb& b, int tolerance) {
    return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

// Pixels within `tolerance` of the colour inside a rectangle given in window pixels (top-left origin).
inline int countPixels(const Glib::RefPtr<Gdk::Pixbuf>& shot, int x0, int y0, int w, int h, Rgb colour,
                       int tolerance) {
    int n = 0;
    for (int y = std::max(0, y0); y < std::min(shot->get_height(), y0 + h); ++y) {
        for (int x = std::max(0, x0); x < std::min(shot->get_width(), x0 + w); ++x) {
            if (near(pixelAt(shot, x, y), colour, tolerance)) ++n;
        }
    }
    return n;
}

// Where a widget lies inside another (window pixels, top-left origin).
struct Box {
    int x = 0, y = 0, width = 0, height = 0;
};
inline Box boxIn(Gtk::Widget& widget, Gtk::Widget& ancestor) {
    int x = 0, y = 0;
    widget.translate_coordinates(ancestor, 0, 0, x, y);
    return Box{x, y, widget.get_allocated_width(), widget.get_allocated_height()};
}

inline int to8(double v) { return static_cast<int>(std::lround(v * 255)); }

// The colour of each displayed character: 'W' white, 'B' the provisional light blue, '-' none, '?' other.
inline std::string colourPattern(ScrollerTextView& line) {
    auto buffer = line.textView().get_buffer();
    std::string pattern;
    for (auto it = buffer->begin(); it != buffer->end(); ++it) {
        char c = '-';
        for (const auto& tag : it.get_tags()) {
            if (!tag->property_foreground_set()) continue;
            const Gdk::RGBA rgba = tag->property_foreground_rgba();
            const Rgb rgb{to8(rgba.get_red()), to8(rgba.get_green()), to8(rgba.get_blue())};
            c = near(rgb, Rgb{255, 255, 255}, 0) ? 'W' : near(rgb, Rgb{108, 185, 238}, 0) ? 'B' : '?';
        }
        pattern += c;
    }
    return pattern;
}

// The font family and size of every displayed character, as one text per distinct font in order.
inline std::string fontAt(ScrollerTextView& line, int offset) {
    auto buffer = line.textView().get_buffer();
    for (const auto& tag : buffer->get_iter_at_offset(offset).get_tags()) {
        if (!tag->property_family_set()) continue;
        const Pango::FontDescription desc = tag->property_font_desc();
        return desc.get_family() + "@" + std::to_string(desc.get_size() / PANGO_SCALE);
    }
    return "";
}

// Waits until GTK has laid the line out and scrolled it to its end.
inline bool settled(ScrollerTextView& line) {
    const bool ok = nvtest::runUntil([&] {
        // Text views lay out their lines in idle steps: nothing may be left to do.
        if (g_main_context_pending(nullptr)) return false;
        auto adj = line.get_vadjustment();
        return adj->get_page_size() > 0 && std::abs(adj->get_value() - (adj->get_upper() - adj->get_page_size())) < 0.5;
    });
    if (!ok) {
        auto adj = line.get_vadjustment();
        ADD_FAILURE() << "not settled: value " << adj->get_value() << " upper " << adj->get_upper() << " page "
                      << adj->get_page_size() << " pending " << g_main_context_pending(nullptr);
    }
    return ok;
}

inline std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

}  // namespace subtitletest
