#pragma once
// A button showing an optional named image to the left of a coloured, aligned title, on a background
// colour, with an optional 1.5-point border stroked around it. Main thread only.
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>

#include <optional>
#include <string>

#include "Subtitle/SubtitleExport.h"
#include "Subtitle/SubtitleTypes.h"

class MEETINGSUBTITLE_EXPORT IconTextView : public Gtk::Button {
public:
    static constexpr double BORDER_WIDTH = 1.5;

    explicit IconTextView(const NvRect& frame = {});
    ~IconTextView() override;

    void setTextFont(const SubtitleFont& font);
    // Left-aligned title.
    void setText(const std::string& text, const NvColor& color);
    void setText(const std::string& text, const NvColor& color, TextAlignment alignment);
    // The image of that name from the resources; none when no image has that name.
    void setIcon(const std::string& name);
    void setBackgroundColor(const NvColor& color);
    // The border's colour, shown at the next redraw.
    void setBorderColor(const NvColor& color);

    const NvColor& bgColor() const { return mBgColor; }
    void setBgColor(const NvColor& color) { mBgColor = color; }
    bool isDrawBorder() const { return mIsDrawBorder; }
    // Shown at the next redraw.
    void setIsDrawBorder(bool on) { mIsDrawBorder = on; }

    std::string text() const { return mText; }
    std::optional<NvColor> textColor() const { return mTextColor; }
    TextAlignment alignment() const { return mAlignment; }
    std::optional<NvColor> backgroundColor() const { return mBackgroundColor; }
    bool hasIcon() const { return static_cast<bool>(mImage.get_pixbuf()); }
    Gtk::Label& titleLabel() { return mLabel; }

protected:
    // A size set by the owner is kept even when the title is wider.
    void get_preferred_width_vfunc(int& minimum, int& natural) const override;
    void get_preferred_height_vfunc(int& minimum, int& natural) const override;
    bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;

private:
    void applyTitle();

    Gtk::Box mBox{Gtk::ORIENTATION_HORIZONTAL, 4};
    Gtk::Image mImage;
    Gtk::Label mLabel;
    std::string mText;
    std::optional<NvColor> mTextColor;
    std::optional<SubtitleFont> mFont;
    TextAlignment mAlignment = TextAlignment::LEFT;
    std::optional<NvColor> mBackgroundColor;
    NvColor mBgColor{1.0, 1.0, 1.0, 1.0};
    bool mIsDrawBorder = false;
};
