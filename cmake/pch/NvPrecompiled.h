// The headers that cost most of a compile, compiled once for each target (NV_PCH, see
// nv_precompile_targets in NvHelpers.cmake) and loaded ahead of each of its sources. A toolkit comes in
// only where the target has its headers on the search path, so a target that does not use it is
// compiled as before. Test programs take NvPrecompiledTests.h.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#if __has_include(<glib.h>)
#include <glib.h>
#endif
#if __has_include(<gio/gio.h>)
#include <gio/gio.h>
#endif
#if __has_include(<libsoup/soup.h>)
#include <libsoup/soup.h>
#endif
#if __has_include(<gtk/gtk.h>)
#include <gtk/gtk.h>
#endif
#if __has_include(<gtkmm.h>)
#include <gtkmm.h>
#endif
#if __has_include(<webkit2/webkit2.h>)
#include <webkit2/webkit2.h>
#endif
