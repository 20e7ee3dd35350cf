#pragma once
// Three facts about the computer: its model, the operating-system version and the free space of the
// disk that holds the cache directory. Each call reads afresh (no cache). The roots can be given
// for tests; the defaults are the system's.
#include <cstdint>
#include <string>
#include "NvCommonLib/NvCommonLibExport.h"

class NVCOMMONLIB_EXPORT OSInfoUtils {
public:
    static constexpr const char* DMI_DIR = "/sys/class/dmi/id";
    static constexpr const char* OS_RELEASE = "/etc/os-release";
    static constexpr const char* OS_RELEASE_FALLBACK = "/usr/lib/os-release";

    // The firmware's product name (product_name, else board_name, in the DMI folder); empty when it
    // cannot be read.
    static std::string getSysModel(const std::string& dmiDir = DMI_DIR);
    // PRETTY_NAME of os-release (else NAME and VERSION_ID); the fallback file is read when the first
    // does not exist. Empty when it cannot be read.
    static std::string getOSVersion(const std::string& osRelease = OS_RELEASE,
                                    const std::string& fallback = OS_RELEASE_FALLBACK);
    // Bytes available to the user on the filesystem that holds the path (the cache directory when
    // empty; a path that does not exist yet counts as its nearest existing parent); -1 when it
    // cannot be read.
    static std::int64_t getSysFreeDisk(const std::string& path = {});
};
