// Finding a top-level window by its title on an X server (see x11find.h).
#include "launcher/os/x11find.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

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

}  // namespace

unsigned long findTitled(Display* d, std::string_view title) {
  const Window root = DefaultRootWindow(d);
  for (Window w : clientList(d, root)) {
    if (hasTitle(d, w, title)) return w;
  }
  for (Window top : children(d, root)) {
    if (hasTitle(d, top, title)) return top;
    for (Window inner : children(d, top)) {
      if (hasTitle(d, inner, title)) return inner;
    }
  }
  return None;
}

}  // namespace zorv::x11
