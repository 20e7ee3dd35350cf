#pragma once
// Marks what this library exports; it is built with hidden visibility.
#if defined(__GNUC__)
#define NVPLATFORMWEB_EXPORT __attribute__((visibility("default")))
#else
#define NVPLATFORMWEB_EXPORT
#endif
