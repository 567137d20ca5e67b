// The desktop's scale for the window: how many pixels one density-independent unit
// (dp) takes. The window multiplies its layout and font sizes by it. Each call asks
// the system afresh; call it from the thread that creates the window.
#pragma once

namespace zorv {

// The scale the player chose for the desktop: 1 at 96 DPI, 1.5 at 144 DPI. Gives 1
// when the system has no setting or none can be read (no display, a value that is
// not a positive number). Never derived from the monitor's physical size.
float desktopScale();

}  // namespace zorv
