// The X11 adapters (focusing another launcher, the desktop scale) and the screenshot
// code, each test against its own Xvfb server.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "launcher/os/focus.h"
#include "launcher/os/scale.h"
#include "tests/testutil.h"
#include "tests/xvfb.h"
#include "tools/ximage.h"

// Last: Xlib's macros (None, Bool, Status) break GoogleTest's headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stb_image.h>

namespace zorv {
namespace {

using test::DisplayVar;
using test::Xvfb;
using ximage::Rgb;

// Xvfb's 24-bit screen has a TrueColor visual with red in the high byte.
unsigned long pixelOf(Rgb c) { return (static_cast<unsigned long>(c.r) << 16) | (static_cast<unsigned long>(c.g) << 8) | c.b; }

// A plain window filled with colour by the server itself, unmapped until asked.
Window makeWindow(Display* d, Window parent, int x, int y, unsigned w, unsigned h, Rgb colour) {
  return XCreateSimpleWindow(d, parent, x, y, w, h, 0, 0, pixelOf(colour));
}

void setNetWmName(Display* d, Window w, const std::string& name) {
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), XInternAtom(d, "UTF8_STRING", False), 8,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(name.data()), static_cast<int>(name.size()));
}

// What a window manager does to iconify a window: it records IconicState in WM_STATE
// and unmaps the window.
void iconify(Display* d, Window w) {
  const Atom wmState = XInternAtom(d, "WM_STATE", False);
  const long state[2] = {IconicState, None};
  XChangeProperty(d, w, wmState, wmState, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(state), 2);
  XUnmapWindow(d, w);
}

// ---- desktop scale ----

TEST(X11Scale, FollowsXftDpiAndIgnoresWhatIsNotAPositiveNumber) {
  Xvfb x;
  DisplayVar display(x.display());
  struct Case {
    const char* resources;
    float scale;
  };
  const Case cases[] = {
      // Without resources the scale is 1, not Xvfb's physical 100 DPI over 96.
      {"", 1.0f},
      {"Xft.dpi:\t96\n", 1.0f},
      {"Xft.dpi:\t144\n", 1.5f},
      {"Xft.dpi:\t192.0  \n", 2.0f},
      {"Xft.dpi:\t120\n", 1.25f},
      // Among other resources, named by class or by a loose binding, as xrdb files do.
      {"Xcursor.size:\t24\nXft.antialias:\t1\nXft.dpi:\t144\nXft.hinting:\t1\n", 1.5f},
      {"Xft.Dpi:\t144\n", 1.5f},
      {"*dpi:\t144\n", 1.5f},
      {"Xcursor.size:\t24\n", 1.0f},
      {"Xft.dpi:\t0\n", 1.0f},
      {"Xft.dpi:\t-144\n", 1.0f},
      {"Xft.dpi:\tlarge\n", 1.0f},
      {"Xft.dpi:\t144dpi\n", 1.0f},
      {"Xft.dpi:\tnan\n", 1.0f},
      {"Xft.dpi:\tinf\n", 1.0f},
      {"Xft.dpi:\n", 1.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.resources);
    x.setResources(c.resources);
    EXPECT_FLOAT_EQ(desktopScale(), c.scale);
  }
}

TEST(X11Scale, IsOneWithoutADisplay) {
  DisplayVar display(std::nullopt);
  EXPECT_FLOAT_EQ(desktopScale(), 1.0f);
}

// ---- focusing the other launcher ----

// Where the launcher's window is and how it is named when the second launcher starts.
struct FocusCase {
  const char* name;
  bool wmName;     // titled through WM_NAME
  bool netWmName;  // titled through _NET_WM_NAME
  int depth;       // 0: a child of the root; 1 or 2: inside that many frame windows
  bool listed;     // named in the root's _NET_CLIENT_LIST, as window managers do
  bool iconic;     // iconified (WM_STATE IconicState, unmapped); else never mapped
};

class X11Focus : public ::testing::Test {
 protected:
  Xvfb x;
  DisplayVar display{x.display()};
  Display* d = x.xlib();
  Window root = DefaultRootWindow(d);
  const Rgb launcherColour{0x20, 0xc0, 0x60};
  const Rgb coverColour{0xc0, 0x30, 0x30};
};

TEST_F(X11Focus, MapsRaisesAndFocusesTheLauncherWindow) {
  const FocusCase cases[] = {
      {"never mapped, WM_NAME", true, false, 0, false, false},
      {"iconified, _NET_WM_NAME", false, true, 0, false, true},
      {"both names", true, true, 0, false, true},
      {"inside a reparenting manager's frame", true, false, 1, false, false},
      {"only in the manager's client list", false, true, 2, true, true},
  };
  const Atom activeWindow = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
  XSelectInput(d, root, SubstructureNotifyMask);
  for (const FocusCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The frames, if any, are mapped as a manager maps them; the launcher's window sits
    // in the innermost one, at (100, 100) on the screen.
    std::vector<Window> frames;
    Window parent = root;
    for (int i = 0; i < c.depth; i++) {
      frames.push_back(makeWindow(d, parent, i == 0 ? 100 : 0, i == 0 ? 100 : 0, 300, 200, Rgb{}));
      XMapWindow(d, frames.back());
      parent = frames.back();
    }
    const Window w = makeWindow(d, parent, c.depth == 0 ? 100 : 0, c.depth == 0 ? 100 : 0, 300, 200, launcherColour);
    if (c.wmName) XStoreName(d, w, "ZORVANTIS");
    if (c.netWmName) setNetWmName(d, w, "ZORVANTIS");
    if (c.listed) {
      const unsigned long ids[1] = {w};
      XChangeProperty(d, root, XInternAtom(d, "_NET_CLIENT_LIST", False), XA_WINDOW, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(ids), 1);
    }
    if (c.iconic) {
      XMapWindow(d, w);
      iconify(d, w);
    }
    // Another program's window covers the place and has the focus.
    const Window cover = makeWindow(d, root, 50, 50, 500, 400, coverColour);
    XStoreName(d, cover, "Other");
    XMapRaised(d, cover);
    XSync(d, False);
    XSetInputFocus(d, cover, RevertToParent, CurrentTime);
    XSync(d, False);
    while (XPending(d)) {
      XEvent skipped;
      XNextEvent(d, &skipped);
    }

    EXPECT_TRUE(focusOtherInstance());
    EXPECT_TRUE(x.isViewable(w));
    EXPECT_EQ(x.focusedWindow(), w);
    // Raising a frame above other programs is the manager's part, done on the request
    // below; a window of its own is raised by the call itself.
    if (c.depth == 0) {
      EXPECT_EQ(x.screenshot().at(250, 200), launcherColour) << "the window was not raised above the cover";
    }
    // A window manager, had one run, was asked to activate the window.
    XSync(d, False);
    XEvent ev;
    bool asked = false;
    while (XCheckTypedEvent(d, ClientMessage, &ev)) {
      asked = asked || (ev.xclient.message_type == activeWindow && ev.xclient.window == w &&
                        (ev.xclient.data.l[0] == 1 || ev.xclient.data.l[0] == 2));
    }
    EXPECT_TRUE(asked) << "no _NET_ACTIVE_WINDOW request";

    XDestroyWindow(d, cover);
    XDestroyWindow(d, frames.empty() ? w : frames.front());
    XDeleteProperty(d, root, XInternAtom(d, "_NET_CLIENT_LIST", False));
    XSync(d, False);
  }
}

TEST_F(X11Focus, LeavesOtherWindowsAlone) {
  struct Case {
    const char* wmName;     // nullptr: not set
    const char* netWmName;  // nullptr: not set
  };
  const Case cases[] = {
      {"ZORVANTIS launcher", nullptr},
      {"zorvantis", nullptr},
      {nullptr, "ZORVANTIS "},
      // _NET_WM_NAME is the title that counts when a window has both.
      {"ZORVANTIS", "Updater"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wmName ? c.wmName : c.netWmName);
    const Window w = makeWindow(d, root, 100, 100, 300, 200, launcherColour);
    if (c.wmName) XStoreName(d, w, c.wmName);
    if (c.netWmName) setNetWmName(d, w, c.netWmName);
    XSync(d, False);
    EXPECT_FALSE(focusOtherInstance());
    EXPECT_FALSE(x.isViewable(w));
    XDestroyWindow(d, w);
  }
  // An empty screen has nothing to focus either.
  EXPECT_FALSE(focusOtherInstance());
}

// The launcher minimised itself (as SDL_MinimizeWindow does) on a desktop whose
// manager carries out minimise requests; a second launcher brings it back.
TEST_F(X11Focus, RestoresAWindowTheManagerIconified) {
  x.startIconifier();
  const Window w = makeWindow(d, root, 100, 100, 300, 200, launcherColour);
  setNetWmName(d, w, "ZORVANTIS");
  XMapWindow(d, w);
  XSync(d, False);
  ASSERT_TRUE(test::eventually([&] { return !x.isMinimised(w); }));
  XIconifyWindow(d, w, DefaultScreen(d));
  XSync(d, False);
  ASSERT_TRUE(test::eventually([&] { return x.isMinimised(w); })) << "the iconifier did not minimise the window";

  EXPECT_TRUE(focusOtherInstance());
  EXPECT_TRUE(test::eventually([&] { return !x.isMinimised(w) && x.focusedWindow() == w; }));
  EXPECT_TRUE(x.isViewable(w));
}

TEST(X11FocusNoDisplay, GivesFalse) {
  DisplayVar display(std::nullopt);
  EXPECT_FALSE(focusOtherInstance());
}

// ---- screenshots ----

TEST(X11Screenshot, ReadsBackWhatTheScreenShows) {
  Xvfb x;
  Display* d = x.xlib();
  const Rgb blue{0x33, 0x66, 0xcc}, amber{0xff, 0xb0, 0x00};
  const Window w = makeWindow(d, DefaultRootWindow(d), 50, 60, 200, 100, blue);
  XStoreName(d, w, "Blue");
  // A window reaching past the right edge: only its 80 columns on the screen are read.
  const Window edge = makeWindow(d, DefaultRootWindow(d), 1200, 700, 200, 50, amber);
  XMapWindow(d, w);
  XMapWindow(d, edge);
  XSync(d, False);

  const ximage::Image screen = x.screenshot();
  ASSERT_EQ(screen.w, 1280);
  ASSERT_EQ(screen.h, 800);
  EXPECT_EQ(screen.at(50, 60), blue);
  EXPECT_EQ(screen.at(249, 159), blue);
  EXPECT_NE(screen.at(250, 160), blue);
  EXPECT_EQ(screen.at(1279, 749), amber);

  const ximage::Image one = x.screenshot(*x.findWindow("Blue", std::chrono::seconds(5)));
  ASSERT_EQ(one.w, 200);
  ASSERT_EQ(one.h, 100);
  for (int i = 0; i < one.w * one.h; i++) ASSERT_EQ(one.at(i % one.w, i / one.w), blue) << "pixel " << i;
  const ximage::Image cut = x.screenshot(edge);
  EXPECT_EQ(cut.w, 80);
  EXPECT_EQ(cut.h, 50);

  XUnmapWindow(d, w);
  XSync(d, False);
  EXPECT_THROW(x.screenshot(w), std::runtime_error);
}

// xshot as the scripts run it: a separate process on $DISPLAY writing a PNG.
TEST(X11Screenshot, XshotWritesTheNamedWindowAsRgbPng) {
  Xvfb x;
  test::TempDir tmp;
  Display* d = x.xlib();
  const Rgb green{0x10, 0xa0, 0x40};
  const Window w = makeWindow(d, DefaultRootWindow(d), 10, 10, 64, 48, green);
  setNetWmName(d, w, "ZORVANTIS");
  XMapWindow(d, w);
  XSync(d, False);
  test::RunOptions opts;
  opts.env["DISPLAY"] = x.display();
  const std::string out = (tmp / "shot.png").string();

  const test::RunResult r = test::run({XSHOT_EXE, out, "ZORVANTIS"}, opts);
  ASSERT_EQ(r.status, 0) << r.err;
  int w2 = 0, h2 = 0, channels = 0;
  std::unique_ptr<unsigned char, void (*)(void*)> px(stbi_load(out.c_str(), &w2, &h2, &channels, 0), stbi_image_free);
  ASSERT_TRUE(px);
  EXPECT_EQ(w2, 64);
  EXPECT_EQ(h2, 48);
  EXPECT_EQ(channels, 3);
  EXPECT_EQ((Rgb{px.get()[0], px.get()[1], px.get()[2]}), green);

  ASSERT_EQ(test::run({XSHOT_EXE, (tmp / "root.png").string()}, opts).status, 0);
  stbi_info((tmp / "root.png").c_str(), &w2, &h2, &channels);
  EXPECT_EQ(w2, 1280);
  EXPECT_EQ(h2, 800);
}

TEST(X11Screenshot, XshotFailsWithAMessage) {
  Xvfb x;
  test::TempDir tmp;
  const std::string out = (tmp / "shot.png").string();
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> display;
    const char* message;
  };
  const Case cases[] = {
      {{out, "Missing"}, x.display(), "no top-level window is titled \"Missing\""},
      {{out}, std::nullopt, "cannot open display"},
      {{(tmp / "no" / "such" / "folder.png").string()}, x.display(), "folder.png"},
      {{}, x.display(), "usage"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<std::string> argv = {XSHOT_EXE};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    test::RunOptions opts;
    opts.env["DISPLAY"] = c.display;
    const test::RunResult r = test::run(argv, opts);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  EXPECT_FALSE(std::filesystem::exists(out));
}

}  // namespace
}  // namespace zorv
