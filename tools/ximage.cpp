/*
 * Turns a window into an RGB picture and then a PNG. A caller gets a window id, passes it to grab
 * to fill an Image, and hands that to writePng. Server requests run under an ErrorTrap, whose
 * handler counts errors in one file-wide counter, so a window that vanishes midway gives an Error
 * and not the end of the process.
 */
#include "tools/ximage.h"

#include "launcher/os/x11find.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stb_image_write.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <optional>
#include <ostream>
#include <string>

namespace zorv::ximage {
namespace {

// Global because an Xlib error handler gets no user pointer; each new trap resets it.
int errorsSeen = 0;

int countError(Display*, XErrorEvent*) {
  errorsSeen++;
  return 0;
}

// One channel of a pixel under a TrueColor mask, widened or narrowed to 8 bits.
std::uint8_t channel(unsigned long pixel, unsigned long mask) {
  if (mask == 0) return 0;
  const int shift = std::countr_zero(mask);
  const int bits = std::popcount(mask);
  const unsigned long v = (pixel & mask) >> shift;
  if (bits == 8) return static_cast<std::uint8_t>(v);
  // Scales so that a full channel gives 255: with mask 0xf800, pixel 0x8000 gives v = 16 of 31,
  // and 16 * 255 / 31 = 131.
  return static_cast<std::uint8_t>(v * 255 / ((1ul << bits) - 1));
}

std::string hexId(WindowId w) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%lx", w);
  return buf;
}

}  // namespace

std::ostream& operator<<(std::ostream& os, Rgb c) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "#%02x%02x%02x", c.r, c.g, c.b);
  return os << buf;
}

Rgb Image::at(int x, int y) const {
  // Widened before multiplying, so large pictures don't overflow int. With w = 4, pixel (1, 2)
  // starts at (2 * 4 + 1) * 3 = 27.
  const std::size_t i = (static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)) * 3;
  return {rgb[i], rgb[i + 1], rgb[i + 2]};
}

ErrorTrap::ErrorTrap() : old_(reinterpret_cast<void (*)()>(XSetErrorHandler(countError))) { errorsSeen = 0; }

ErrorTrap::~ErrorTrap() { XSetErrorHandler(reinterpret_cast<XErrorHandler>(old_)); }

bool ErrorTrap::failed(Display* d) const {
  // Errors arrive asynchronously, so the count is final only after this round trip. False keeps
  // queued events.
  XSync(d, False);
  return errorsSeen > 0;
}

WindowId findTopLevel(Display* d, std::string_view title) {
  ErrorTrap trap;  // a window may close while it is being looked at
  return x11::findTitled(d, title);
}

Error grab(Display* d, WindowId window, Image& out) {
  ErrorTrap trap;
  XWindowAttributes a{};
  if (!XGetWindowAttributes(d, window, &a)) return Error::make("window " + hexId(window) + " does not exist");
  if (a.map_state != IsViewable) return Error::make("window " + hexId(window) + " is not viewable");
  // XGetImage refuses (BadMatch) a rectangle that reaches past the screen's edges.
  int rootX = 0, rootY = 0;
  Window child = None;
  XTranslateCoordinates(d, window, a.root, 0, 0, &rootX, &rootY, &child);
  // Window coordinates of the visible part. A 300 wide window at rootX = -50 on a 1920 wide screen
  // gives x0 = 50, x1 = 300.
  const int x0 = std::max(0, -rootX), y0 = std::max(0, -rootY);
  const int x1 = std::min(a.width, WidthOfScreen(a.screen) - rootX);
  const int y1 = std::min(a.height, HeightOfScreen(a.screen) - rootY);
  if (x1 <= x0 || y1 <= y0) return Error::make("window " + hexId(window) + " lies off the screen");
  const unsigned w = static_cast<unsigned>(x1 - x0), h = static_cast<unsigned>(y1 - y0);
  XImage* xi = XGetImage(d, window, x0, y0, w, h, AllPlanes, ZPixmap);
  // The window can still close or move after the checks above.
  if (!xi || trap.failed(d)) {
    if (xi) XDestroyImage(xi);
    return Error::make("reading the pixels of window " + hexId(window) + " failed");
  }
  Image img{static_cast<int>(w), static_cast<int>(h), std::vector<std::uint8_t>(std::size_t{w} * h * 3)};
  std::uint8_t* p = img.rgb.data();
  for (unsigned y = 0; y < h; y++) {
    for (unsigned x = 0; x < w; x++) {
      // Coordinates here count from the clipped corner, not the window's.
      const unsigned long pixel = XGetPixel(xi, static_cast<int>(x), static_cast<int>(y));
      *p++ = channel(pixel, a.visual->red_mask);
      *p++ = channel(pixel, a.visual->green_mask);
      *p++ = channel(pixel, a.visual->blue_mask);
    }
  }
  XDestroyImage(xi);
  out = std::move(img);
  return {};
}

Error writePng(const std::filesystem::path& path, const Image& img) {
  if (img.w <= 0 || img.h <= 0) return Error::make("writing " + path.string() + ": the picture is empty");
  if (!stbi_write_png(path.c_str(), img.w, img.h, 3, img.rgb.data(), img.w * 3)) {
    return Error::make("writing " + path.string() + " failed");
  }
  return {};
}

}  // namespace zorv::ximage
