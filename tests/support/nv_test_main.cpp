// Test programs run on the main thread of the default GLib main context, like the application.
#include <gtest/gtest.h>

#include "NvCommonLib/MainQueue.h"
#include "NvCommonLib/NvLog.h"

int main(int argc, char** argv) {
    MainQueue::bindToCurrentThread();
    ::testing::InitGoogleTest(&argc, argv);
    const int rc = RUN_ALL_TESTS();
    LogWrapper::flush();
    return rc;
}
