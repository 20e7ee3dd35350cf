/*
 * Shows two speakers, each with a head icon, a transcript line and a translation line. initParams
 * takes the frames from SubtitleLayout, and the accessors create each widget on first use at those
 * frames. The constructor calls all the accessors, so later code can rely on the widgets being
 * there. Text updates choose a speaker by role number, while setFrame recomputes the frames and
 * moves the existing widgets.
 */
#include "Subtitle/MultiRoleView.h"

#include <algorithm>
#include <cmath>

#include "Model/store/PrefHelper.h"
#include "Subtitle/SubtitleLayout.h"
#include "SubtitleInternal.h"

namespace {
constexpr const char* HEAD_A = "icon_head_blue";
constexpr const char* HEAD_B = "icon_head_green";
}  // namespace

// References to one speaker's widgets and buffers inside the view, gathered so that both update
// methods share one role lookup. It must not outlive the view.
struct MultiRoleView::Speaker {
    ScrollerTextView& line;
    AttributedString& buffer;
    ScrollerTextView& transLine;
    AttributedString& transBuffer;
};

MultiRoleView::MultiRoleView(const NvRect& frame) : TranscriptView(frame, "MultiRoleView") {
    // Measured before initParams, which feeds the size into the layout. Only the first icon is
    // measured, and its size serves both heads.
    if (auto head = SubtitleImages::imageNamed(HEAD_A)) {
        mHeadImgWidth = head->get_width();
        mHeadImgHeight = head->get_height();
    }
    mHeadImgTextPadding = HEAD_IMG_TEXT_PADDING;
    initParams(frame);
    // Must be set before the transcript lines are created, since mainLine hands mFont to
    // buildLine.
    mFont = SubtitleFont::userFontOfSize(MAIN_FONT_SIZE);
    headImageA();
    textViewA();
    textViewATrans();
    headImageB();
    textViewB();
    textViewBTrans();
}

MultiRoleView::~MultiRoleView() = default;

// Height comes from the argument but width from mFrame, so mFrame must be current before this
// runs. The full-screen and translation preferences are read on each call; a change in them
// reaches the frames only through another call.
void MultiRoleView::initParams(const NvRect& rect) {
    const MultiRoleLayout l =
        SubtitleLayout::multiRole(rect.height, mFrame.width, mHeadImgWidth, mHeadImgHeight, mHeadImgTextPadding,
                                  PrefHelper::isFullScreenOn(), PrefHelper::isTransOn());
    mContentHeight = l.contentHeight;
    mItemHeight = l.itemHeight;
    mTransHeight = l.transHeight;
    mHeadImgHeight = l.headImgHeight;
    mHeadAFrame = l.headAFrame;
    mRoleAFrame = l.roleAFrame;
    mRoleATransFrame = l.roleATransFrame;
    mHeadBFrame = l.headBFrame;
    mRoleBFrame = l.roleBFrame;
    mRoleBTransFrame = l.roleBTransFrame;
}

NvRect MultiRoleView::rowLineFrame(const NvRect& rowFrame) const {
    return SubtitleLayout::rowLineFrame(rowFrame, mItemHeight, mHeadImgWidth, mHeadImgTextPadding);
}

void MultiRoleView::placeHead(Gtk::Image& image, const char* name, const NvRect& frame) {
    // The icon is drawn in its frame, scaled down proportionally when it does not fit.
    auto pixbuf = SubtitleImages::imageNamed(name);
    const int fw = std::max(0, static_cast<int>(frame.width));
    const int fh = std::max(0, static_cast<int>(frame.height));
    if (pixbuf && fw > 0 && fh > 0 && (pixbuf->get_width() > fw || pixbuf->get_height() > fh)) {
        // The smaller ratio keeps the whole icon inside. A 48 by 48 icon in a 24 by 16 frame gets
        // min(0.5, 0.333) and becomes 16 by 16. Icons that already fit are not enlarged.
        const double scale = std::min(static_cast<double>(fw) / pixbuf->get_width(),
                                      static_cast<double>(fh) / pixbuf->get_height());
        // At least one pixel per side, as a thin icon could round to zero: 100 by 2 in a 10 by 10
        // frame would give 10 by 0, and gives 10 by 1.
        pixbuf = pixbuf->scale_simple(std::max(1, static_cast<int>(std::lround(pixbuf->get_width() * scale))),
                                      std::max(1, static_cast<int>(std::lround(pixbuf->get_height() * scale))),
                                      Gdk::INTERP_BILINEAR);
    }
    if (pixbuf && fw > 0 && fh > 0) {
        image.set(pixbuf);
    } else {
        image.clear();
    }
    placeInFixed(*this, image, frame, mFrame.height);
}

// The frame counts only on the first call. Later moves go through placeHead, as setFrame does.
Gtk::Image& MultiRoleView::headImage(std::unique_ptr<Gtk::Image>& image, const char* name, const NvRect& frame) {
    if (!image) {
        image = std::make_unique<Gtk::Image>();
        placeHead(*image, name, frame);
        image->show();
    }
    return *image;
}

// Two coordinate systems meet here: the row is placed within this view, the line within the row.
// Each placement is therefore given the height of its own container.
void MultiRoleView::placeRow(Gtk::Fixed& row, ScrollerTextView& line, const NvRect& rowFrame) {
    placeInFixed(*this, row, rowFrame, mFrame.height);
    const NvRect inRow = rowLineFrame(rowFrame);
    line.setFrame(inRow);
    placeInFixed(row, line, inRow, rowFrame.height);
}

// Row and line are created together, so a line that exists implies a row that exists. Like
// headImage, it ignores the frame once they are there.
ScrollerTextView& MultiRoleView::mainLine(std::unique_ptr<Gtk::Fixed>& row, std::unique_ptr<ScrollerTextView>& line,
                                          const NvRect& rowFrame) {
    if (!line) {
        row = std::make_unique<Gtk::Fixed>();
        placeInFixed(*this, *row, rowFrame, mFrame.height);
        row->show();
        line = buildLine(*row, rowLineFrame(rowFrame), rowFrame.height, mFont, false);
    }
    return *line;
}

ScrollerTextView& MultiRoleView::transLine(std::unique_ptr<ScrollerTextView>& line, const NvRect& frame) {
    if (!line) line = buildLine(*this, frame, mFrame.height, transFont(), true);
    return *line;
}

Gtk::Image& MultiRoleView::headImageA() { return headImage(mHeadImageA, HEAD_A, mHeadAFrame); }
Gtk::Image& MultiRoleView::headImageB() { return headImage(mHeadImageB, HEAD_B, mHeadBFrame); }
ScrollerTextView& MultiRoleView::textViewA() { return mainLine(mRowA, mTextViewA, mRoleAFrame); }
ScrollerTextView& MultiRoleView::textViewB() { return mainLine(mRowB, mTextViewB, mRoleBFrame); }
ScrollerTextView& MultiRoleView::textViewATrans() { return transLine(mTextViewATrans, mRoleATransFrame); }
ScrollerTextView& MultiRoleView::textViewBTrans() { return transLine(mTextViewBTrans, mRoleBTransFrame); }

void MultiRoleView::setFrame(const NvRect& frame) {
    // Comes first because initParams reads mFrame.width and the placements below read
    // mFrame.height.
    setFrameBase(frame);
    initParams(frame);
    placeHead(headImageA(), HEAD_A, mHeadAFrame);
    // The row pointer is dereferenced unchecked, which holds because the constructor has already
    // created both rows. Argument evaluation order gives no promise that textViewA() would create
    // it in time.
    placeRow(*mRowA, textViewA(), mRoleAFrame);
    textViewATrans().setFrame(mRoleATransFrame);
    placeInFixed(*this, textViewATrans(), mRoleATransFrame, mFrame.height);
    placeHead(headImageB(), HEAD_B, mHeadBFrame);
    placeRow(*mRowB, textViewB(), mRoleBFrame);
    textViewBTrans().setFrame(mRoleBTransFrame);
    placeInFixed(*this, textViewBTrans(), mRoleBTransFrame, mFrame.height);
}

// Only roles 0 and 1 have a place here; for any other number the result is empty and the callers
// drop the update.
std::optional<MultiRoleView::Speaker> MultiRoleView::speakerFor(std::uint8_t role) {
    if (role == 0) return Speaker{textViewA(), mBufferA, textViewATrans(), mBufferATrans};
    if (role == 1) return Speaker{textViewB(), mBufferB, textViewBTrans(), mBufferBTrans};
    return std::nullopt;
}

void MultiRoleView::updateText(std::uint8_t role, const std::optional<std::string>& text, bool eof,
                               bool isMouseEntered) {
    if (auto s = speakerFor(role)) updateLine(s->line, s->buffer, text, eof, isMouseEntered);
}

void MultiRoleView::updateTransText(std::uint8_t role, const std::optional<std::string>& text, bool isMouseEntered,
                                    bool isEof) {
    if (auto s = speakerFor(role)) updateLine(s->transLine, s->transBuffer, text, isEof, isMouseEntered);
}

// Applies to the transcript lines only; the translation lines keep the font from transFont().
void MultiRoleView::actionChangeFont(const SubtitleFont& font) {
    changeLineFont(mTextViewA.get(), mBufferA, font);
    changeLineFont(mTextViewB.get(), mBufferB, font);
}

void MultiRoleView::actionChangeColor(const NvColor& color) {
    textViewA().setBackgroundColor(color);
    textViewB().setBackgroundColor(color);
}

// Frames stay as last computed: the translation preference affects the layout at the next
// setFrame.
void MultiRoleView::actionTransOn(bool on) {
    switchTransLine(textViewATrans(), mBufferATrans, on);
    switchTransLine(textViewBTrans(), mBufferBTrans, on);
}
