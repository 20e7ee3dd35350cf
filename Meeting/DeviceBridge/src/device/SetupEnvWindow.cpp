/*
 * Shows a fixed-size window that offers to install or update the audio driver and calls a finish
 * callback once the copy succeeds. The window hands its page a callback and a frame, and the page
 * builds its widgets on the first request for its view. Frames are kept with y growing upward and
 * are flipped when a widget is placed. The copy runs on a background queue and returns to the main
 * queue, where a shared flag tells whether the page still exists.
 */
#include "DeviceBridge/SetupEnvWindow.h"

#include <gdkmm/display.h>
#include <gdkmm/monitor.h>
#include <pangomm/attributes.h>
#include <pangomm/attrlist.h>

#include <cmath>

#include "NvCommonLib/AppLifeCircle.h"
#include "NvCommonLib/LmGCDQueue.h"
#include "NvCommonLib/MainQueue.h"
#include "NvCommonLib/NvLog.h"
#include "NvMeetingKit/AudioEnv.h"

namespace {

guint16 channel16(double v) { return static_cast<guint16>(std::lround(std::clamp(v, 0.0, 1.0) * 65535)); }

// A plain, non-editable text in the user font at that size and colour.
void styleText(Gtk::Label& label, const std::string& text, double size, const NvColor& color) {
    label.set_text(text);
    Pango::AttrList attrs;
    auto font = Pango::Attribute::create_attr_font_desc(SubtitleFont::userFontOfSize(size).toPango());
    attrs.insert(font);
    auto fg = Pango::Attribute::create_attr_foreground(channel16(color.red), channel16(color.green), channel16(color.blue));
    attrs.insert(fg);
    auto alpha = Pango::Attribute::create_attr_foreground_alpha(channel16(color.alpha));
    attrs.insert(alpha);
    label.set_attributes(attrs);
    label.set_selectable(false);
}

void fill(const Cairo::RefPtr<Cairo::Context>& cr, const NvColor& c, double w, double h) {
    cr->set_source_rgba(c.red, c.green, c.blue, c.alpha);
    cr->rectangle(0, 0, w, h);
    cr->fill();
}

}  // namespace

// ---- the page ----

SetupEnvViewCtrl::SetupEnvViewCtrl() = default;

// Marks the page as gone for an install still running in the background; its completion checks
// this flag before it touches the page.
SetupEnvViewCtrl::~SetupEnvViewCtrl() { *mAlive = false; }

Gtk::Widget& SetupEnvViewCtrl::view() {
    if (!mView) {
        // Assigned before setupViews, which places its widgets into mView. The page is built only
        // once, and later calls return the same widget.
        mView = std::make_unique<Gtk::Layout>();
        setupViews();
    }
    return *mView;
}

void SetupEnvViewCtrl::configure(std::function<void()> gotoNextPage, const NvRect& frame) {
    mGotoNextPage = std::move(gotoNextPage);
    // The frame must be stored before view() is called, because the first call builds the whole
    // layout from it.
    mFrame = frame;
    view().set_size_request(static_cast<int>(frame.width), static_cast<int>(frame.height));
    mView->set_size(static_cast<guint>(frame.width), static_cast<guint>(frame.height));
}

void SetupEnvViewCtrl::place(Gtk::Widget& view, const NvRect& frame) {
    const double pageHeight = mFrame ? mFrame->height : 0;
    view.set_size_request(static_cast<int>(frame.width), static_cast<int>(frame.height));
    // Gtk::Layout measures y from the top and the frames from the bottom. On a page 400 high, a
    // frame at y 44 with height 45 goes to 400 - 44 - 45 = 311.
    mView->put(view, static_cast<int>(std::lround(frame.x)),
               static_cast<int>(std::lround(pageHeight - frame.y - frame.height)));
    // Drops an earlier entry for the same widget, so frameOf finds only its latest frame.
    std::erase_if(mPlaced, [&](const auto& p) { return p.first == &view; });
    mPlaced.emplace_back(&view, frame);
}

// Keeps the position and replaces the size with the natural one; the width and height passed in
// are ignored. The height is asked for that natural width, since wrapped text changes its height
// with the width.
NvRect SetupEnvViewCtrl::fitted(Gtk::Widget& view, NvRect frame) const {
    int minW = 0, natW = 0, minH = 0, natH = 0;
    view.show();  // a hidden view measures nothing
    view.get_preferred_width(minW, natW);
    view.get_preferred_height_for_width(natW, minH, natH);
    frame.width = natW;
    frame.height = natH;
    return frame;
}

std::optional<NvRect> SetupEnvViewCtrl::frameOf(const Gtk::Widget* view) const {
    for (const auto& [w, f] : mPlaced) {
        if (w == view) return f;
    }
    return std::nullopt;
}

void SetupEnvViewCtrl::setupViews() {
    const NvRect page = mFrame.value_or(NvRect{0, 0, SetupEnvWindow::SIZE, SetupEnvWindow::SIZE});
    // Stored back because place() reads mFrame to flip y; left unset, it would calculate with a
    // page height of 0.
    if (!mFrame) mFrame = page;
    const double W = page.width;
    const double H = page.height;
    auto centred = [W](NvRect f) {
        f.x = (W - f.width) / 2;
        return f;
    };

    // Background.
    const NvColor bg = ColorUtils::UIColor(0xECECEC);
    // Connected to run before the default handler, and returning false lets that handler go on, so
    // the child widgets are drawn over the background.
    mView->signal_draw().connect(
        [this, bg](const Cairo::RefPtr<Cairo::Context>& cr) {
            fill(cr, bg, mView->get_allocated_width(), mView->get_allocated_height());
            return false;
        },
        false);

    // Logo.
    mBgLoadingView = std::make_unique<Gtk::Image>();
    // The logo's height serves as both sides of a square. Without the image it stays 0, and the
    // title and the rest are still laid out from the same top margin.
    double s = 0;
    if (auto logo = SubtitleImages::imageNamed("logo")) {
        mBgLoadingView->set(logo);
        s = logo->get_height();
    } else {
        NvLog::e("SetupEnvViewCtrl: the image \"logo\" is missing from the resources");
    }
    const NvRect logoFrame{(W - s) / 2, H - s - 55, s, s};
    place(*mBgLoadingView, logoFrame);

    // Title.
    mTitleLabel = std::make_unique<Gtk::Label>();
    styleText(*mTitleLabel, TITLE, 24, ColorUtils::UIColor(0x000000, 1.0));
    // Smaller y is further down, so the title's lower edge lies 40 below the logo's. Centring
    // comes after fitting because it needs the measured width.
    const NvRect title = centred(fitted(*mTitleLabel, NvRect{0, logoFrame.y - 40, 50, 32}));
    place(*mTitleLabel, title);

    // Tip: asked once, while the page is built.
    mLabel = std::make_unique<Gtk::Label>();
    const bool installed = AudioEnv::getInstance().checkResourceExist();
    styleText(*mLabel, installed ? TIP_UPDATE : TIP_INSTALL, 14, ColorUtils::UIColor(0x000000, 0.65));
    // The tip hangs below the title by the title's measured height, and the line below the tip in
    // the same way, so a larger font moves them all down.
    const NvRect tip = centred(fitted(*mLabel, NvRect{0, std::trunc(title.y - title.height), 400, 32}));
    place(*mLabel, tip);

    // Line.
    mLine = std::make_unique<Gtk::DrawingArea>();
    const NvColor lineColor = ColorUtils::UIColor(0x000000, 0.1);
    mLine->signal_draw().connect([this, lineColor](const Cairo::RefPtr<Cairo::Context>& cr) {
        fill(cr, lineColor, mLine->get_allocated_width(), mLine->get_allocated_height());
        return true;
    });
    place(*mLine, NvRect{(W - 150) / 2, tip.y - tip.height, 150, 1});

    // Install button.
    const NvRect buttonFrame = centred(NvRect{W - 150 - 90, 44, 150, 45});
    mButton = std::make_unique<IconTextView>(buttonFrame);
    mButton->setIsDrawBorder(true);
    mButton->setTextFont(SubtitleFont::userFontOfSize(20));
    setButtonText(INSTALL_TITLE);
    mButton->signal_clicked().connect([this] { installAction(); });
    place(*mButton, buttonFrame);

    mView->show_all();
    mView->queue_draw();
}

void SetupEnvViewCtrl::setButtonText(const std::string& text) {
    if (mButton) mButton->setText(text, ColorUtils::UIColor(0x2380F5, 1), TextAlignment::CENTER);
}

void SetupEnvViewCtrl::gotoNextPage() {
    // A copy: the callback may close the window that owns this page.
    if (auto next = mGotoNextPage) next();
}

void SetupEnvViewCtrl::installAction() {
    // Also stops a call that arrives while an install is running, when the button is insensitive.
    if (!mButton || !mButton->get_sensitive()) return;
    setButtonText(INSTALLING_TITLE);
    // One install at a time: the button takes no press until this one has ended.
    mButton->set_sensitive(false);
    std::weak_ptr<bool> alive = mAlive;
    // The background part only carries this along and does not use it. The page is touched on the
    // main queue, after the flag has been checked.
    LmGCDQueue::dispatchGlobal([this, alive] {
        const bool ok = AudioEnv::getInstance().copyAudioDriver();
        MainQueue::post([this, alive, ok] {
            auto live = alive.lock();
            if (!live || !*live) return;  // the window was closed meanwhile
            if (ok) {
                gotoNextPage();  // may close the window: nothing of the page is touched after it
                return;
            }
            // Only a failure makes the button usable again, so the user can retry.
            setButtonText(INSTALL_TITLE);
            mButton->set_sensitive(true);
        });
    });
}

// ---- the window ----

SetupEnvWindow::SetupEnvWindow() = default;

SetupEnvWindow::~SetupEnvWindow() {
    // Takes the page's widget out of the window while both still exist, since mCtrl owns that
    // widget and is destroyed later.
    if (mCtrl) remove();
}

void SetupEnvWindow::setup(std::function<void()> finish) {
    mSetupFinish = std::move(finish);
    int width = 0, height = 0;
    if (auto display = Gdk::Display::get_default()) {
        if (auto monitor = display->get_monitor(0)) {
            Gdk::Rectangle r;
            monitor->get_geometry(r);
            width = r.get_width();
            height = r.get_height();
        }
    }
    const int x = (width - SIZE) >> 1;
    const int y = (height - SIZE) >> 1;
    mFrame = NvRect{static_cast<double>(x), static_cast<double>(y), SIZE, SIZE};

    // Closable; no zoom or miniaturise button.
    set_deletable(true);
    set_resizable(false);
    set_type_hint(Gdk::WINDOW_TYPE_HINT_DIALOG);

    mCtrl = std::make_unique<SetupEnvViewCtrl>();
    mCtrl->configure(
        [this] {
            // Called through a copy, so the function outlives a callback that replaces or destroys
            // mSetupFinish.
            if (auto f = mSetupFinish) f();
        },
        NvRect{0, 0, SIZE, SIZE});
    add(mCtrl->view());

    set_default_size(SIZE, SIZE);
    set_size_request(SIZE, SIZE);
    // The screen's y grows upward from its bottom edge; the window system's from its top.
    move(x, height - y - SIZE);
    mCtrl->view().queue_draw();
}
