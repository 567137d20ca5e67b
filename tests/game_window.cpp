// A game's window for the window tests: run with DISPLAY set and a folder, it works in
// that folder (where the launcher finds a running game), maps a top-level window
// titled "ZORVANTIS game" whose _NET_WM_PID names this process, prints "ready WINDOW"
// with the window's id in hex, and runs until killed.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2 || ::chdir(argv[1]) != 0) {
    std::fprintf(stderr, "usage: game_window FOLDER\n");
    return 2;
  }
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "game_window: no display\n");
    return 1;
  }
  const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 200, 100, 0, 0, 0);
  XStoreName(d, w, "ZORVANTIS game");
  const long pid = ::getpid();
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  XSelectInput(d, w, StructureNotifyMask);
  XMapWindow(d, w);
  for (XEvent ev;;) {
    XNextEvent(d, &ev);
    if (ev.type == MapNotify) break;
  }
  std::printf("ready 0x%lx\n", w);
  std::fflush(stdout);
  for (XEvent ev;;) XNextEvent(d, &ev);
}
