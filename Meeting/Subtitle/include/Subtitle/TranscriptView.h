#pragma once
// What the one- and two-speaker transcript views share: their frame, the redraw of one line from its
// committed buffer plus provisional text, the update and font-change rules, and the life-cycle log
// lines. Main thread only.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Subtitle/FramedFixed.h"
#include "Subtitle/ScrollerTextView.h"
#include "Subtitle/SubtitleExport.h"
#include "Subtitle/SubtitleTypes.h"

class MEETINGSUBTITLE_EXPORT TranscriptView : public FramedFixed {
public:
    // Light blue of the text still being recognised.
    static constexpr NvColor PROVISIONAL_COLOR{108.0 / 255, 185.0 / 255, 238.0 / 255, 1.0};
    static constexpr double MAIN_FONT_SIZE = 20;
    static constexpr double TRANS_FONT_SIZE_WINDOW = 14;
    static constexpr double TRANS_FONT_SIZE_FULL_SCREEN = 16;

    ~TranscriptView() override;

    // Redraws line `view` with the committed buffer followed by `message` in light blue, and
    // scrolls it to the end. The buffer is not changed.
    static void appendMessage(const std::optional<std::string>& message, ScrollerTextView* view,
                              const AttributedString& committed);

    // Takes the view out of its parent container.
    void removeFromSuperview();
    std::string description() const;

protected:
    TranscriptView(const NvRect& frame, const char* className);

    // One update of a line: trims a far-scrolled buffer unless the pointer is over the panel, then
    // commits final text or shows provisional text after the buffer.
    static void updateLine(ScrollerTextView& line, AttributedString& buffer, const std::optional<std::string>& text,
                           bool eof, bool isMouseEntered);
    // Renews the buffer's formatting with the new font and redraws the line without provisional text.
    static void changeLineFont(ScrollerTextView* line, AttributedString& buffer, const SubtitleFont& font);
    // A translation line: hidden (with its buffer emptied) or shown.
    static void switchTransLine(ScrollerTextView& line, AttributedString& buffer, bool on);
    static SubtitleFont transFont();
    // A white line in that font, placed in `parent` (`parentHeight` high). A translation line is shown
    // and hidden by the translation switch only, never by a show_all of the panel.
    static std::unique_ptr<ScrollerTextView> buildLine(Gtk::Fixed& parent, const NvRect& frame, double parentHeight,
                                                       const SubtitleFont& font, bool translation);

    const char* mClassName;
};
