/*
 * Shows one role's text with its translation underneath, each in a scrolling line with its own
 * attributed buffer. initParams turns the panel size and the full-screen and translation
 * preferences into heights and the main frame, and the translation's frame is derived from the
 * main line's. The main line therefore has to be built or moved first. Text, font and translation
 * changes go through helpers that take a line together with its buffer.
 */
#include "Subtitle/SingleRoleView.h"

#include "Model/store/PrefHelper.h"
#include "Subtitle/SubtitleLayout.h"
#include "SubtitleInternal.h"

SingleRoleView::SingleRoleView(const NvRect& frame) : TranscriptView(frame, "SingleRoleView") {
    // initParams reads the margin, and the lines built below read the frames it computes, so this
    // order must stay.
    mMarginLeft = MARGIN_LEFT;
    initParams(frame);
    textViewA();
    textViewATrans();
    mBufferA.clear();
    mBufferATrans.clear();
}

SingleRoleView::~SingleRoleView() = default;

ScrollerTextView& SingleRoleView::textViewA() {
    if (!mTextViewA) {
        mTextViewA = buildLine(*this, mRoleFrame, mFrame.height, SubtitleFont::userFontOfSize(MAIN_FONT_SIZE), false);
    }
    return *mTextViewA;
}

ScrollerTextView& SingleRoleView::textViewATrans() {
    if (!mTextViewATrans) mTextViewATrans = buildLine(*this, transFrame(), mFrame.height, transFont(), true);
    return *mTextViewATrans;
}

NvRect SingleRoleView::transFrame() const {
    // Until the main line exists its computed frame stands in for it.
    const NvRect main = mTextViewA ? mTextViewA->frame() : mRoleFrame;
    return SubtitleLayout::singleRoleTransFrame(main, mTransHeight);
}

void SingleRoleView::initParams(const NvRect& rect) {
    // The height comes from the argument but the width from mFrame, so mFrame must be up to date
    // before this call.
    const SingleRoleLayout l = SubtitleLayout::singleRole(rect.height, mFrame.width, mMarginLeft,
                                                          PrefHelper::isFullScreenOn(), PrefHelper::isTransOn());
    mItemHeight = l.itemHeight;
    mTransHeight = l.transHeight;
    mRoleFrame = l.roleFrame;
}

void SingleRoleView::setFrame(const NvRect& frame) {
    setFrameBase(frame);
    initParams(frame);
    // Must precede transFrame(), which reads the main line's frame back to place the translation
    // below it.
    textViewA().setFrame(mRoleFrame);
    placeInFixed(*this, textViewA(), mRoleFrame, mFrame.height);
    const NvRect trans = transFrame();
    textViewATrans().setFrame(trans);
    placeInFixed(*this, textViewATrans(), trans, mFrame.height);
}

void SingleRoleView::updateText(std::uint8_t role, const std::optional<std::string>& text, bool eof,
                                bool isMouseEntered) {
    mRoleA = role;
    updateLine(textViewA(), mBufferA, text, eof, isMouseEntered);
}

void SingleRoleView::updateTransText(std::uint8_t role, const std::optional<std::string>& text,
                                     bool isMouseEntered, bool isEof) {
    mRoleA = role;
    updateLine(textViewATrans(), mBufferATrans, text, isEof, isMouseEntered);
}

void SingleRoleView::actionChangeFont(const SubtitleFont& font) { changeLineFont(mTextViewA.get(), mBufferA, font); }

void SingleRoleView::actionChangeColor(const NvColor& color) { textViewA().setBackgroundColor(color); }

void SingleRoleView::actionTransOn(bool on) { switchTransLine(textViewATrans(), mBufferATrans, on); }
