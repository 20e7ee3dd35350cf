#pragma once
// What the speech socket's source files share: the pending reconnect's slot and the route as logged.
#include <cstdint>
#include <string>

#include "KitScheduler.h"
#include "NvMeetingKit/NvASRWebSocket.h"

struct NvASRWebSocket::PendingRetry : kitscheduler::Slot {};

namespace asrsocket {
inline std::string route(std::int64_t r) { return std::to_string(r); }
}  // namespace asrsocket
