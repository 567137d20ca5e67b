/*
 * Brings a window to the front, found by the ids of its possible owner processes or by its title.
 * Both ways give false when no window matches or Windows refuses the switch.
 */
#include <windows.h>

#include <algorithm>

#include "launcher/os/focus.h"

namespace zorv {

namespace {

struct Search {
  const std::vector<int>* pids;
  HWND found = nullptr;
};

BOOL CALLBACK visit(HWND w, LPARAM arg) {
  auto* s = reinterpret_cast<Search*>(arg);
  DWORD pid = 0;
  GetWindowThreadProcessId(w, &pid);
  // TRUE goes on to the next window; hidden windows and owned ones, such as dialogs, are passed
  // over.
  if (!IsWindowVisible(w) || GetWindow(w, GW_OWNER) != nullptr) return TRUE;
  if (std::find(s->pids->begin(), s->pids->end(), static_cast<int>(pid)) == s->pids->end()) return TRUE;
  s->found = w;
  return FALSE;
}

}  // namespace

bool focusProcessWindow(const std::vector<int>& pids) {
  if (pids.empty()) return false;
  Search s{&pids};
  // The result is not read: EnumWindows also gives FALSE when visit stops it at a match.
  EnumWindows(visit, reinterpret_cast<LPARAM>(&s));
  if (!s.found) return false;
  if (IsIconic(s.found)) ShowWindow(s.found, SW_RESTORE);
  return SetForegroundWindow(s.found) != FALSE;
}

bool focusOtherInstance() {
  const HWND w = FindWindowW(nullptr, L"ZORVANTIS");
  if (!w) return false;
  ShowWindow(w, SW_RESTORE);
  return SetForegroundWindow(w) != FALSE;
}

}  // namespace zorv
