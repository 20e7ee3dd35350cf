#pragma once
// What the shell tests share: GTK on a private virtual display, dialogs answered from the main loop, windows
// of a given size, clicks through xdotool and screenshots.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <gtkmm/main.h>

#include <functional>
#include <string>

#include "nvtest/GtkDisplay.h"
#include "nvtest/NvTest.h"

namespace shelltest {

inline void ensureGtk() {
    static const bool ready = [] {
        if (!nvtest::openPrivateGtkDisplay()) return false;
        Gtk::Main::init_gtkmm_internals();
        return true;
    }();
    ASSERT_TRUE(ready) << "no display: the shell tests start their own Xvfb";
}

// Answers the next visible dialog of the type with the response, from the main loop; what the dialog
// showed goes to `seen` (a message dialog's text, else its title).
inline guint answerNextDialog(GType type, int response, std::string* seen = nullptr) {
    struct Job {
        GType type;
        int response;
        std::string* seen;
    };
    auto* job = new Job{type, response, seen};
    return g_timeout_add_full(
        G_PRIORITY_DEFAULT, 50,
        [](gpointer data) -> gboolean {
            auto* j = static_cast<Job*>(data);
            GList* all = gtk_window_list_toplevels();
            GtkWidget* found = nullptr;
            for (GList* l = all; l; l = l->next) {
                auto* w = GTK_WIDGET(l->data);
                if (G_TYPE_CHECK_INSTANCE_TYPE(w, j->type) && gtk_widget_get_visible(w)) found = w;
            }
            g_list_free(all);
            if (!found) return G_SOURCE_CONTINUE;
            if (j->seen) {
                if (GTK_IS_MESSAGE_DIALOG(found)) {
                    gchar* text = nullptr;
                    g_object_get(found, "text", &text, nullptr);
                    *j->seen = text ? text : "";
                    g_free(text);
                } else if (const char* title = gtk_window_get_title(GTK_WINDOW(found))) {
                    *j->seen = title;
                }
            }
            gtk_dialog_response(GTK_DIALOG(found), j->response);
            return G_SOURCE_REMOVE;
        },
        job, [](gpointer data) { delete static_cast<Job*>(data); });
}

// A top-level window of the size at the display's origin, shown and drawn.
inline GtkWidget* showWindow(GtkWidget* child, int width, int height) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    gtk_window_set_default_size(GTK_WINDOW(window), width, height);
    gtk_widget_set_size_request(child, width, height);
    gtk_container_add(GTK_CONTAINER(window), child);
    gtk_window_move(GTK_WINDOW(window), 0, 0);
    gtk_widget_show_all(window);
    nvtest::runUntil([&] {
        return gtk_widget_get_mapped(window) && gtk_widget_get_allocated_width(child) == width &&
               gtk_widget_get_allocated_height(child) == height;
    });
    return window;
}

// A pointer click at the point of the window (window coordinates) through the X server's test
// extension, as a user's click.
inline bool clickAt(GtkWidget* window, int x, int y) {
    int originX = 0;
    int originY = 0;
    gdk_window_get_origin(gtk_widget_get_window(window), &originX, &originY);
    const std::string command = "xdotool mousemove " + std::to_string(originX + x) + " " + std::to_string(originY + y) +
                                " sleep 0.05 click 1";
    gint status = -1;
    const gboolean ran = g_spawn_command_line_sync(command.c_str(), nullptr, nullptr, &status, nullptr);
    return ran && g_spawn_check_wait_status(status, nullptr);
}

// The window as it is on screen now; saved under <build>/shell-screenshots/<name>.png.
inline GdkPixbuf* screenshot(GtkWidget* window, const std::string& name) {
    // After the next complete drawing of the window has reached the server.
    bool drawn = false;
    const gulong handler = g_signal_connect_after(window, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer data) -> gboolean {
                                                      *static_cast<bool*>(data) = true;
                                                      return FALSE;
                                                  }),
                                                  &drawn);
    gtk_widget_queue_draw(window);
    nvtest::runUntil([&] { return drawn; });
    g_signal_handler_disconnect(window, handler);
    gdk_display_sync(gtk_widget_get_display(window));
    GdkWindow* gdkWindow = gtk_widget_get_window(window);
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdkWindow, 0, 0, gdk_window_get_width(gdkWindow), gdk_window_get_height(gdkWindow));
    if (shot) {
        const std::string dir = nvtest::buildDir() + "/shell-screenshots";
        g_mkdir_with_parents(dir.c_str(), 0755);
        gdk_pixbuf_save(shot, (dir + "/" + name + ".png").c_str(), "png", nullptr, nullptr);
    }
    return shot;
}

// The brightness (0-255) of a pixel: the mean of its three colours.
inline int brightness(GdkPixbuf* shot, int x, int y) {
    const guchar* p = gdk_pixbuf_get_pixels(shot) + y * gdk_pixbuf_get_rowstride(shot) + x * gdk_pixbuf_get_n_channels(shot);
    return (p[0] + p[1] + p[2]) / 3;
}

}  // namespace shelltest
