// The X side of driving the program: its windows and the close request a window manager sends.
// Apart from the rest, as Xlib's names clash with ordinary C++ ones.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "AppProcess.h"

namespace e2e {

// The ids come from xdotool's printed output and the geometry from a separate Xlib connection.
// Reading stops at the first word that is not a number, so empty output gives an empty list, as
// does a display that cannot be opened.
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
        // The attributes give x and y relative to the parent window, so the window's own corner
        // (0, 0) is translated to the root to get screen coordinates.
        XTranslateCoordinates(display, id, a.root, 0, 0, &w.x, &w.y, &child);
        w.width = a.width;
        w.height = a.height;
        out.push_back(w);
    }
    XCloseDisplay(display);
    return out;
}

namespace {

// Reads at most 4096 units of 32 bits, that is 16384 bytes. The result is empty when the property
// is absent, has another type or is not made of 8-bit items.
std::string textProperty(Display* display, Window window, const char* name, const char* type) {
    Atom actual = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    std::string out;
    if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 4096, False, XInternAtom(display, type, False),
                           &actual, &format, &count, &after, &data) == Success &&
        data && format == 8) {
        out.assign(reinterpret_cast<const char*>(data), count);
    }
    // Xlib allocates the buffer, so it is released here even when its format was refused above.
    if (data) XFree(data);
    return out;
}

}  // namespace

WindowNames namesOf(const PrivateSession& session, unsigned long window) {
    WindowNames names;
    Display* display = XOpenDisplay(session.display().c_str());
    if (!display) return names;
    names.wmName = textProperty(display, window, "WM_NAME", "STRING");
    // A read asking for STRING yields no text from a title stored as UTF8_STRING, hence the second
    // try.
    if (names.wmName.empty()) names.wmName = textProperty(display, window, "WM_NAME", "UTF8_STRING");
    names.netWmName = textProperty(display, window, "_NET_WM_NAME", "UTF8_STRING");
    names.applicationId = textProperty(display, window, "_GTK_APPLICATION_ID", "UTF8_STRING");
    XClassHint hint{};
    if (XGetClassHint(display, window, &hint)) {
        if (hint.res_class) names.wmClass = hint.res_class;
        if (hint.res_name) XFree(hint.res_name);
        if (hint.res_class) XFree(hint.res_class);
    }
    XCloseDisplay(display);
    return names;
}

bool sendDeleteWindow(const PrivateSession& session, unsigned long window) {
    Display* display = XOpenDisplay(session.display().c_str());
    if (!display) return false;
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = window;
    e.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    // Format 32 selects the data.l slots: the protocol atom first, then the timestamp.
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the event goes to the client that created the window. True means
    // only that the request was sent; the program may still be running.
    const bool sent = XSendEvent(display, window, False, NoEventMask, &e) != 0;
    XFlush(display);
    XCloseDisplay(display);
    return sent;
}

}  // namespace e2e
