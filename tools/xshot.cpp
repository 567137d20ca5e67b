// Saves what an X display shows as a PNG file, for tests, demos and the README's
// pictures:
//
//   xshot OUT.png [WINDOW-NAME]
//
// Without a name it copies the whole screen (the root window) of $DISPLAY; with one,
// the first top-level window of that title, as far as it lies on the screen. Exits 0
// on success, 1 with a message on standard error otherwise.
#include <X11/Xlib.h>

#include <cstdio>
#include <string>

#include "tools/ximage.h"

namespace {

int fail(const std::string& message) {
  std::fprintf(stderr, "xshot: %s\n", message.c_str());
  return 1;
}

int shoot(Display* d, const char* out, const char* name) {
  zorv::ximage::WindowId window = DefaultRootWindow(d);
  if (name) {
    window = zorv::ximage::findTopLevel(d, name);
    if (window == 0) return fail(std::string("no top-level window is titled \"") + name + "\"");
  }
  zorv::ximage::Image img;
  if (zorv::Error err = zorv::ximage::grab(d, window, img)) return fail(err.message());
  if (zorv::Error err = zorv::ximage::writePng(out, img)) return fail(err.message());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) return fail("usage: xshot OUT.png [WINDOW-NAME]");
  Display* d = XOpenDisplay(nullptr);
  if (!d) return fail(std::string("cannot open display \"") + XDisplayName(nullptr) + "\"");
  const int rc = shoot(d, argv[1], argc == 3 ? argv[2] : nullptr);
  XCloseDisplay(d);
  return rc;
}
