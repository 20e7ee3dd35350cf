/*
 * Keeps a parallel set of head, row, lines, buffers and frames for each of two speakers and routes
 * incoming text to one set by role. The widgets sit behind owning pointers that can be null, so a
 * speaker's text and layout can exist without its widgets. Layout numbers and frames are stored as
 * members, and the private helpers take a frame from the caller to make or place a widget. A
 * change to one speaker's members normally needs its twin in the other's.
 */
#pragma once
// The transcript area with two speakers, A (role 0, blue head icon) and B (role 1, green head icon):
// each with a main line inside a row view and a translation line below it. Main thread only.
#include <gtkmm/image.h>

#include <memory>

#include "Subtitle/TranscriptView.h"

class MEETINGSUBTITLE_EXPORT MultiRoleView : public TranscriptView {
public:
    static constexpr std::int32_t HEAD_IMG_TEXT_PADDING = 10;

    explicit MultiRoleView(const NvRect& frame);
    ~MultiRoleView() override;

    // Role 0 goes to speaker A, role 1 to speaker B; other roles change nothing.
    void updateText(std::uint8_t role, const std::optional<std::string>& text, bool eof, bool isMouseEntered);
    // The two flags come in the opposite order to updateText: pointer state first, end of line
    // second. Both are bool, so swapped arguments compile without a warning.
    void updateTransText(std::uint8_t role, const std::optional<std::string>& text, bool isMouseEntered, bool isEof);
    // Read from the buffer, so the result does not depend on the line widget existing.
    std::string getTextA() const { return mBufferA.string(); }
    // Read from the translation widget, not from mBufferATrans; an empty string while that widget
    // has not been made.
    std::string getTextATrans() const { return mTextViewATrans ? mTextViewATrans->string() : std::string(); }
    std::string getTextB() const { return mBufferB.string(); }
    std::string getTextBTrans() const { return mTextViewBTrans ? mTextViewBTrans->string() : std::string(); }

    void actionChangeFont(const SubtitleFont& font);
    void actionChangeColor(const NvColor& color);
    void actionTransOn(bool on);

    void initParams(const NvRect& rect);
    void setFrame(const NvRect& frame);

    // The font new main lines get; setting it leaves existing lines alone.
    const SubtitleFont& font() const { return mFont; }
    void setFont(const SubtitleFont& font) { mFont = font; }

    Gtk::Image& headImageA();
    Gtk::Image& headImageB();
    ScrollerTextView& textViewA();
    ScrollerTextView& textViewATrans();
    ScrollerTextView& textViewB();
    ScrollerTextView& textViewBTrans();
    const AttributedString& bufferA() const { return mBufferA; }
    const AttributedString& bufferB() const { return mBufferB; }
    const AttributedString& bufferATrans() const { return mBufferATrans; }
    const AttributedString& bufferBTrans() const { return mBufferBTrans; }

    std::int32_t contentHeight() const { return mContentHeight; }
    std::int32_t itemHeight() const { return mItemHeight; }
    std::int32_t transHeight() const { return mTransHeight; }
    std::int32_t headImgWidth() const { return mHeadImgWidth; }
    std::int32_t headImgHeight() const { return mHeadImgHeight; }
    std::int32_t headImgTextPadding() const { return mHeadImgTextPadding; }
    const NvRect& headAFrame() const { return mHeadAFrame; }
    const NvRect& roleAFrame() const { return mRoleAFrame; }
    const NvRect& roleATransFrame() const { return mRoleATransFrame; }
    const NvRect& headBFrame() const { return mHeadBFrame; }
    const NvRect& roleBFrame() const { return mRoleBFrame; }
    const NvRect& roleBTransFrame() const { return mRoleBTransFrame; }
    // The main line's frame inside its row view.
    NvRect rowLineFrame(const NvRect& rowFrame) const;

private:
    // Only declared here, so code that calls or defines speakerFor needs the full definition
    // first. The optional lets a role without a speaker, such as 2, yield nothing.
    struct Speaker;
    std::optional<Speaker> speakerFor(std::uint8_t role);
    // The makers take the owning pointer by reference, so a new widget can be stored straight into
    // the member.
    Gtk::Image& headImage(std::unique_ptr<Gtk::Image>& image, const char* name, const NvRect& frame);
    ScrollerTextView& mainLine(std::unique_ptr<Gtk::Fixed>& row, std::unique_ptr<ScrollerTextView>& line,
                               const NvRect& rowFrame);
    ScrollerTextView& transLine(std::unique_ptr<ScrollerTextView>& line, const NvRect& frame);
    // The placing helpers take references, so the widget must already exist; check the pointer
    // before dereferencing it.
    void placeHead(Gtk::Image& image, const char* name, const NvRect& frame);
    void placeRow(Gtk::Fixed& row, ScrollerTextView& line, const NvRect& rowFrame);

    SubtitleFont mFont;
    std::unique_ptr<Gtk::Image> mHeadImageA;
    // Declared before its line: members are destroyed in reverse order, so the line goes while its
    // row container is still alive.
    std::unique_ptr<Gtk::Fixed> mRowA;
    std::unique_ptr<ScrollerTextView> mTextViewA;
    AttributedString mBufferA;
    std::unique_ptr<ScrollerTextView> mTextViewATrans;
    AttributedString mBufferATrans;
    std::unique_ptr<Gtk::Image> mHeadImageB;
    std::unique_ptr<Gtk::Fixed> mRowB;
    std::unique_ptr<ScrollerTextView> mTextViewB;
    AttributedString mBufferB;
    std::unique_ptr<ScrollerTextView> mTextViewBTrans;
    AttributedString mBufferBTrans;
    std::int32_t mContentHeight = 0;
    std::int32_t mItemHeight = 0;
    std::int32_t mTransHeight = 0;
    std::int32_t mHeadImgWidth = 0;
    std::int32_t mHeadImgHeight = 0;
    // Starts at 0, not at HEAD_IMG_TEXT_PADDING, until a value is assigned.
    std::int32_t mHeadImgTextPadding = 0;
    NvRect mHeadAFrame, mRoleAFrame, mRoleATransFrame;
    NvRect mHeadBFrame, mRoleBFrame, mRoleBTransFrame;
};
