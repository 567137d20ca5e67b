// The real launcher binary with its window, end to end: a private Xvfb with Mesa's
// software OpenGL, a download host on 127.0.0.1 serving builds of the stand-in game,
// and xdotool to click and type. Each case has its own machine (home, app data and
// install folders) and its own X server.
#include <gtest/gtest.h>
#include <imgui.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "launcher/base/json.h"
#include "launcher/base/sha256.h"
#include "launcher/lock.h"
#include "launcher/ui/theme.h"
#include "launcher/ui/window.h"
#include "tests/chunkstore.h"
#include "tests/host.h"
#include "tests/nginx.h"
#include "tests/testutil.h"
#include "tests/xvfb.h"
#include "tests/zipmaker.h"

// Xlib last: its macros (None, Status, Bool) would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace zorv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::eventually;
using test::slurp;
using test::spit;

const std::string kExe = "Zorvantis.x86_64";

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Where the clickable places of the window lie, in pixels of a 960 x 620 window at
// scale 1: one frame laid out in this process with the same code and fonts. The
// footer's places depend on the manifest address it shows.
std::map<ui::Hit, ui::Rect> layOut(const std::string& manifest, Snapshot s = Snapshot{.Phase = PhaseReady}) {
  ImGuiContext* ctx = ImGui::CreateContext();
  ImGui::GetIO().IniFilename = nullptr;
  ui::Fonts fonts;
  EXPECT_TRUE(fonts.build(*ImGui::GetIO().Fonts, ui::typeSizes(), 1).ok());
  test::TempDir dir;
  Options o;
  o.Root = o.Dir = dir.path();
  if (!manifest.empty()) o.BaseManifest = o.ManifestURL = manifest;
  State st;
  ui::Window w(st, o, {});
  ImGui::GetIO().DisplaySize = ImVec2(960, 620);
  ImGui::GetIO().DeltaTime = 1.f / 60;
  ImGui::NewFrame();
  ui::Frame f(w, s, fonts, Time::fromWall(std::chrono::system_clock::now()), {960, 620});
  ui::frame(f);
  ImGui::EndFrame();
  ImGui::DestroyContext(ctx);
  return f.hits;
}

std::map<ui::Hit, ui::Rect> places() {
  static const std::map<ui::Hit, ui::Rect> found = layOut("");
  return found;
}

std::pair<int, int> centre(const ui::Rect& r) {
  return {static_cast<int>(r.x + r.w / 2), static_cast<int>(r.y + r.h / 2)};
}
std::pair<int, int> centre(ui::Hit h) { return centre(places().at(h)); }

class WindowE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home_);
    fs::create_directories(install_);
    env_ = {{"HOME", home_.string()},
            {"LOCALAPPDATA", (dir_ / "local").string()},
            {"APPDATA", ""},
            {"DISPLAY", x_.display()},
            {"ZORVANTIS_FAKEGAME_ARGS", gameArgs_.string()},
            {"ZORVANTIS_FAKEGAME_SECONDS", "0"},
            {"ZORVANTIS_FRAME_TRACE", "1"}};
  }
  void TearDown() override {
    for (const int pid : pids_) {
      if (!test::waitExit(pid, 0ms)) test::killChild(pid);
    }
  }

  // Serves a build and its manifest under prefix; gives the manifest's address.
  std::string publish(const std::string& build, const std::string& prefix = "") {
    const std::string zip = test::makeZip(test::gameBuild("top", kExe, build));
    host_.serve(prefix + "/" + build + ".zip", zip);
    Sha256 h;
    h.update(zip);
    Json j = Json::object();
    j["build"] = build;
    j["zip"] = host_.url(prefix + "/" + build + ".zip");
    j["size"] = static_cast<std::int64_t>(zip.size());
    j["sha256"] = h.hex();
    host_.serve(prefix + "/latest.json", j.dump());
    return host_.url(prefix + "/latest.json");
  }

  void saveName(const std::string& name) { spit(install_ / "settings.json", R"({"name": ")" + name + R"("})"); }

  // Starts the window launcher on the install folder; gives its pid.
  int start(const std::string& manifest, const fs::path& exe = test::launcherExe()) {
    test::RunOptions opts;
    opts.env = env_;
    const int pid = test::startBackground({exe.string(), "--dir", install_.string(), "--manifest", manifest}, opts,
                                          dir_ / "launcher.out");
    pids_.push_back(pid);
    return pid;
  }

  std::string log() const { return slurp(install_ / "launcher.log"); }
  bool logged(const std::string& line, std::chrono::milliseconds timeout = 30s) const {
    return eventually([&] { return contains(log(), line); }, timeout);
  }
  std::string output() const { return fs::exists(dir_ / "launcher.out") ? slurp(dir_ / "launcher.out") : ""; }
  int frames() const {
    const std::string out = output();
    int n = 0;
    for (auto at = out.find("frame "); at != std::string::npos; at = out.find("frame ", at + 1)) n++;
    return n;
  }

  // The launcher's window once it has drawn a frame.
  unsigned long window() {
    const auto w = x_.findWindow("ZORVANTIS", 30s);
    EXPECT_TRUE(w.has_value()) << output();
    EXPECT_TRUE(eventually([&] { return frames() > 0; })) << output();
    return w.value_or(0);
  }

  // Clicks the centre of a place in the window and waits until a frame has taken it.
  void click(unsigned long w, ui::Hit h) { click(w, centre(h)); }
  void click(unsigned long w, std::pair<int, int> at) {
    const auto [x, y] = at;
    const int before = frames();
    const auto r = x_.xdotool({"mousemove", "--window", std::to_string(w), std::to_string(x), std::to_string(y),
                               "click", "1"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(eventually([&] { return frames() > before; }));
  }

  // Asks the window to close, as its title bar's close button does.
  void close(unsigned long w) { x_.closeWindow(w); }


  // A plain window of the test's own, to move the focus away from the launcher.
  unsigned long elsewhere() {
    Display* d = x_.xlib();
    const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 50, 50, 0, 0, 0);
    XStoreName(d, w, "elsewhere");
    XMapWindow(d, w);
    XSync(d, False);
    EXPECT_TRUE(eventually([&] { return x_.isViewable(w); }));
    return w;
  }
  void focus(unsigned long w) { ASSERT_EQ(x_.xdotool({"windowfocus", "--sync", std::to_string(w)}).status, 0); }

  test::TempDir dir_;
  fs::path home_ = dir_ / "home", install_ = dir_ / "install", gameArgs_ = dir_ / "game-args.txt";
  test::Xvfb x_;
  test::TestHost host_;
  std::map<std::string, std::optional<std::string>> env_;
  std::vector<int> pids_;
};

TEST_F(WindowE2e, FirstStartInstallsAndShowsPlayEnabledForAStoredName) {
  saveName("Ace");
  start(publish("b1"));
  const unsigned long w = window();
  ASSERT_TRUE(logged("phase 2 -> 4")) << log();
  const auto [x, y] = centre(ui::Hit::Play);
  // The button turns to the hot colour once the install has settled.
  ximage::Rgb seen;
  const bool hot = eventually([&] {
    seen = x_.screenshot(w).at(x - 60, y);
    return seen == ximage::Rgb{0xE8, 0x62, 0x2A};
  }, 10s);
  EXPECT_TRUE(hot) << seen;
  EXPECT_TRUE(fs::exists(install_ / "game" / kExe));
}

TEST_F(WindowE2e, PlayWithTheGameRunningOutsideBringsItsWindowToTheFront) {
  saveName("Ace");
  start(publish("b1"));
  const unsigned long w = window();
  ASSERT_TRUE(logged("phase 2 -> 4")) << log();
  // The game, started from its folder outside the launcher, with a window of its own.
  test::RunOptions opts;
  opts.env["DISPLAY"] = x_.display();
  const int game = test::startBackground({GAME_WINDOW_EXE, (install_ / "game").string()}, opts, dir_ / "game.out");
  pids_.push_back(game);
  ASSERT_TRUE(eventually([&] { return contains(slurp(dir_ / "game.out"), "ready "); })) << slurp(dir_ / "game.out");
  const std::string ready = slurp(dir_ / "game.out");
  const unsigned long gameWindow = std::stoul(ready.substr(ready.find("0x")), nullptr, 16);
  focus(w);

  click(w, ui::Hit::Play);
  ASSERT_TRUE(logged("ZORVANTIS is already running. Close it first, or wait for it to end.")) << log();
  EXPECT_TRUE(eventually([&] {
    ::Window focused = 0;
    int revert = 0;
    XGetInputFocus(x_.xlib(), &focused, &revert);
    return focused == gameWindow;
  })) << "the game's window did not come to the front";
  EXPECT_FALSE(fs::exists(gameArgs_)) << "no second copy started";
}

TEST_F(WindowE2e, TypingANameAndEnterStartsTheGameWithItAndMinimises) {
  x_.startIconifier();  // carries out minimise requests, as a window manager would
  start(publish("b1"));
  const unsigned long w = window();
  ASSERT_TRUE(logged("phase 2 -> 4")) << log();
  focus(w);
  click(w, ui::Hit::Name);
  ASSERT_EQ(x_.xdotool({"type", "--delay", "30", "Ace!"}).status, 0);  // "!" is filtered out
  ASSERT_EQ(x_.xdotool({"key", "Return"}).status, 0);
  ASSERT_TRUE(eventually([&] { return fs::exists(gameArgs_) && contains(slurp(gameArgs_), "arg: --nick=Ace\n"); }))
      << (fs::exists(gameArgs_) ? slurp(gameArgs_) : "no game started") << log();
  EXPECT_TRUE(contains(slurp(install_ / "settings.json"), R"("name": "Ace")"));
  EXPECT_TRUE(eventually([&] { return x_.isMinimised(w); }, 10s));
}

TEST_F(WindowE2e, ClickingPtrSwitchesTheChannelAndItsFlow) {
  saveName("Ace");
  const std::string live = publish("b1");
  publish("p1", "/ptr");
  start(live);
  const unsigned long w = window();
  ASSERT_TRUE(logged("phase 2 -> 4")) << log();
  click(w, ui::Hit::Ptr);
  EXPECT_TRUE(logged("channel -> ptr: manifest " + host_.url("/ptr/latest.json"))) << log();
  EXPECT_TRUE(eventually([&] { return host_.hits("/ptr/latest.json") >= 1; }));
  EXPECT_TRUE(eventually([&] { return fs::exists(install_ / "ptr" / "game" / kExe); }));
  EXPECT_TRUE(contains(slurp(install_ / "settings.json"), R"("channel": "ptr")"));
}

// PTR, then Live, clicked at once while the live build downloads: the last click wins.
// The test build is never downloaded past a first request, and the live build installs.
TEST_F(WindowE2e, PtrThenLiveClickedAtOnceEndsOnLive) {
  saveName("Ace");
  const std::string live = publish("b1");
  publish("p1", "/ptr");
  test::Script slow;
  slow.trickleBytes = 512;
  slow.trickleMs = 200;
  host_.script("/b1.zip", slow);  // the first request only: the flow that follows resumes at full speed
  slow.times = -1;
  host_.script("/ptr/p1.zip", slow);
  start(live);
  const unsigned long w = window();
  ASSERT_TRUE(logged("phase 0 -> 2")) << log();
  const auto [px, py] = centre(ui::Hit::Ptr);
  const auto [lx, ly] = centre(ui::Hit::Live);
  const std::string id = std::to_string(w);
  ASSERT_EQ(x_.xdotool({"mousemove", "--window", id, std::to_string(px), std::to_string(py), "click", "1",
                        "mousemove", "--window", id, std::to_string(lx), std::to_string(ly), "click", "1"})
                .status,
            0);
  EXPECT_TRUE(logged("channel -> live")) << log();
  EXPECT_TRUE(contains(log(), "channel -> ptr")) << log();
  EXPECT_TRUE(eventually([&] { return fs::exists(install_ / "game" / kExe); })) << log();
  EXPECT_TRUE(eventually([&] { return contains(log(), "build b1 ready in"); })) << log();
  EXPECT_LE(host_.hits("/ptr/p1.zip"), 1);
  EXPECT_FALSE(fs::exists(install_ / "ptr" / "game"));
  EXPECT_TRUE(contains(slurp(install_ / "settings.json"), R"("channel": "live")"));
}

TEST_F(WindowE2e, SendLogsPacksTheBundleAndAgainOnceItHasEnded) {
  saveName("Kira");
  // Logs that fill the bundle: noise does not compress.
  fs::create_directories(install_ / "logs");
  for (unsigned i = 0; i < 4; i++) {
    spit(install_ / "logs" / ("big" + std::to_string(i) + ".log"), test::randomBytes(24 << 20, i));
  }
  const std::string manifest = publish("1042");
  start(manifest);
  const unsigned long w = window();
  ASSERT_TRUE(logged("phase 2 -> 4")) << log();
  // The footer shows the host, which moves SEND LOGS.
  const auto sendLogs = centre(layOut(manifest).at(ui::Hit::Logs));
  click(w, sendLogs);
  const std::string saved = "send logs: " + (install_ / "logs" / "send-to-drevo.zip").string();
  ASSERT_TRUE(logged(saved)) << log();
  EXPECT_TRUE(fs::exists(install_ / "logs" / "send-to-drevo.zip"));
  // A second bundle once the first has ended.
  click(w, sendLogs);
  EXPECT_TRUE(eventually([&] {
    const std::string text = log();
    return text.find(saved) != text.rfind(saved);
  }));
}

// The player's controls on a real download: PAUSE stops the bytes at the host within
// a second and keeps the partial file, RESUME asks for the rest by range, and REPAIR
// mends a damaged file of the installed build. Screenshots of each step go to
// ZORV_SHOT_DIR when it is set, for a look.
TEST_F(WindowE2e, PauseResumeAndRepairFromTheWindow) {
  if (!test::NginxHost::available()) GTEST_SKIP() << "no nginx";
  test::NginxHost nginx(256 << 10);
  const fs::path src = dir_ / "game-src";
  fs::create_directories(src / "data");
  fs::copy_file(test::fakegameExe(), src / kExe);
  spit(src / "data" / "big.pck", test::randomBytes(3 << 20, 7));
  spit(src / "data" / "small.txt", "small\n");
  const test::RunResult published = test::run({PUBLISH_EXE, "-host", nginx.root().string(), "-base", nginx.url("/"),
                                               "-build", "b1", "-index", src.string()});
  ASSERT_EQ(published.status, 0) << published.out << published.err;
  const std::string manifest = nginx.url("/latest.json");
  auto shot = [&](unsigned long w, const std::string& name) {
    if (const char* d = std::getenv("ZORV_SHOT_DIR")) (void)ximage::writePng(fs::path(d) / name, x_.screenshot(w));
  };
  auto partSize = [&]() -> long long {
    for (const auto& e : fs::directory_iterator(install_)) {
      if (e.path().extension() == ".part") return static_cast<long long>(fs::file_size(e.path()));
    }
    return -1;
  };
  saveName("Kira");
  start(manifest);
  const unsigned long w = window();
  ASSERT_TRUE(logged("phase 0 -> 2")) << log();
  ASSERT_TRUE(eventually([&] { return partSize() > (1200 << 10); }, 30s));
  shot(w, "1-downloading.png");

  Snapshot downloading{.Phase = PhaseInstalling, .Build = "b1", .Done = 1 << 20, .Total = 3 << 20,
                       .Channel = "live", .Rate = 256 << 10};
  const auto pause = centre(layOut(manifest, downloading).at(ui::Hit::Pause));
  click(w, pause);
  ASSERT_TRUE(logged("download paused by the player")) << log();
  // Bytes stop within a second of the click: the host ends the request, and the
  // partial file grows no more.
  std::this_thread::sleep_for(1s);
  const long long kept = partSize();
  ASSERT_GT(kept, 0);
  ASSERT_TRUE(eventually([&] { return test::countOf(slurp(nginx.accessLog()), ".zip HTTP") == 1; }, 5s))
      << slurp(nginx.accessLog());
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(partSize(), kept);
  shot(w, "2-paused.png");

  downloading.Paused = true;
  click(w, centre(layOut(manifest, downloading).at(ui::Hit::Pause)));
  ASSERT_TRUE(logged("download resumed by the player")) << log();
  ASSERT_TRUE(logged("download: resuming")) << log();
  ASSERT_TRUE(logged("phase 2 -> 4", 60s)) << log();
  EXPECT_TRUE(contains(log(), " at " + std::to_string(kept) + " of")) << "the resume asks from the partial size\n" << log();

  // A damaged file, then REPAIR.
  const fs::path big = install_ / "game" / "data" / "big.pck";
  std::string bytes = slurp(big);
  bytes[12345] ^= 0x5A;
  spit(big, bytes);
  click(w, centre(layOut(manifest, Snapshot{.Phase = PhaseReady, .Installed = true, .Indexed = true}).at(ui::Hit::Repair)));
  ASSERT_TRUE(logged("repair: checking the installed build")) << log();
  ASSERT_TRUE(logged("1 repaired", 60s)) << log();
  EXPECT_EQ(slurp(big), slurp(src / "data" / "big.pck"));
  std::this_thread::sleep_for(500ms);
  shot(w, "3-repaired.png");
}

TEST_F(WindowE2e, ASecondLauncherRaisesTheFirstAndEnds) {
  const std::string url = publish("b1");
  start(url);
  const unsigned long w = window();
  focus(elsewhere());
  ASSERT_NE(x_.focusedWindow(), w);
  test::RunOptions opts;
  opts.env = env_;
  const test::RunResult second = test::run({test::launcherExe(), "--dir", install_.string(), "--manifest", url}, opts);
  EXPECT_EQ(second.status, 0) << second.out << second.err;
  EXPECT_TRUE(eventually([&] { return x_.focusedWindow() == w; }, 5s));
}

TEST_F(WindowE2e, ClosingDuringADownloadEndsAtOnceAndKeepsThePartialFile) {
  const std::string url = publish("b1");
  test::Script slow;
  slow.times = -1;
  slow.trickleBytes = 512;
  slow.trickleMs = 200;
  host_.script("/b1.zip", slow);
  const int pid = start(url);
  const unsigned long w = window();
  ASSERT_TRUE(logged("phase 0 -> 2")) << log();
  ASSERT_TRUE(eventually([&] {
    for (const auto& e : fs::directory_iterator(install_)) {
      if (e.path().extension() == ".part" && fs::file_size(e.path()) > 0) return true;
    }
    return false;
  }));
  close(w);
  EXPECT_EQ(test::waitExit(pid, 5s), std::optional<int>(0)) << output();
  bool partial = false;
  for (const auto& e : fs::directory_iterator(install_)) partial |= e.path().extension() == ".part";
  EXPECT_TRUE(partial) << "the partial download stays for the next start";
}

TEST_F(WindowE2e, ClosingWhileTheGameRunsWaitsForItWithoutAWindow) {
  saveName("Ace");
  env_["ZORVANTIS_FAKEGAME_SECONDS"] = "8";
  const int pid = start(publish("b1"));
  const unsigned long w = window();
  ASSERT_TRUE(logged("phase 2 -> 4")) << log();
  click(w, ui::Hit::Play);
  ASSERT_TRUE(eventually([&] { return fs::exists(gameArgs_); })) << log();
  close(w);
  EXPECT_TRUE(eventually([&] { return !x_.isViewable(w); }, 5s)) << "the window goes at once";
  EXPECT_FALSE(test::waitExit(pid, 1s)) << "the launcher waits for the game";
  EXPECT_EQ(test::waitExit(pid, 20s), std::optional<int>(0)) << output();
  EXPECT_TRUE(contains(log(), "phase 7 -> 4")) << "the waiter finished: " << log();
}

TEST_F(WindowE2e, ANewerLauncherTakingOverClosesTheWindow) {
  const fs::path self = dir_ / "ZorvantisLauncher";
  fs::copy_file(test::launcherExe(), self);
  const std::string next = slurp(NEXT_LAUNCHER_EXE);
  host_.serve("/launcher/ZorvantisLauncher", next);
  Json j = Json::object();
  j["build"] = "b1";
  j["zip"] = host_.url("/b1.zip");
  j["sha256"] = std::string(64, '0');
  j["launcher"] = {{"version", NEXT_LAUNCHER_VERSION},
                   {"url", host_.url("/launcher/ZorvantisLauncher")},
                   {"sha256", test::sha256Of(next)}};
  host_.serve("/latest.json", j.dump());
  const int pid = start(host_.url("/latest.json"), self);
  EXPECT_EQ(test::waitExit(pid, 30s), std::optional<int>(0)) << output() << log();
  EXPECT_TRUE(logged(std::string("launcher ") + NEXT_LAUNCHER_VERSION + " (build")) << log();
  // The newer launcher has its own window; it holds the lock, which names it.
  ASSERT_TRUE(eventually([&] { return fs::exists(install_ / "launcher.lock"); }));
  int newer = 0;
  eventually([&] { return (newer = std::atoi(slurp(install_ / "launcher.lock").c_str())) > 0 && newer != pid; });
  if (newer > 0 && newer != pid) ::kill(newer, SIGKILL);
}

TEST_F(WindowE2e, ComingBackToTheWindowChecksTheManifestOnceMore) {
  const std::string url = publish("b1");
  start(url);
  const unsigned long w = window();
  ASSERT_TRUE(logged("phase 2 -> 4")) << log();
  const unsigned long other = elsewhere();
  // Re-checks are spaced at least 15 s after the last manifest fetch began.
  std::this_thread::sleep_for(16s);
  const int before = host_.hits("/latest.json");
  focus(other);
  focus(w);
  EXPECT_TRUE(eventually([&] { return host_.hits("/latest.json") == before + 1; }, 10s)) << host_.hits("/latest.json");
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(host_.hits("/latest.json"), before + 1) << "exactly one more";
}

// The bands of rows of a picture that hold something other than its background (the
// colour of its top-left pixel): the lines of text and the button of a box.
int drawnBands(const ximage::Image& img) {
  if (img.w == 0 || img.h == 0) return 0;
  const ximage::Rgb bg = img.at(0, 0);
  const auto far = [](int a, int b) { return std::abs(a - b) > 64; };
  int bands = 0;
  bool inBand = false;
  for (int y = 0; y < img.h; y++) {
    bool drawn = false;
    for (int x = 0; x < img.w && !drawn; x++) {
      const ximage::Rgb c = img.at(x, y);
      drawn = far(c.r, bg.r) || far(c.g, bg.g) || far(c.b, bg.b);
    }
    if (drawn && !inBand) bands++;
    inBand = drawn;
  }
  return bands;
}

// Where the window cannot open, the launcher says why in the system's error box and
// waits for the player, holding its lock. The box's button ends it with status 1 and
// the lock given up; so does a request to end it while the box shows. (With no display
// at all, no box can show and the words go to standard error: the next case.)
TEST_F(WindowE2e, WithoutOpenGl33TheLauncherSaysWhyInABoxAndExitsOne) {
  // Mesa then offers nothing newer than OpenGL 3.0.
  env_["MESA_GL_VERSION_OVERRIDE"] = "3.0";
  for (const bool pressed : {true, false}) {
#ifdef __SANITIZE_THREAD__
    // ThreadSanitizer's runtime holds back a signal that arrives while every thread
    // waits where it does not look (the box's wait for its forked copy).
    if (!pressed) continue;
#endif
    SCOPED_TRACE(pressed ? "the box's button" : "SIGTERM while the box shows");
    fs::remove(install_ / "launcher.log");
    const int pid = start(host_.url("/latest.json"));
    // The launcher's own window comes and goes first; the box is the window of that
    // title that then stays, smaller, with its lines of text drawn.
    std::optional<unsigned long> box;
    ximage::Image shot;
    ASSERT_TRUE(eventually([&] {
      box = x_.findWindow("ZORVANTIS", 0ms);
      try {
        if (box) shot = x_.screenshot(*box);
      } catch (const std::runtime_error&) {
        box.reset();
      }
      return box && shot.w < 960 && drawnBands(shot) >= 4;
    })) << output() << log();
    EXPECT_FALSE(x_.isViewable(*box) && eventually([&] {
      const auto w = x_.findWindow("ZORVANTIS", 0ms);
      return w && *w != *box;
    }, 1s)) << "the launcher's own window is gone";
    EXPECT_TRUE(logged("window failed: OpenGL 3.3: ")) << log();
    EXPECT_EQ(lockHolder(install_ / "launcher.lock"), pid) << "the lock is held while the box shows";
    if (::getenv("ZORVANTIS_SHOTS")) (void)ximage::writePng(fs::path(::getenv("ZORVANTIS_SHOTS")) / "error-box.png", shot);
    if (pressed) {
      // The box's one button takes Return, as a player's keyboard would press it.
      x_.xdotool({"windowfocus", "--sync", std::to_string(*box)});
      x_.xdotool({"key", "--window", std::to_string(*box), "Return"});
      EXPECT_EQ(test::waitExit(pid, 10s), std::optional<int>(1)) << output() << log();
    } else {
      ASSERT_EQ(::kill(pid, SIGTERM), 0);
      EXPECT_EQ(test::waitExit(pid, 10s), std::optional<int>(-1)) << "ended by the signal\n" << output() << log();
      EXPECT_TRUE(contains(log(), "ended by SIGTERM")) << log();
    }
    EXPECT_FALSE(contains(output(), "could not open on this machine")) << "the box said it; standard error did not";
    EXPECT_TRUE(eventually([&] { return !x_.findWindow("ZORVANTIS", 0ms); }, 5s)) << "the box went with the launcher";
    EXPECT_FALSE(fs::exists(install_ / "launcher.lock")) << "the lock is given up";
  }
}

TEST(WindowE2eNoDisplay, AStartWithNoDisplayExitsOneAndSaysWhy) {
  test::TempDir dir;
  test::RunOptions opts;
  opts.env = {{"HOME", (dir / "home").string()}, {"LOCALAPPDATA", (dir / "local").string()}};
  const test::RunResult r = test::run(
      {test::launcherExe(), "--dir", (dir / "install").string(), "--manifest",
       "http://127.0.0.1:" + std::to_string(test::closedPort()) + "/latest.json"},
      opts);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "The launcher window could not open on this machine:")) << r.err;
  EXPECT_TRUE(contains(r.err, "OpenGL 3.3")) << r.err;
  EXPECT_TRUE(contains(slurp(dir / "install" / "launcher.log"), "window failed: ")) << slurp(dir / "install" / "launcher.log");
  EXPECT_FALSE(fs::exists(dir / "install" / "launcher.lock")) << "the lock is given up";
}

}  // namespace
}  // namespace zorv
