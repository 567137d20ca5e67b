// The X11 form of the desktop scale. Desktops publish the player's chosen scale as
// the Xft.dpi X resource (GNOME, KDE and xrdb all set it), which toolkits divide by
// 96. The screen's physical DPI is no guide: X servers invent it (Xvfb says 100).
#include "launcher/os/scale.h"

#include <X11/Xlib.h>
#include <X11/Xresource.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>

namespace zorv {
namespace {

// The scale for an Xft.dpi value, or 1 when the value is not a positive number.
// Xrm has already dropped the leading blanks; trailing ones are allowed.
float scaleOfDpi(std::string_view text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  double dpi = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), dpi);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(dpi) || dpi <= 0) return 1.0f;
  return static_cast<float>(dpi / 96.0);
}

}  // namespace

float desktopScale() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 1.0f;
  float scale = 1.0f;
  // The RESOURCE_MANAGER property of the root window, as read when the connection
  // opened; null when nobody loaded resources.
  if (const char* resources = XResourceManagerString(d)) {
    XrmInitialize();
    if (XrmDatabase db = XrmGetStringDatabase(resources)) {
      char* type = nullptr;
      XrmValue value{};
      if (XrmGetResource(db, "Xft.dpi", "Xft.Dpi", &type, &value) && value.addr) {
        scale = scaleOfDpi(std::string_view(value.addr, ::strnlen(value.addr, value.size)));
      }
      XrmDestroyDatabase(db);
    }
  }
  XCloseDisplay(d);
  return scale;
}

}  // namespace zorv
