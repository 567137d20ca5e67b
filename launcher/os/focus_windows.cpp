#include <windows.h>

#include "launcher/os/focus.h"

namespace zorv {

bool focusOtherInstance() {
  using FindWindowWFn = HWND(WINAPI*)(LPCWSTR, LPCWSTR);
  using ShowWindowFn = BOOL(WINAPI*)(HWND, int);
  using SetForegroundWindowFn = BOOL(WINAPI*)(HWND);
  HMODULE user32 = LoadLibraryW(L"user32.dll");
  if (!user32) return false;
  const auto findWindow = reinterpret_cast<FindWindowWFn>(GetProcAddress(user32, "FindWindowW"));
  const auto showWindow = reinterpret_cast<ShowWindowFn>(GetProcAddress(user32, "ShowWindow"));
  const auto setForeground = reinterpret_cast<SetForegroundWindowFn>(GetProcAddress(user32, "SetForegroundWindow"));
  if (!findWindow || !showWindow || !setForeground) return false;
  HWND w = findWindow(nullptr, L"ZORVANTIS");
  if (!w) return false;
  showWindow(w, 9 /* SW_RESTORE */);
  return setForeground(w) != FALSE;
}

}  // namespace zorv
