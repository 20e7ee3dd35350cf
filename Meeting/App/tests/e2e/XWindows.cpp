// The X side of driving the program: its windows and the close request a window manager sends.
// Apart from the rest, as Xlib's names clash with ordinary C++ ones.
#include <X11/Xlib.h>

#include "AppProcess.h"

namespace e2e {

std::vector<ShownWindow> windowsOf(const PrivateSession& session, GPid pid) {
    std::vector<ShownWindow> out;
    const ToolRun r = runTool({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid)}, session.environment(), 10s);
    Display* display = XOpenDisplay(session.display().c_str());
    if (!display) return out;
    std::istringstream in(r.output);
    for (unsigned long id = 0; in >> id;) {
        XWindowAttributes a{};
        Window child = 0;
        ShownWindow w{id};
        if (!XGetWindowAttributes(display, id, &a)) continue;
        XTranslateCoordinates(display, id, a.root, 0, 0, &w.x, &w.y, &child);
        w.width = a.width;
        w.height = a.height;
        out.push_back(w);
    }
    XCloseDisplay(display);
    return out;
}

bool sendDeleteWindow(const PrivateSession& session, unsigned long window) {
    Display* display = XOpenDisplay(session.display().c_str());
    if (!display) return false;
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = window;
    e.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    const bool sent = XSendEvent(display, window, False, NoEventMask, &e) != 0;
    XFlush(display);
    XCloseDisplay(display);
    return sent;
}

}  // namespace e2e
