// Tests of the hand-made test archives, read back by unzip, zipinfo and bsdtar, and of
// the stand-in game run as a real process.
#include "tests/zipmaker.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/testutil.h"

// POSIX leaves this declaration to the program. TermEndsALongRunAtOnce copies the list to build
// the environment of the process it spawns.
extern char** environ;

namespace zorv {
namespace {

namespace fs = std::filesystem;
using test::RunOptions;
using test::RunResult;
using test::slurp;
using test::spit;
using test::TempDir;
using test::ZipEntry;
using Kind = ZipEntry::Kind;

// A final newline adds no extra line, while an empty line in the middle counts; the line count of
// breadcrumbs.log below relies on that.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// zipinfo's listing as "MODE HOST NAME" per entry, e.g. "-rwsr-xr-x unx top/run".
std::vector<std::string> zipinfo(const fs::path& zip) {
  const RunResult r = test::run({"/usr/bin/zipinfo", zip.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  const auto all = lines(r.out);
  std::vector<std::string> entries;
  for (std::size_t i = 2; i + 1 < all.size(); i++) {  // between two header lines and a total line
    const auto w = words(all[i]);
    // An entry line has nine columns: mode, version, host, size, text or binary, method, date,
    // time, name. A name holding a space would make ten words and drop out of the list, so entries
    // checked this way need names without spaces.
    if (w.size() == 9) entries.push_back(w[0] + " " + w[2] + " " + w[8]);
  }
  return entries;
}

// The fixed seed gives the same bytes on each run, so a failure can be repeated. Such bytes hardly
// compress, which the size limit in DeflatedEntriesComeBackIntact counts on.
std::string randomBytes(std::size_t n) {
  std::mt19937 gen(7);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

TEST(MakeZip, ListersSeeEveryNameTypeAndMode) {
  TempDir dir;
  const fs::path zip = dir / "a.zip";
  test::writeZip(zip, {
                          {.name = "top", .data = {}, .mode = 0755, .kind = Kind::Dir},
                          {.name = "top/a.txt", .data = "hello"},
                          {.name = "top/run", .data = "#!/bin/sh\n", .mode = 04755},
                          {.name = "top/shared", .data = {}, .mode = 03775, .kind = Kind::Dir},
                          {.name = "top/link", .data = "a.txt", .mode = 0777, .kind = Kind::Symlink},
                          {.name = "top/pipe", .data = {}, .mode = 0600, .kind = Kind::Fifo},
                          {.name = "top/dev", .data = {}, .mode = 0600, .kind = Kind::CharDevice},
                          {.name = "top/untyped", .data = "x", .mode = 0, .kind = Kind::Raw},
                          {.name = "top/packed", .data = std::string(1000, 'z'), .deflate = true},
                          {.name = "win/w.txt", .data = "w", .fromWindows = true},
                          {.name = "win/d", .data = {}, .kind = Kind::Dir, .fromWindows = true},
                      });
  // Special bits replace the x they sit on: 04755 turns the owner's x into s, and 03775 is setgid
  // plus sticky, so the group's x becomes s and the last one t. Entries made on Windows get
  // zipinfo's shorter DOS form. The slash after "top" comes from makeZip.
  EXPECT_EQ(zipinfo(zip), (std::vector<std::string>{
                              "drwxr-xr-x unx top/",
                              "-rw-r--r-- unx top/a.txt",
                              "-rwsr-xr-x unx top/run",
                              "drwxrwsr-t unx top/shared/",
                              "lrwxrwxrwx unx top/link",
                              "prw------- unx top/pipe",
                              "crw------- unx top/dev",
                              "?--------- unx top/untyped",
                              "-rw-r--r-- unx top/packed",
                              "-rw---- fat win/w.txt",
                              "drwx--- fat win/d/",
                          }));
  const RunResult tar = test::run({"/usr/bin/bsdtar", "-tvf", zip.string()});
  EXPECT_EQ(tar.status, 0) << tar.err;
  EXPECT_NE(tar.out.find("top/link -> a.txt"), std::string::npos) << tar.out;
  // unzip -t unpacks the entries and compares their CRCs, which covers the contents that the
  // listings above do not look at.
  const RunResult t = test::run({"/usr/bin/unzip", "-t", zip.string()});
  EXPECT_EQ(t.status, 0) << t.out;
  EXPECT_NE(t.out.find("No errors detected"), std::string::npos) << t.out;
}

TEST(MakeZip, NamesAreStoredByteForByte) {
  // The explicit length keeps the constructor from stopping at the NUL: 11 characters before it,
  // the NUL and 4 after it make 16.
  const std::string name("dir\\..\\evil\0name", 16);
  const std::string zip = test::makeZip({{.name = name, .data = "x"}});
  std::size_t count = 0;
  for (auto at = zip.find(name); at != std::string::npos; at = zip.find(name, at + 1)) count++;
  EXPECT_EQ(count, 2u) << "once in the local header, once in the central directory";
  // The archive starts with a local header, whose bytes 26 and 27 hold the name length, low byte
  // first; 16 fits into the low byte.
  EXPECT_EQ(static_cast<unsigned char>(zip[26]), name.size()) << "the local header's name length";
}

TEST(MakeZip, WrongCrcFailsUnzipTest) {
  TempDir dir;
  const fs::path zip = dir / "bad.zip";
  test::writeZip(zip, {
                          {.name = "good.txt", .data = "fine"},
                          {.name = "stored.txt", .data = "stored bytes", .badCrc = true},
                          {.name = "packed.txt", .data = std::string(500, 'p'), .badCrc = true, .deflate = true},
                      });
  const RunResult r = test::run({"/usr/bin/unzip", "-t", zip.string()});
  EXPECT_NE(r.status, 0);
  std::vector<std::string> verdicts;
  for (const auto& line : lines(r.out)) {
    const auto w = words(line);
    // unzip prints "testing: NAME OK", or a complaint in place of OK, so another third word counts
    // as bad. Its heading and closing summary do not start with "testing:" and are passed over.
    if (w.size() >= 3 && w[0] == "testing:") verdicts.push_back(w[1] + " " + (w[2] == "OK" ? "OK" : "bad"));
  }
  EXPECT_EQ(verdicts, (std::vector<std::string>{"good.txt OK", "stored.txt bad", "packed.txt bad"})) << r.out;
}

TEST(MakeZip, DeflatedEntriesComeBackIntact) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""},
      {"nul-bytes", std::string("a\0b\0\0c", 6)},
      {"repetitive", std::string(300000, 'r')},
      {"random", randomBytes(70000)},
  };
  std::vector<ZipEntry> entries;
  for (const auto& [name, data] : cases) entries.push_back({.name = name, .data = data, .deflate = true});
  TempDir dir;
  const fs::path zip = dir / "d.zip";
  test::writeZip(zip, entries);
  for (const auto& [name, data] : cases) {
    const RunResult r = test::run({"/usr/bin/unzip", "-p", zip.string(), name});
    EXPECT_EQ(r.status, 0) << name << ": " << r.err;
    // EXPECT_EQ would print both strings on a failure, up to 300000 bytes each; this way the sizes
    // are shown.
    EXPECT_TRUE(r.out == data) << name << ": " << r.out.size() << " bytes instead of " << data.size();
  }
  // The 70000 random bytes take about that much room even deflated, leaving under 30000 for the
  // rest. The repetitive entry's 300000 bytes would break the limit if stored.
  EXPECT_LT(fs::file_size(zip), 100000u) << "the repetitive entry is compressed";
}

TEST(GameBuild, LayoutsPlaceTheFilesAsDescribed) {
  const std::string exe = slurp(test::fakegameExe());
  // An empty read would let the comparison with e.data below pass for an equally empty entry.
  ASSERT_FALSE(exe.empty());
  const std::vector<std::pair<std::string, std::vector<std::string>>> layouts = {
      {"top",
       {"Zorvantis/", "Zorvantis/Game.x86_64", "Zorvantis/Zorvantis.pck", "Zorvantis/data/",
        "Zorvantis/data/version.txt", "Zorvantis/data/pck.bin"}},
      {"flat", {"Game.x86_64", "Zorvantis.pck", "data/", "data/version.txt", "data/pck.bin"}},
      {"nested",
       {"Zorvantis/", "Zorvantis/export/", "Zorvantis/export/linux/", "Zorvantis/export/linux/Game.x86_64",
        "Zorvantis/export/linux/Zorvantis.pck", "Zorvantis/export/linux/data/",
        "Zorvantis/export/linux/data/version.txt", "Zorvantis/export/linux/data/pck.bin"}},
      {"noexe",
       {"Zorvantis/", "Zorvantis/Zorvantis.pck", "Zorvantis/data/", "Zorvantis/data/version.txt",
        "Zorvantis/data/pck.bin"}},
  };
  for (const auto& [layout, names] : layouts) {
    SCOPED_TRACE(layout);
    std::vector<std::string> got;
    for (const auto& e : test::gameBuild(layout, "Game.x86_64", "build-A")) {
      got.push_back(e.name);
      if (e.name.ends_with("Game.x86_64")) {
        EXPECT_TRUE(e.data == exe);
        EXPECT_EQ(e.mode, 0755u);
      }
      if (e.name.ends_with("version.txt")) {
        EXPECT_EQ(e.data, "build-A");
      }
      if (e.kind == Kind::File && !e.name.ends_with("Game.x86_64")) {
        EXPECT_NE(e.data.find("build-A"), std::string::npos) << e.name;
      }
    }
    // Order counts here, so a folder has to come before what it holds. For "noexe" this is also
    // the check that no executable slipped in.
    EXPECT_EQ(got, names);
  }
  EXPECT_THROW(test::gameBuild("sideways", "Game.x86_64", "A"), std::invalid_argument);
}

TEST(GameBuild, ExtractedGameRunsAndShowsItsBuild) {
  TempDir dir;
  for (const std::string build : {"build-A", "build-B"}) {
    const fs::path zip = dir / (build + ".zip");
    const fs::path out = dir / build;
    test::writeZip(zip, test::gameBuild("top", "Zorvantis.x86_64", build));
    // unzip restores the stored mode 0755, so the game can be started below without a chmod in
    // between.
    const RunResult unzip = test::run({"/usr/bin/unzip", "-q", zip.string(), "-d", out.string()});
    ASSERT_EQ(unzip.status, 0) << unzip.out << unzip.err;
    EXPECT_EQ(slurp(out / "Zorvantis/data/version.txt"), build);
    RunOptions opts;
    opts.env["HOME"] = (dir / "home").string();
    const RunResult game = test::run({(out / "Zorvantis/Zorvantis.x86_64").string(), "--", "--nick=Bo"}, opts);
    EXPECT_EQ(game.status, 0) << game.err;
    EXPECT_EQ(game.out, "arg: --nick=Bo\n");
  }
}

// Runs the stand-in game with HOME inside dir and the given variables.
RunResult playFakegame(const TempDir& dir, std::vector<std::string> args,
                       std::map<std::string, std::optional<std::string>> env = {}) {
  args.insert(args.begin(), test::fakegameExe());
  RunOptions opts;
  opts.env = std::move(env);
  // emplace leaves an existing key alone, so a test that passes its own HOME keeps it.
  opts.env.emplace("HOME", (dir / "home").string());
  return test::run(args, opts);
}

fs::path userData(const TempDir& dir) { return dir / "home/.local/share/godot/app_userdata/ZORVANTIS"; }

TEST(FakeGame, ReportsTheArgumentsAfterTheSeparator) {
  TempDir dir;
  const RunResult r = playFakegame(dir, {"--rendering-driver", "opengl3", "--", "--nick=Bo", "--port=7777", "extra"},
                                   {{"ZORVANTIS_FAKEGAME_ARGS", (dir / "args.txt").string()}});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string argLines = "arg: --nick=Bo\narg: --port=7777\narg: extra\n";
  EXPECT_EQ(r.out, argLines);
  // The file starts with the working directory, which the child shares with the test, followed by
  // the lines that also went to stdout.
  EXPECT_EQ(slurp(dir / "args.txt"), "cwd: " + fs::current_path().string() + "\n" + argLines);

  const RunResult none = playFakegame(dir, {"--only", "--engine-noise"});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, "");
}

TEST(FakeGame, WritesAndRotatesEngineStyleUserData) {
  TempDir dir;
  ASSERT_EQ(playFakegame(dir, {"--", "--nick=First", "--connect=10.0.0.5"}).status, 0);
  const fs::path data = userData(dir);
  // A set merges equal times, so three logs of which two share a time would count as 2.
  std::set<fs::file_time_type> times;
  for (const auto& e : fs::directory_iterator(data / "logs")) times.insert(fs::last_write_time(e.path()));
  EXPECT_EQ(times.size(), 3u) << "godot.log and two older logs, each with its own time";
  EXPECT_NE(slurp(data / "logs/godot.log").find("--nick=First"), std::string::npos);
  const auto session = nlohmann::json::parse(slurp(data / "last_session.json"));
  EXPECT_EQ(session["nick"], "First");
  EXPECT_EQ(session["args"], nlohmann::json({"--nick=First", "--connect=10.0.0.5"}));
  EXPECT_NE(slurp(data / "breadcrumbs.log").find("connect 10.0.0.5"), std::string::npos);
  spit(data / "settings.cfg", "[display]\nwindow_mode=2\n");

  // The first run leaves three logs; four more would make seven, so five at the end means that old
  // ones were deleted. breadcrumbs.log grows instead, 5 runs of 3 lines making 15, and
  // last_session.json is replaced.
  for (int i = 0; i < 4; i++) ASSERT_EQ(playFakegame(dir, {"--", "--nick=Run" + std::to_string(i)}).status, 0);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(data / "logs")) names.push_back(e.path().filename().string());
  EXPECT_EQ(names.size(), 5u) << "at most five logs are kept";
  EXPECT_NE(slurp(data / "logs/godot.log").find("--nick=Run3"), std::string::npos);
  EXPECT_EQ(nlohmann::json::parse(slurp(data / "last_session.json"))["nick"], "Run3");
  EXPECT_EQ(lines(slurp(data / "breadcrumbs.log")).size(), 15u) << "three lines per run";
  EXPECT_EQ(slurp(data / "settings.cfg"), "[display]\nwindow_mode=2\n") << "the player's settings stay";
}

TEST(FakeGame, EndsAsTold) {
  // A run ended by a signal has status -1 and the signal's number; a normal exit has its code and
  // signal 0. errHas must occur somewhere in stderr.
  struct Case {
    std::map<std::string, std::optional<std::string>> env;
    int status, signal;
    std::string errHas;
  };
  // A signal may be given as "SEGV", "SIGABRT" or "9", and it wins over an exit code set beside
  // it. SIGKILL cannot be caught, so no crash text is expected for it. An exit code is one byte:
  // 256 would wrap to 0 and pass for success, so it is refused with status 2.
  const std::vector<Case> cases = {
      {{}, 0, 0, ""},
      {{{"ZORVANTIS_FAKEGAME_EXIT", "3"}, {"ZORVANTIS_FAKEGAME_SECONDS", "0.2"}}, 3, 0, ""},
      {{{"ZORVANTIS_FAKEGAME_STDERR", "shader cache missing\n"}}, 0, 0, "shader cache missing\n"},
      {{{"ZORVANTIS_FAKEGAME_SIGNAL", "SEGV"}}, -1, SIGSEGV, "handle_crash: Program crashed with signal 11"},
      {{{"ZORVANTIS_FAKEGAME_SIGNAL", "SIGABRT"}}, -1, SIGABRT, "signal 6"},
      {{{"ZORVANTIS_FAKEGAME_SIGNAL", "9"}, {"ZORVANTIS_FAKEGAME_EXIT", "4"}}, -1, SIGKILL, ""},
      {{{"ZORVANTIS_FAKEGAME_SIGNAL", "BOGUS"}}, 2, 0, "no such signal: BOGUS"},
      {{{"ZORVANTIS_FAKEGAME_EXIT", "256"}}, 2, 0, "bad ZORVANTIS_FAKEGAME_EXIT"},
      {{{"ZORVANTIS_FAKEGAME_SECONDS", "soon"}}, 2, 0, "bad ZORVANTIS_FAKEGAME_SECONDS"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const RunResult r = playFakegame(dir, {"--", "--nick=Bo"}, c.env);
    SCOPED_TRACE(r.err);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.signal, c.signal);
    EXPECT_NE(r.err.find(c.errHas), std::string::npos);
  }
  // The loop above looks at stderr alone; the crash text has to reach the log file too.
  TempDir dir;
  ASSERT_EQ(playFakegame(dir, {}, {{"ZORVANTIS_FAKEGAME_SIGNAL", "SEGV"}}).signal, SIGSEGV);
  EXPECT_NE(slurp(userData(dir) / "logs/godot.log").find("handle_crash"), std::string::npos);
}

TEST(FakeGame, TermEndsALongRunAtOnce) {
  TempDir dir;
  const std::string home = "HOME=" + (dir / "home").string();
  std::string seconds = "ZORVANTIS_FAKEGAME_SECONDS=600";
  std::string exe = test::fakegameExe();
  std::vector<char*> env;
  for (char** e = environ; *e; e++) {
    if (std::strncmp(*e, "HOME=", 5) != 0 && std::strncmp(*e, "ZORVANTIS_", 10) != 0) env.push_back(*e);
  }
  // The vector holds bare pointers, so home and seconds must stay alive and unchanged until
  // posix_spawn has returned.
  env.push_back(const_cast<char*>(home.c_str()));
  env.push_back(seconds.data());
  env.push_back(nullptr);
  char* args[] = {exe.data(), nullptr};
  pid_t pid;
  // The test needs the pid of a game that is still running, so it spawns the process itself.
  // posix_spawn returns the error number, 0 for success.
  ASSERT_EQ(::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, args, env.data()), 0);

  // The log is written before the wait starts; the log of a running game can be read.
  const fs::path log = userData(dir) / "logs/godot.log";
  // Waits up to 500 * 20 ms = 10 s, less once the text appears. Without it SIGTERM could arrive
  // before the game has begun its long wait.
  for (int i = 0; i < 500 && slurp(log).find("running 600") == std::string::npos; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_NE(slurp(log).find("running 600"), std::string::npos);
  ::kill(pid, SIGTERM);
  // A bound far below the 600 s asked for, so only SIGTERM can have ended the run.
  int status = 0;
  bool ended = false;
  // With WNOHANG, waitpid returns 0 while the game runs and its pid once it has ended. The loop
  // polls for up to 20 s, and the assignment in the condition ends it before another sleep.
  for (int i = 0; i < 1000 && !(ended = ::waitpid(pid, &status, WNOHANG) == pid); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Kills and reaps the game so that it does not outlive the test for the rest of its 600 s. FAIL
  // returns from the test, so it comes last.
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    FAIL() << "the stand-in game went on after SIGTERM";
  }
  // A game that caught SIGTERM and exited normally would fail here. WTERMSIG has a meaning only
  // when WIFSIGNALED is true, hence the order.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
}

}  // namespace
}  // namespace zorv
