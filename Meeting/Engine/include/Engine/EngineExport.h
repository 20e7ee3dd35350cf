#pragma once
// Marks what the meeting engine library exports to the program, the bridges and its tests; the
// library is built with hidden visibility.
#if defined(__GNUC__)
#define MEETINGENGINE_EXPORT __attribute__((visibility("default")))
#else
#define MEETINGENGINE_EXPORT
#endif
