#pragma once
// Marks what the application-services library exports to the program, the other subsystems and its
// tests; the library may be built with hidden visibility.
#if defined(__GNUC__)
#define MEETINGMODEL_EXPORT __attribute__((visibility("default")))
#else
#define MEETINGMODEL_EXPORT
#endif
