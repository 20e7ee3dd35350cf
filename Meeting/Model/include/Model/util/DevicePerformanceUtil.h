#pragma once
// Probes of this process's own memory and CPU use (for the monitoring report).
#include <cstdint>

#include "Model/ModelExport.h"

class MEETINGMODEL_EXPORT DevicePerformanceUtil {
public:
    // Resident memory in bytes (logged); 0 when it cannot be read.
    static std::int64_t getMemeryinfo();
    // CPU use of the process's threads over a short sampling window (200 ms), in percent of one core
    // (two busy threads give about 200); -1 when the threads cannot be read.
    static float getCpuInfo();
};
