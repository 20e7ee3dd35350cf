/*
 * Shows an error picture, a message and a Retry button stacked around the middle of the view. The
 * children are built once in the constructor, and each size allocation places them anew from fixed
 * sizes and offsets. A click on the button goes to the handler given at creation.
 */
#include "Shell/NetworkErrorView.h"

#include <gtkmm/main.h>
#include <pangomm/attributes.h>
#include <pangomm/attrlist.h>

#include <algorithm>

#include "Subtitle/IconTextView.h"
#include "Subtitle/SubtitleTypes.h"

namespace {
constexpr int LABEL_WIDTH = 300;
constexpr int LABEL_HEIGHT = 40;
constexpr int IMAGE_WIDTH = 89;
// Offsets run from the view's centre to the child's centre, negative upwards. In a view 400 high
// at y 0 the image is centred at 140, the label covers 180 to 220 and the button 230 to 270.
constexpr int IMAGE_CENTER_OFFSET = -60;
constexpr int BUTTON_WIDTH = 100;
constexpr int BUTTON_HEIGHT = 40;
constexpr int BUTTON_CENTER_OFFSET = 50;
constexpr double FONT_SIZE = 14;

void allocateCentered(Gtk::Widget& child, const Gtk::Allocation& parent, int width, int height, int centerOffsetY) {
    // Asked first so that GTK knows the child's wishes; the box is fixed all the same.
    int minimum = 0;
    int natural = 0;
    child.get_preferred_width(minimum, natural);
    child.get_preferred_height_for_width(width, minimum, natural);
    // A 300 wide label in a parent 800 wide at x 0 starts at 400 - 150 = 250. A parent narrower
    // than the child gives a start left of the parent, so the child sticks out on both sides.
    Gtk::Allocation a(parent.get_x() + parent.get_width() / 2 - width / 2,
                      parent.get_y() + parent.get_height() / 2 + centerOffsetY - height / 2, width, height);
    child.size_allocate(a);
}
}  // namespace

NetworkErrorView::NetworkErrorView(std::function<void()> retryHandler) : mRetryHandler(std::move(retryHandler)) {
    setupSubviews();
}

NetworkErrorView::~NetworkErrorView() = default;

NetworkErrorView* NetworkErrorView::createManaged(std::function<void()> retryHandler) {
    // Plain-GTK programs start GTK themselves; the C++ wrappers need their own set-up once.
    Gtk::Main::init_gtkmm_internals();
    // A managed widget belongs to the container it is added to, so the caller must not delete it.
    return Gtk::manage(new NetworkErrorView(std::move(retryHandler)));
}

void NetworkErrorView::setupSubviews() {
    mLabel.set_text(MESSAGE);
    Pango::AttrList attributes;
    auto black = Pango::Attribute::create_attr_foreground(0, 0, 0);
    attributes.insert(black);
    auto font = Pango::Attribute::create_attr_font_desc(SubtitleFont::userFontOfSize(FONT_SIZE).toPango());
    attributes.insert(font);
    mLabel.set_attributes(attributes);
    mLabel.set_selectable(false);
    mLabel.set_line_wrap(true);
    mLabel.set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
    mLabel.set_lines(-1);
    mLabel.set_justify(Gtk::JUSTIFY_CENTER);
    mLabel.set_size_request(LABEL_WIDTH, LABEL_HEIGHT);
    // This only makes the label a child; its real place comes from on_size_allocate().
    put(mLabel, 0, 0);

    // If the image cannot be found, mImage stays empty and its height counts as 0.
    if (auto image = SubtitleImages::imageNamed(IMAGE_NAME)) mImage.set(image);
    const int imageHeight = mImage.get_pixbuf() ? mImage.get_pixbuf()->get_height() : 0;
    mImage.set_size_request(IMAGE_WIDTH, imageHeight);
    put(mImage, 0, 0);

    mRetryButton = std::make_unique<IconTextView>(NvRect{0, 0, BUTTON_WIDTH, BUTTON_HEIGHT});
    mRetryButton->setText("Retry", NvColor{0.5, 0.5, 0.5, 1.0}, TextAlignment::CENTER);
    mRetryButton->setTextFont(SubtitleFont::userFontOfSize(FONT_SIZE));
    mRetryButton->setIsDrawBorder(true);
    mRetryButton->signal_clicked().connect(sigc::mem_fun(*this, &NetworkErrorView::onActionRetry));
    put(*mRetryButton, 0, 0);
    show_all_children();
}

void NetworkErrorView::onActionRetry() {
    // An empty handler is allowed and makes the click do nothing.
    if (mRetryHandler) mRetryHandler();
}

void NetworkErrorView::on_size_allocate(Gtk::Allocation& allocation) {
    // The base class's handler is not called, so the 0, 0 given to put() never moves the children
    // back to the corner.
    set_allocation(allocation);
    if (mLabel.get_visible()) allocateCentered(mLabel, allocation, LABEL_WIDTH, LABEL_HEIGHT, 0);
    if (mImage.get_visible()) {
        const int imageHeight = mImage.get_pixbuf() ? mImage.get_pixbuf()->get_height() : 0;
        allocateCentered(mImage, allocation, IMAGE_WIDTH, imageHeight, IMAGE_CENTER_OFFSET);
    }
    if (mRetryButton->get_visible()) allocateCentered(*mRetryButton, allocation, BUTTON_WIDTH, BUTTON_HEIGHT, BUTTON_CENTER_OFFSET);
}
