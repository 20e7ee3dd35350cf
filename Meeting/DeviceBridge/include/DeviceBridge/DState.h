#pragma once
// The state of a download: running, done, or ended without the file. Sent to the page as its number.
#include <cstdint>

enum class DState : std::int64_t { DOWNLOADING = 0, SUCCESS = 1, FAILED = 2 };
