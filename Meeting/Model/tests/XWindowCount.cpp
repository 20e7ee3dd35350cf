// Kept apart from the tests: Xlib's macros (None, Bool, Status) clash with ordinary names.
#include <X11/Xlib.h>

int shownTopLevels();

int shownTopLevels() {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return -1;
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned n = 0;
    int count = 0;
    if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n)) {
        for (unsigned i = 0; i < n; ++i) {
            XWindowAttributes a{};
            if (XGetWindowAttributes(d, children[i], &a) && a.map_state == IsViewable) ++count;
        }
        if (children) XFree(children);
    }
    XCloseDisplay(d);
    return count;
}
