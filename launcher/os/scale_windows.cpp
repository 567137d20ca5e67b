#include <windows.h>

#include "launcher/os/scale.h"

namespace zorv {

// The system DPI the player set in the display settings. For a process that is not
// DPI-aware Windows always answers 96, so this scale is 1 unless the launcher is.
float desktopScale() {
  const UINT dpi = GetDpiForSystem();
  return dpi > 0 ? static_cast<float>(dpi) / 96.0f : 1.0f;
}

}  // namespace zorv
