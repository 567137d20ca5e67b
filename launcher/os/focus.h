// Bringing another launcher's window to the front, when a second launcher finds the
// first one running (see focus_*.cpp). Call it from the main thread only: on X11 it
// swaps Xlib's process-wide error handler for the duration of the call.
#pragma once

namespace zorv {

// Finds the top-level window titled "ZORVANTIS", restores and raises it. Gives
// whether that worked; false without a display or a matching window.
bool focusOtherInstance();

}  // namespace zorv
