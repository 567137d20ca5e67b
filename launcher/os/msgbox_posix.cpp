#include <SDL2/SDL.h>

#include <cstdio>
#include <cstdlib>

#include "launcher/os/console.h"
#include "launcher/os/msgbox.h"

namespace zorv {

std::function<void(const std::string&, const std::string&)> messageBox = showMessageBox;

void showMessageBox(const std::string& caption, const std::string& text) {
  // Text with a zero character is shown as no text at all, as on Windows.
  const std::string shown = text.find('\0') == std::string::npos ? text : std::string();
  // With no display named, a box is not tried: SDL would hand it to a helper program
  // (zenity) that fails to show it and yet reports it shown, and the words would be lost.
  const auto named = [](const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
  };
  const bool display = named("DISPLAY") || named("WAYLAND_DISPLAY");
  const bool shownInBox =
      display && SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_ERROR, caption.c_str(), shown.c_str(), nullptr) == 0;
  // A request to end the launcher ends the box's copy too; the launcher then ends by
  // that request, not as if the player had closed the box or none could show.
  if (endRequestedFromOutside()) awaitRequestedEnd();
  if (shownInBox) return;
  std::fprintf(stderr, "%s: %s\n", caption.c_str(), shown.c_str());
  std::fflush(stderr);
}

}  // namespace zorv
