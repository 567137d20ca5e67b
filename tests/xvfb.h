// A private X server for tests that need a display: the launcher's window, the focus
// and scale adapters, screenshots. Each Xvfb object starts its own server on a
// display number the server picks, so tests can run side by side, and stops it when
// it goes. No window manager runs on it: a window is placed, mapped and focused
// exactly as its program asks.
//
// An Xvfb object and the connection it holds belong to the thread that made it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/testutil.h"
#include "tools/ximage.h"

namespace zorv::test {

class Xvfb {
 public:
  // Starts `Xvfb -screen 0 1280x800x24` (with GLX, so Mesa's software OpenGL serves
  // windows) and connects to it. Throws std::runtime_error, with the server's own
  // output, when it does not come up.
  Xvfb();
  // Stops the server and waits for it to end.
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // The display name for DISPLAY, such as ":7".
  const std::string& display() const { return display_; }
  // The fixture's own connection, for making and inspecting windows in a test. It
  // stays open until the destructor.
  Display* xlib() const { return xlib_; }

  // Replaces the X resources (the root window's RESOURCE_MANAGER property, what xrdb
  // loads) with text such as "Xft.dpi:\t144\n"; "" removes them. Programs read them
  // when they connect, so this affects connections opened afterwards.
  void setResources(const std::string& text);
  // Sets the resources to Xft.dpi with the given value, written as is.
  void setXftDpi(std::string_view dpi) { setResources("Xft.dpi:\t" + std::string(dpi) + "\n"); }

  // Starts a stand-in for a window manager's minimise and restore (tests/iconify_wm.cpp)
  // on this display and waits until it listens. From then on XIconifyWindow, and so
  // SDL_MinimizeWindow, unmaps a window and marks it IconicState; mapping a top-level
  // window marks it NormalState; a _NET_ACTIVE_WINDOW request maps, raises and focuses.
  // Without it nothing happens to a window that asks to be minimised. Throws
  // std::runtime_error when it does not start. It runs until the destructor.
  void startIconifier();

  // Runs /usr/bin/xdotool with the arguments against this display.
  RunResult xdotool(const std::vector<std::string>& args) const;

  // Waits up to timeout for a top-level window titled title (see
  // ximage::findTopLevel); gives its id, or nullopt when none appeared in time.
  std::optional<unsigned long> findWindow(const std::string& title, std::chrono::milliseconds timeout) const;

  // The pixels of window as shown on the screen; 0 (the default) gives the whole
  // screen. Throws std::runtime_error when the window is gone or not viewable.
  ximage::Image screenshot(unsigned long window = 0) const;

  // Asks a top-level window to close, as its title bar's close button does.
  void closeWindow(unsigned long window) const;

  // Whether window is mapped and all its ancestors are, so it is on the screen
  // (perhaps covered by others). False for a window that is gone.
  bool isViewable(unsigned long window) const;
  // Whether the window is minimised: its WM_STATE property says IconicState, or it
  // is not mapped at all. Window managers unmap the windows they iconify; with none
  // running, an unmapped window is what a minimise leaves.
  bool isMinimised(unsigned long window) const;
  // The window that has the input focus; 0 (None) or 1 (PointerRoot) when no single
  // window has it.
  unsigned long focusedWindow() const;

 private:
  void stop();

  TempDir dir_;  // holds the server's output, for the error when it fails to start
  int pid_ = 0;
  int iconifierPid_ = 0;  // 0 until startIconifier
  std::string display_;
  Display* xlib_ = nullptr;
};

// Sets DISPLAY in this process for its lifetime and puts the previous value back
// (or removes it) afterwards. nullopt removes DISPLAY for the time being.
class DisplayVar {
 public:
  explicit DisplayVar(const std::optional<std::string>& value);
  ~DisplayVar();
  DisplayVar(const DisplayVar&) = delete;
  DisplayVar& operator=(const DisplayVar&) = delete;

 private:
  std::optional<std::string> old_;
};

}  // namespace zorv::test
