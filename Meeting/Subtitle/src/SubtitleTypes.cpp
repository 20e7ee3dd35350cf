/*
 * Provides the value types behind the subtitle lines: fonts, colour comparison, attributed text
 * and image loading. Attributed text is a list of UTF-8 runs, each with an optional font and
 * colour, while lengths and cut positions are counted in UTF-16 units. The two conversion
 * functions bridge these counts and expect valid UTF-8, which the AttributedString constructor
 * ensures for its input.
 */
#include "Subtitle/SubtitleTypes.h"

#include <glib.h>
#include <gtkmm/settings.h>

#include "NvCommonLib/FileUtils.h"
#include "NvCommonLib/NvLog.h"
#include "SubtitleInternal.h"

// Two absent colours are equal, an absent and a present one are not; components are compared
// exactly, without tolerance.
bool sameColor(const std::optional<NvColor>& a, const std::optional<NvColor>& b) {
    if (a.has_value() != b.has_value()) return false;
    if (!a) return true;
    return a->red == b->red && a->green == b->green && a->blue == b->blue && a->alpha == b->alpha;
}

SubtitleFont SubtitleFont::userFontOfSize(double size) {
    std::string family = "Sans";
    if (auto settings = Gtk::Settings::get_default()) {
        // Only the family is taken from the desktop font: a setting of "Cantarell 11" with size 18
        // gives Cantarell at 18. "Sans" remains when there are no settings or no family.
        const Glib::ustring name = settings->property_gtk_font_name().get_value();
        if (!name.empty()) {
            const Pango::FontDescription desc(name);
            if (!desc.get_family().empty()) family = desc.get_family();
        }
    }
    return SubtitleFont{family, size};
}

Pango::FontDescription SubtitleFont::toPango() const {
    Pango::FontDescription desc;
    desc.set_family(family);
    // An absolute size is in device units, not points, so it does not grow with the screen's font
    // resolution. A size of zero or less leaves the description without one.
    if (size > 0) desc.set_absolute_size(size * PANGO_SCALE);
    return desc;
}

// "aé" followed by an emoji outside the basic plane counts 1 + 1 + 2 = 4 units from 7 bytes.
std::int64_t utf16Length(const std::string& utf8) {
    std::int64_t n = 0;
    for (const unsigned char c : utf8) {
        if ((c & 0xC0) == 0x80) continue;  // continuation byte
        n += (c >= 0xF0) ? 2 : 1;         // four-byte sequences lie outside the basic plane
    }
    return n;
}

// Moves by whole characters, so a count ending inside a surrogate pair goes past it: one letter
// and a four-byte emoji with units = 2 give byte 5. Counts beyond the text stop at its end; zero
// or negative ones give 0.
std::size_t utf8OffsetOfUtf16(const std::string& utf8, std::int64_t units) {
    std::size_t i = 0;
    std::int64_t counted = 0;
    while (i < utf8.size() && counted < units) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        counted += (c >= 0xF0) ? 2 : 1;
        ++i;
        while (i < utf8.size() && (static_cast<unsigned char>(utf8[i]) & 0xC0) == 0x80) ++i;
    }
    return i;
}

AttributedString::AttributedString(const std::string& text) {
    if (text.empty()) return;
    if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
        mRuns.push_back(Run{text, std::nullopt, std::nullopt});
        return;
    }
    // Invalid bytes are replaced rather than the text rejected. The run copies the result, so the
    // GLib string is freed here.
    gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    mRuns.push_back(Run{valid, std::nullopt, std::nullopt});
    g_free(valid);
}

std::string AttributedString::string() const {
    std::string s;
    for (const auto& r : mRuns) s += r.text;
    return s;
}

std::int64_t AttributedString::length() const {
    std::int64_t n = 0;
    for (const auto& r : mRuns) n += utf16Length(r.text);
    return n;
}

void AttributedString::pushRun(Run run) {
    if (run.text.empty()) return;
    // Text with the same font and colour as the last run extends that run, so streamed pieces
    // don't pile up as separate runs.
    if (!mRuns.empty() && mRuns.back().font == run.font && sameColor(mRuns.back().color, run.color)) {
        mRuns.back().text += run.text;
        return;
    }
    mRuns.push_back(std::move(run));
}

void AttributedString::append(const AttributedString& other) {
    for (const auto& r : other.mRuns) pushRun(r);
}

void AttributedString::addFont(const SubtitleFont& font) {
    if (mRuns.empty()) return;
    Run whole{string(), font, mRuns.front().color};
    const bool oneColor = std::all_of(mRuns.begin(), mRuns.end(), [&](const Run& r) { return sameColor(r.color, whole.color); });
    // With a single colour throughout, the text collapses into one run; otherwise the boundaries
    // stay, because they carry the differing colours. addColor mirrors this for fonts.
    if (oneColor) {
        mRuns = {std::move(whole)};
        return;
    }
    for (auto& r : mRuns) r.font = font;
}

void AttributedString::addColor(const NvColor& color) {
    if (mRuns.empty()) return;
    Run whole{string(), mRuns.front().font, color};
    const bool oneFont = std::all_of(mRuns.begin(), mRuns.end(), [&](const Run& r) { return r.font == whole.font; });
    if (oneFont) {
        mRuns = {std::move(whole)};
        return;
    }
    for (auto& r : mRuns) r.color = color;
}

// Whole runs go first, then part of the next: removing 5 units from "abc" and "defg" drops "abc"
// and leaves "fg", with its font and colour intact. A cut inside a surrogate pair removes the
// whole character.
void AttributedString::removeLeading(std::int64_t units) {
    while (units > 0 && !mRuns.empty()) {
        Run& first = mRuns.front();
        const std::int64_t n = utf16Length(first.text);
        if (n <= units) {
            units -= n;
            mRuns.erase(mRuns.begin());
            continue;
        }
        first.text.erase(0, utf8OffsetOfUtf16(first.text, units));
        units = 0;
    }
}

Glib::RefPtr<Gdk::Pixbuf> SubtitleImages::imageNamed(const std::string& name) {
    // Names are plain file names inside the images folder.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return {};
    const std::string path = FileUtils::resourcesDir() + "/Images/" + name + ".png";
    GError* error = nullptr;
    GdkPixbuf* raw = gdk_pixbuf_new_from_file(path.c_str(), &error);
    // A file that can't be loaded gives an empty pointer and a log entry, not an exception; the
    // GError is ours to free.
    if (!raw) {
        NVLOG_LW("no image %s", name.c_str());
        if (error) g_error_free(error);
        return {};
    }
    return Glib::wrap(raw);  // takes the new reference
}
