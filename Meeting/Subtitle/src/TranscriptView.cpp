/*
 * Draws subtitle lines as committed text followed by a provisional tail. A line is a scrolling
 * text view paired with a caller-owned buffer that receives only final text. updateLine may trim
 * and extend that buffer, then appendMessage redraws the whole view from it, adding interim text
 * only to the drawn copy. The next interim result therefore replaces the last one instead of
 * piling up behind it.
 */
#include "Subtitle/TranscriptView.h"

#include <cstdio>

#include "Model/store/PrefHelper.h"
#include "NvCommonLib/NvLog.h"
#include "SubtitleInternal.h"

// The name is kept as a bare pointer and read again by the destructor's log, so it must outlive
// the view, as a string literal does.
TranscriptView::TranscriptView(const NvRect& frame, const char* className) : FramedFixed(frame), mClassName(className) {
    NVLOG_LI("init %s", description().c_str());
}

TranscriptView::~TranscriptView() { NVLOG_LI("dealloc %s", description().c_str()); }

std::string TranscriptView::description() const {
    char buf[160];
    std::snprintf(buf, sizeof buf, "<%s: %p; frame = (%g %g; %g %g)>", mClassName, static_cast<const void*>(this),
                  mFrame.x, mFrame.y, mFrame.width, mFrame.height);
    return buf;
}

void TranscriptView::removeFromSuperview() {
    if (auto* parent = get_parent()) parent->remove(*this);
    NVLOG_LI("removeFromSuperview %s", description().c_str());
}

void TranscriptView::appendMessage(const std::optional<std::string>& message, ScrollerTextView* view,
                                   const AttributedString& committed) {
    AttributedString shown = committed;
    if (message) {
        AttributedString provisional(*message);
        if (view && view->font()) provisional.addFont(*view->font());
        provisional.addColor(PROVISIONAL_COLOR);
        shown.append(provisional);
    }
    if (!view) return;
    view->setAttributedString(shown);
    // An empty range at the very end, counted in UTF-16 units, brings the newest text into view.
    view->scrollRangeToVisible(utf16Length(view->string()), 0);
}

void TranscriptView::updateLine(ScrollerTextView& line, AttributedString& buffer,
                                const std::optional<std::string>& text, bool eof, bool isMouseEntered) {
    // Trimming comes before the new text is added and is skipped while the mouse is over the line,
    // so hovered text is not cut away.
    if (!isMouseEntered && line.checkScroll()) ScrollerTextView::removeHalfNoVisibleText(&buffer);
    if (eof) {
        // Interim "he", interim "hello", then final "hello." leaves just "hello." in the buffer.
        buffer.append(line.formatAttrString(text));
        appendMessage(std::nullopt, &line, buffer);
    } else {
        appendMessage(text, &line, buffer);
    }
}

void TranscriptView::changeLineFont(ScrollerTextView* line, AttributedString& buffer, const SubtitleFont& font) {
    const std::string plain = buffer.string();
    if (!line) return;
    line->setTextFont(font);
    // The plain copy was taken before the clear, so the same characters return with attributes
    // rebuilt by the line.
    const AttributedString formatted = line->formatAttrString(plain);
    buffer.clear();
    buffer.append(formatted);
    appendMessage(std::nullopt, line, buffer);
}

void TranscriptView::switchTransLine(ScrollerTextView& line, AttributedString& buffer, bool on) {
    if (on) {
        line.show();
    } else {
        line.hide();
        // Committed translations are dropped here, so switching on again cannot redraw them from
        // this buffer.
        buffer.clear();
    }
}

SubtitleFont TranscriptView::transFont() {
    return SubtitleFont::userFontOfSize(PrefHelper::isFullScreenOn() ? TRANS_FONT_SIZE_FULL_SCREEN
                                                                     : TRANS_FONT_SIZE_WINDOW);
}


std::unique_ptr<ScrollerTextView> TranscriptView::buildLine(Gtk::Fixed& parent, const NvRect& frame,
                                                            double parentHeight, const SubtitleFont& font,
                                                            bool translation) {
    auto line = std::make_unique<ScrollerTextView>(frame);
    placeInFixed(parent, *line, frame, parentHeight);
    // Keeps a show_all() on an ancestor from revealing a translation line that was switched off.
    if (translation) line->set_no_show_all(true);
    line->show();
    line->setTextFont(font);
    line->setColor(whiteColor());
    return line;
}
