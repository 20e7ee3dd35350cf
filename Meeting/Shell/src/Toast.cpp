/*
 * Shows short messages and a spinner on top of a GtkOverlay and fades them on the widget's frame
 * clock. The C++ object behind each overlay hangs on its GTK widget as object data and is deleted
 * with it, so the widget is the handle that callers pass around. A message starts its fade-out as
 * soon as it is added and removes itself at the end. A spinner stays until it is hidden or
 * replaced, and its view remembers it through a counted reference.
 */
#include "Shell/Toast.h"

#include <gtk/gtk.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "Subtitle/SubtitleTypes.h"

namespace Toast {
namespace {

// Each key is used both to store the C++ object and to find it again in fromWidget().
constexpr const char* TOAST_KEY = "cantoradesk-toast-view";
constexpr const char* ACTIVITY_KEY = "cantoradesk-activity-view";
// Under this key a view keeps (a reference to) the activity overlay it showed last.
constexpr const char* ACTIVITY_OF_VIEW_KEY = "TSToastActivityViewKey";

// The caller owns the result and must free it with pango_font_description_free().
PangoFontDescription* newFont(double size) {
    return pango_font_description_from_string(SubtitleFont::userFontOfSize(size).toPango().to_string().c_str());
}

void roundedRect(cairo_t* cr, double x, double y, double w, double h, double r) {
    // A radius over half the shorter side would make the arcs overlap: a box of 100 by 30 with
    // radius 20 gets 15, which rounds its short ends into half circles.
    r = std::min({r, w / 2, h / 2});
    // Starts a fresh path, so that no line is drawn from an earlier current point to the first
    // arc. The arcs then run clockwise from the top right, and cairo joins them with the straight
    // sides.
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
    cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
    cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
    cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
}

// One opacity animation on the widget's frame clock; the widget ends it by going away.
struct Fade {
    // Microseconds on the monotonic clock, the time scale that the frame clock uses as well.
    gint64 beginUs = 0;
    gint64 durationUs = 0;
    double from = 0;
    double to = 1;
    bool removeAtEnd = false;
    bool started = false;
};

// Runs once per frame until the fade is over. From 1 to 0 in 200000 us, a frame 50000 us after the
// beginning has t = 0.25 and sets opacity 0.75.
gboolean fadeTick(GtkWidget* widget, GdkFrameClock* clock, gpointer data) {
    auto* fade = static_cast<Fade*>(data);
    const gint64 now = gdk_frame_clock_get_frame_time(clock);
    // During the delay the widget keeps the opacity it already had, whatever the fade starts from.
    if (now < fade->beginUs) return G_SOURCE_CONTINUE;
    if (!fade->started) {
        fade->started = true;
        // Once it has begun the widget keeps its end value.
        gtk_widget_set_opacity(widget, fade->from);
    }
    // A duration of zero or less jumps straight to the end value and avoids a division by zero.
    // The clamp keeps a late frame from overshooting.
    const double t = fade->durationUs <= 0 ? 1.0
                                           : std::clamp(static_cast<double>(now - fade->beginUs) / fade->durationUs, 0.0, 1.0);
    gtk_widget_set_opacity(widget, fade->from + (fade->to - fade->from) * t);
    if (t < 1.0) return G_SOURCE_CONTINUE;
    if (fade->removeAtEnd) {
        // The parent drops its reference here, which ends the widget unless someone else holds
        // one, as a view does for its activity overlay.
        if (GtkWidget* parent = gtk_widget_get_parent(widget)) gtk_container_remove(GTK_CONTAINER(parent), widget);
    }
    return G_SOURCE_REMOVE;
}

void animate(GtkWidget* widget, const Style& style, double from, double to, bool removeAtEnd) {
    if (!widget) return;
    auto fade = std::make_unique<Fade>();
    fade->beginUs = g_get_monotonic_time() + static_cast<gint64>(style.fadeInOutDelay() * G_USEC_PER_SEC);
    fade->durationUs = static_cast<gint64>(style.fadeInOutDuration() * G_USEC_PER_SEC);
    fade->from = from;
    fade->to = to;
    fade->removeAtEnd = removeAtEnd;
    // GTK takes over the Fade and deletes it through the last argument, when the callback ends
    // itself or the widget is destroyed.
    gtk_widget_add_tick_callback(widget, fadeTick, fade.release(), [](gpointer p) { delete static_cast<Fade*>(p); });
}

// Paints the box and then the text centred in it. Returning FALSE lets further draw handlers run.
gboolean drawToast(GtkWidget* widget, cairo_t* cr, gpointer) {
    const ToastView* toast = ToastView::fromWidget(widget);
    if (!toast) return FALSE;
    const Style& style = toast->style();
    const NvRect box = toast->boxRect();
    const NvColor bg = style.backgroundColor();
    cairo_set_source_rgba(cr, bg.red, bg.green, bg.blue, bg.alpha);
    roundedRect(cr, box.x, box.y, box.width, box.height, style.cornerRadius());
    cairo_fill(cr);

    PangoLayout* layout = pango_cairo_create_layout(cr);
    PangoFontDescription* font = newFont(style.fontSize());
    pango_layout_set_font_description(layout, font);
    pango_font_description_free(font);
    pango_layout_set_text(layout, toast->message().c_str(), static_cast<int>(toast->message().size()));
    PangoRectangle logical{};
    pango_layout_get_extents(layout, nullptr, &logical);
    // Pango measures in units of 1/PANGO_SCALE, so the extents must be divided before they can be
    // mixed with cairo's coordinates.
    const double textW = static_cast<double>(logical.width) / PANGO_SCALE;
    const double textH = static_cast<double>(logical.height) / PANGO_SCALE;
    const NvColor fg = style.foregroundColor();
    cairo_set_source_rgba(cr, fg.red, fg.green, fg.blue, fg.alpha);
    cairo_move_to(cr, box.x + (box.width - textW) / 2, box.y + (box.height - textH) / 2);
    pango_cairo_show_layout(cr, layout);
    g_object_unref(layout);
    return FALSE;
}

// Returns false and leaves the child untouched if the view is not a GtkOverlay. With FILL on both
// axes the child covers the whole view, which lets boxRect() place the box relative to the view.
bool addOverlay(GtkWidget* view, GtkWidget* child) {
    if (!view || !GTK_IS_OVERLAY(view)) return false;
    gtk_widget_set_halign(child, GTK_ALIGN_FILL);
    gtk_widget_set_valign(child, GTK_ALIGN_FILL);
    gtk_overlay_add_overlay(GTK_OVERLAY(view), child);
    // The pointer reaches what lies beneath.
    gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(view), child, TRUE);
    gtk_widget_show_all(child);
    return true;
}

}  // namespace

std::string Style::font() const { return SubtitleFont::userFontOfSize(fontSize()).toPango().to_string(); }

const IndicatorStyle& IndicatorStyle::activity() {
    static const IndicatorStyle style(0.1, 0);
    return style;
}

// Measures without a widget or window. Sizes are rounded up so that the text fits: 50.3 becomes
// 51. Empty text gives 0 by 0, not the height of an empty line.
Size sizeWithSystemFont(const std::string& text, double fontSize) {
    if (text.empty()) return {0, 0};
    PangoContext* context = pango_font_map_create_context(pango_cairo_font_map_get_default());
    PangoLayout* layout = pango_layout_new(context);
    PangoFontDescription* font = newFont(fontSize);
    pango_layout_set_font_description(layout, font);
    pango_font_description_free(font);
    pango_layout_set_text(layout, text.c_str(), static_cast<int>(text.size()));
    PangoRectangle logical{};
    pango_layout_get_extents(layout, nullptr, &logical);
    g_object_unref(layout);
    g_object_unref(context);
    return {std::ceil(static_cast<double>(logical.width) / PANGO_SCALE), std::ceil(static_cast<double>(logical.height) / PANGO_SCALE)};
}

Point boxCenter(Position position, double width, double height) {
    if (position == Position::center) return {width / 2, height / 2};
    // Any position other than center lies a fifth of the height above the bottom: y 400 in a view
    // 500 high.
    return {width / 2, height - height / 5};
}

// ---- ToastView ----

ToastView::ToastView(const std::string& message, GtkWidget* widget)
    : mMessage(message), mLabelSize(sizeWithSystemFont(message, mStyle.fontSize())), mWidget(widget) {}

GtkWidget* ToastView::create(const std::string& message) {
    GtkWidget* widget = gtk_drawing_area_new();
    // Drawn into its parent's window: no window of its own that would take the pointer's events.
    gtk_widget_set_has_window(widget, FALSE);
    auto* toast = new ToastView(message, widget);  // owned by the widget from here on
    g_object_set_data_full(G_OBJECT(widget), TOAST_KEY, toast, [](gpointer p) { delete static_cast<ToastView*>(p); });
    g_signal_connect(widget, "draw", G_CALLBACK(drawToast), nullptr);
    // The first size is the box; covering its view replaces it once it is added.
    gtk_widget_set_size_request(widget, static_cast<int>(toast->mLabelSize.width + 2 * toast->mStyle.horizontalMargin()),
                                static_cast<int>(toast->mLabelSize.height + 2 * toast->mStyle.verticalMargin()));
    return widget;
}

// Null for a null widget, another widget type or a drawing area that carries no ToastView.
ToastView* ToastView::fromWidget(GtkWidget* widget) {
    if (!widget || !GTK_IS_DRAWING_AREA(widget)) return nullptr;
    return static_cast<ToastView*>(g_object_get_data(G_OBJECT(widget), TOAST_KEY));
}

// Works from the allocated size, so the result follows the view once GTK has laid it out. A 100 by
// 20 label with margins of 10 makes a 120 by 40 box; centred at 200, 400 it starts at 140, 380.
NvRect ToastView::boxRect() const {
    const double w = mLabelSize.width + 2 * mStyle.horizontalMargin();
    const double h = mLabelSize.height + 2 * mStyle.verticalMargin();
    const Point c = boxCenter(mStyle.mPosition(), gtk_widget_get_allocated_width(mWidget), gtk_widget_get_allocated_height(mWidget));
    return {c.x - w / 2, c.y - h / 2, w, h};
}

// ---- ActivityView ----

ActivityView::ActivityView(GtkWidget* indicator) : mIndicator(indicator) {}

GtkWidget* ActivityView::create() {
    GtkWidget* widget = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    GtkWidget* indicator = gtk_spinner_new();
    const Size size = IndicatorStyle::activity().activitySize();
    gtk_widget_set_size_request(indicator, static_cast<int>(size.width), static_cast<int>(size.height));
    // The cell expands over the whole view while the alignment keeps the spinner at its own size
    // in the middle.
    gtk_widget_set_halign(indicator, GTK_ALIGN_CENTER);
    gtk_widget_set_valign(indicator, GTK_ALIGN_CENTER);
    gtk_widget_set_hexpand(indicator, TRUE);
    gtk_widget_set_vexpand(indicator, TRUE);
    gtk_box_pack_start(GTK_BOX(widget), indicator, TRUE, TRUE, 0);
    gtk_spinner_start(GTK_SPINNER(indicator));
    auto* activity = new ActivityView(indicator);  // owned by the widget from here on
    g_object_set_data_full(G_OBJECT(widget), ACTIVITY_KEY, activity, [](gpointer p) { delete static_cast<ActivityView*>(p); });
    return widget;
}

ActivityView* ActivityView::fromWidget(GtkWidget* widget) {
    if (!widget || !GTK_IS_BOX(widget)) return nullptr;
    return static_cast<ActivityView*>(g_object_get_data(G_OBJECT(widget), ACTIVITY_KEY));
}

// ---- operations on a view ----

GtkWidget* makeToast(GtkWidget* view, const std::string& message) {
    GtkWidget* toast = ToastView::create(message);
    // Turns the floating reference into ours. If the view refuses the toast, the unref below
    // destroys it; otherwise the overlay's own reference keeps it alive.
    g_object_ref_sink(toast);
    const bool added = addOverlay(view, toast);
    if (added) fadeOut(toast, DefaultStyle());
    g_object_unref(toast);
    // The caller gets no reference, and the toast goes away by itself when its fade ends.
    return added ? toast : nullptr;
}

GtkWidget* activityView(GtkWidget* view) {
    if (!view) return nullptr;
    auto* activity = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(view), ACTIVITY_OF_VIEW_KEY));
    // The view still holds the overlay after a fade-out has removed it, so the parent tells
    // whether it is really on show.
    if (!activity || gtk_widget_get_parent(activity) != view) return nullptr;
    return activity;
}

GtkWidget* makeToastActivity(GtkWidget* view) {
    if (!view || !GTK_IS_OVERLAY(view)) return nullptr;
    // One overlay per view: the one shown before goes.
    if (GtkWidget* previous = activityView(view)) gtk_container_remove(GTK_CONTAINER(view), previous);
    GtkWidget* activity = ActivityView::create();
    g_object_ref_sink(activity);
    // Storing under the same key also releases the overlay kept before. The held reference keeps
    // the pointer valid for activityView() even after removal.
    g_object_set_data_full(G_OBJECT(view), ACTIVITY_OF_VIEW_KEY, activity, g_object_unref);  // takes our reference
    // The fade sets its starting value only on its first active frame; without this the spinner
    // could flash up at full opacity before that.
    gtk_widget_set_opacity(activity, 0);
    addOverlay(view, activity);
    fadeIn(activity, IndicatorStyle::activity());
    return activity;
}

// Does nothing if the view shows no activity overlay.
void hideToastActivity(GtkWidget* view) {
    if (GtkWidget* activity = activityView(view)) fadeOut(activity, IndicatorStyle::activity());
}

// A faded-in widget stays in place at full opacity, while a faded-out one is removed from its
// parent.
void fadeIn(GtkWidget* widget, const Style& style) { animate(widget, style, 0.0, 1.0, false); }
void fadeOut(GtkWidget* widget, const Style& style) { animate(widget, style, 1.0, 0.0, true); }

}  // namespace Toast
