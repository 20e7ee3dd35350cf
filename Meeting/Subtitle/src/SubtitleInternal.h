#pragma once
// Helpers shared inside the subtitle library.
#include <gdkmm/rgba.h>
#include <gtkmm/fixed.h>

#include <optional>

#include "NvCommonLib/AppLifeCircle.h"
#include "Subtitle/SubtitleTypes.h"

bool sameColor(const std::optional<NvColor>& a, const std::optional<NvColor>& b);

inline Gdk::RGBA toRgba(const NvColor& c) {
    Gdk::RGBA rgba;
    rgba.set_rgba(c.red, c.green, c.blue, c.alpha);
    return rgba;
}

inline NvColor whiteColor() { return NvColor{1.0, 1.0, 1.0, 1.0}; }

// Places (or moves) a child in a fixed container. `frame` has its origin at the bottom left of a
// container `containerHeight` high; GTK's y runs from the top, so y becomes H - y - h. Sizes below
// zero are shown as zero.
void placeInFixed(Gtk::Fixed& container, Gtk::Widget& child, const NvRect& frame, double containerHeight);

// Adds a rectangle with rounded corners (radius limited to half the shorter side; none: square) to the
// path.
void roundedRect(const Cairo::RefPtr<Cairo::Context>& cr, double x, double y, double w, double h, double r);
