#pragma once
// The transcript area with one speaker: a main line of recognised speech and, below it, a translation
// line that takes room only while translation display is on. Main thread only.
#include <memory>

#include "Subtitle/TranscriptView.h"

class MEETINGSUBTITLE_EXPORT SingleRoleView : public TranscriptView {
public:
    static constexpr std::int32_t MARGIN_LEFT = 15;

    explicit SingleRoleView(const NvRect& frame);
    ~SingleRoleView() override;

    void updateText(std::uint8_t role, const std::optional<std::string>& text, bool eof, bool isMouseEntered);
    void updateTransText(std::uint8_t role, const std::optional<std::string>& text, bool isMouseEntered, bool isEof);
    // Final sentences of the main line; what the translation line displays.
    std::string getTextA() const { return mBufferA.string(); }
    std::string getTextATrans() const { return mTextViewATrans ? mTextViewATrans->string() : std::string(); }
    std::uint8_t getRoleA() const { return mRoleA; }

    void actionChangeFont(const SubtitleFont& font);
    void actionChangeColor(const NvColor& color);
    void actionTransOn(bool on);

    // Heights and frames for a view of that size, with the stored preferences of this moment.
    void initParams(const NvRect& rect);
    void setFrame(const NvRect& frame);
    // The translation line's frame, under the main line's current frame.
    NvRect transFrame() const;

    ScrollerTextView& textViewA();
    ScrollerTextView& textViewATrans();
    const AttributedString& bufferA() const { return mBufferA; }
    const AttributedString& bufferATrans() const { return mBufferATrans; }
    const NvRect& roleFrame() const { return mRoleFrame; }
    std::int32_t marginLeft() const { return mMarginLeft; }
    std::int32_t itemHeight() const { return mItemHeight; }
    std::int32_t transHeight() const { return mTransHeight; }

private:
    std::uint8_t mRoleA = 0;
    std::unique_ptr<ScrollerTextView> mTextViewA;
    AttributedString mBufferA;
    std::unique_ptr<ScrollerTextView> mTextViewATrans;
    AttributedString mBufferATrans;
    NvRect mRoleFrame;
    std::int32_t mMarginLeft = 0;
    std::int32_t mItemHeight = 0;
    std::int32_t mTransHeight = 0;
};
