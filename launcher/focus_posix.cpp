// The X11 form of bringing another launcher's window to the front. It speaks plain
// Xlib on a connection of its own, so it works before SDL starts and whether or not a
// window manager runs. Call it from the main thread only: it swaps Xlib's process-wide
// error handler for the duration of the call.
#include "launcher/focus.h"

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

// The bytes of an 8-bit property of the given type (AnyPropertyType for any), or
// nullopt when the window lacks it or is gone.
std::optional<std::string> textProperty(Display* d, Window w, Atom prop, Atom type) {
  Atom actualType = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  const int rc = XGetWindowProperty(d, w, prop, 0, 1024, False, type, &actualType, &format, &count, &after, &data);
  std::optional<std::string> text;
  if (rc == Success && actualType != None && format == 8 && data) text.emplace(reinterpret_cast<char*>(data), count);
  if (data) XFree(data);
  return text;
}

// _NET_WM_NAME (UTF-8) wins over the older WM_NAME, as window managers read them. The
// title is plain ASCII, so WM_NAME compares the same whether it is STRING or
// COMPOUND_TEXT.
bool hasTitle(Display* d, Window w) {
  const Atom netName = XInternAtom(d, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  if (auto name = textProperty(d, w, netName, utf8)) return *name == kTitle;
  auto name = textProperty(d, w, XA_WM_NAME, AnyPropertyType);
  return name && *name == kTitle;
}

// The windows a window manager lists as its clients in _NET_CLIENT_LIST; empty when
// none runs or it does not keep that list.
std::vector<Window> clientList(Display* d, Window root) {
  Atom actualType = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  const Atom prop = XInternAtom(d, "_NET_CLIENT_LIST", False);
  std::vector<Window> out;
  if (XGetWindowProperty(d, root, prop, 0, 4096, False, XA_WINDOW, &actualType, &format, &count, &after, &data) ==
          Success &&
      actualType == XA_WINDOW && format == 32 && data) {
    // Xlib hands 32-bit properties back as an array of long, whatever the platform.
    const auto* ids = reinterpret_cast<const unsigned long*>(data);
    out.assign(ids, ids + count);
  }
  if (data) XFree(data);
  return out;
}

// The children of w, bottom of the stacking order first; empty when w is gone.
std::vector<Window> children(Display* d, Window w) {
  Window rootOut = None, parent = None;
  Window* kids = nullptr;
  unsigned int count = 0;
  std::vector<Window> out;
  if (XQueryTree(d, w, &rootOut, &parent, &kids, &count) && kids) out.assign(kids, kids + count);
  if (kids) XFree(kids);
  return out;
}

// The first top-level window titled "ZORVANTIS", or None. Without a window manager the
// launcher's window is a child of the root; a reparenting manager puts it one level
// down, inside its frame, so both levels are searched after the manager's own list.
Window findLauncherWindow(Display* d) {
  const Window root = DefaultRootWindow(d);
  for (Window w : clientList(d, root)) {
    if (hasTitle(d, w)) return w;
  }
  for (Window top : children(d, root)) {
    if (hasTitle(d, top)) return top;
    for (Window inner : children(d, top)) {
      if (hasTitle(d, inner)) return inner;
    }
  }
  return None;
}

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

}  // namespace

bool focusOtherInstance() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  bool raised = false;
  {
    ErrorTrap trap;
    const Window w = findLauncherWindow(d);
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

}  // namespace zorv
