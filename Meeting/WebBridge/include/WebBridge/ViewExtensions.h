#pragma once
// Small extensions of texts and widgets used by the windows' toasts and overlays.
// (The web view needs no subclass here: a GTK web view never drags its window.)
#include <string>

#include "Shell/Toast.h"
#include "WebBridge/WebBridgeExport.h"

typedef struct _GtkWidget GtkWidget;

namespace StringExtensions {
// A text standing as an error value: its description is the text itself.
struct MEETINGWEBBRIDGE_EXPORT StringError {
    std::string text;
    const std::string& errorDescription() const { return text; }
};
// The first character upper-cased by the full Unicode mapping (ß gives SS), the rest unchanged.
MEETINGWEBBRIDGE_EXPORT std::string capitalizingFirstLetter(const std::string& text);
// Split at every single space, each piece lower-cased, every piece after the first capitalised, joined.
MEETINGWEBBRIDGE_EXPORT std::string camelCased(const std::string& text);
}  // namespace StringExtensions

using ViewPoint = Toast::Point;
using TextSize = Toast::Size;

namespace ViewExtensions {
// From the widget's width and height (not its position).
MEETINGWEBBRIDGE_EXPORT ViewPoint centerPoint(GtkWidget* widget);
MEETINGWEBBRIDGE_EXPORT ViewPoint halfSizePoint(GtkWidget* widget);
MEETINGWEBBRIDGE_EXPORT ViewPoint bottomPoint(GtkWidget* widget);
// Points from a width and height (what the three above use).
MEETINGWEBBRIDGE_EXPORT ViewPoint centerPoint(double width, double height);
MEETINGWEBBRIDGE_EXPORT ViewPoint bottomPoint(double width, double height);
// The size of the text on one line in the desktop's interface font at the size in points.
MEETINGWEBBRIDGE_EXPORT TextSize sizeWithSystemFont(const std::string& text, double pointSize);
}  // namespace ViewExtensions
