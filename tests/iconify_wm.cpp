// A stand-in for the one duty of a window manager that the launcher's tests watch:
// minimising and restoring. Xvfb runs no manager, so XIconifyWindow (which
// SDL_MinimizeWindow calls) would otherwise do nothing at all. Started by the Xvfb
// fixture with DISPLAY set; it prints "ready" once it listens and runs until killed.
//
// What it does, as ICCCM and EWMH managers do:
//   - a WM_CHANGE_STATE request for IconicState unmaps the window and records
//     IconicState in its WM_STATE;
//   - a top-level window that gets mapped records NormalState;
//   - a _NET_ACTIVE_WINDOW request maps, raises and focuses the window.
// It never reparents, moves or decorates anything.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>

namespace {

// A window may close between its request and the answer; that is no reason to stop.
int ignoreError(Display*, XErrorEvent*) { return 0; }

void setWmState(Display* d, Window w, long state) {
  const Atom wmState = XInternAtom(d, "WM_STATE", False);
  const long value[2] = {state, None};
  XChangeProperty(d, w, wmState, wmState, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(value), 2);
}

void handle(Display* d, const XEvent& ev, Atom changeState, Atom activeWindow) {
  if (ev.type == MapNotify && !ev.xmap.override_redirect) {
    setWmState(d, ev.xmap.window, NormalState);
  } else if (ev.type == ClientMessage && ev.xclient.message_type == changeState &&
             ev.xclient.data.l[0] == IconicState) {
    setWmState(d, ev.xclient.window, IconicState);
    XUnmapWindow(d, ev.xclient.window);
  } else if (ev.type == ClientMessage && ev.xclient.message_type == activeWindow) {
    XMapRaised(d, ev.xclient.window);
    XSetInputFocus(d, ev.xclient.window, RevertToParent, CurrentTime);
  }
}

}  // namespace

int main() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "iconify_wm: cannot open display\n");
    return 1;
  }
  XSetErrorHandler(ignoreError);
  // Messages to the root window sent with SubstructureRedirectMask or
  // SubstructureNotifyMask reach every client that selected either; only one client
  // may take SubstructureRedirectMask, and this one needs no more than notification.
  XSelectInput(d, DefaultRootWindow(d), SubstructureNotifyMask);
  const Atom changeState = XInternAtom(d, "WM_CHANGE_STATE", False);
  const Atom activeWindow = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
  XSync(d, False);
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    XEvent ev;
    XNextEvent(d, &ev);
    handle(d, ev, changeState, activeWindow);
    XFlush(d);
  }
}
