#pragma once
// What happens when the connection to the X display is lost.
#include <functional>

namespace DisplayWatch {

// From now on a lost display connection runs onLost once (on the thread that noticed it, the main
// thread, inside a main-loop source's check: it may not turn the loop) instead of the toolkit's
// immediate end of the process; onLost asks for the process's end, which follows from the main loop.
// Without onLost the process ends at once with status 1. Main thread.
void install(std::function<void()> onLost);
// Forgets onLost: a loss then ends the process at once.
void clear();

}  // namespace DisplayWatch
