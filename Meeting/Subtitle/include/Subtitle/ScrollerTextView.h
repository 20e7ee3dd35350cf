#pragma once
// One scrolling line of transcript text: a read-only, unselectable text view in a scrolled window
// without scroll bars. Its owner formats the text with the line's font and colour (applied as text
// tags), scrolls it to the end, asks whether it lies far down, and trims the oldest half of a long
// buffer. Main thread only.
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/textview.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Subtitle/SubtitleExport.h"
#include "Subtitle/SubtitleTypes.h"

class MEETINGSUBTITLE_EXPORT ScrollerTextView : public Gtk::ScrolledWindow {
public:
    explicit ScrollerTextView(const NvRect& frame);
    ~ScrollerTextView() override;

    // The formatting font and the text view's font; answers the font's default line height in points.
    double setTextFont(const SubtitleFont& font);
    // The formatting colour and the text view's text colour.
    void setColor(const NvColor& color);
    // The text (absent: empty) with the cached font and colour, each only when set.
    AttributedString formatAttrString(const std::optional<std::string>& text) const;
    // Shows exactly this content.
    void setAttributedString(const AttributedString& text);
    // Scrolls so that the range (UTF-16 units) is visible; a location at the end scrolls to the end.
    void scrollRangeToVisible(std::int64_t location, std::int64_t length);
    // Whether at least five visible heights of text lie above the visible part.
    bool checkScroll() const;
    // Cuts the first half of a buffer longer than 500 UTF-16 units and 500 words.
    static void removeHalfNoVisibleText(AttributedString* buffer);

    std::string string() const;
    std::optional<SubtitleFont> font() const { return mViewFont; }
    std::optional<NvColor> textColor() const { return mViewColor; }
    // The scroll view's own background colour; the line never draws it.
    void setBackgroundColor(const NvColor& color) { mBackgroundColor = color; }
    std::optional<NvColor> backgroundColor() const { return mBackgroundColor; }

    Gtk::TextView& textView() { return mTextView; }
    const std::optional<SubtitleFont>& cacheFont() const { return mCacheFont; }
    void setCacheFont(const std::optional<SubtitleFont>& font) { mCacheFont = font; }
    const std::optional<NvColor>& cacheTextColor() const { return mCacheTextColor; }
    void setCacheTextColor(const std::optional<NvColor>& color) { mCacheTextColor = color; }

    // The frame given at construction or by setFrame (bottom-left origin in the parent).
    const NvRect& frame() const { return mFrame; }
    void setFrame(const NvRect& frame) { mFrame = frame; }

private:
    Glib::RefPtr<Gtk::TextTag> tagFor(const AttributedString::Run& run);

    NvRect mFrame;
    Gtk::TextView mTextView;
    std::optional<SubtitleFont> mCacheFont;
    std::optional<NvColor> mCacheTextColor;
    std::optional<SubtitleFont> mViewFont;
    std::optional<NvColor> mViewColor;
    std::optional<NvColor> mBackgroundColor;
    std::map<std::string, Glib::RefPtr<Gtk::TextTag>> mTags;
    // What the text view shows, run by run, and its length in characters.
    struct ShownRun {
        std::string text;
        Glib::RefPtr<Gtk::TextTag> tag;
    };
    std::vector<ShownRun> mShown;
    long mShownChars = 0;
    Glib::RefPtr<Gtk::TextMark> mScrollMark;
    // Scrolled to the end: stays there while GTK finishes laying out lines above.
    bool mFollowEnd = false;
};
