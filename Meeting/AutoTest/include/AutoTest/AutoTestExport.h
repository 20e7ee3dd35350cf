#pragma once
// Marks what the auto-test library exports to the program, the bridges and its tests; the library is
// built with hidden visibility.
#if defined(__GNUC__)
#define MEETINGAUTOTEST_EXPORT __attribute__((visibility("default")))
#else
#define MEETINGAUTOTEST_EXPORT
#endif
