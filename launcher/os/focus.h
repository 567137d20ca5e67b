// Bringing another launcher's window to the front, when a second launcher finds the
// first one running (see focus_*.cpp). Call it from the main thread only: on X11 it
// swaps Xlib's process-wide error handler for the duration of the call.
#pragma once

#include <vector>

namespace zorv {

// Finds the top-level window titled "ZORVANTIS", restores and raises it. Gives
// whether that worked; false without a display or a matching window.
bool focusOtherInstance();
// Restores and raises the first top-level window of one of the processes pids (the
// game, started outside this launcher). Gives whether that worked.
bool focusProcessWindow(const std::vector<int>& pids);

}  // namespace zorv
