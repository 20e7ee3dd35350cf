#pragma once
// Marks what this library exports: its public API (and the internal pieces its tests reach). The
// library is built with hidden visibility, so anything not marked stays inside it.
#if defined(__GNUC__)
#define NVPLATFORMGLIB_EXPORT __attribute__((visibility("default")))
#else
#define NVPLATFORMGLIB_EXPORT
#endif
