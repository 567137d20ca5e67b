// Finding a top-level window by its title on an X server (see x11find.h).
#include "launcher/os/x11find.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace zorv::x11 {
namespace {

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

// _NET_WM_NAME (UTF-8) wins over the older WM_NAME, as window managers read them. An
// ASCII title compares the same in WM_NAME whether it is STRING or COMPOUND_TEXT.
bool hasTitle(Display* d, Window w, std::string_view title) {
  const Atom netName = XInternAtom(d, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  if (auto name = textProperty(d, w, netName, utf8)) return *name == title;
  auto name = textProperty(d, w, XA_WM_NAME, AnyPropertyType);
  return name && *name == title;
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

// The process a window says it belongs to (_NET_WM_PID), or 0.
long ownerOf(Display* d, Window w) {
  Atom actualType = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  const Atom prop = XInternAtom(d, "_NET_WM_PID", False);
  long pid = 0;
  if (XGetWindowProperty(d, w, prop, 0, 1, False, XA_CARDINAL, &actualType, &format, &count, &after, &data) ==
          Success &&
      actualType == XA_CARDINAL && format == 32 && count == 1 && data) {
    pid = *reinterpret_cast<const long*>(data);
  }
  if (data) XFree(data);
  return pid;
}

// The first window that matches, in the manager's client list, then among the root's
// children, then one level further down inside a reparenting manager's frames.
template <typename Match>
Window findTop(Display* d, const Match& match) {
  const Window root = DefaultRootWindow(d);
  for (Window w : clientList(d, root)) {
    if (match(w)) return w;
  }
  for (Window top : children(d, root)) {
    if (match(top)) return top;
    for (Window inner : children(d, top)) {
      if (match(inner)) return inner;
    }
  }
  return None;
}

}  // namespace

unsigned long findTitled(Display* d, std::string_view title) {
  return findTop(d, [&](Window w) { return hasTitle(d, w, title); });
}

unsigned long findOwnedBy(Display* d, const std::vector<int>& pids) {
  if (pids.empty()) return None;
  return findTop(d, [&](Window w) {
    const long pid = ownerOf(d, w);
    return pid > 0 && std::find(pids.begin(), pids.end(), static_cast<int>(pid)) != pids.end();
  });
}

}  // namespace zorv::x11
