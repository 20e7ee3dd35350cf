#pragma once
// Marks what the web UI host library exports; it is built with hidden visibility.
#if defined(__GNUC__)
#define MEETINGWEBBRIDGE_EXPORT __attribute__((visibility("default")))
#else
#define MEETINGWEBBRIDGE_EXPORT
#endif
