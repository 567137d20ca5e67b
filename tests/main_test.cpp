// The entry point, run as a real process, plus its pure helpers.
#include "launcher/main.h"
#include "launcher/os/exenames.h"

#ifndef _WIN32
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <thread>

#include <gtest/gtest.h>

#include "launcher/version.h"
#include "tests/testutil.h"

#ifndef _WIN32
extern char** environ;
#endif

namespace zorv {
namespace {

using test::RunOptions;
using test::RunResult;
using test::slurp;
using test::spit;
using test::TempDir;

const std::string kAlreadyOpen = "The ZORVANTIS launcher is already open (pid %d). If the game is running, close it first.";

// Runs the launcher with LOCALAPPDATA and HOME inside dir, so nothing outside it is touched.
RunResult launch(const TempDir& dir, std::vector<std::string> args, RunOptions opts = {}) {
  args.insert(args.begin(), test::launcherExe());
  opts.env.emplace("LOCALAPPDATA", (dir / "appdata").string());
  opts.env.emplace("HOME", (dir / "home").string());
  return test::run(args, opts);
}

std::string countedFiles(const std::filesystem::path& p) {
  std::string names;
  for (const auto& e : std::filesystem::recursive_directory_iterator(p)) names += e.path().string() + "\n";
  return names;
}

TEST(Entry, VersionQueryIsAnsweredBeforeAnythingElse) {
  const std::string v = std::string(launcherVersion) + "\n";
  const std::string marker = "ZORVANTIS-LAUNCHER-VERSION:" + std::string(launcherVersion) + ":END\n";
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--version"}, v},
      {{"-version"}, v},
      {{"--version", "--marker"}, v + marker},
      {{"--marker", "--version"}, v},
      {{"--exe", "--version"}, v},
      {{"--no-ui", "--version"}, v},
      {{"--bogus", "--version"}, v},
      {{"--dir", "x", "--", "game", "--version"}, v},
      {{"--version", "--marker", "--bogus"}, v + marker},
  };
  for (const auto& [args, want] : cases) {
    SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
    TempDir dir;
    const RunResult r = launch(dir, args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(countedFiles(dir.path()), "") << "no folder, no log";
  }
}

TEST(Entry, BadFlagsExitTwoWithComplaintAndUsage) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--bogus"}, "flag provided but not defined: -bogus"},
      {{"--exe"}, "flag needs an argument: -exe"},
      {{"--no-ui", "-channel"}, "flag needs an argument: -channel"},
      {{"--no-run=maybe"}, "invalid boolean value \"maybe\" for -no-run"},
  };
  for (const auto& [args, complaint] : cases) {
    SCOPED_TRACE(complaint);
    TempDir dir;
    const RunResult r = launch(dir, args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.rfind(complaint, 0), 0u) << r.err;
    EXPECT_NE(r.err.find("Usage of"), std::string::npos);
    EXPECT_NE(r.err.find("-collect-logs\n"), std::string::npos);
    EXPECT_EQ(countedFiles(dir.path()), "");
  }
}

TEST(Entry, HelpListsEveryFlagInOrderAndExitsZero) {
  for (const std::string flag : {"-h", "-help", "--help"}) {
    TempDir dir;
    const RunResult r = launch(dir, {flag});
    EXPECT_EQ(r.status, 0) << flag;
    std::size_t at = 0;
    for (const std::string name : {"-manifest string", "-dir string", "-no-run", "-no-self-update", "-check",
                                   "-exe string", "-no-ui", "-collect-logs", "-channel string"}) {
      at = r.out.find("  " + name + "\n", at);
      EXPECT_NE(at, std::string::npos) << name << "\n" << r.out;
    }
    EXPECT_NE(r.out.find("latest.json to follow (default \"" + std::string(builtinManifestURL) + "\")"),
              std::string::npos);
    EXPECT_NE(r.out.find(strf("(default \"%s\")", defaultGameExe())), std::string::npos);
  }
}

// The "channel ..., manifest ..., game dir ..." line of a console run.
std::string channelLine(const std::filesystem::path& installDir) {
  const std::string log = slurp(installDir / "launcher.log");
  const auto at = log.find(" channel ");
  if (at == std::string::npos) return "<no line>\n" + log;
  return log.substr(at + 1, log.find('\n', at) - at - 1);
}

TEST(Entry, ChannelManifestAndFolderAreResolvedAndLogged) {
  const std::string builtin = builtinManifestURL;
  const std::string builtinPtr = builtin.substr(0, builtin.rfind('/') + 1) + "ptr/latest.json";
  struct Case {
    std::string what;
    std::string settings;  // "" for none
    std::vector<std::string> flags;
    std::string channel, manifest, sub;
  };
  const Case cases[] = {
      {"built-in, nothing saved", "", {}, "live", builtin, ""},
      {"built-in, ptr saved", R"({"channel":"ptr"})", {}, "ptr", builtinPtr, "ptr"},
      {"built-in, ptr saved, empty --channel", R"({"channel":"ptr"})", {"--channel="}, "ptr", builtinPtr, "ptr"},
      {"built-in, ptr saved, --channel live", R"({"channel":"ptr"})", {"--channel", "live"}, "live", builtin, ""},
      {"--channel PTR", "", {"--channel", "PTR"}, "ptr", builtinPtr, "ptr"},
      {"--channel with spaces", "", {"--channel", " ptr "}, "ptr", builtinPtr, "ptr"},
      {"custom ptr manifest", R"({"channel":"live"})", {"--manifest", "https://h.example/ptr/latest.json"}, "ptr",
       "https://h.example/ptr/latest.json", "ptr"},
      {"custom manifest ignores saved ptr", R"({"channel":"ptr"})", {"--manifest", "https://h.example/latest.json"},
       "live", "https://h.example/latest.json", ""},
      {"--channel ptr, custom /builds/", "", {"--channel", "ptr", "--manifest=https://h.example/builds/latest.json"},
       "ptr", "https://h.example/builds/ptr/latest.json", "ptr"},
      {"--channel live, custom ptr manifest", "", {"-channel=live", "-manifest", "https://h.example/ptr/latest.json"},
       "live", "https://h.example/ptr/latest.json", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const auto install = dir / "install";
    std::filesystem::create_directory(install);
    if (!c.settings.empty()) spit(install / "settings.json", c.settings);
    std::vector<std::string> args = {"--no-run", "--dir", install.string()};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    launch(dir, args);
    const auto gameDir = c.sub.empty() ? install : install / c.sub;
    EXPECT_EQ(channelLine(install),
              "channel " + c.channel + ", manifest " + c.manifest + ", game dir " + gameDir.string());
    if (!c.settings.empty()) {
      EXPECT_EQ(slurp(install / "settings.json"), c.settings) << "the flag saves nothing";
    }
  }
}

TEST(Entry, BadChannelFailsBeforeAnythingIsMade) {
  TempDir dir;
  const auto install = dir / "install";
  const RunResult r = launch(dir, {"--no-ui", "--dir", install.string(), "--channel", "bogus"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "\n  ERROR: --channel is live or ptr, not \"bogus\"\n  Tell Drevo. Press Enter to close.\n");
  // Reported as in window mode, whatever the flags: the box (standard error without a display).
#ifndef _WIN32  // Windows always has its box
  EXPECT_EQ(r.err, "ZORVANTIS: --channel is live or ptr, not \"bogus\"\n\n"
                   "Tell Drevo. The log is launcher.log in the install folder.\n");
#endif
  EXPECT_FALSE(std::filesystem::exists(install));
}

TEST(Entry, InstallFolderThatCannotBeMadeFails) {
  TempDir dir;
  spit(dir / "file", "x");
  const auto install = dir / "file" / "install";
  const RunResult r = launch(dir, {"--no-ui", "--dir", install.string()});
  EXPECT_EQ(r.status, 1);
  const auto failed = dir / "file";
  EXPECT_NE(r.out.find("  ERROR: mkdir " + failed.string() + ": not a directory\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "") << "console mode shows no box";
}

TEST(Entry, DefaultInstallFolderFollowsLocalAppDataOrHome) {
  {
    TempDir dir;
    launch(dir, {"--no-run"});
    EXPECT_TRUE(std::filesystem::exists(dir / "appdata" / "Zorvantis" / "launcher.log"));
  }
#ifndef _WIN32  // Windows always has a %LOCALAPPDATA%
  for (const std::optional<std::string>& unset : {std::optional<std::string>(""), std::optional<std::string>()}) {
    TempDir dir;
    RunOptions opts;
    opts.env["LOCALAPPDATA"] = unset;
    launch(dir, {"--no-run"}, opts);
    EXPECT_TRUE(std::filesystem::exists(dir / "home" / ".local" / "share" / "zorvantis" / "launcher.log"));
    EXPECT_FALSE(std::filesystem::exists(dir / "appdata"));
  }
#endif
}

TEST(Entry, LiveHolderOfTheLockMakesASecondLauncherStepAside) {
  for (const bool console : {true, false}) {
    SCOPED_TRACE(console ? "console" : "window");
    TempDir dir;
    const auto install = dir / "install";
    std::filesystem::create_directory(install);
    const int holder = test::holdLock(install / "launcher.lock");
    const std::string message = strf(kAlreadyOpen, holder);
    std::vector<std::string> args = {"--dir", install.string()};
    if (console) args.push_back("--no-ui");
    const RunResult r = launch(dir, args);
    EXPECT_EQ(r.status, console ? 1 : 0) << "a console run that cannot go on has failed";
    if (console) {
      EXPECT_EQ(r.out, "  " + message + "\n");
      EXPECT_EQ(r.err, "");
    } else {
#ifndef _WIN32  // with no display the box's words go to standard error; Windows always has its box
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "ZORVANTIS: " + message + "\n");
#endif
    }
    const std::string log = slurp(install / "launcher.log");
    EXPECT_NE(log.find(strf(" another launcher holds %s (pid %d): leaving it to that one\n", install, holder)),
              std::string::npos) << log;
    EXPECT_EQ(slurp(install / "launcher.lock"), std::to_string(holder) + "\n");
    test::killChild(holder);
  }
}

TEST(Entry, InstanceLockIsReleasedOnEveryWayOut) {
  TempDir dir;
  const auto install = dir / "install";
  std::filesystem::create_directory(install);
  spit(install / "launcher.lock", "999999999\n");  // stale
  // The console flow ends through the fatal-error path in this build; the lock goes with it.
  const RunResult r = launch(dir, {"--no-run", "--dir", install.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(std::filesystem::exists(install / "launcher.lock"));

  // --check neither takes nor touches the lock.
  const int holder = test::startSleeper();
  spit(install / "launcher.lock", std::to_string(holder) + "\n");
  launch(dir, {"--check", "--dir", install.string()});
  EXPECT_EQ(slurp(install / "launcher.lock"), std::to_string(holder) + "\n");
  EXPECT_EQ(slurp(install / "launcher.log").find("another launcher holds"), std::string::npos);
  test::killChild(holder);
}

#ifndef _WIN32  // a pseudo-terminal stands for the player's console
// Runs the launcher with a terminal on standard input; gives its pid and the terminal's
// other end.
struct WithTerminal {
  int pid = -1, master = -1, out = -1;
};

WithTerminal launchOnTerminal(const TempDir& dir, const std::vector<std::string>& flags) {
  WithTerminal t;
  t.master = ::posix_openpt(O_RDWR | O_NOCTTY);
  EXPECT_GE(t.master, 0);
  EXPECT_EQ(::grantpt(t.master), 0);
  EXPECT_EQ(::unlockpt(t.master), 0);
  const std::string slave = ::ptsname(t.master);
  int out[2];
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, slave.c_str(), O_RDWR | O_NOCTTY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> args = {test::launcherExe()};
  args.insert(args.end(), flags.begin(), flags.end());
  std::vector<char*> cargs;
  for (auto& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  std::string home = "HOME=" + (dir / "home").string();
  std::vector<char*> env = {home.data(), nullptr};
  pid_t pid;
  EXPECT_EQ(::posix_spawn(&pid, cargs[0], &fa, nullptr, cargs.data(), env.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  t.pid = pid;
  t.out = out[0];
  return t;
}

TEST(Entry, FatalErrorInConsoleWaitsForEnterOnlyOnATerminal) {
  TempDir dir;
  const auto install = dir / "install";
  WithTerminal t = launchOnTerminal(dir, {"--no-run", "--dir", install.string()});
  // It has reported the error and now waits.
  std::string out;
  char buf[512];
  while (out.find("Press Enter") == std::string::npos) {
    const ssize_t n = ::read(t.out, buf, sizeof buf);
    ASSERT_GT(n, 0);
    out.append(buf, static_cast<std::size_t>(n));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  int status = 0;
  EXPECT_EQ(::waitpid(t.pid, &status, WNOHANG), 0) << "still waiting for Enter";
  ASSERT_EQ(::write(t.master, "\n", 1), 1);
  ASSERT_EQ(::waitpid(t.pid, &status, 0), t.pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  ::close(t.master);
  ::close(t.out);

  // With a pipe or nothing on standard input it ends at once.
  RunOptions piped;
  piped.stdinText = "";
  EXPECT_EQ(launch(dir, {"--no-run", "--dir", install.string()}, piped).status, 1);
}
#endif

TEST(Entry, ResolveOptionsAppliesTheSavedChannelOnlyToTheBuiltInManifest) {
  TempDir dir;
  spit(dir / "settings.json", R"({"channel":"ptr"})");
  const Options saved = resolveOptions(builtinManifestURL, false, "live", dir.path());
  EXPECT_EQ(saved.Channel, "ptr");
  EXPECT_EQ(saved.Dir, dir / "ptr");
  EXPECT_EQ(saved.BaseManifest, builtinManifestURL);
  EXPECT_TRUE(saved.ManifestURL.ends_with("/ptr/latest.json"));
  EXPECT_EQ(saved.Root, dir.path());
  const Options custom = resolveOptions("https://h.example/x/latest.json", false, "live", dir.path());
  EXPECT_EQ(custom.Channel, "live");
  const Options given = resolveOptions(builtinManifestURL, true, "live", dir.path());
  EXPECT_EQ(given.Channel, "live");
  EXPECT_EQ(given.Dir, dir.path());
}

TEST(Entry, SameDirComparesAbsolutePathsWithoutCase) {
  const auto cwd = std::filesystem::current_path();
  EXPECT_TRUE(sameDir("/games/Zorvantis", "/GAMES/zorvantis"));
  EXPECT_TRUE(sameDir("/games/zorvantis/", "/games/./x/../zorvantis"));
  EXPECT_TRUE(sameDir(std::filesystem::u8path("/spiele/\xC3\x9C" "BER"), std::filesystem::u8path("/SPIELE/\xC3\xBC" "ber")));
  EXPECT_TRUE(sameDir("rel", cwd / "REL"));
  EXPECT_FALSE(sameDir("/games/a", "/games/b"));
  EXPECT_FALSE(sameDir("", "/games/a"));
}

}  // namespace
}  // namespace zorv
