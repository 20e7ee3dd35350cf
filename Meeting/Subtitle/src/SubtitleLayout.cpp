/*
 * Computes where the subtitle lines, translations and head images go, and puts widgets at such
 * frames. The layout functions are plain arithmetic on their arguments, with the origin at the
 * bottom left and y growing upwards. Frames are stacked from the top down, each derived from the
 * one before, so the order of assignments matters. placeInFixed then flips a frame to GTK's
 * top-left origin and rounds it to pixels.
 */
#include "Subtitle/SubtitleLayout.h"

#include <algorithm>
#include <cmath>

#include "SubtitleInternal.h"

namespace {
// Converting a NaN or out-of-range double to an integer is undefined, so non-finite values become
// 0 and the rest are clamped first. Fractions are cut towards zero: 12.9 gives 12, -12.9 gives
// -12.
std::int32_t trunc32(double v) {
    if (!std::isfinite(v)) return 0;
    return static_cast<std::int32_t>(std::clamp(std::trunc(v), -2147483648.0, 2147483647.0));
}
// Halving rounded down, also for negative values.
std::int32_t half(std::int32_t v) { return static_cast<std::int32_t>(std::floor(v / 2.0)); }
}  // namespace

SingleRoleLayout SubtitleLayout::singleRole(double height, double width, std::int32_t marginLeft, bool fullScreen,
                                            bool transOn) {
    SingleRoleLayout l;
    const std::int32_t hi = trunc32(height);
    if (fullScreen) {
        // At height 200 with translation both lines are half(170) - 25 = 60 high; without it the
        // main line takes all 170.
        l.itemHeight = transOn ? half(hi - 30) - 25 : hi - 30;
        l.transHeight = transOn ? l.itemHeight : 0;
    } else {
        l.itemHeight = 25;
        l.transHeight = transOn ? 17 : 0;
    }
    // The line's top edge stays 15 below the panel's. In a window 100 high, y is 100 - 15 - 25 =
    // 60, and the translation 12 below it starts at 60 - 12 - 17 = 31.
    l.roleFrame = NvRect{static_cast<double>(marginLeft), static_cast<double>(hi - 15 - l.itemHeight),
                         width - marginLeft, static_cast<double>(l.itemHeight)};
    return l;
}

NvRect SubtitleLayout::singleRoleTransFrame(const NvRect& roleFrame, std::int32_t transHeight) {
    return NvRect{roleFrame.x, roleFrame.y - 12 - transHeight, roleFrame.width, static_cast<double>(transHeight)};
}

MultiRoleLayout SubtitleLayout::multiRole(double height, double width, std::int32_t headImgWidth,
                                          std::int32_t headImgHeight, std::int32_t headImgTextPadding, bool fullScreen,
                                          bool transOn) {
    MultiRoleLayout l;
    const double w = headImgWidth;
    l.headImgHeight = headImgHeight;
    if (transOn && fullScreen) {
        const std::int32_t c = trunc32(height);
        l.contentHeight = c;
        // At height 600 the main lines are 135 + 15 = 150 high and the translations 105 + 5 = 110.
        // From the top down, y is then 435 for A, 310 for its translation, 145 for B and 20 for
        // its translation.
        l.itemHeight = trunc32(c * 0.45 / 2 + 15);
        l.transHeight = trunc32(c * 0.35 / 2 + 5);
        const double i = l.itemHeight, t = l.transHeight, hh = l.headImgHeight;
        l.headAFrame = {15, c - 15 - hh, w, hh};
        l.roleAFrame = {15, c - 15 - i, width - 15, i};
        // The translations start right of the head image. Subtracting x from the main line's width
        // makes them end 15 short of that line's right edge.
        const double x = trunc32(15 + w + 11);
        l.roleATransFrame = {x, l.roleAFrame.y - t - 15, l.roleAFrame.width - x, t};
        l.headBFrame = {15, l.roleATransFrame.y - 15 - hh, w, hh};
        l.roleBFrame = {15, l.roleATransFrame.y - 15 - i, width - 15, i};
        l.roleBTransFrame = {x, l.roleBFrame.y - t - 15, l.roleBFrame.width - x, t};
    } else if (transOn) {
        const std::int32_t c = trunc32(height);
        l.contentHeight = c;
        l.itemHeight = 25;
        l.transHeight = 17;
        const double i = l.itemHeight, t = l.transHeight, hh = l.headImgHeight;
        // At height 150, y is 113 for A, 91 for its translation, 55 for B and 33 for its
        // translation.
        l.roleAFrame = {26, c - i - 12, width - 26, i};
        const double x = trunc32(26 + w);
        l.roleATransFrame = {x, l.roleAFrame.y - t - 5, l.roleAFrame.width - x, t};
        l.headAFrame = {15, c - 18 - hh, w, hh};
        l.roleBFrame = {26, l.roleATransFrame.y - i - 11, width - 26, i};
        l.roleBTransFrame = {x, l.roleBFrame.y - t - 5, l.roleBFrame.width - x, t};
        // Measured from the bottom, while the other frames here hang from the top.
        l.headBFrame = {15, 20, w, hh};
    } else {
        const std::int32_t c = trunc32(height - 40);
        l.contentHeight = c;
        // In a window 140 high each line gets half(100) = 50, so B covers 20 to 70 and A 70 to
        // 120. Full screen takes 25 off each line, which opens a gap of 50 between them.
        l.itemHeight = fullScreen ? half(c) - 25 : half(c);
        l.transHeight = 0;
        // Caps the image at the line's height; this has to happen before hh is read.
        if (l.headImgHeight > l.itemHeight) l.headImgHeight = l.itemHeight;
        const double i = l.itemHeight, hh = l.headImgHeight;
        l.roleAFrame = {15, height - 20 - i, width - 15, i};
        const double x = trunc32(15 + w + headImgTextPadding);
        // With no translation shown, its frame keeps a position but has zero height.
        l.roleATransFrame = {x, l.roleAFrame.y - l.roleAFrame.height, l.roleAFrame.width - x, 0};
        l.headAFrame = {15, l.roleAFrame.y + l.roleAFrame.height - hh + 2, w, hh - 4};
        l.roleBFrame = {15, 20, width - 15, i};
        l.roleBTransFrame = {x, l.roleBFrame.y - l.roleBFrame.height, l.roleBFrame.width - x, 0};
        l.headBFrame = {15, l.roleBFrame.y + l.roleBFrame.height - hh + 2, w, hh - 4};
    }
    return l;
}

NvRect SubtitleLayout::rowLineFrame(const NvRect& rowFrame, std::int32_t itemHeight, std::int32_t headImgWidth,
                                    std::int32_t headImgTextPadding) {
    const double inset = std::min(itemHeight, headImgWidth) + headImgTextPadding;
    return NvRect{inset, 0, rowFrame.width - inset, static_cast<double>(itemHeight)};
}

NvRect SubtitleLayout::flipped(const NvRect& frame, double containerHeight) {
    // Applying this twice gives the original frame back. In a container 100 high, y 60 with height
    // 25 becomes 15.
    return NvRect{frame.x, containerHeight - frame.y - frame.height, frame.width, frame.height};
}

void placeInFixed(Gtk::Fixed& container, Gtk::Widget& child, const NvRect& frame, double containerHeight) {
    const NvRect top = SubtitleLayout::flipped(frame, containerHeight);
    const auto px = [](double v) { return static_cast<int>(std::clamp(std::lround(v), -100000L, 100000L)); };
    // GTK reads a size request of -1 as "no request", so negative sizes must not get through.
    child.set_size_request(std::max(0, px(top.width)), std::max(0, px(top.height)));
    // put() needs a child without a parent, so one already in this container is moved; that allows
    // repeated calls on each resize.
    if (child.get_parent() == &container) {
        container.move(child, px(top.x), px(top.y));
    } else {
        container.put(child, px(top.x), px(top.y));
    }
}

void roundedRect(const Cairo::RefPtr<Cairo::Context>& cr, double x, double y, double w, double h, double r) {
    r = std::min({r, w / 2, h / 2});
    if (r <= 0) {
        cr->rectangle(x, y, w, h);
        return;
    }
    // Without a new sub-path cairo would draw a line from the current point to the first arc. The
    // arcs run clockwise from the top right corner, and cairo joins them with the straight edges.
    cr->begin_new_sub_path();
    cr->arc(x + w - r, y + r, r, -M_PI / 2, 0);
    cr->arc(x + w - r, y + h - r, r, 0, M_PI / 2);
    cr->arc(x + r, y + h - r, r, M_PI / 2, M_PI);
    cr->arc(x + r, y + r, r, M_PI, 3 * M_PI / 2);
    cr->close_path();
}
