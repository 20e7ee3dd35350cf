#include "DisplayWatch.h"

#include <X11/Xlib.h>
#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#include <unistd.h>

#include "NvCommonLib/NvLog.h"

namespace {

std::function<void()>& onLostSlot() {
    static std::function<void()> slot;
    return slot;
}

// Xlib's first word on a lost connection. The toolkit's own handler would end the process here at
// once; this one only logs, and the exit handler ends it in order.
int onIoError(Display*) {
    NvLog::w("DisplayWatch: the connection to the display is lost");
    return 0;
}

// Runs inside the toolkit's check of the connection (a main-loop source's prepare or check), where
// the loop cannot be turned: onLost only asks for the end, and the process goes on. Calls made on the
// dead connection from here on return at once.
void onIoErrorExit(Display*, void*) {
    static bool told = false;
    if (told) return;
    told = true;
    const auto onLost = onLostSlot();
    if (!onLost) ::_exit(1);
    onLost();
}

}  // namespace

void DisplayWatch::install(std::function<void()> onLost) {
    onLostSlot() = std::move(onLost);
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return;
    XSetIOErrorHandler(&onIoError);
    XSetIOErrorExitHandler(gdk_x11_display_get_xdisplay(display), &onIoErrorExit, nullptr);
}

void DisplayWatch::clear() { onLostSlot() = nullptr; }
