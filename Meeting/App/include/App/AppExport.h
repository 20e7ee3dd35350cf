#pragma once
// Marks what the application library exports to the program and its tests; the library is built
// with hidden visibility.
#if defined(__GNUC__)
#define MEETINGAPP_EXPORT __attribute__((visibility("default")))
#else
#define MEETINGAPP_EXPORT
#endif
