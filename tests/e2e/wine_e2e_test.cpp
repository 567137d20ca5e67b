// The Windows launcher end to end under Wine: ZorvantisLauncher.exe, the stand-in game
// Zorvantis.exe and ZorvantisLauncher-next.exe (version 9.9.9), all from a Windows
// build folder (scripts/build-windows.sh --with-tests), run by Wine against nginx on
// 127.0.0.1 serving what zorvantis-publish lays out. ZORVANTIS_WINDOWS_BUILD names
// that folder; without it every case is skipped and says why.
//
// Wine's prefix is booted once per Wine version into the cache folder
// (XDG_CACHE_HOME or ~/.cache, then zorvantis/wine/VERSION; about 20 s, the first
// time only), and once more for each other Windows user a case runs as
// (VERSION-user-NAME). Each case then gets a prefix of its own in its temporary folder:
// system32 and winsxs hard-linked from the cached one, the rest (the registry, the
// user's folders) copied, so cases never see each other's files. A case's first Wine
// run starts a persistent wineserver and Wine's helper processes for that prefix, and
// the case ends with `wineserver -k`, so nothing it started outlives it.
//
// Under Wine the launcher's %LOCALAPPDATA% and %APPDATA% are the prefix's
// drive_c/users/USER/AppData/Local and Roaming (Wine sets them, whatever Linux's
// environment holds), so the cases read the install folder, the game's logs and the
// desktop from there, and name folders to the launcher as Z:\... paths.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <regex>

#include "launcher/base/json.h"
#include "launcher/base/utf8.h"
#include "launcher/update.h"
#include "tests/nginx.h"
#include "tests/testutil.h"
#include "tests/xvfb.h"

// Xlib last: its macros (None, Status, Bool) would break the headers above.
#include <X11/Xlib.h>

namespace zorv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::eventually;
using test::RunOptions;
using test::RunResult;
using test::slurp;
using test::spit;
using test::TempDir;
using Env = std::map<std::string, std::optional<std::string>>;

const char* const kWine = "/usr/bin/wine";
const char* const kWineserver = "/usr/bin/wineserver";
const std::string kNextVersion = "9.9.9";

using test::contains;
using test::countOf;
using test::matches;
using test::reEscape;

// The Windows build folder ZORVANTIS_WINDOWS_BUILD names; empty when unset.
fs::path windowsBuild() {
  const char* v = std::getenv("ZORVANTIS_WINDOWS_BUILD");
  return v && *v ? fs::path(v) : fs::path();
}

// Why the cases cannot run on this machine; empty when they can.
std::string whyNot() {
  const fs::path build = windowsBuild();
  const std::string how = "build it with `bash scripts/build-windows.sh --with-tests` and set "
                          "ZORVANTIS_WINDOWS_BUILD to its build-windows folder";
  if (build.empty()) return "ZORVANTIS_WINDOWS_BUILD is not set: " + how;
  for (const char* exe : {"ZorvantisLauncher.exe", "ZorvantisLauncher-next.exe", "Zorvantis.exe"}) {
    if (!fs::exists(build / exe)) return (build / exe).string() + " is missing: " + how;
  }
  if (::access(kWine, X_OK) != 0) return std::string(kWine) + " is missing (scripts/setup.sh installs Wine)";
  if (!test::NginxHost::available()) return "nginx is missing (scripts/setup.sh installs it)";
  return "";
}

// A Linux path as a program under Wine names it: on drive Z:, which is Linux's root.
std::string winPath(const fs::path& p) {
  std::string s = "Z:" + p.string();
  std::replace(s.begin(), s.end(), '/', '\\');
  return s;
}

// What every Wine process of a prefix runs with: no debug output, and no menu entries,
// file associations or Mono and Gecko installs, which only cost time here. user, when
// not empty, is the Linux user name Wine takes for the Windows user, which it reads
// at every start: the prefix's profile folder is named after it when the prefix boots.
// Such a name may hold any letters, and Wine reads it, and every Linux file name, in
// the locale's character set: UTF-8 then, else a name beyond ASCII makes no profile.
Env wineEnv(const fs::path& prefix, const fs::path& home, const std::string& user) {
  Env env = {{"WINEPREFIX", prefix.string()},
             {"WINEDEBUG", "-all"},
             {"WINEDLLOVERRIDES", "winemenubuilder.exe=d;mscoree=d;mshtml=d"},
             {"HOME", home.string()}};
  if (!user.empty()) {
    env["USER"] = user;
    env["LC_ALL"] = "C.UTF-8";
  }
  return env;
}

// Runs argv with its output going to the file log, not to a pipe: Wine's helper
// processes, started by whichever process first needs them, keep its standard error
// (where Wine writes its own messages) for as long as they live. Gives the exit
// status; -1 when it did not end within timeout, and it is then killed.
int runLogged(const std::vector<std::string>& argv, const Env& env, const fs::path& log,
              std::chrono::seconds timeout) {
  RunOptions o;
  o.env = env;
  const int pid = test::startBackground(argv, o, log);
  if (const auto status = test::waitExit(pid, timeout)) return *status;
  test::killChild(pid);
  return -1;
}

// Boots a fresh prefix at dir/prefix for user (see wineEnv) and makes it fit for
// copying. Throws when Wine does not boot.
void bootTemplate(const fs::path& dir, const std::string& user) {
  fs::remove_all(dir);
  fs::create_directories(dir / "home");
  const fs::path prefix = dir / "prefix", log = dir / "boot.log";
  const Env env = wineEnv(prefix, dir / "home", user);
  if (runLogged({kWine, "wineboot", "--init"}, env, log, 300s) != 0) {
    throw std::runtime_error("wineboot failed:\n" + slurp(log));
  }
  // Wine starts winedbg for every unhandled exception, whatever the process's error
  // mode: seconds per crash, and a dialog on a display. With an empty debugger command
  // a crash ends the process at once with its exception code, as on a Windows machine
  // with no debugger set up.
  const int reg = runLogged({kWine, "reg", "add", R"(HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug)", "/v",
                             "Debugger", "/t", "REG_SZ", "/d", "", "/f"},
                            env, log, 60s);
  // The server writes the registry files as it ends, once the last program has gone.
  if (runLogged({kWineserver, "-w"}, env, log, 60s) != 0) {
    runLogged({kWineserver, "-k"}, env, log, 30s);
    throw std::runtime_error("the wineserver of the new prefix did not end:\n" + slurp(log));
  }
  if (reg != 0) throw std::runtime_error("reg add failed:\n" + slurp(log));
  // The user's Desktop, Documents and the like are links to the home folder: each
  // copy gets real folders of its own instead.
  for (const auto& user : fs::directory_iterator(prefix / "drive_c" / "users")) {
    std::vector<fs::path> links;
    for (const auto& e : fs::recursive_directory_iterator(user.path())) {
      if (e.is_symlink()) links.push_back(e.path());
    }
    for (const auto& l : links) {
      fs::remove(l);
      fs::create_directory(l);
    }
  }
  spit(dir / "ready", "");
}

// text with every character that is not an ASCII letter, digit, "." or "-" (every
// byte of a multi-byte one) made "_": a name for the cache folder.
std::string folderName(std::string text) {
  for (char& c : text) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-') c = '_';
  }
  return text;
}

// The booted prefix every case copies (see the top of this file): one for the Linux
// user the tests run as (user empty), and one for each other user a case asks for,
// cached beside it. The first process to need one boots it while others wait on a
// lock file.
fs::path templatePrefix(const std::string& user = "") {
  std::string version = test::run({kWine, "--version"}).out;
  version.erase(version.find_last_not_of(" \n") + 1);
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  const char* home = std::getenv("HOME");
  const fs::path cache =
      (xdg && *xdg ? fs::path(xdg) : fs::path(home && *home ? home : "/tmp") / ".cache") / "zorvantis" / "wine";
  fs::create_directories(cache);
  const fs::path dir = cache / (folderName(version) + (user.empty() ? "" : "-user-" + folderName(user)));
  if (!fs::exists(dir / "ready")) {
    const int lock = ::open((cache / "boot.lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    ::flock(lock, LOCK_EX);
    try {
      if (!fs::exists(dir / "ready")) bootTemplate(dir, user);
    } catch (...) {
      ::close(lock);
      throw;
    }
    ::close(lock);
  }
  return dir / "prefix";
}

// Copies the prefix at from to to: the system's DLL stores (system32, winsxs), which
// Wine only reads, as hard links where both lie on one file system; everything else
// as real copies.
void clonePrefix(const fs::path& from, const fs::path& to) {
  constexpr auto deep = fs::copy_options::recursive | fs::copy_options::copy_symlinks;
  const auto share = [&](const fs::path& src, const fs::path& dst) {
    std::error_code ec;
    fs::copy(src, dst, deep | fs::copy_options::create_hard_links, ec);
    if (!ec) return;
    fs::remove_all(dst);
    fs::copy(src, dst, deep);
  };
  fs::create_directories(to / "drive_c" / "windows");
  for (const auto& e : fs::directory_iterator(from)) {
    if (e.path().filename() != "drive_c") fs::copy(e.path(), to / e.path().filename(), deep);
  }
  for (const auto& e : fs::directory_iterator(from / "drive_c")) {
    if (e.path().filename() != "windows") fs::copy(e.path(), to / "drive_c" / e.path().filename(), deep);
  }
  for (const auto& e : fs::directory_iterator(from / "drive_c" / "windows")) {
    const std::string name = e.path().filename().string();
    if (name == "system32" || name == "winsxs") share(e.path(), to / "drive_c" / "windows" / name);
    else fs::copy(e.path(), to / "drive_c" / "windows" / name, deep);
  }
}

// The Windows user's profile folder in a prefix (drive_c/users/USER).
fs::path profileIn(const fs::path& prefix) {
  for (const auto& e : fs::directory_iterator(prefix / "drive_c" / "users")) {
    if (e.path().filename() != "Public") return e.path();
  }
  throw std::runtime_error("no user folder in " + prefix.string());
}

std::string randomBytes(std::size_t n) {
  std::mt19937 gen(7);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// The number of pixels of img in colour c.
int pixelsOf(const ximage::Image& img, ximage::Rgb c) {
  int n = 0;
  for (int y = 0; y < img.h; y++) {
    for (int x = 0; x < img.w; x++) n += img.at(x, y) == c;
  }
  return n;
}

// The number of near-black pixels (text) in the rectangle from (x0, y0) to (x1, y1).
int darkPixels(const ximage::Image& img, int x0, int y0, int x1, int y1) {
  int n = 0;
  for (int y = y0; y < y1 && y < img.h; y++) {
    for (int x = x0; x < x1 && x < img.w; x++) {
      const ximage::Rgb c = img.at(x, y);
      n += c.r < 0x50 && c.g < 0x50 && c.b < 0x50;
    }
  }
  return n;
}

int coloursIn(const ximage::Image& img) {
  std::vector<std::uint32_t> seen;
  for (std::size_t i = 0; i + 2 < img.rgb.size(); i += 3) {
    seen.push_back(static_cast<std::uint32_t>(img.rgb[i]) << 16 | img.rgb[i + 1] << 8 | img.rgb[i + 2]);
  }
  std::sort(seen.begin(), seen.end());
  return static_cast<int>(std::unique(seen.begin(), seen.end()) - seen.begin());
}

class WineE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = whyNot(); !why.empty()) GTEST_SKIP() << why;
    build_ = windowsBuild();
    fs::create_directories(home_);
    makePrefix("");
    host_ = std::make_unique<test::NginxHost>();
  }

  // Gives the case a prefix of its own, cloned from user's template (see wineEnv),
  // and the environment its runs get. A case that runs as another user calls it again
  // before its first Wine run.
  void makePrefix(const std::string& user) {
    fs::remove_all(prefix_);
    clonePrefix(templatePrefix(user), prefix_);
    profile_ = profileIn(prefix_);
    env_ = wineEnv(prefix_, home_, user);
    env_["ZORVANTIS_FAKEGAME_ARGS"] = winPath(gameArgs_);
    env_["ZORVANTIS_FAKEGAME_SECONDS"] = "0";
  }

  void TearDown() override {
    if (booted_) killWine();
    for (const int pid : pids_) {
      if (!test::waitExit(pid, 10s)) test::killChild(pid);
    }
  }

  // Ends every process of the prefix and its wineserver, and waits for the server to
  // be gone; the next run starts them again.
  void killWine() {
    runLogged({kWineserver, "-k"}, env_, dir_ / "wine.log", 30s);
    runLogged({kWineserver, "-w"}, env_, dir_ / "wine.log", 30s);
    booted_ = false;
  }

  // Starts the prefix's wineserver, to stay until killWine, and Wine's helper processes
  // (services, the desktop) with it, so that no run whose output a case reads starts
  // them (see runLogged). A case that uses a display sets it before its first run.
  void boot() {
    if (booted_) return;
    booted_ = true;
    ASSERT_EQ(runLogged({kWineserver, "-p"}, env_, dir_ / "wine.log", 30s), 0) << slurp(dir_ / "wine.log");
    ASSERT_EQ(runLogged({kWine, "cmd", "/c", "exit"}, env_, dir_ / "wine.log", 120s), 0) << slurp(dir_ / "wine.log");
  }

  // Uses a private X server for the rest of the case.
  test::Xvfb& display() {
    x_.emplace();
    env_["DISPLAY"] = x_->display();
    return *x_;
  }

  RunOptions options(const Env& extra, std::chrono::seconds timeout) const {
    RunOptions o;
    o.env = env_;
    for (const auto& [k, v] : extra) o.env[k] = v;
    o.timeout = timeout;
    return o;
  }

  // Runs exe (a Linux path) under Wine with args and waits for it, and for whatever
  // it started that kept its standard error. A Windows program's standard output is
  // in the C library's text mode, where a line ends in CR LF; the lines come back
  // here with LF alone.
  RunResult wine(const fs::path& exe, std::vector<std::string> args, const Env& extra = {},
                 std::chrono::seconds timeout = 120s) {
    boot();
    args.insert(args.begin(), {kWine, exe.string()});
    RunResult r = test::run(args, options(extra, timeout));
    for (std::string* text : {&r.out, &r.err}) *text = std::regex_replace(*text, std::regex("\r\n"), "\n");
    return r;
  }
  RunResult launch(std::vector<std::string> args, const Env& extra = {}) { return wine(launcher(), args, extra); }

  // Starts exe under Wine in the background, its output into the file out; gives the
  // pid of the Linux process that runs it.
  int startWine(const fs::path& exe, std::vector<std::string> args, const Env& extra, const fs::path& out) {
    boot();
    args.insert(args.begin(), {kWine, exe.string()});
    const int pid = test::startBackground(args, options(extra, 0s), out);
    pids_.push_back(pid);
    return pid;
  }

  // Waits up to timeout for a process startWine started to end, and reaps it: its
  // exit status (the Windows exit code's low byte), nullopt when it still runs.
  std::optional<int> waitFor(int pid, std::chrono::milliseconds timeout) {
    const std::optional<int> status = test::waitExit(pid, timeout);
    if (status) pids_.erase(std::find(pids_.begin(), pids_.end(), pid));
    return status;
  }

  // The arguments of a run in mode (--no-ui, --no-run) on the install folder against
  // the manifest.
  std::vector<std::string> onInstall(const std::string& mode, const std::string& manifest) const {
    return {mode, "--dir", winPath(install_), "--manifest", manifest};
  }

  // Publishes build on host with zorvantis-publish, from a game folder holding the
  // stand-in game as Zorvantis.exe, data/version.txt naming the build and, when asked,
  // padding bytes that do not compress. Gives the manifest's address.
  std::string publish(test::NginxHost& host, const std::string& build, std::size_t padding = 0) {
    const fs::path game = dir_ / ("game-" + build);
    fs::create_directories(game / "data");
    fs::copy_file(build_ / "Zorvantis.exe", game / "Zorvantis.exe", fs::copy_options::overwrite_existing);
    spit(game / "data" / "version.txt", build + "\n");
    if (padding > 0) spit(game / "data" / "padding.bin", randomBytes(padding));
    const RunResult r = test::run({PUBLISH_EXE, "-host", host.root().string(), "-base", host.url("/"), "-build", build,
                                   "-server", "127.0.0.1:7777", "-exe", "Zorvantis.exe", game.string()});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return host.url("/latest.json");
  }
  std::string publish(const std::string& build) { return publish(*host_, build); }

  // Publishes build as publish does, with its build index and chunks for a delta
  // update; its padding.bin is the 1 MiB padding with its first size/2 bytes changed
  // by the build's name, so that a delta fetches a part of it.
  std::string publishIndexed(const std::string& build, std::size_t padding) {
    const fs::path game = dir_ / ("game-" + build);
    fs::create_directories(game / "data");
    fs::copy_file(build_ / "Zorvantis.exe", game / "Zorvantis.exe", fs::copy_options::overwrite_existing);
    spit(game / "data" / "version.txt", build + "\n");
    if (padding_.empty()) padding_ = randomBytes(1 << 20);
    std::string bytes = padding_;
    for (std::size_t i = 0; i < padding; i++) bytes[i] = build[i % build.size()];
    spit(game / "data" / "padding.bin", bytes);
    const RunResult r = test::run({PUBLISH_EXE, "-host", host_->root().string(), "-base", host_->url("/"), "-build",
                                   build, "-server", "127.0.0.1:7777", "-exe", "Zorvantis.exe", "-index",
                                   game.string()});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return host_->url("/latest.json");
  }

  void saveName(const std::string& name) {
    fs::create_directories(install_);
    spit(install_ / "settings.json", R"({"name": ")" + name + R"("})");
  }

  fs::path launcher() const { return build_ / "ZorvantisLauncher.exe"; }
  std::string log(const fs::path& install) const { return slurp(install / "launcher.log"); }
  std::string log() const { return log(install_); }
  bool logged(const std::string& line, std::chrono::seconds timeout = 60s) const {
    return eventually([&] { return contains(log(), line); }, timeout);
  }

  TempDir dir_;
  fs::path build_;
  fs::path prefix_ = dir_ / "prefix", profile_;
  fs::path home_ = dir_ / "home", install_ = dir_ / "install", gameArgs_ = dir_ / "game-args.txt";
  Env env_;
  std::string padding_;
  std::unique_ptr<test::NginxHost> host_;
  std::optional<test::Xvfb> x_;  // outlives TearDown, which ends the Wine processes using it
  std::vector<int> pids_;
  bool booted_ = false;
};

TEST_F(WineE2e, FirstInstallPlaysWithTheArgumentsNamesEachEndingAndCollectsTheLogs) {
  const std::string url = publish("b1");
  saveName("Ace");
  // The lone "--" ends the launcher's flags; what follows goes to the game first.
  // A cap for this run: the bars say so.
  std::vector<std::string> args = onInstall("--no-ui", url);
  args.insert(args.end(), {"--max-rate", "4M", "--", "--windowed"});
  RunResult r = launch(args);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(matches(r.out, R"(\n  installing build b1 \(\d+ MB\)\n)")) << r.out;
  EXPECT_TRUE(contains(r.out, " \u00B7 capped at 4 MB/s")) << r.out;
  EXPECT_TRUE(contains(log(), "downloads capped at 4194304 bytes a second")) << log();
  EXPECT_TRUE(matches(r.out, R"(  build b1 ready in \d+ s\n  game started\n  ZORVANTIS closed after only \d+ s )"
                             R"(\(code 0, build b1\)\. That is too soon to have been a quit\. The log was saved\. )"
                             R"(Tell Drevo\.\n$)"))
      << r.out;
  EXPECT_EQ(slurp(gameArgs_), "cwd: " + winPath(install_ / "game") +
                                  "\narg: --windowed\narg: --nick=Ace\narg: --connect=127.0.0.1\narg: --port=7777\n");
  EXPECT_TRUE(contains(slurp(install_ / "logs" / "game-stdout.log"), "arg: --nick=Ace\r\narg: --connect=127.0.0.1"))
      << "the game's output, CR LF and all";
  EXPECT_EQ(slurp(install_ / "game" / "data" / "version.txt"), "b1\n");
  EXPECT_TRUE(matches(log(), R"(game started: pid \d+, build b1, args \[-- --windowed --nick=Ace )"
                             R"(--connect=127\.0\.0\.1 --port=7777\]\n)"))
      << log();

  // How the game ended, as Windows tells it: a crash's exception code, named.
  struct Ending {
    std::string signal, phrase, logged;
  };
  const Ending endings[] = {
      {"SEGV", "signal access violation (0xC0000005)",
       R"x(code 3221225477 (0xC0000005) signal "access violation (0xC0000005)")x"},
      {"ABRT", "code 3", R"(code 3 (0x00000003) signal "")"},
      {"KILL", "code 1", R"(code 1 (0x00000001) signal "")"},
  };
  for (const Ending& e : endings) {
    SCOPED_TRACE(e.signal);
    r = launch(onInstall("--no-ui", url), {{"ZORVANTIS_FAKEGAME_SIGNAL", e.signal}});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(matches(r.out, R"(  game started\n  ZORVANTIS closed unexpectedly after \d+ s \()" +
                                   reEscape(e.phrase) + R"(, build b1\)\. The log was saved\. Tell Drevo\.\n$)"))
        << r.out;
    EXPECT_TRUE(contains(log(), "game exit: " + e.logged + " after ")) << log();
    EXPECT_TRUE(contains(log(), "logs packed: " + winPath(install_ / "logs" / "send-to-drevo.zip"))) << log();
  }

  // The game's logs come from its folder under %APPDATA%: this run's godot.log and the
  // four newest before it.
  const fs::path godot = profile_ / "AppData" / "Roaming" / "Godot" / "app_userdata" / "ZORVANTIS";
  ASSERT_TRUE(fs::exists(godot / "logs" / "godot.log"));
  const fs::path zip = install_ / "logs" / "send-to-drevo.zip";
  fs::remove(zip);
  r = launch({"--collect-logs", "--dir", winPath(install_)});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "  13 files packed into " + winPath(zip) + " - send that file to Drevo\n");
  const std::string names = test::run({"/usr/bin/unzip", "-Z1", zip.string()}).out;
  EXPECT_EQ(countOf(names, "godot/godot"), 5) << names;
  for (const char* name : {"godot/godot.log\n", "godot/last_session.json\n", "godot/breadcrumbs.log\n",
                           "godot/settings.cfg\n", "launcher.log\n", "last_run.txt\n", "build.json\n",
                           "settings.json\n", "game-stdout.log\n", "README.txt\n"}) {
    EXPECT_TRUE(contains(names, name)) << name << " in\n" << names;
  }
  EXPECT_TRUE(contains(test::run({"/usr/bin/unzip", "-p", zip.string(), "godot/godot.log"}).out,
                       "Program crashed with signal 9"))
      << "the last run's log";
}

TEST_F(WineE2e, UpdateSwapsTheNewBuildIntoTheGameFolder) {
  ASSERT_EQ(launch(onInstall("--no-run", publish("b1"))).status, 0);
  ASSERT_EQ(slurp(install_ / "game" / "data" / "version.txt"), "b1\n");
  const RunResult r = launch(onInstall("--no-run", publish("b2")));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "  build b2 ready in ")) << r.out;
  EXPECT_EQ(slurp(install_ / "game" / "data" / "version.txt"), "b2\n");
  EXPECT_TRUE(fs::exists(install_ / "game" / "Zorvantis.exe"));
  EXPECT_EQ(readInstalled(install_)->Build, "b2");
  // The previous build sat in game.old until the flow settled, which removes it; the
  // archive and the unpacked copy are gone too.
  EXPECT_FALSE(fs::exists(install_ / "game.old"));
  EXPECT_FALSE(fs::exists(install_ / "game.new"));
  EXPECT_FALSE(fs::exists(install_ / "Zorvantis-windows.zip"));
}

// The game started outside the launcher (a pinned shortcut, or left by a launcher that
// was ended): Windows lets its executable be renamed but not its folder be moved, so
// only the processes running from the folder tell. A helper it started from a folder
// inside the game's holds the folder as much.
TEST_F(WineE2e, AGameRunningFromItsFolderStopsUpdateVerifyAndASecondCopyBeforeAnyDownload) {
  const std::string url = publish("b1");
  ASSERT_EQ(launch(onInstall("--no-run", url)).status, 0);
  const fs::path helper = install_ / "game" / "data" / "reporter.exe";
  for (const fs::path& image : {install_ / "game" / "Zorvantis.exe", helper}) {
    SCOPED_TRACE(image.filename().string());
    if (image == helper) fs::copy_file(install_ / "game" / "Zorvantis.exe", helper);
    publish("b1");
    fs::remove(gameArgs_);
    startWine(image, {}, {{"ZORVANTIS_FAKEGAME_SECONDS", "120"}}, dir_ / "outside.out");
    ASSERT_TRUE(eventually([&] { return fs::exists(gameArgs_); }, 60s)) << slurp(dir_ / "outside.out");
    fs::remove(gameArgs_);

    RunResult r = launch(onInstall("--no-ui", url));
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "ZORVANTIS is already running. Close it first, or wait for it to end.")) << r.out;
    EXPECT_FALSE(fs::exists(gameArgs_)) << "no second copy started";

    publish("b2");
    const std::size_t served = slurp(host_->accessLog()).size();
    // The installed build stays, and would play once the copy has ended.
    r = launch(onInstall("--no-run", url));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "  build b2 did not install: ZORVANTIS is still running. Close the game, then start "
                                "the launcher again - build b1 plays as installed\n"))
        << r.out;
    EXPECT_FALSE(contains(slurp(host_->accessLog()).substr(served), "/builds/b2.zip")) << "nothing downloaded";

    r = launch({"--verify", "--dir", winPath(install_)});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(contains(r.out + r.err, "ZORVANTIS is still running. Close the game, then start the launcher again"))
        << r.out << r.err;
    EXPECT_EQ(slurp(install_ / "game" / "data" / "version.txt"), "b1\n");
    killWine();
  }
  fs::remove(helper);
  const RunResult r = launch(onInstall("--no-run", url));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(slurp(install_ / "game" / "data" / "version.txt"), "b2\n");
}

// A virus scanner or the search indexer opens a fresh file or folder for a moment and
// meanwhile lets nobody move or remove it. The stand-in game holds one open so, from
// the moment game.new appears: a moment's hold (4 s, long enough for a slow machine's
// unpack to end within it) delays the swap or the clean-up, which then completes; a
// hold past the retries fails the update with the error named and keeps the
// installed build.
TEST_F(WineE2e, AFolderOrFileHeldByAScannerDelaysTheSwapAndFailsItOnlyWhenHeldTooLong) {
  struct Case {
    const char* what;
    fs::path held;  // under the case's install folder
    const char* seconds;
    std::string retried;  // the start of the log line that says the launcher waits
  };
  const Case cases[] = {
      {"the game folder", "game", "4", "rename " + winPath(dir_ / "the game folder" / "game") + ": "},
      {"a file of the replaced build", fs::path("game") / "data" / "version.txt", "4",
       "remove " + winPath(dir_ / "a file of the replaced build" / "game.old") + ": "},
      {"the game folder too long", "game", "30", ""},
  };
  const std::string url = publish("b1");
  for (const Case& c : cases) {
    ASSERT_EQ(wine(launcher(), {"--no-run", "--dir", winPath(dir_ / c.what), "--manifest", url}).status, 0);
  }
  publish("b2");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path install = dir_ / c.what;
    const fs::path out = dir_ / (std::string(c.what) + ".holder");
    const int holder = startWine(build_ / "Zorvantis.exe", {},
                                 {{"ZORVANTIS_FAKEGAME_HOLD", winPath(install / c.held)},
                                  {"ZORVANTIS_FAKEGAME_HOLD_FROM", winPath(install / "game.new")},
                                  {"ZORVANTIS_FAKEGAME_SECONDS", c.seconds}},
                                 out);
    ASSERT_TRUE(eventually([&] { return contains(slurp(out), "holding"); }, 60s)) << slurp(out);
    const RunResult r = wine(launcher(), {"--no-run", "--dir", winPath(install), "--manifest", url});
    const std::string text = log(install);
    if (!c.retried.empty()) {
      EXPECT_EQ(r.status, 0) << r.out << r.err << text;
      EXPECT_TRUE(matches(text, reEscape(c.retried) + R"([^\n]+; trying again for up to 10 s\n)")) << text;
      EXPECT_EQ(slurp(install / "game" / "data" / "version.txt"), "b2\n");
      EXPECT_FALSE(fs::exists(install / "game.old"));
      EXPECT_EQ(waitFor(holder, 30s), std::optional<int>(0)) << slurp(out);
      continue;
    }
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(matches(r.out, "  build b2 did not install: cannot move the old game aside: rename " +
                                   reEscape(winPath(install / "game")) + " " + reEscape(winPath(install / "game.old")) +
                                   ": sharing violation - build b1 plays as installed\n"))
        << r.out;
    EXPECT_EQ(slurp(install / "game" / "data" / "version.txt"), "b1\n");
    EXPECT_EQ(readInstalled(install)->Build, "b1");
    EXPECT_FALSE(fs::exists(install / "game.new"));
    // Once the file is let go, the next start updates.
    killWine();
    ASSERT_EQ(wine(launcher(), {"--no-run", "--dir", winPath(install), "--manifest", url}).status, 0);
    EXPECT_EQ(slurp(install / "game" / "data" / "version.txt"), "b2\n");
  }
}

// A long user name and a deep game folder pass the 260 characters that Windows' file
// calls once stopped at.
TEST_F(WineE2e, GamePathsPastThreeHundredCharactersInstallUpdateByArchiveAndDeltaVerifyAndPlay) {
  install_ = dir_ / std::string(150, 'i') / std::string(150, 'j') / "Zorvantis";
  ASSERT_GT(winPath(install_ / "game" / "data" / "padding.bin").size(), 300u);
  const std::string url = publish("b1");
  RunResult r = launch(onInstall("--no-run", url));
  ASSERT_EQ(r.status, 0) << r.out << r.err << log();
  EXPECT_EQ(slurp(install_ / "game" / "data" / "version.txt"), "b1\n");
  // By the archive, then by the delta between two indexed builds.
  publishIndexed("b2", 4096);
  r = launch(onInstall("--no-run", url));
  ASSERT_EQ(r.status, 0) << r.out << r.err << log();
  EXPECT_EQ(slurp(install_ / "game" / "data" / "version.txt"), "b2\n");
  publishIndexed("b3", 8192);
  const std::size_t before = log().size();
  r = launch(onInstall("--no-run", url));
  ASSERT_EQ(r.status, 0) << r.out << r.err << log();
  EXPECT_EQ(slurp(install_ / "game" / "data" / "version.txt"), "b3\n");
  const std::string delta = log().substr(before);
  EXPECT_TRUE(contains(delta, "delta update to b3: ")) << log();
  EXPECT_FALSE(contains(delta, "downloading the whole build")) << delta;
  EXPECT_FALSE(fs::exists(install_ / "game.old"));

  // A damaged file is found and repaired.
  spit(install_ / "game" / "data" / "padding.bin", "damaged");
  r = launch({"--verify", "--dir", winPath(install_)});
  EXPECT_EQ(r.status, 0) << r.out << r.err << log();
  EXPECT_TRUE(contains(r.out, "missing or damaged: data/padding.bin")) << r.out;
  EXPECT_TRUE(contains(r.out, ": 1 repaired, ")) << r.out;
  EXPECT_EQ(fs::file_size(install_ / "game" / "data" / "padding.bin"), 1u << 20);

  // The game starts by the short form of its path, which Windows keeps for such
  // folders: CreateProcessW takes no longer one.
  r = launch(onInstall("--no-ui", url));
  EXPECT_EQ(r.status, 0) << r.out << r.err << log();
  EXPECT_TRUE(contains(r.out, "  game started\n")) << r.out;
  EXPECT_TRUE(contains(slurp(gameArgs_), "\narg: --connect=127.0.0.1\n")) << slurp(gameArgs_);

  // The game started so, and left running by a launcher that was ended, still counts
  // as running: its image's short name is read in its long form.
  fs::remove(gameArgs_);
  const int first = startWine(launcher(), onInstall("--no-ui", url), {{"ZORVANTIS_FAKEGAME_SECONDS", "60"}},
                              dir_ / "first.out");
  ASSERT_TRUE(eventually([&] { return fs::exists(gameArgs_); }, 60s)) << slurp(dir_ / "first.out");
  ::kill(first, SIGKILL);
  ASSERT_TRUE(waitFor(first, 20s).has_value());
  r = launch({"--verify", "--dir", winPath(install_)});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(contains(r.out + r.err, "ZORVANTIS is still running. Close the game, then start the launcher again"))
      << r.out << r.err;
}

TEST_F(WineE2e, DownloadCutByKillingTheLauncherResumesWhereItStopped) {
  // A slow host: 4 MiB at 1 MiB/s leaves seconds to cut the download midway.
  test::NginxHost slow(1 << 20);
  const std::string url = publish(slow, "b1", 4 << 20);
  const std::int64_t total = static_cast<std::int64_t>(fs::file_size(slow.root() / "builds" / "b1.zip"));
  const fs::path part = install_ / "Zorvantis-windows.zip.part";
  const int pid = startWine(launcher(), onInstall("--no-run", url), {}, dir_ / "first.out");
  ASSERT_TRUE(eventually([&] {
    std::error_code ec;
    return fs::file_size(part, ec) > 256 * 1024 && !ec;
  }, 60s)) << slurp(dir_ / "first.out") << log();
  // Every process of the prefix ends at once, the launcher with them.
  killWine();
  ASSERT_TRUE(waitFor(pid, 20s).has_value());
  ASSERT_TRUE(fs::exists(part)) << "the partial download stays";
  const std::int64_t kept = static_cast<std::int64_t>(fs::file_size(part));
  ASSERT_LT(kept, total);

  const RunResult r = launch(onInstall("--no-run", url));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::smatch m;
  const std::string text = log();
  ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(download: resuming Zorvantis-windows\.zip at (\d+) of )" +
                                                    std::to_string(total) + " bytes\n")))
      << text;
  const std::int64_t offset = std::stoll(m[1]);
  EXPECT_GT(offset, 0);
  EXPECT_LE(offset, kept);
  // The host sent the rest only: a 206 answer of total - offset bytes.
  const std::string access = slurp(slow.accessLog());
  EXPECT_TRUE(contains(access, "\"GET /builds/b1.zip HTTP/1.1\" 206 " + std::to_string(total - offset) + " "))
      << access;
  EXPECT_EQ(slurp(install_ / "game" / "data" / "version.txt"), "b1\n");
  EXPECT_FALSE(fs::exists(part));
}

TEST_F(WineE2e, SelfUpdateSwapsInTheNewerLauncherWhichCarriesOn) {
  const fs::path app = dir_ / "app" / "ZorvantisLauncher.exe";
  fs::create_directories(app.parent_path());
  fs::copy_file(launcher(), app);
  const std::string url = publish("b1");
  const std::string next = slurp(build_ / "ZorvantisLauncher-next.exe");
  fs::create_directories(host_->root() / "launcher");
  spit(host_->root() / "launcher" / "ZorvantisLauncher.exe", next);
  Json m = Json::parse(slurp(host_->root() / "latest.json"));
  m["launcher"] = {{"version", kNextVersion},
                   {"url", host_->url("/launcher/ZorvantisLauncher.exe")},
                   {"sha256", test::sha256Of(next)}};
  spit(host_->root() / "latest.json", m.dump());

  // A scanner holds the launcher's file for six seconds from when the new one is in
  // place beside it (its version probe comes first): the swap waits for it.
  const int holder = startWine(build_ / "Zorvantis.exe", {},
                               {{"ZORVANTIS_FAKEGAME_HOLD", winPath(app)},
                                {"ZORVANTIS_FAKEGAME_HOLD_FROM", winPath(app.string() + ".new")},
                                {"ZORVANTIS_FAKEGAME_SECONDS", "6"}},
                               dir_ / "holder.out");
  ASSERT_TRUE(eventually([&] { return contains(slurp(dir_ / "holder.out"), "holding"); }, 60s));
  const RunResult r = wine(app, onInstall("--no-run", url));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // The new launcher starts with the same arguments and finishes the run.
  ASSERT_TRUE(logged("not starting the game (--no-run)")) << log();
  const std::string text = log();
  EXPECT_TRUE(contains(text, "rename " + winPath(app) + ": ")) << text;
  EXPECT_EQ(waitFor(holder, 30s), std::optional<int>(0));
  const auto fetched = text.find("self-update: launcher 9.9.9 from " + host_->url("/launcher/ZorvantisLauncher.exe"));
  const auto handed = text.find("self-update: launcher 9.9.9 is in place and started; this one ends\n");
  const auto started = text.find("launcher 9.9.9 (build ");
  ASSERT_NE(fetched, std::string::npos) << text;
  ASSERT_NE(handed, std::string::npos) << text;
  ASSERT_NE(started, std::string::npos) << text;
  // The old launcher ends only once the new one holds the lock and has marked itself healthy.
  const auto healthy = text.find("self-update: launcher 9.9.9 started properly\n");
  ASSERT_NE(healthy, std::string::npos) << text;
  EXPECT_LT(fetched, started);
  EXPECT_LT(started, healthy);
  EXPECT_LT(healthy, handed);
  EXPECT_TRUE(contains(text.substr(started), ") starting: [--no-run --dir " + winPath(install_))) << text;
  EXPECT_EQ(slurp(install_ / "game" / "data" / "version.txt"), "b1\n");

  EXPECT_TRUE(slurp(app) == next) << "the launcher file is the new one";
  const RunResult version = wine(app, {"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, kNextVersion + "\n");
}

TEST_F(WineE2e, NewLauncherThatCrashesHangsOrIsKilledAtStartIsUndoneAndTheOldOneCarriesOn) {
  // The stand-in game answers the version probe as 9.9.9, then, started for real,
  // crashes, hangs or ends as Task Manager's "End task" ends a program.
  struct Case {
    const char* what;
    Env does;
    std::string said;  // why the old launcher gave up on it
  };
  const std::string ended = "ended before it started properly";
  const Case cases[] = {
      {"crashes", {{"ZORVANTIS_FAKEGAME_SIGNAL", "SEGV"}}, ended},
      {"hangs", {{"ZORVANTIS_FAKEGAME_SECONDS", "60"}}, "did not start properly within 15s"},
      {"is killed", {{"ZORVANTIS_FAKEGAME_SIGNAL", "KILL"}}, ended},
  };
  const std::string url = publish("b1");
  const std::string standIn = slurp(build_ / "Zorvantis.exe");
  fs::create_directories(host_->root() / "launcher");
  spit(host_->root() / "launcher" / "ZorvantisLauncher.exe", standIn);
  Json m = Json::parse(slurp(host_->root() / "latest.json"));
  m["launcher"] = {{"version", kNextVersion},
                   {"url", host_->url("/launcher/ZorvantisLauncher.exe")},
                   {"sha256", test::sha256Of(standIn)}};
  spit(host_->root() / "latest.json", m.dump());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path app = dir_ / c.what / "ZorvantisLauncher.exe", install = dir_ / c.what / "install";
    fs::create_directories(app.parent_path());
    fs::copy_file(launcher(), app);
    Env extra = c.does;
    extra["ZORVANTIS_FAKEGAME_VERSION"] = kNextVersion;
    const RunResult r = wine(app, {"--no-run", "--dir", winPath(install), "--manifest", url}, extra);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const std::string text = log(install);
    EXPECT_TRUE(contains(text, "self-update: the new launcher " + kNextVersion + " " + c.said +
                                   ": the previous launcher is back\n"))
        << text;
    // The launcher that is back carries on: it installs and would play.
    EXPECT_TRUE(contains(text, "not starting the game (--no-run)\n")) << text;
    EXPECT_EQ(slurp(install / "game" / "data" / "version.txt"), "b1\n");
    EXPECT_TRUE(slurp(app) == slurp(launcher())) << "the launcher file is the one that ran";
    // A hung one was ended: its file, set aside, is no longer busy and is gone.
    for (const char* left : {".old", ".new", ".failed"}) {
      EXPECT_FALSE(fs::exists(app.string() + left)) << left;
    }
    EXPECT_EQ(slurp(install / "launcher-swap.txt"), "undone " + kNextVersion + "\n");
  }
}

TEST_F(WineE2e, SecondConsoleLauncherLeavesTheInstallToTheFirst) {
  const std::string url = publish("b1");
  startWine(launcher(), onInstall("--no-ui", url), {{"ZORVANTIS_FAKEGAME_SECONDS", "60"}}, dir_ / "first.out");
  ASSERT_TRUE(eventually([&] { return fs::exists(gameArgs_); }, 60s)) << slurp(dir_ / "first.out") << log();
  const std::string holder = slurp(install_ / "launcher.lock");
  ASSERT_FALSE(holder.empty());
  const std::string pid = holder.substr(0, holder.find('\n'));

  const RunResult r = launch(onInstall("--no-ui", url));
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out,
            "  The ZORVANTIS launcher is already open (pid " + pid + "). If the game is running, close it first.\n");
  EXPECT_TRUE(contains(log(), "another launcher holds " + winPath(install_) + " (pid " + pid +
                                  "): leaving it to that one\n"))
      << log();
  EXPECT_EQ(slurp(install_ / "launcher.lock"), holder);
}

TEST_F(WineE2e, FirstStartFromDownloadsPlacesTheLauncherWithoutAShortcutUnderWine) {
  // A profile whose name holds a typographic apostrophe, which PowerShell also takes
  // for the end of a quoted text.
  const std::string user = "O\u2019Brien-Zo\u00EB";
  makePrefix(user);
  const std::string url = publish("b1");
  const fs::path downloaded = profile_ / "Downloads" / "ZorvantisSetup.exe";
  fs::create_directories(downloaded.parent_path());
  fs::copy_file(launcher(), downloaded);
  // A program planted beside the download under the name of PowerShell (the stand-in
  // game, which writes down its arguments when it runs) is never started.
  fs::copy_file(build_ / "Zorvantis.exe", downloaded.parent_path() / "powershell.exe");
  // Wine's powershell.exe is a stub: it exits 0 and makes no shortcut, and its
  // "fixme" line shows the arguments it was given.
  const RunResult r = wine(downloaded, {"--no-run", "--manifest", url}, {{"WINEDEBUG", "-all,fixme+powershell"}});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_FALSE(fs::exists(gameArgs_)) << "the planted powershell.exe ran:\n" << slurp(gameArgs_);

  const fs::path install = profile_ / "AppData" / "Local" / "Zorvantis";
  const std::string winInstall = R"(C:\users\)" + profile_.filename().string() + R"(\AppData\Local\Zorvantis)";
  ASSERT_TRUE(eventually([&] { return contains(log(install), "not starting the game (--no-run)\n"); }))
      << log(install);
  EXPECT_TRUE(slurp(install / "ZorvantisLauncher.exe") == slurp(downloaded));
  EXPECT_TRUE(fs::exists(install / "game" / "Zorvantis.exe"));

  // The script names the desktop's ZORVANTIS.lnk and the placed copy, each quote
  // in them doubled; Wine's debug output doubles each backslash, writes a character
  // beyond ASCII as a backslash and four hex digits, and cuts a long line short.
  const auto dbg = [](const std::string& s) {
    std::string out;
    for (std::size_t at = 0; at < s.size();) {
      const Rune r = decodeRune(std::string_view(s).substr(at));
      at += r.size;
      if (r.cp == '\\') {
        out += "\\\\";
      } else if (r.cp >= 0x20 && r.cp < 0x7f) {
        out += static_cast<char>(r.cp);
      } else {
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\%04x", static_cast<unsigned>(r.cp));
        out += hex;
      }
    }
    return out;
  };
  const auto quoted = [](std::string s) {
    return std::regex_replace(s, std::regex("\u2019"), "\u2019\u2019");
  };
  const std::string desktop = R"(C:\users\)" + profile_.filename().string() + R"(\Desktop)";
  EXPECT_TRUE(contains(r.err, dbg(R"(L"-NoProfile" L"-NonInteractive" L"-Command" L"$s=(New-Object -ComObject )"
                                  R"(WScript.Shell).CreateShortcut(')" +
                                  quoted(desktop) + R"(\ZORVANTIS.lnk'); $s.TargetPath=')" + quoted(winInstall) +
                                  R"(\ZorvantisLauncher.exe'; $s.WorkingDirectory=')")))
      << r.err;
  EXPECT_FALSE(fs::exists(profile_ / "Desktop" / "ZORVANTIS.lnk"));

  // The downloaded launcher wrote its start line and the missing shortcut, the placed
  // copy its own run.
  const std::string text = log(install);
  EXPECT_EQ(countOf(text, "desktop shortcut not made: shortcut: powershell made no " + desktop + "\\ZORVANTIS.lnk\n"),
            1)
      << text;
  EXPECT_EQ(countOf(text, "starting: [--no-run --manifest " + url + "]\n"), 2) << text;
  EXPECT_EQ(countOf(text, "channel live, manifest " + url + ", game dir " + winInstall + "\n"), 1) << text;
  EXPECT_FALSE(contains(text, "ERROR")) << text;
  EXPECT_FALSE(fs::exists(downloaded.parent_path() / "launcher.log"));
}

TEST_F(WineE2e, ProfileNamedBeyondAsciiPlacesInstallsPlaysWithItsArgumentsAndCollectsTheLogs) {
  // Ł is beyond the ANSI code page Wine takes for this locale (1252): only wide calls
  // and UTF-8 carry it through, in the paths and in the game's arguments.
  const std::string user = "Zoë Łukasz";
  makePrefix(user);
  ASSERT_EQ(profile_.filename().string(), user);
  const std::string url = publish("b1");
  const fs::path downloaded = profile_ / "Downloads" / "ZorvantisSetup.exe";
  fs::create_directories(downloaded.parent_path());
  fs::copy_file(launcher(), downloaded);
  const RunResult r = wine(downloaded, {"--no-ui", "--manifest", url, "--", "grüße", "Łódź"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;

  // The placed copy installs into %LOCALAPPDATA%\Zorvantis and plays.
  const fs::path install = profile_ / "AppData" / "Local" / "Zorvantis";
  const std::string winInstall = R"(C:\users\)" + user + R"(\AppData\Local\Zorvantis)";
  ASSERT_TRUE(eventually([&] { return contains(log(install), "That is too soon to have been a quit."); }))
      << log(install);
  ASSERT_TRUE(eventually([&] { return !fs::exists(install / "launcher.lock"); })) << "the copy ends";
  EXPECT_TRUE(slurp(install / "ZorvantisLauncher.exe") == slurp(downloaded));
  EXPECT_EQ(slurp(install / "game" / "data" / "version.txt"), "b1\n");
  EXPECT_EQ(slurp(gameArgs_),
            "cwd: " + winInstall + "\\game\narg: grüße\narg: Łódź\narg: --connect=127.0.0.1\narg: --port=7777\n");
  const std::string text = log(install);
  EXPECT_EQ(countOf(text, "starting: [--no-ui --manifest " + url + " -- grüße Łódź]\n"), 2) << text;
  EXPECT_EQ(countOf(text, "channel live, manifest " + url + ", game dir " + winInstall + "\n"), 1) << text;
  EXPECT_TRUE(matches(text, R"(game started: pid \d+, build b1, args \[-- grüße Łódź --connect=127\.0\.0\.1 )"
                            R"(--port=7777\]\n)"))
      << text;

  // The game's logs come from %APPDATA%, under the same profile.
  const RunResult c = wine(install / "ZorvantisLauncher.exe", {"--collect-logs"});
  EXPECT_EQ(c.status, 0) << c.err;
  EXPECT_TRUE(matches(c.out, R"(^  \d+ files packed into )" + reEscape(winInstall + R"(\logs\send-to-drevo.zip)") +
                                 " - send that file to Drevo\n$"))
      << c.out;
  const fs::path zip = install / "logs" / "send-to-drevo.zip";
  const std::string names = test::run({"/usr/bin/unzip", "-Z1", zip.string()}).out;
  for (const char* name : {"godot/godot.log\n", "godot/last_session.json\n", "launcher.log\n", "last_run.txt\n"}) {
    EXPECT_TRUE(contains(names, name)) << name << " in\n" << names;
  }
  EXPECT_TRUE(contains(test::run({"/usr/bin/unzip", "-p", zip.string(), "godot/godot.log"}).out,
                       "ZORVANTIS: argument Łódź\n"));
}

TEST_F(WineE2e, WindowOpensShowsTheReadyBuildAndASecondLauncherHandsOverToIt) {
  test::Xvfb& x = display();
  const std::string url = publish("b1");
  saveName("Ace");
  startWine(launcher(), {"--dir", winPath(install_), "--manifest", url}, {}, dir_ / "window.out");
  const auto w = x.findWindow("ZORVANTIS", 90s);
  ASSERT_TRUE(w.has_value()) << slurp(dir_ / "window.out") << log();
  ASSERT_TRUE(logged("phase 2 -> 4")) << log();
  // The Play button turns to the hot colour once the install has settled.
  ximage::Image shot;
  const bool hot = eventually([&] {
    shot = x.screenshot(*w);
    return pixelsOf(shot, {0xE8, 0x62, 0x2A}) > 1000;
  }, 30s, 200ms);
  ASSERT_TRUE(ximage::writePng(dir_ / "window.png", shot).ok());
  EXPECT_TRUE(hot) << "no enabled Play button in " << (dir_ / "window.png");
  EXPECT_EQ(shot.w, 960);
  EXPECT_EQ(shot.h, 620);
  EXPECT_GT(pixelsOf(shot, {0x2F, 0x8C, 0xFF}), 20) << "the wordmark's accent";
  EXPECT_GT(coloursIn(shot), 200) << "the backdrop's shades";

  // A second launcher finds the window, asks for it to come forward and ends at once.
  // Had it found no window, its message box would hold it (and this run) until closed.
  // (Wine leaves the X input focus of a top-level window to a window manager, and
  // none runs here, so the focus itself does not move.)
  const RunResult r = launch({"--dir", winPath(install_), "--manifest", url});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(contains(log(), "another launcher holds " + winPath(install_) + " (pid ")) << log();
  EXPECT_TRUE(x.isViewable(*w));
}

TEST_F(WineE2e, SecondLauncherWithNoWindowToRaiseSaysSoInAMessageBox) {
  test::Xvfb& x = display();
  const std::string url = publish("b1");
  // A console launcher holds the install folder while its game plays.
  startWine(launcher(), onInstall("--no-ui", url), {{"ZORVANTIS_FAKEGAME_SECONDS", "60"}}, dir_ / "first.out");
  ASSERT_TRUE(eventually([&] { return fs::exists(gameArgs_); }, 60s)) << slurp(dir_ / "first.out") << log();
  const int second = startWine(launcher(), {"--dir", winPath(install_), "--manifest", url}, {}, dir_ / "second.out");
  const auto box = x.findWindow("ZORVANTIS", 60s);
  ASSERT_TRUE(box.has_value()) << slurp(dir_ / "second.out") << log();
  ASSERT_TRUE(eventually([&] { return x.isViewable(*box); }, 10s)) << "the box is shown";
  // The text is drawn after the box is shown: dark pixels in its upper half, beside
  // the icon.
  ximage::Image shot;
  const bool drawn = eventually([&] {
    shot = x.screenshot(*box);
    return darkPixels(shot, 48, 0, shot.w, shot.h / 2) > 200;
  }, 10s, 100ms);
  ASSERT_TRUE(ximage::writePng(dir_ / "box.png", shot).ok());
  EXPECT_TRUE(drawn) << "no text in " << (dir_ / "box.png");
  EXPECT_FALSE(waitFor(second, 0ms).has_value()) << "the box waits for the player";
  // Closing the box, as its title bar's close button does, ends the launcher.
  x.closeWindow(*box);
  EXPECT_EQ(waitFor(second, 20s), std::optional<int>(0)) << slurp(dir_ / "second.out");
  EXPECT_TRUE(contains(log(), "another launcher holds " + winPath(install_))) << log();
}

}  // namespace
}  // namespace zorv
