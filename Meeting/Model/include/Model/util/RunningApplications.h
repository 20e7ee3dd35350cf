#pragma once
// The user's running applications, as the desktop knows them: one entry per application id, from the
// user's own processes in process-id order.
//
// An application's id is its Flatpak id, else the desktop id of the systemd scope or service the
// desktop started it in ("app-<launcher>-<id>-<n>.scope", "app-<id>@<n>.service"), else its
// executable's file name. Its name is the desktop entry's name when the id names an installed entry.
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "Model/ModelExport.h"

struct RunningApplication {
    int pid = 0;
    std::optional<std::string> bundleId;
    std::optional<std::string> name;
};

namespace RunningApplications {

// The running applications (the provider set for tests, else a scan of /proc).
MEETINGMODEL_EXPORT std::vector<RunningApplication> list();
// Scans a /proc tree for the processes owned by `uid`; entries without an id are left out. Any thread.
MEETINGMODEL_EXPORT std::vector<RunningApplication> scan(const std::string& procRoot, uid_t uid);
// The application id in one /proc/<pid>/cgroup text; absent when the process is in no app scope.
MEETINGMODEL_EXPORT std::optional<std::string> scopeApplicationId(const std::string& cgroupText);

using Provider = std::function<std::vector<RunningApplication>()>;
// Replaces the scan (an empty provider restores it).
MEETINGMODEL_EXPORT void setProvider(Provider provider);

}  // namespace RunningApplications
