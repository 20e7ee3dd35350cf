#pragma once
// A fixed-position container that asks for exactly the frame its owner gave it, whatever its
// children's extent. The frame's origin is the bottom left in the owner; the owner places the view.
#include <gtkmm/fixed.h>

#include "Subtitle/SubtitleExport.h"
#include "Subtitle/SubtitleTypes.h"

class MEETINGSUBTITLE_EXPORT FramedFixed : public Gtk::Fixed {
public:
    explicit FramedFixed(const NvRect& frame);
    const NvRect& frame() const { return mFrame; }

protected:
    void setFrameBase(const NvRect& frame);
    void get_preferred_width_vfunc(int& minimum, int& natural) const override;
    void get_preferred_height_vfunc(int& minimum, int& natural) const override;

    NvRect mFrame;
};
