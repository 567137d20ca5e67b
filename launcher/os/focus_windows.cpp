#include <windows.h>

#include "launcher/os/focus.h"

namespace zorv {

bool focusOtherInstance() {
  const HWND w = FindWindowW(nullptr, L"ZORVANTIS");
  if (!w) return false;
  ShowWindow(w, SW_RESTORE);
  return SetForegroundWindow(w) != FALSE;
}

}  // namespace zorv
