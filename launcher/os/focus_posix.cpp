// The X11 form of bringing another launcher's window to the front. It speaks plain
// Xlib on a connection of its own, so it works before SDL starts and whether or not a
// window manager runs. Call it from the main thread only: it swaps Xlib's process-wide
// error handler for the duration of the call.
#include "launcher/os/focus.h"
#include "launcher/os/x11find.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorv {
namespace {

constexpr std::string_view kTitle = "ZORVANTIS";

// Xlib's default error handler ends the process. A window can vanish between finding
// it and acting on it (the other launcher is closing), which is a BadWindow error and
// must only make the call fail, so errors are counted here instead.
int errorsSeen = 0;

int countError(Display*, XErrorEvent*) {
  errorsSeen++;
  return 0;
}

class ErrorTrap {
 public:
  ErrorTrap() : old_(XSetErrorHandler(countError)) { errorsSeen = 0; }
  ~ErrorTrap() { XSetErrorHandler(old_); }
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;
  // Waits for the server to answer every request sent so far; gives whether any failed.
  bool failedSoFar(Display* d) const {
    XSync(d, False);
    return errorsSeen > 0;
  }

 private:
  XErrorHandler old_;
};

// Asks the window manager to activate w: it restores an iconified window, switches
// desktops and gives it the focus. Source indication 2 (a pager) is used because the
// request comes from the player starting the launcher again, which managers with
// focus-stealing prevention would otherwise refuse from an ordinary application.
void requestActivation(Display* d, Window w) {
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = 2;
  ev.xclient.data.l[1] = CurrentTime;
  ev.xclient.data.l[2] = None;
  XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
}

// Finds a window with find and brings it to the front; gives whether that worked.
template <typename Find>
bool raiseFound(const Find& find) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  bool raised = false;
  {
    ErrorTrap trap;
    const Window w = find(d);
    if (w != None) {
      XMapRaised(d, w);
      raised = !trap.failedSoFar(d);
    }
    if (raised) {
      // Without a window manager the map above has already made the window viewable
      // and it can take the focus directly. Under one, the map is only a request the
      // manager carries out later; focusing now would fail, and the activation
      // message below does it instead.
      XWindowAttributes attrs{};
      if (XGetWindowAttributes(d, w, &attrs) && attrs.map_state == IsViewable) {
        XSetInputFocus(d, w, RevertToParent, CurrentTime);
      }
      requestActivation(d, w);
      // The window was found and mapped; an error from these last requests (it closed
      // meanwhile) changes nothing, but they must reach the server before the close.
      XSync(d, False);
    }
  }
  XCloseDisplay(d);
  return raised;
}

}  // namespace

bool focusOtherInstance() {
  return raiseFound([](Display* d) { return x11::findTitled(d, kTitle); });
}

bool focusProcessWindow(const std::vector<int>& pids) {
  return raiseFound([&](Display* d) { return x11::findOwnedBy(d, pids); });
}

}  // namespace zorv
