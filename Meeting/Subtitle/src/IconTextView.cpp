/*
 * Paints a flat button holding an optional icon and a text label, over a rounded background of its
 * own. The setters store font, text, colour and alignment, and applyTitle rebuilds the label from
 * that stored state, so they may be called in any order. Size comes from the size request where
 * one is set, otherwise from the button's content.
 */
#include "Subtitle/IconTextView.h"

#include <gtkmm/cssprovider.h>
#include <gtkmm/stylecontext.h>
#include <pangomm/attributes.h>
#include <pangomm/attrlist.h>

#include <cmath>

#include "SubtitleInternal.h"

namespace {
constexpr double CORNER_RADIUS = 1.0;
}  // namespace

IconTextView::IconTextView(const NvRect& frame) {
    set_relief(Gtk::RELIEF_NONE);
    set_can_focus(false);
    // The button draws only what this class paints: no theme frame, padding or hover background.
    auto css = Gtk::CssProvider::create();
    css->load_from_data(
        "button, button:hover, button:active, button:checked { background: none; border: none; box-shadow: none;"
        " padding: 0; margin: 0; min-width: 0; min-height: 0; outline: none; text-shadow: none;"
        " -gtk-icon-shadow: none; }");
    get_style_context()->add_provider(css, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    // A frame of 0 by 0 leaves the size request unset at -1, so the button keeps its natural size;
    // 80 by 24 fixes both dimensions.
    if (frame.width > 0 || frame.height > 0) {
        set_size_request(std::max(0, static_cast<int>(frame.width)), std::max(0, static_cast<int>(frame.height)));
    }
    mLabel.set_hexpand(true);
    mLabel.set_xalign(0.0f);
    mBox.pack_start(mImage, Gtk::PACK_SHRINK);
    mBox.pack_start(mLabel, Gtk::PACK_EXPAND_WIDGET);
    add(mBox);
    // The image is not shown here: it stays hidden until setIcon finds a picture, and takes no
    // room in the box meanwhile.
    mBox.show();
    mLabel.show();
}

IconTextView::~IconTextView() = default;

void IconTextView::setTextFont(const SubtitleFont& font) {
    mFont = font;
    applyTitle();
}

void IconTextView::setText(const std::string& text, const NvColor& color) { setText(text, color, TextAlignment::LEFT); }

void IconTextView::setText(const std::string& text, const NvColor& color, TextAlignment alignment) {
    mText = AttributedString(text).string();
    mTextColor = color;
    mAlignment = alignment;
    applyTitle();
}

// Builds a fresh attribute list on each call; set_attributes replaces the earlier one, so no old
// font or colour lingers.
void IconTextView::applyTitle() {
    mLabel.set_text(mText);
    Pango::AttrList attrs;
    if (mFont) {
        auto attr = Pango::Attribute::create_attr_font_desc(mFont->toPango());
        attrs.insert(attr);
    }
    if (mTextColor) {
        // Pango takes 16-bit channels. Clamping comes first because an out-of-range value would
        // wrap: 1.2 becomes 65535, and 0.5 becomes 32768 after rounding.
        const auto c16 = [](double v) { return static_cast<guint16>(std::lround(std::clamp(v, 0.0, 1.0) * 65535)); };
        auto fg = Pango::Attribute::create_attr_foreground(c16(mTextColor->red), c16(mTextColor->green),
                                                           c16(mTextColor->blue));
        attrs.insert(fg);
        auto alpha = Pango::Attribute::create_attr_foreground_alpha(c16(mTextColor->alpha));
        attrs.insert(alpha);
    }
    mLabel.set_attributes(attrs);
    // Both settings are needed: xalign places the text block within the label, while justify lines
    // up the rows of a text with several lines.
    switch (mAlignment) {
        case TextAlignment::LEFT:
            mLabel.set_xalign(0.0f);
            mLabel.set_justify(Gtk::JUSTIFY_LEFT);
            break;
        case TextAlignment::CENTER:
            mLabel.set_xalign(0.5f);
            mLabel.set_justify(Gtk::JUSTIFY_CENTER);
            break;
        case TextAlignment::RIGHT:
            mLabel.set_xalign(1.0f);
            mLabel.set_justify(Gtk::JUSTIFY_RIGHT);
            break;
    }
}

void IconTextView::setIcon(const std::string& name) {
    auto pixbuf = SubtitleImages::imageNamed(name);
    if (pixbuf) {
        mImage.set(pixbuf);
        mImage.show();
    } else {
        mImage.clear();
        mImage.hide();
    }
}

void IconTextView::setBackgroundColor(const NvColor& color) {
    mBackgroundColor = color;
    queue_draw();
}

void IconTextView::setBorderColor(const NvColor& color) {
    mBgColor = color;
    queue_resize();
}

void IconTextView::get_preferred_width_vfunc(int& minimum, int& natural) const {
    Gtk::Button::get_preferred_width_vfunc(minimum, natural);
    int w = -1, h = -1;
    get_size_request(w, h);
    // The request replaces the natural width as well as the minimum, so a long text cannot widen
    // the button. A value of -1 means no request, and the button's own measure stands.
    if (w >= 0) minimum = natural = w;
}

void IconTextView::get_preferred_height_vfunc(int& minimum, int& natural) const {
    Gtk::Button::get_preferred_height_vfunc(minimum, natural);
    int w = -1, h = -1;
    get_size_request(w, h);
    if (h >= 0) minimum = natural = h;
}

// Painting order matters: background first, then the button with its icon and label, and the
// border last so that nothing covers it.
bool IconTextView::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
    const double w = get_allocated_width();
    const double h = get_allocated_height();
    if (mBackgroundColor) {
        cr->save();
        roundedRect(cr, 0, 0, w, h, CORNER_RADIUS);
        cr->set_source_rgba(mBackgroundColor->red, mBackgroundColor->green, mBackgroundColor->blue,
                            mBackgroundColor->alpha);
        cr->fill();
        cr->restore();
    }
    Gtk::Button::on_draw(cr);
    if (mIsDrawBorder) {
        cr->save();
        cr->rectangle(0, 0, w, h);
        cr->set_line_width(BORDER_WIDTH);
        cr->set_line_cap(Cairo::LINE_CAP_SQUARE);
        cr->set_source_rgba(mBgColor.red, mBgColor.green, mBgColor.blue, mBgColor.alpha);
        cr->stroke();
        cr->restore();
    }
    return true;
}
