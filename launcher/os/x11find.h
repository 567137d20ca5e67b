// Finding a top-level window by its title on an X server, for the focus adapter and
// for the tests' screen tools. X11 only. The caller owns the connection and traps
// Xlib errors while it calls (a window may close while it is being looked at).
#pragma once

#include <string_view>
#include <vector>

// From <X11/Xlib.h>, which is kept out of headers: its macros (None, Bool, Status)
// break ordinary code included after it.
typedef struct _XDisplay Display;

namespace zorv::x11 {

// The first top-level window whose _NET_WM_NAME (or, lacking that, WM_NAME) is title:
// in the window manager's client list, then among the root's children, then one
// level further down inside a reparenting manager's frames. 0 when there is none.
unsigned long findTitled(Display* d, std::string_view title);
// The first top-level window, looked for in the same places, whose _NET_WM_PID names
// one of pids. 0 when there is none.
unsigned long findOwnedBy(Display* d, const std::vector<int>& pids);

}  // namespace zorv::x11
