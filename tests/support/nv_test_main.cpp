// Test programs run on the main thread of the default GLib main context, like the application.
#include <gtest/gtest.h>

#include "NvCommonLib/MainQueue.h"
#include "NvCommonLib/NvLog.h"

// GCC 12's LeakSanitizer misreads the dynamic TLS blocks of modules loaded at run time (GIO's TLS
// backend) and stops with a fatal error at exit. Leak checking does not need that interception.
extern "C" const char* __asan_default_options() { return "intercept_tls_get_addr=0"; }

int main(int argc, char** argv) {
    MainQueue::bindToCurrentThread();
    ::testing::InitGoogleTest(&argc, argv);
    const int rc = RUN_ALL_TESTS();
    LogWrapper::flush();
    return rc;
}
