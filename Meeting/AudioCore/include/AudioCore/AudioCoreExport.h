#pragma once
// Marks what the audio capture library exports to the engine, the bridges, its tools and its tests;
// the library is built with hidden visibility.
#if defined(__GNUC__)
#define MEETINGAUDIOCORE_EXPORT __attribute__((visibility("default")))
#else
#define MEETINGAUDIOCORE_EXPORT
#endif
