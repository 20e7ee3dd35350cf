/*
 * Helpers for text and layout: changing the case of UTF-8 text, finding points within an area and
 * measuring text in the desktop's font family. The widget overloads read the allocated size and
 * leave the arithmetic to the numeric ones, and camelCased builds on capitalizingFirstLetter.
 * Measuring uses a Pango layout of its own, so it needs no widget.
 */
#include "WebBridge/ViewExtensions.h"

#include <gtk/gtk.h>
#include <pango/pangocairo.h>

#include <memory>

namespace StringExtensions {

// Upper-cases the first character, which may be several bytes, and keeps the rest as it is. The
// result can change length, "ß" becoming "SS", so a new string is built.
std::string capitalizingFirstLetter(const std::string& text) {
    if (text.empty()) return text;
    const char* start = text.c_str();
    const char* next = g_utf8_find_next_char(start, start + text.size());
    // GLib returns null when no further character follows, so for a one-character text the whole
    // string is the first character.
    const std::size_t firstLen = next ? static_cast<std::size_t>(next - start) : text.size();
    std::unique_ptr<char, decltype(&g_free)> upper(g_utf8_strup(start, static_cast<gssize>(firstLen)), g_free);
    return std::string(upper ? upper.get() : text.substr(0, firstLen)) + text.substr(firstLen);
}

// Each space ends a piece. Two in a row give an empty piece that adds nothing, so "a  b" becomes
// "aB"; a leading space uses up the first piece, so " ab" becomes "Ab".
std::string camelCased(const std::string& text) {
    std::string out;
    std::size_t pos = 0;
    bool first = true;
    while (true) {
        const std::size_t space = text.find(' ', pos);
        const std::string piece = text.substr(pos, space == std::string::npos ? std::string::npos : space - pos);
        std::unique_ptr<char, decltype(&g_free)> lower(g_utf8_strdown(piece.c_str(), static_cast<gssize>(piece.size())), g_free);
        const std::string l = lower ? lower.get() : piece;
        out += first ? l : capitalizingFirstLetter(l);
        first = false;
        if (space == std::string::npos) break;
        // After a trailing space pos equals the text's size, which substr accepts, giving one last
        // empty piece.
        pos = space + 1;
    }
    return out;
}

}  // namespace StringExtensions

namespace ViewExtensions {

ViewPoint centerPoint(double width, double height) { return {width / 2.0, height / 2.0}; }
ViewPoint bottomPoint(double width, double height) { return {width / 2.0, height / 5.0}; }

// The allocated size is settled only once GTK has laid the widget out. The point is relative to
// the widget itself, not to its parent.
ViewPoint centerPoint(GtkWidget* widget) {
    return centerPoint(gtk_widget_get_allocated_width(widget), gtk_widget_get_allocated_height(widget));
}
ViewPoint halfSizePoint(GtkWidget* widget) { return centerPoint(widget); }
ViewPoint bottomPoint(GtkWidget* widget) {
    return bottomPoint(gtk_widget_get_allocated_width(widget), gtk_widget_get_allocated_height(widget));
}

TextSize sizeWithSystemFont(const std::string& text, double pointSize) {
    if (text.empty()) return {0, 0};
    std::string family = "Sans";
    if (GtkSettings* settings = gtk_settings_get_default()) {
        char* name = nullptr;
        g_object_get(settings, "gtk-font-name", &name, nullptr);
        if (name) {
            // Only the family is taken: "Sans Bold 11" gives "Sans", and the size comes from
            // pointSize. The name belongs to d, so it is copied before d is freed.
            PangoFontDescription* d = pango_font_description_from_string(name);
            if (const char* f = pango_font_description_get_family(d)) family = f;
            pango_font_description_free(d);
            g_free(name);
        }
    }
    PangoFontMap* map = pango_cairo_font_map_get_default();
    PangoContext* context = pango_font_map_create_context(map);
    PangoLayout* layout = pango_layout_new(context);
    PangoFontDescription* font = pango_font_description_new();
    pango_font_description_set_family(font, family.c_str());
    // Pango counts in units of 1/1024, so 12 points are 12288; the extents are scaled back the
    // same way on return.
    pango_font_description_set_size(font, static_cast<gint>(pointSize * PANGO_SCALE));
    pango_layout_set_font_description(layout, font);
    pango_layout_set_text(layout, text.c_str(), static_cast<int>(text.size()));
    PangoRectangle logical{};
    pango_layout_get_extents(layout, nullptr, &logical);
    pango_font_description_free(font);
    g_object_unref(layout);
    g_object_unref(context);
    return {static_cast<double>(logical.width) / PANGO_SCALE, static_cast<double>(logical.height) / PANGO_SCALE};
}

}  // namespace ViewExtensions
