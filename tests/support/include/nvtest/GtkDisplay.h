#pragma once
// Opens GTK on the test display. The virtual display serves many test programs at once and can turn a
// connection away for a moment, so a failed open is tried again a few times before the tests give up.
// Tests that read pixels, stack windows or move the pointer take a private display instead: on the
// shared one another program's window can cover theirs or take the click.
#include <gtk/gtk.h>

#include <chrono>
#include <thread>

#include "nvtest/PrivateDisplay.h"

namespace nvtest {

inline bool openGtkDisplay() {
    for (int attempt = 0; attempt < 10; ++attempt) {
        if (gtk_init_check(nullptr, nullptr)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    return false;
}

// GTK on a private display (see above).
inline bool openPrivateGtkDisplay() { return startPrivateDisplay() && openGtkDisplay(); }

}  // namespace nvtest
