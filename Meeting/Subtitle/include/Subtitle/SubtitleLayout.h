#pragma once
// Geometry of the transcript views, computed in their own coordinates with the origin at the bottom
// left (y grows upward). The views convert to GTK's top-left origin only when they place widgets.
#include <cstdint>

#include "Subtitle/SubtitleExport.h"
#include "Subtitle/SubtitleTypes.h"

struct SingleRoleLayout {
    std::int32_t itemHeight = 0;
    std::int32_t transHeight = 0;
    NvRect roleFrame;
};

struct MultiRoleLayout {
    std::int32_t contentHeight = 0;
    std::int32_t itemHeight = 0;
    std::int32_t transHeight = 0;
    std::int32_t headImgHeight = 0;  // lowered to itemHeight with translation display off
    NvRect headAFrame, roleAFrame, roleATransFrame;
    NvRect headBFrame, roleBFrame, roleBTransFrame;
};

class MEETINGSUBTITLE_EXPORT SubtitleLayout {
public:
    // One speaker: a view `height` x `width` with the lines `marginLeft` from the left edge.
    static SingleRoleLayout singleRole(double height, double width, std::int32_t marginLeft, bool fullScreen,
                                       bool transOn);
    // The translation line under a main line of the given frame.
    static NvRect singleRoleTransFrame(const NvRect& roleFrame, std::int32_t transHeight);
    // Two speakers, with the head icon's natural size and the gap between icon column and text.
    static MultiRoleLayout multiRole(double height, double width, std::int32_t headImgWidth,
                                     std::int32_t headImgHeight, std::int32_t headImgTextPadding, bool fullScreen,
                                     bool transOn);
    // The main line inside a speaker's row view.
    static NvRect rowLineFrame(const NvRect& rowFrame, std::int32_t itemHeight, std::int32_t headImgWidth,
                               std::int32_t headImgTextPadding);
    // The rectangle with its y measured from the top of a container `containerHeight` high.
    static NvRect flipped(const NvRect& frame, double containerHeight);
};
