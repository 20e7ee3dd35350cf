#pragma once
// Toasts and activity overlays over a view: the view is a GtkOverlay, and both kinds of overlay cover
// it whole and let the pointer through to what lies beneath.
//
// A toast is a dark rounded box with one line of white text, its centre at half the width and at one
// fifth of the height above the bottom edge (or in the middle); it stays 2 s, fades out over 1 s and
// is removed. An activity overlay holds a running indicator in its middle; a view keeps one at most
// (a new one replaces the one it has). Fades run on the view's frame clock. Main thread only.
#include <string>

#include "NvCommonLib/AppLifeCircle.h"
#include "Shell/ShellKitExport.h"
#include "Subtitle/SubtitleTypes.h"

typedef struct _GtkWidget GtkWidget;

namespace Toast {

enum class Position { center, bottom };

struct MEETINGSHELLKIT_EXPORT Size {
    double width = 0;
    double height = 0;
};
struct MEETINGSHELLKIT_EXPORT Point {
    double x = 0;
    double y = 0;
};

// Appearance; every value has a default that a style may replace. Sizes in pixels, times in seconds.
class MEETINGSHELLKIT_EXPORT Style {
public:
    virtual ~Style() = default;
    virtual Position mPosition() const { return Position::bottom; }
    virtual double fontSize() const { return 16; }
    virtual double horizontalMargin() const { return 10; }
    virtual double verticalMargin() const { return 10; }
    virtual double cornerRadius() const { return 10; }
    // The desktop's font family at fontSize(), as a Pango font description text.
    virtual std::string font() const;
    virtual NvColor backgroundColor() const { return {0, 0, 0, 0.8}; }
    virtual NvColor foregroundColor() const { return {1, 1, 1, 1}; }
    virtual double fadeInOutDuration() const { return 1.0; }
    virtual double fadeInOutDelay() const { return 2.0; }
    virtual Point labelOriginWithMargin() const { return {horizontalMargin(), verticalMargin()}; }
    virtual Size activitySize() const { return {100, 100}; }
};

class MEETINGSHELLKIT_EXPORT DefaultStyle : public Style {};

class MEETINGSHELLKIT_EXPORT IndicatorStyle : public Style {
public:
    IndicatorStyle(double duration, double delay) : mDuration(duration), mDelay(delay) {}
    double fadeInOutDuration() const override { return mDuration; }
    double fadeInOutDelay() const override { return mDelay; }
    // The activity overlays' style: in over 0.1 s at once.
    static const IndicatorStyle& activity();

private:
    double mDuration;
    double mDelay;
};

// The size of the text on one line in the desktop's font at the size in pixels.
MEETINGSHELLKIT_EXPORT Size sizeWithSystemFont(const std::string& text, double fontSize);
// Where a toast's box centre lies in a view of that size (top-left origin): the middle, or half the
// width and one fifth of the height above the bottom.
MEETINGSHELLKIT_EXPORT Point boxCenter(Position position, double width, double height);

// Shows the message as a toast over the view (a GtkOverlay; anything else shows nothing). The toast's
// widget, owned by the view; nullptr when nothing was shown.
MEETINGSHELLKIT_EXPORT GtkWidget* makeToast(GtkWidget* view, const std::string& message);
// Shows an activity overlay over the view, in place of one it shows already. Its widget, owned by the
// view; nullptr when the view is not a GtkOverlay.
MEETINGSHELLKIT_EXPORT GtkWidget* makeToastActivity(GtkWidget* view);
// Fades out and removes the view's activity overlay; nothing when it has none.
MEETINGSHELLKIT_EXPORT void hideToastActivity(GtkWidget* view);
// The view's current activity overlay (nullptr when none, or once it has been removed).
MEETINGSHELLKIT_EXPORT GtkWidget* activityView(GtkWidget* view);

// Fades the widget in (opacity 0 to 1) or out (1 to 0, then removes it from its parent), after the
// style's delay and over its duration.
MEETINGSHELLKIT_EXPORT void fadeIn(GtkWidget* widget, const Style& style);
MEETINGSHELLKIT_EXPORT void fadeOut(GtkWidget* widget, const Style& style);

// The toast's widget: a drawing area that covers its view and paints the box. The widget owns this
// object; reach it through fromWidget.
class MEETINGSHELLKIT_EXPORT ToastView {
public:
    // A new floating widget showing the message.
    static GtkWidget* create(const std::string& message);
    // The toast of a widget; nullptr for any other widget.
    static ToastView* fromWidget(GtkWidget* widget);

    const std::string& message() const { return mMessage; }
    Size labelSize() const { return mLabelSize; }
    const Style& style() const { return mStyle; }
    // The box in the widget's coordinates (top-left origin) at its current size.
    NvRect boxRect() const;

    ToastView(const std::string& message, GtkWidget* widget);

private:
    DefaultStyle mStyle;
    std::string mMessage;
    Size mLabelSize;
    GtkWidget* mWidget;
};

// The activity overlay's widget: covers its view with a running indicator of activitySize() in the
// middle. The widget owns this object.
class MEETINGSHELLKIT_EXPORT ActivityView {
public:
    static GtkWidget* create();
    static ActivityView* fromWidget(GtkWidget* widget);

    GtkWidget* indicator() const { return mIndicator; }
    const Style& style() const { return IndicatorStyle::activity(); }

    explicit ActivityView(GtkWidget* indicator);

private:
    GtkWidget* mIndicator;
};

}  // namespace Toast
