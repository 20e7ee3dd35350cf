/*
 * Pins a widget to the size of its stored frame: the size request and both preferred sizes come
 * from mFrame, so children cannot stretch it. A width of 20.9 gives 20, -3 gives 0.
 */
#include "Subtitle/FramedFixed.h"

#include <algorithm>

namespace {
int pixels(double v) { return std::max(0, static_cast<int>(v)); }
}  // namespace

FramedFixed::FramedFixed(const NvRect& frame) : mFrame(frame) {
    set_size_request(pixels(frame.width), pixels(frame.height));
}

void FramedFixed::setFrameBase(const NvRect& frame) {
    mFrame = frame;
    set_size_request(pixels(frame.width), pixels(frame.height));
}

void FramedFixed::get_preferred_width_vfunc(int& minimum, int& natural) const {
    minimum = natural = pixels(mFrame.width);
}

void FramedFixed::get_preferred_height_vfunc(int& minimum, int& natural) const {
    minimum = natural = pixels(mFrame.height);
}
