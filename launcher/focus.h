// Bringing another launcher's window to the front (see focus_*.cpp).
#pragma once

namespace zorv {

// Finds the top-level window titled "ZORVANTIS", restores and raises it. Gives
// whether that worked; false without a display or a matching window.
bool focusOtherInstance();

}  // namespace zorv
