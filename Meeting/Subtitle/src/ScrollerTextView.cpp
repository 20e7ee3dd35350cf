#include "Subtitle/ScrollerTextView.h"

#include <pangomm/context.h>
#include <pangomm/fontmetrics.h>

#include <gtkmm/cssprovider.h>
#include <gtkmm/stylecontext.h>

#include <algorithm>
#include <cstdio>

#include "NvCommonLib/StringUtils.h"
#include "SubtitleInternal.h"

namespace {
constexpr std::int64_t TRIM_MIN_LENGTH = 500;
constexpr std::int32_t TRIM_MIN_WORDS = 500;
constexpr double FAR_DOWN_HEIGHTS = 5.0;

std::string tagKey(const AttributedString::Run& run) {
    char buf[160];
    std::string key = run.font ? run.font->family : std::string("-");
    std::snprintf(buf, sizeof buf, "|%.3f|", run.font ? run.font->size : -1.0);
    key += buf;
    if (run.color) {
        std::snprintf(buf, sizeof buf, "%.6f,%.6f,%.6f,%.6f", run.color->red, run.color->green, run.color->blue,
                      run.color->alpha);
        key += buf;
    } else {
        key += "-";
    }
    return key;
}
}  // namespace

ScrollerTextView::ScrollerTextView(const NvRect& frame) : mFrame(frame) {
    set_shadow_type(Gtk::SHADOW_NONE);
    // No scroll bars, and the content does not dictate the line's size.
    set_policy(Gtk::POLICY_EXTERNAL, Gtk::POLICY_EXTERNAL);
    set_overlay_scrolling(false);
    set_size_request(std::max(0, static_cast<int>(frame.width)), std::max(0, static_cast<int>(frame.height)));

    mTextView.set_editable(false);
    mTextView.set_cursor_visible(false);
    mTextView.set_can_focus(false);
    mTextView.set_wrap_mode(Gtk::WRAP_WORD_CHAR);
    mTextView.set_left_margin(0);
    mTextView.set_right_margin(0);
    mTextView.set_pixels_above_lines(0);
    mTextView.set_pixels_below_lines(0);
    // Clear background: the panel behind the line shows through.
    auto css = Gtk::CssProvider::create();
    css->load_from_data("textview, textview text, scrolledwindow { background-color: transparent; }");
    mTextView.get_style_context()->add_provider(css, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    get_style_context()->add_provider(css, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    // Not selectable: pointer presses never reach the text.
    mTextView.signal_button_press_event().connect([](GdkEventButton*) { return true; }, false);
    mScrollMark = mTextView.get_buffer()->create_mark(mTextView.get_buffer()->end(), false);

    add(mTextView);
    mTextView.show();

    // GTK lays long texts out in idle steps after a scroll; the real heights of lines above the
    // visible part then grow the content. A line scrolled to its end stays at its end, as it would
    // had the layout been complete when it was scrolled.
    get_vadjustment()->signal_changed().connect([this] {
        if (!mFollowEnd) return;
        auto adj = get_vadjustment();
        const double end = std::max(adj->get_lower(), adj->get_upper() - adj->get_page_size());
        if (adj->get_value() != end) adj->set_value(end);
    });
}

ScrollerTextView::~ScrollerTextView() = default;

double ScrollerTextView::setTextFont(const SubtitleFont& font) {
    mCacheFont = font;
    mViewFont = font;
    const Pango::FontDescription desc = font.toPango();
    Glib::RefPtr<Pango::Context> context = mTextView.get_pango_context();
    Pango::FontMetrics metrics = context->get_metrics(desc);
    int height = pango_font_metrics_get_height(metrics.gobj());
    if (height <= 0) height = metrics.get_ascent() + metrics.get_descent();
    return static_cast<double>(height) / PANGO_SCALE;
}

void ScrollerTextView::setColor(const NvColor& color) {
    mCacheTextColor = color;
    mViewColor = color;
}

AttributedString ScrollerTextView::formatAttrString(const std::optional<std::string>& text) const {
    AttributedString a(text.value_or(std::string()));
    if (mCacheFont) a.addFont(*mCacheFont);
    if (mCacheTextColor) a.addColor(*mCacheTextColor);
    return a;
}

Glib::RefPtr<Gtk::TextTag> ScrollerTextView::tagFor(const AttributedString::Run& run) {
    if (!run.font && !run.color) return {};
    const std::string key = tagKey(run);
    auto found = mTags.find(key);
    if (found != mTags.end()) return found->second;
    auto tag = mTextView.get_buffer()->create_tag();
    if (run.font) tag->property_font_desc() = run.font->toPango();
    if (run.color) tag->property_foreground_rgba() = toRgba(*run.color);
    mTags.emplace(key, tag);
    return tag;
}

void ScrollerTextView::setAttributedString(const AttributedString& text) {
    // The line is mostly the same text as before with a different end (a new provisional text, or a
    // final sentence in place of the provisional one): only what differs from the shown text is
    // replaced, so GTK lays out and draws the changed end, not the whole line.
    std::vector<ShownRun> next;
    next.reserve(text.runs().size());
    for (const auto& run : text.runs()) {
        if (!run.text.empty()) next.push_back(ShownRun{run.text, tagFor(run)});
    }
    auto buffer = mTextView.get_buffer();
    // Bytes and characters the shown text and the new one share from the start, attributes included.
    std::size_t keptRuns = 0, keptBytes = 0;
    long keptChars = 0;
    // What the buffer holds is what was shown last, unless someone else changed it.
    if (buffer->get_char_count() == mShownChars) {
        for (; keptRuns < mShown.size() && keptRuns < next.size(); ++keptRuns) {
            const ShownRun& a = mShown[keptRuns];
            const ShownRun& b = next[keptRuns];
            if (a.tag != b.tag) break;
            std::size_t same = 0;
            const std::size_t n = std::min(a.text.size(), b.text.size());
            while (same < n && a.text[same] == b.text[same]) ++same;
            // Back to the start of a character.
            while (same > 0 && same < n && (static_cast<unsigned char>(b.text[same]) & 0xC0) == 0x80) --same;
            if (same < a.text.size() || same < b.text.size()) {
                keptBytes = same;
                keptChars += g_utf8_strlen(b.text.data(), static_cast<gssize>(same));
                break;
            }
            keptChars += g_utf8_strlen(b.text.data(), static_cast<gssize>(b.text.size()));
        }
    }
    buffer->erase(buffer->get_iter_at_offset(static_cast<int>(keptChars)), buffer->end());
    long chars = keptChars;
    for (std::size_t i = keptRuns; i < next.size(); ++i) {
        const std::string piece = i == keptRuns ? next[i].text.substr(keptBytes) : next[i].text;
        if (piece.empty()) continue;
        if (next[i].tag) {
            buffer->insert_with_tag(buffer->end(), piece, next[i].tag);
        } else {
            buffer->insert(buffer->end(), piece);
        }
        chars += g_utf8_strlen(piece.data(), static_cast<gssize>(piece.size()));
    }
    mShown = std::move(next);
    mShownChars = chars;
}

void ScrollerTextView::scrollRangeToVisible(std::int64_t location, std::int64_t length) {
    auto buffer = mTextView.get_buffer();
    const std::string text = string();
    mFollowEnd = location + std::max<std::int64_t>(0, length) >= utf16Length(text);
    const std::size_t byte = utf8OffsetOfUtf16(text, std::max<std::int64_t>(0, location));
    const auto chars = g_utf8_strlen(text.data(), static_cast<gssize>(byte));
    buffer->move_mark(mScrollMark, buffer->get_iter_at_offset(static_cast<int>(chars)));
    mTextView.scroll_to(mScrollMark, 0.0);
}

bool ScrollerTextView::checkScroll() const {
    auto adjustment = const_cast<ScrollerTextView*>(this)->get_vadjustment();
    double visibleHeight = adjustment ? adjustment->get_page_size() : 0.0;
    double y = adjustment ? adjustment->get_value() : 0.0;
    // Before GTK has sized the line its visible part is the frame, at the top of the text.
    if (visibleHeight <= 0) {
        visibleHeight = mFrame.height;
        y = 0;
    }
    return y >= FAR_DOWN_HEIGHTS * visibleHeight;
}

void ScrollerTextView::removeHalfNoVisibleText(AttributedString* buffer) {
    if (!buffer) return;
    const std::int64_t n = buffer->length();
    if (n <= TRIM_MIN_LENGTH) return;
    if (StringUtils::wordCount(buffer->string()) <= TRIM_MIN_WORDS) return;
    buffer->removeLeading(n / 2);
}

std::string ScrollerTextView::string() const {
    auto buffer = const_cast<ScrollerTextView*>(this)->mTextView.get_buffer();
    return buffer->get_text(true);
}
