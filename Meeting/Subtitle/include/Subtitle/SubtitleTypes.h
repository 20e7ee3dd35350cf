#pragma once
// Small value types of the subtitle panel: rectangles, fonts, text with font and colour runs, and the
// panel's named images. Rectangles are in points with the origin at the bottom left of their view
// (y grows upward); colours are NvColor components from 0 to 1. Main thread only where GTK is touched.
#include <gdkmm/pixbuf.h>
#include <pangomm/fontdescription.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "NvCommonLib/AppLifeCircle.h"
#include "Subtitle/SubtitleExport.h"

struct NvRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    bool operator==(const NvRect&) const = default;
};

// A font by family and size in points (one point is one pixel on the panel).
struct MEETINGSUBTITLE_EXPORT SubtitleFont {
    std::string family;
    double size = 0;
    bool operator==(const SubtitleFont&) const = default;

    // The desktop's default font family at the given size.
    static SubtitleFont userFontOfSize(double size);
    Pango::FontDescription toPango() const;
};

enum class TextAlignment : std::uint8_t { LEFT = 0, CENTER = 1, RIGHT = 2 };

// Text in runs that carry an optional font and colour. Lengths and positions are UTF-16 code units,
// as the transcript rules count them; the text itself is kept as valid UTF-8.
class MEETINGSUBTITLE_EXPORT AttributedString {
public:
    struct Run {
        std::string text;
        std::optional<SubtitleFont> font;
        std::optional<NvColor> color;
    };

    AttributedString() = default;
    // Invalid UTF-8 in the text is replaced, so that every run can be shown.
    explicit AttributedString(const std::string& text);

    std::string string() const;
    std::int64_t length() const;
    bool empty() const { return mRuns.empty(); }
    const std::vector<Run>& runs() const { return mRuns; }

    void append(const AttributedString& other);
    // Gives the whole text this font / colour.
    void addFont(const SubtitleFont& font);
    void addColor(const NvColor& color);
    // Removes the first `units` UTF-16 units. A cut that would split a surrogate pair also removes
    // the pair's second half, so the text stays whole characters.
    void removeLeading(std::int64_t units);
    void clear() { mRuns.clear(); }

private:
    void pushRun(Run run);
    std::vector<Run> mRuns;
};

// UTF-16 length of a UTF-8 text, and the byte offset at which `units` UTF-16 units end (rounded up
// to the end of a character that the count would split; the text's size when it is shorter).
MEETINGSUBTITLE_EXPORT std::int64_t utf16Length(const std::string& utf8);
MEETINGSUBTITLE_EXPORT std::size_t utf8OffsetOfUtf16(const std::string& utf8, std::int64_t units);

class MEETINGSUBTITLE_EXPORT SubtitleImages {
public:
    // <resources>/Images/<name>.png; empty when no image has that name.
    static Glib::RefPtr<Gdk::Pixbuf> imageNamed(const std::string& name);
};
