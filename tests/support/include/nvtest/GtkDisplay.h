#pragma once
// Opens GTK on the test display. The virtual display serves many test programs at once and can turn a
// connection away for a moment, so a failed open is tried again a few times before the tests give up.
#include <gtk/gtk.h>

#include <chrono>
#include <thread>

namespace nvtest {

inline bool openGtkDisplay() {
    for (int attempt = 0; attempt < 10; ++attempt) {
        if (gtk_init_check(nullptr, nullptr)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    return false;
}

}  // namespace nvtest
