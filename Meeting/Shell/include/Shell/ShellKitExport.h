#pragma once
// Marks what the shell kit exports to the program, the bridges and its tests; the library is built
// with hidden visibility.
#if defined(__GNUC__)
#define MEETINGSHELLKIT_EXPORT __attribute__((visibility("default")))
#else
#define MEETINGSHELLKIT_EXPORT
#endif
