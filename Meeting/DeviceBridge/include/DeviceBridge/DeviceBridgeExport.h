#pragma once
// Marks what the device and file bridges export to the program and their tests; the library is built
// with hidden visibility.
#if defined(__GNUC__)
#define MEETINGDEVICEBRIDGE_EXPORT __attribute__((visibility("default")))
#else
#define MEETINGDEVICEBRIDGE_EXPORT
#endif
