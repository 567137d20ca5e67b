// Reading pictures back from an X server: finding a top-level window by its title,
// copying a window's or the whole screen's pixels, and writing them as PNG. Shared by
// the xshot tool and the tests' Xvfb fixture. An Xlib connection is not safe to share
// between threads; each thread that calls these uses its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <string_view>
#include <vector>

#include "launcher/base/error.h"

// From <X11/Xlib.h>. That header is kept out of this one because it defines macros
// (Bool, None, Status, True) that break ordinary code included after it.
typedef struct _XDisplay Display;

namespace zorv::ximage {

// An X window id; 0 (None) is no window.
using WindowId = unsigned long;

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};
// Prints "#rrggbb", so test failures show colours readably.
std::ostream& operator<<(std::ostream& os, Rgb c);

// An 8-bit RGB picture: rows from the top, three bytes per pixel, no padding.
struct Image {
  int w = 0, h = 0;
  std::vector<std::uint8_t> rgb;
  // The pixel at (x, y), which the caller keeps inside the picture.
  Rgb at(int x, int y) const;
};

// Makes failed requests on any connection set a flag instead of ending the process,
// which is what Xlib does by default, for as long as the trap lives; then puts the
// previous handler back. The handler is process-wide: one trap at a time, on the
// thread that owns the connection.
class ErrorTrap {
 public:
  ErrorTrap();
  ~ErrorTrap();
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;
  // Waits until the server has answered every request sent on d; gives whether any
  // request failed since the trap was set.
  bool failed(Display* d) const;

 private:
  void (*old_)();  // the previous handler, stored under a neutral function type
};

// The first top-level window whose _NET_WM_NAME (or, lacking that, WM_NAME) is title,
// found as the launcher finds its own (x11::findTitled); 0 when there is none.
WindowId findTopLevel(Display* d, std::string_view title);

// Copies window's pixels into out; the root window gives the whole screen. Only the
// part of a window that lies on the screen is copied, as it is shown: windows stacked
// above it show in the picture. Fails when the window is gone or not viewable
// (unmapped, or an ancestor is); out is then left alone.
Error grab(Display* d, WindowId window, Image& out);

// Writes img as an 8-bit RGB PNG file. The error names the path.
Error writePng(const std::filesystem::path& path, const Image& img);

}  // namespace zorv::ximage
