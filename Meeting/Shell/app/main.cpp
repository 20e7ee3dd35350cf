// cantoradesk: opens the main window on the web UI page of the configured environment.
#include <gtk/gtk.h>

#include <memory>

#include "Model/AppUtils.h"
#include "NvCommonLib/MainQueue.h"
#include "NvCommonLib/NvLog.h"
#include "Shell/CrashHandler.h"
#include "WebBridge/MeetingViewCtrl.h"

namespace {

constexpr int WIDTH = 1280;
constexpr int HEIGHT = 800;

struct App {
    std::unique_ptr<MeetingViewCtrl> controller;
    CrashHandler crash;
};

void activate(GtkApplication* application, gpointer data) {
    auto* app = static_cast<App*>(data);
    if (app->controller) {
        if (GtkWindow* window = gtk_application_get_active_window(application)) gtk_window_present(window);
        return;
    }
    // Not beside the host edition; then the report of an earlier crash and the capture of the next.
    if (AppUtils::exitIfHostEditionRunning()) return;
    app->crash.installCrashUnit();
    GtkWidget* window = gtk_application_window_new(application);
    gtk_window_set_title(GTK_WINDOW(window), "CantoraDesk");
    gtk_window_set_default_size(GTK_WINDOW(window), WIDTH, HEIGHT);
    app->controller = std::make_unique<MeetingViewCtrl>();
    app->controller->setup([](MeetingViewCtrl::SystemAppearanceMode) {}, {WIDTH, HEIGHT});
    gtk_container_add(GTK_CONTAINER(window), app->controller->view());
    gtk_widget_show_all(window);
}

}  // namespace

int main(int argc, char** argv) {
    MainQueue::bindToCurrentThread();
    App app;
    GtkApplication* application = gtk_application_new("com.cantoradesk.cantoradesk", G_APPLICATION_DEFAULT_FLAGS);
    g_signal_connect(application, "activate", G_CALLBACK(activate), &app);
    const int status = g_application_run(G_APPLICATION(application), argc, argv);
    app.controller.reset();
    g_object_unref(application);
    LogWrapper::flush();
    return status;
}
