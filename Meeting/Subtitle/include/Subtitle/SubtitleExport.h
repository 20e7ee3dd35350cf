#pragma once
// Marks what the subtitle library exports to the program, the other subsystems and its tests; the
// library is built with hidden visibility.
#if defined(__GNUC__)
#define MEETINGSUBTITLE_EXPORT __attribute__((visibility("default")))
#else
#define MEETINGSUBTITLE_EXPORT
#endif
