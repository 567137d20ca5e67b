// The real launcher binary, end to end, in console mode: a download host on
// 127.0.0.1 serving manifests and game builds made from the stand-in game, and a
// temporary "machine" (home folder, local and roaming app data, install folder) per
// case. Covers the install-and-play run, the verdicts and the log packing after a bad
// run, --no-run, a second launcher, --collect-logs, --check, the first-run placement
// and the ways the process ends.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <optional>
#include <regex>
#include <thread>

#include "launcher/base/format.h"
#include "launcher/base/json.h"
#include "launcher/base/sha256.h"
#include "launcher/gamerun.h"
#include "launcher/update.h"
#include "launcher/version.h"
#include "tests/chunkstore.h"
#include "tests/host.h"
#include "tests/testutil.h"
#include "tests/zipmaker.h"

namespace zorv {
namespace {

using test::eventually;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::RunOptions;
using test::RunResult;
using test::Script;
using test::slurp;
using test::spit;
using test::TempDir;
using test::TestHost;

const std::string kExe = "Zorvantis.x86_64";
const std::string kPadding(3 * 1048576, 'z');  // makes a build big enough to show whole megabytes

using test::contains;
using test::countOf;
using test::matches;
using test::reEscape;

std::string banner() {
  return "\n  ZORV//ANTIS launcher " + std::string(launcherVersion) + "   CLIMB \xC2\xB7 DIVE \xC2\xB7 HOLD THE SKY.\n";
}

// The names in a zip archive, in their stored order, one a line.
std::string zipNames(const fs::path& zip) { return test::run({"/usr/bin/unzip", "-Z1", zip.string()}).out; }

// Each entry of a zip archive as "NAME METHOD TIME DATE TIME DATE": the method from
// the central record, then the DOS time and date fields of the local header and of
// the central record. The archive must have no comment.
std::string entryHeaders(const fs::path& zip) {
  const std::string b = slurp(zip);
  if (b.size() < 22) return "<not a zip>";
  const auto le = [&b](std::size_t at, int bytes) {
    std::uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; i--)
      v = v << 8 | static_cast<unsigned char>(b.at(at + static_cast<std::size_t>(i)));
    return v;
  };
  const std::size_t end = b.size() - 22;
  std::size_t at = le(end + 16, 4);
  std::string out;
  for (std::uint32_t i = 0, n = le(end + 10, 2); i < n; i++) {
    const std::size_t local = le(at + 42, 4);
    out += b.substr(at + 46, le(at + 28, 2)) + strf(" %d %d %d %d %d\n", le(at + 10, 2), le(local + 10, 2),
                                                    le(local + 12, 2), le(at + 12, 2), le(at + 14, 2));
    at += 46 + le(at + 28, 2) + le(at + 30, 2) + le(at + 32, 2);
  }
  return out;
}

std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

std::string namesIn(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return joinLines(names);
}

// One player's computer inside a temporary folder. APPDATA is unset by default, so
// the launcher looks for the game's logs in the home folder, where the stand-in game
// writes them.
struct Machine {
  TempDir dir;
  fs::path home = dir / "home";
  fs::path local = dir / "local";  // LOCALAPPDATA
  fs::path install = dir / "install";
  fs::path gameArgs = dir / "game-args.txt";  // what the stand-in game received
  std::map<std::string, std::optional<std::string>> env = {
      {"HOME", home.string()},
      {"LOCALAPPDATA", local.string()},
      {"APPDATA", ""},
      {"ZORVANTIS_FAKEGAME_ARGS", gameArgs.string()},
      {"ZORVANTIS_FAKEGAME_SECONDS", "0"},
  };

  fs::path godotDir() const { return home / ".local/share/godot/app_userdata/ZORVANTIS"; }

  // Moves LOCALAPPDATA to another folder of the machine.
  void useLocal(const std::string& name) {
    local = dir / name;
    env["LOCALAPPDATA"] = local.string();
  }

  // A copy of the launcher at rel inside the machine's folder, as a browser leaves it.
  fs::path download(const std::string& rel) const {
    const fs::path p = dir / rel;
    fs::create_directories(p.parent_path());
    fs::copy_file(test::launcherExe(), p);
    return p;
  }

  void saveName(const std::string& name) const {
    fs::create_directories(install);
    spit(install / "settings.json", R"({"name": ")" + name + R"("})");
  }

  RunResult launch(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> extra = {},
                   const std::string& exe = test::launcherExe()) const {
    args.insert(args.begin(), exe);
    RunOptions opts;
    opts.env = env;
    for (const auto& [k, v] : extra) opts.env[k] = v;
    opts.timeout = 30s;
    return test::run(args, opts);
  }
  // A console run on the install folder against the manifest.
  RunResult play(const std::string& manifest, std::vector<std::string> more = {},
                 std::map<std::string, std::optional<std::string>> extra = {}) const {
    std::vector<std::string> args = {"--no-ui", "--dir", install.string(), "--manifest", manifest};
    args.insert(args.end(), more.begin(), more.end());
    return launch(args, std::move(extra));
  }
};

// What a manifest announces.
struct Announce {
  std::string build = "b1";
  std::string channel;  // "ptr" or ""
  std::string server;   // "" for none
  int port = 0;
  std::string launcher;  // a launcher version, "" for none
  bool wrongSha = false;
  std::string name;  // the manifest's "build" when not the build's own name
  std::size_t noise = 0;  // bytes that do not compress, added to the build
};

class E2e : public ::testing::Test {
 protected:
  // Serves a build archive and the manifest naming it under prefix; gives the
  // manifest's address.
  std::string publish(const Announce& a, const std::string& prefix = "") {
    std::string& bytes = archives_[a.build];
    if (bytes.empty()) {
      auto entries = test::gameBuild("top", kExe, a.build);
      entries.push_back({.name = "Zorvantis/data/padding.bin", .data = kPadding});
      if (a.noise > 0) entries.push_back({.name = "Zorvantis/data/noise.bin", .data = test::randomBytes(a.noise, 7)});
      bytes = test::makeZip(entries);
    }
    host.serve(prefix + "/" + a.build + ".zip", bytes);
    Sha256 h;
    h.update(bytes);
    Json j = Json::object();
    j["build"] = a.name.empty() ? a.build : a.name;
    j["zip"] = host.url(prefix + "/" + a.build + ".zip");
    j["size"] = static_cast<std::int64_t>(bytes.size());
    j["sha256"] = a.wrongSha ? std::string(64, '0') : h.hex();
    if (!a.channel.empty()) j["channel"] = a.channel;
    if (!a.server.empty()) j["server"] = {{"address", a.server}, {"port", a.port}};
    if (!a.launcher.empty())
      j["launcher"] = {{"version", a.launcher}, {"url", host.url("/launcher")}, {"sha256", h.hex()}};
    host.serve(prefix + "/latest.json", j.dump());
    return host.url(prefix + "/latest.json");
  }
  std::int64_t archiveSize(const std::string& build) { return static_cast<std::int64_t>(archives_[build].size()); }

  TestHost host;

 private:
  std::map<std::string, std::string> archives_;
};

// The verdict sentences, with the duration left open (the stand-in game ends at
// once, but a busy machine may round that up).
std::string tooSoonRe(const std::string& build) {
  return R"(ZORVANTIS closed after only \d+ s \(code 0, build )" + reEscape(build) +
         R"(\)\. That is too soon to have been a quit\. The log was saved\. Tell Drevo\.)";
}
std::string unexpectedRe(const std::string& phrase, const std::string& build) {
  return R"(ZORVANTIS closed unexpectedly after \d+ s \()" + reEscape(phrase) + ", build " + reEscape(build) +
         R"(\)\. The log was saved\. Tell Drevo\.)";
}

// Checks the download bars in text: each starts with a carriage return, the filled
// part follows the percentage, percentages never go back, and only the last, at
// 100 %, ends with a line feed. Gives what follows the bars.
std::string checkBars(const std::string& text, std::int64_t total) {
  const std::string totalMB = std::to_string(total / 1048576);
  const std::regex bar("\r  game     \\[(#*)(\\.*)\\] +(\\d+)%  (\\d+) / " + totalMB + " MB");
  std::size_t at = 0;
  int last = -1, bars = 0;
  for (;;) {
    std::smatch m;
    const std::string rest = text.substr(at);
    if (!std::regex_search(rest, m, bar, std::regex_constants::match_continuous)) break;
    bars++;
    const int percent = std::stoi(m[3]);
    EXPECT_GE(percent, last) << "bars go forward";
    EXPECT_EQ(m[1].length(), static_cast<std::size_t>(percent / 4));
    EXPECT_EQ(m[1].length() + m[2].length(), 25u);
    last = percent;
    at += static_cast<std::size_t>(m.length());
    if (percent == 100) {
      EXPECT_EQ(m[4].str(), totalMB);
      EXPECT_EQ(text.substr(at, 1), "\n") << "a line feed after the last bar";
      return text.substr(at + 1);
    }
    EXPECT_NE(text.substr(at, 1), "\n") << "no line feed before 100 %";
  }
  ADD_FAILURE() << "no bar reached 100 % after " << bars << " bars:\n" << text;
  return "";
}

TEST_F(E2e, FreshInstallDrawsBarsStartsTheGameWithItsArgumentsAndJudgesTheRun) {
  Machine pc;
  pc.saveName("Ace");
  const std::string url = publish({.build = "b1", .server = "127.0.0.1", .port = 7777});
  // The lone "--" ends the launcher's flags; what follows goes to the game first.
  const RunResult r = pc.play(url, {"--", "--windowed"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  const std::string head = banner() + "\n" + strf("  installing build b1 (%d MB)\n", archiveSize("b1") / 1048576);
  ASSERT_EQ(r.out.substr(0, head.size()), head) << r.out;
  EXPECT_EQ(archiveSize("b1") / 1048576, 3) << "the padding makes the size show";
  const std::string after = checkBars(r.out.substr(head.size()), archiveSize("b1"));
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      after, m, std::regex(R"(  build b1 ready in \d+ s\n  game started\n  ()" + tooSoonRe("b1") + ")\n")))
      << after;
  const std::string sentence = m[1];

  EXPECT_EQ(slurp(pc.gameArgs), "cwd: " + (pc.install / "game").string() +
                                    "\narg: --windowed\narg: --nick=Ace\narg: --connect=127.0.0.1\narg: --port=7777\n");
  EXPECT_EQ(slurp(pc.install / "logs" / "game-stdout.log"),
            "arg: --windowed\narg: --nick=Ace\narg: --connect=127.0.0.1\narg: --port=7777\n");
  const std::string log = slurp(pc.install / "launcher.log");
  EXPECT_TRUE(matches(
      log,
      R"(game started: pid \d+, build b1, args \[-- --windowed --nick=Ace --connect=127\.0\.0\.1 --port=7777\]\n)"))
      << log;
  EXPECT_TRUE(
      matches(slurp(pc.install / "last_run.txt"), R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d  )" + reEscape(sentence) + "\n$"));
  EXPECT_FALSE(fs::exists(pc.install / "game.lock"));
  EXPECT_FALSE(fs::exists(pc.install / "launcher.lock"));
  EXPECT_EQ(readLastRun(pc.install), sentence);
}

TEST_F(E2e, PtrChannelNamesItselfInTheBannerAndTellsTheGame) {
  Machine pc;
  pc.saveName("Ace");
  publish({.build = "live1"});
  const std::string ptrURL = publish({.build = "p1", .channel = "ptr", .server = "10.0.0.9", .port = 7000}, "/ptr");
  const RunResult r = pc.play(host.url("/latest.json"), {"--channel", "ptr"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.rfind(banner() + "  channel PTR (the test build) - " + ptrURL + "\n\n  installing build p1 (", 0), 0u)
      << r.out;
  EXPECT_EQ(slurp(pc.gameArgs),
            "cwd: " + (pc.install / "ptr" / "game").string() +
                "\narg: --nick=Ace\narg: --channel=ptr\narg: --connect=10.0.0.9\narg: --port=7000\n");
  EXPECT_FALSE(fs::exists(pc.install / "game")) << "the live channel folder stays empty";
  // The run's record and the packed logs belong to the install folder, shared by both
  // channels; the archive names the test build's record.
  EXPECT_TRUE(fs::exists(pc.install / "last_run.txt"));
  EXPECT_FALSE(fs::exists(pc.install / "ptr" / "last_run.txt"));
  const std::string names = zipNames(pc.install / "logs" / "send-to-drevo.zip");
  EXPECT_TRUE(
      names.ends_with("\nlauncher.log\nlast_run.txt\nsettings.json\nptr/build.json\nptr/game-stdout.log\nREADME.txt\n"))
      << names;
}

TEST_F(E2e, CrashOrSignalIsUnexpectedAndPacksTheNewestLogs) {
  const std::string url = publish({.build = "b7"});
  struct Case {
    std::string env, value, phrase, logCode, signal, lastLogLine;
  };
  const Case cases[] = {
      {"ZORVANTIS_FAKEGAME_EXIT", "3", "code 3", "code 3 (0x00000003)", "", "session ended, exit code 3"},
      {"ZORVANTIS_FAKEGAME_SIGNAL", "SEGV", "signal SIGSEGV", "code -1 (0xFFFFFFFF)", "SIGSEGV",
       "Program crashed with signal 11"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.phrase);
    Machine pc;
    pc.saveName("Ace");
    const RunResult r = pc.play(url, {}, {{c.env, c.value}});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex("  game started\n  (" + unexpectedRe(c.phrase, "b7") + ")\n$")))
        << r.out;
    const std::string sentence = m[1];

    const std::string log = slurp(pc.install / "launcher.log");
    EXPECT_TRUE(matches(log, "game exit: " + reEscape(c.logCode) + " signal \"" + c.signal +
                                 R"(" after \d+s, build b7, started \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\n)"))
        << log;
    const fs::path zip = pc.install / "logs" / "send-to-drevo.zip";
    EXPECT_TRUE(contains(log, "logs packed: " + zip.string() + " (11 files)\n")) << log;

    // The game's logs folder holds this run's godot.log and the two earlier sessions
    // a first run leaves, named after their times.
    std::vector<std::string> older;
    for (const auto& e : fs::directory_iterator(pc.godotDir() / "logs")) {
      if (e.path().filename() != "godot.log") older.push_back(e.path().filename().string());
    }
    ASSERT_EQ(older.size(), 2u);
    std::sort(older.rbegin(), older.rend());  // newest first
    EXPECT_EQ(zipNames(zip), joinLines({"godot/godot.log", "godot/" + older[0], "godot/" + older[1],
                                        "godot/last_session.json", "godot/breadcrumbs.log", "godot/settings.cfg",
                                        "launcher.log", "last_run.txt", "build.json", "settings.json",
                                        "game-stdout.log", "README.txt"}));
    EXPECT_TRUE(contains(test::run({"/usr/bin/unzip", "-p", zip.string(), "godot/godot.log"}).out, c.lastLogLine));
    if (!c.signal.empty()) {
      EXPECT_TRUE(contains(slurp(pc.install / "logs" / "game-stdout.log"), c.lastLogLine)) << "standard error too";
      EXPECT_TRUE(contains(test::run({"/usr/bin/unzip", "-p", zip.string(), "game-stdout.log"}).out, c.lastLogLine))
          << "and packed";
    }
    EXPECT_FALSE(fs::exists(pc.install / "game.lock"));
    // The next start's flow shows the sentence again.
    EXPECT_EQ(readLastRun(pc.install), sentence);
  }
}

TEST_F(E2e, NoRunInstallsWithoutStartingTheGameAndReleasesTheLock) {
  Machine pc;
  pc.saveName("Ace");
  const std::string url = publish({.build = "b1", .server = "127.0.0.1", .port = 7777});
  const RunResult r = pc.launch({"--no-run", "--dir", pc.install.string(), "--manifest", url});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(matches(r.out, R"(\n  build b1 ready in \d+ s\n  not starting the game \(--no-run\)\n$)")) << r.out;
  EXPECT_TRUE(fs::exists(pc.install / "game" / kExe));
  EXPECT_FALSE(fs::exists(pc.gameArgs));
  EXPECT_FALSE(fs::exists(pc.godotDir()));
  EXPECT_FALSE(fs::exists(pc.install / "launcher.lock"));
  EXPECT_FALSE(fs::exists(pc.install / "game.lock"));
}

// On a terminal (script(1) gives the launcher one), Enter pauses the download where
// it stands and Enter again goes on from the partial file; the cap shows on the bar.
TEST_F(E2e, OnATerminalEnterPausesAndResumesTheDownloadUnderTheCap) {
  Machine pc;
  const std::string url = publish({.build = "b1", .noise = 1 << 20});
  const std::string command = test::launcherExe() + " --no-run --no-self-update --max-rate 512K --dir " +
                              pc.install.string() + " --manifest " + url;
  RunOptions opts;
  opts.env = pc.env;
  opts.timeout = 60s;
  // Enter once bytes are coming, and again a second after the pause was taken.
  const std::string part = (pc.install / "Zorvantis-windows.zip.part").string();
  const std::string log = (pc.install / "launcher.log").string();
  const std::string keys = "(for i in $(seq 400); do [ -s '" + part + "' ] && break; sleep 0.1; done; echo; "
                           "for i in $(seq 400); do grep -q 'download paused by the player' '" + log +
                           "' 2>/dev/null && break; sleep 0.1; done; sleep 1; echo)";
  const RunResult r = test::run({"/bin/sh", "-c", keys + " | script -qfec \"$0\" /dev/null", command}, opts);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  for (const char* said : {"Enter pauses the download", "download paused at ", " - press Enter to go on",
                           "going on with the download", "build b1 ready in", "\u00B7 capped at 512 KB/s"}) {
    EXPECT_TRUE(contains(r.out, said)) << said << "\n" << r.out;
  }
  const std::string logged = slurp(pc.install / "launcher.log");
  EXPECT_TRUE(contains(logged, "download paused by the player")) << logged;
  EXPECT_TRUE(contains(logged, "download: resuming Zorvantis-windows.zip at ")) << logged;
  EXPECT_TRUE(fs::exists(pc.install / "game" / kExe));
}

TEST_F(E2e, ASilentNewsHostDoesNotHoldTheLauncherOpen) {
  Machine pc;
  const std::string url = publish({.build = "b1"});
  ASSERT_EQ(pc.play(url, {"--no-run"}).status, 0);
  // The news fetch allows 8 s; the launcher must not wait for it once its work is done.
  host.script("/news.json", Script{.times = -1, .neverAnswer = true});
  const auto start = std::chrono::steady_clock::now();
  const RunResult r = pc.play(url, {"--no-run"});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "not starting the game (--no-run)\n")) << r.out;
  // Below the news fetch's own 8 s: it was left behind, not waited out.
  EXPECT_LT(took, 8s) << "waited for the news host";
  EXPECT_FALSE(fs::exists(pc.install / "launcher.lock"));
}

TEST_F(E2e, SecondLauncherWhileTheFirstPlaysStepsAside) {
  Machine pc;
  const std::string url = publish({.build = "b1"});
  auto first = std::async(std::launch::async, [&] { return pc.play(url, {}, {{"ZORVANTIS_FAKEGAME_SECONDS", "2"}}); });
  ASSERT_TRUE(eventually([&] { return fs::exists(pc.gameArgs); })) << "the game never started";
  const std::string holder = slurp(pc.install / "launcher.lock");
  ASSERT_FALSE(holder.empty());

  const RunResult second = pc.play(url);
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.out, "  The ZORVANTIS launcher is already open (pid " + holder.substr(0, holder.size() - 1) +
                            "). If the game is running, close it first.\n");
  EXPECT_EQ(slurp(pc.install / "launcher.lock"), holder);

  const RunResult r = first.get();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(matches(r.out, "  game started\n  " + tooSoonRe("b1") + "\n$")) << r.out;
  EXPECT_FALSE(fs::exists(pc.install / "launcher.lock"));
}

TEST_F(E2e, CollectLogsPacksTheGameFolderOfAppDataAndTheLauncherLog) {
  Machine pc;
  const fs::path roaming = pc.dir / "roaming";
  pc.env["APPDATA"] = roaming.string();
  const fs::path game = roaming / "Godot" / "app_userdata" / "ZORVANTIS";
  fs::create_directories(game / "logs");
  spit(game / "logs" / "godot.log", "session\n");
  spit(game / "last_session.json", "{}");
  // With APPDATA set, the home folder's game folder is not looked at.
  fs::create_directories(pc.godotDir() / "logs");
  spit(pc.godotDir() / "logs" / "stray.log", "not this one\n");

  // A log past the size a start trims at, ending in the last run's crash: packed as it
  // is, before this start's own line (or a trim) could change it.
  fs::create_directories(pc.install);
  std::string old;
  for (int i = 0; old.size() < 530000; i++) old += "2024-05-31 14:00:00 line " + std::to_string(i) + "\n";
  old += "2024-05-31 14:03:09 game exit: code -1 (0xFFFFFFFF) signal \"SIGSEGV\"\n";
  spit(pc.install / "launcher.log", old);

  const fs::path zip = pc.install / "logs" / "send-to-drevo.zip";
  const std::string line = "  3 files packed into " + zip.string() + " - send that file to Drevo\n";
  RunResult r = pc.launch({"--collect-logs", "--dir", pc.install.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, line);
  EXPECT_EQ(zipNames(zip), "godot/godot.log\ngodot/last_session.json\nlauncher.log\nREADME.txt\n");
  EXPECT_TRUE(test::run({"/usr/bin/unzip", "-p", zip.string(), "launcher.log"}).out == old);
  // The start after the packing keeps the log's newest part, the crash among it.
  const std::string after = slurp(pc.install / "launcher.log");
  EXPECT_LT(after.size(), old.size());
  EXPECT_TRUE(contains(after, "signal \"SIGSEGV\"\n")) << after.substr(after.size() - 300);
  // Deflate, and no date or time on any entry.
  EXPECT_EQ(entryHeaders(zip),
            "godot/godot.log 8 0 0 0 0\ngodot/last_session.json 8 0 0 0 0\n"
            "launcher.log 8 0 0 0 0\nREADME.txt 8 0 0 0 0\n");

  // Together with --check only the logs are packed.
  r = pc.launch({"--collect-logs", "--check", "--dir", pc.install.string(), "--manifest", host.url("/latest.json")});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, line);
  EXPECT_EQ(host.hits("/latest.json"), 0);
}

TEST_F(E2e, CollectLogsWithNothingToPackFailsAndMakesNoFolder) {
  Machine pc;
  // launcher.log cannot be opened (it points into a missing folder), so nothing at
  // all is there to pack.
  fs::create_directories(pc.install);
  fs::create_symlink(pc.dir / "missing" / "launcher.log", pc.install / "launcher.log");
  const RunResult r = pc.launch({"--collect-logs", "--dir", pc.install.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "\n  ERROR: no logs found in " + (pc.godotDir() / "logs").string() + " or " + pc.install.string() +
                       "\n  Tell Drevo. Press Enter to close.\n");
  EXPECT_FALSE(fs::exists(pc.install / "logs"));
}

TEST_F(E2e, CheckReportsWithoutTakingOrTouchingTheLock) {
  Machine pc;
  const std::string url = publish({.build = "b1", .server = "127.0.0.1", .port = 7777, .launcher = "9.0.0"});
  // Another launcher is open; the report runs all the same.
  const int holder = test::startSleeper();
  fs::create_directories(pc.install);
  spit(pc.install / "launcher.lock", std::to_string(holder) + "\n");
  const RunResult r = pc.launch({"--check", "--dir", pc.install.string(), "--manifest", url});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "  channel live: " + url + "\n" +
                       "  manifest: build b1, launcher 9.0.0   installed: nothing, this launcher " +
                       std::string(launcherVersion) + "\n" +
                       "  game update needed: true   launcher update: true\n"
                       "  the game would join 127.0.0.1:7777 (manifest server)\n");
  EXPECT_EQ(slurp(pc.install / "launcher.lock"), std::to_string(holder) + "\n");
  EXPECT_EQ(namesIn(pc.install), "launcher.lock\nlauncher.log\n") << "nothing else is written";
  EXPECT_EQ(host.hits("/launcher") + host.hits("/b1.zip"), 0);
  test::killChild(holder);

  // Installed and current, no server named: no game line.
  const std::string plain = publish({.build = "b2"});
  ASSERT_EQ(pc.launch({"--no-run", "--dir", pc.install.string(), "--manifest", plain}).status, 0);
  const RunResult again = pc.launch({"--check", "--dir", pc.install.string(), "--manifest", plain});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out,
            "  channel live: " + plain + "\n" + "  manifest: build b2, launcher    installed: b2, this launcher " +
                std::string(launcherVersion) + "\n" + "  game update needed: false   launcher update: false\n");
}

TEST_F(E2e, CheckAgainstAnUnreachableHostFails) {
  int closedPort = 0;
  {
    TestHost gone;
    closedPort = gone.port();
  }
  host.script("/latest.json", Script{.status = 503});
  const std::string cases[] = {"http://127.0.0.1:" + std::to_string(closedPort) + "/latest.json",
                               host.url("/latest.json")};
  for (const std::string& url : cases) {
    SCOPED_TRACE(url);
    Machine pc;
    const RunResult r = pc.launch({"--check", "--dir", pc.install.string(), "--manifest", url});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(
        matches(r.out, "^\n  ERROR: cannot reach the download host: .+\n  Tell Drevo. Press Enter to close.\n$"))
        << r.out;
  }
}

TEST_F(E2e, FirstStartFromDownloadsPlacesTheLauncherAndStartsTheCopy) {
  Machine pc;
  pc.useLocal("App Data");  // a space in the path: the desktop entry quotes it
  const std::string url = publish({.build = "b1"});
  const fs::path downloads = pc.dir / "downloads";
  const fs::path downloaded = pc.download("downloads/ZorvantisSetup");
  const fs::path install = pc.local / "Zorvantis";
  const fs::path copy = install / "ZorvantisLauncher";

  const RunResult r = pc.launch({"--no-run", "--manifest", url}, {}, downloaded.string());
  EXPECT_EQ(r.status, 0) << r.err;
  // The copy inherits the console and runs the flow; the first process does not wait
  // for it, so its log is watched for the end.
  const fs::path log = install / "launcher.log";
  ASSERT_TRUE(eventually([&] { return contains(slurp(log), "not starting the game (--no-run)\n"); })) << slurp(log);
  EXPECT_TRUE(contains(r.out, "  not starting the game (--no-run)\n")) << r.out;

  EXPECT_EQ(slurp(copy), slurp(downloaded));
  struct stat st {};
  ASSERT_EQ(::stat(copy.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  const fs::path entry = pc.home / "Desktop" / "ZORVANTIS.desktop";
  const std::string desktop = slurp(entry);
  EXPECT_TRUE(contains(desktop, "\nExec=\"" + copy.string() + "\"\n")) << desktop;
  EXPECT_TRUE(contains(desktop, "\nPath=" + install.string() + "\n")) << desktop;
  ASSERT_EQ(::stat(entry.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // Both processes write their start line with the same arguments; only the copy
  // goes on to resolve the channel.
  const std::string text = slurp(log);
  EXPECT_EQ(countOf(text, "starting: [--no-run --manifest " + url + "]\n"), 2) << text;
  EXPECT_EQ(countOf(text, "channel live, manifest " + url + ", game dir " + install.string() + "\n"), 1) << text;
  EXPECT_TRUE(fs::exists(install / "game" / kExe));
  EXPECT_TRUE(eventually([&] { return !fs::exists(install / "launcher.lock"); }));
  EXPECT_FALSE(fs::exists(downloads / "launcher.log"));
}

TEST_F(E2e, DesktopEntryThatCannotBeMadeIsLoggedAndTheCopyStillStarts) {
  Machine pc;
  // A file where the Desktop folder should be: no entry can go there.
  fs::create_directories(pc.home);
  spit(pc.home / "Desktop", "");
  const std::string url = publish({.build = "b1"});
  const fs::path downloaded = pc.download("downloads/ZorvantisSetup");
  const fs::path install = pc.local / "Zorvantis";

  const RunResult r = pc.launch({"--no-run", "--manifest", url}, {}, downloaded.string());
  EXPECT_EQ(r.status, 0) << r.err;
  const fs::path log = install / "launcher.log";
  ASSERT_TRUE(eventually([&] { return contains(slurp(log), "not starting the game (--no-run)\n"); })) << slurp(log);
  const std::string text = slurp(log);
  EXPECT_EQ(countOf(text, "desktop shortcut not made: mkdir " + (pc.home / "Desktop").string() +
                              ": not a directory\n"),
            1)
      << text;
  EXPECT_EQ(countOf(text, "starting: [--no-run --manifest " + url + "]\n"), 2) << text;
  EXPECT_EQ(slurp(install / "ZorvantisLauncher"), slurp(downloaded));
  EXPECT_TRUE(fs::exists(install / "game" / kExe));
  EXPECT_EQ(readInstalled(install)->Build, "b1");
  EXPECT_FALSE(contains(text, "ERROR")) << text;
}

// Folders given relative to the working folder, by --dir and by the environment, hold
// once the game starts in its own folder.
TEST_F(E2e, RelativeFoldersInstallAndPlay) {
  Machine pc;
  const std::string url = publish({.build = "b1"});
  fs::create_directories(pc.dir / "cwd");
  for (const bool byFlag : {true, false}) {
    SCOPED_TRACE(byFlag ? "--dir inst-rel" : "LOCALAPPDATA=local-rel");
    fs::remove(pc.gameArgs);
    std::vector<std::string> args = {"-C", (pc.dir / "cwd").string(), test::launcherExe(), "--no-ui", "--manifest",
                                     url};
    if (byFlag) args.insert(args.end(), {"--dir", "inst-rel"});
    RunOptions opts;
    opts.env = pc.env;
    if (!byFlag) opts.env["LOCALAPPDATA"] = "local-rel";
    args.insert(args.begin(), "/usr/bin/env");
    const RunResult r = test::run(args, opts);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "  game started\n")) << r.out;
    EXPECT_TRUE(fs::exists(pc.gameArgs)) << "the game ran";
    const fs::path install = pc.dir / "cwd" / (byFlag ? "inst-rel" : "local-rel/Zorvantis");
    EXPECT_TRUE(contains(slurp(install / "launcher.log"), "game dir " + (install / "live").string()) ||
                contains(slurp(install / "launcher.log"), "game dir " + install.string()))
        << slurp(install / "launcher.log");
  }
}

// Started with every standard stream closed, the launcher writes its console lines
// nowhere: never into the log or the lock file that took their descriptors.
TEST_F(E2e, ClosedStandardStreamsReceiveNothingOfOurs) {
  Machine pc;
  const std::string url = publish({.build = "b1"});
  RunOptions opts;
  opts.env = pc.env;
  const RunResult r = test::run({"/bin/sh", "-c", "exec \"$0\" \"$@\" <&- >&- 2>&-", test::launcherExe(), "--no-ui",
                                 "--dir", pc.install.string(), "--manifest", url},
                                opts);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(fs::exists(pc.gameArgs)) << "the game ran";
  const std::string log = slurp(pc.install / "launcher.log");
  EXPECT_FALSE(contains(log, "\n  ")) << "no console line in the log\n" << log;
  EXPECT_FALSE(fs::exists(pc.install / "launcher.lock")) << "the lock was given up";
}

// A copy of the game started outside the launcher (from its folder, or left by a
// launcher that was ended while it played) holds no lock of ours; PLAY starts no second copy.
TEST_F(E2e, AGameStartedBesideTheLauncherIsNotStartedTwice) {
  Machine pc;
  const std::string url = publish({.build = "b1"});
  ASSERT_EQ(pc.play(url, {"--no-run"}).status, 0);
  RunOptions opts;
  opts.env = pc.env;
  opts.env["ZORVANTIS_FAKEGAME_SECONDS"] = "60";
  opts.env["ZORVANTIS_FAKEGAME_ARGS"] = (pc.dir / "outside-args.txt").string();
  const int game = test::startBackground({(pc.install / "game" / kExe).string()}, opts, pc.dir / "outside.out");
  ASSERT_TRUE(eventually([&] { return fs::exists(pc.dir / "outside-args.txt"); }));
  const RunResult r = pc.play(url);
  test::killChild(game);
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(contains(r.out, "ZORVANTIS is already running. Close it first, or wait for it to end.")) << r.out;
  EXPECT_FALSE(fs::exists(pc.gameArgs)) << "no second copy started";
  EXPECT_FALSE(fs::exists(pc.install / "game.lock"));
}

TEST_F(E2e, AGameStartedDuringAnUpdateKeepsItsFilesAndTheDownloadIsKept) {
  Machine pc;
  ASSERT_EQ(pc.play(publish({.build = "b1"}), {"--no-run"}).status, 0);
  const std::string url = publish({.build = "b2"});
  host.script("/b2.zip", {.trickleMs = 100, .trickleBytes = 256 * 1024});
  RunOptions opts;
  opts.env = pc.env;
  const int launcher = test::startBackground(
      {test::launcherExe(), "--no-ui", "--no-run", "--dir", pc.install.string(), "--manifest", url}, opts,
      pc.dir / "update.out");
  ASSERT_TRUE(eventually([&] { return host.hits("/b2.zip") == 1; }));
  // The player starts the game from its folder while the download runs.
  opts.env["ZORVANTIS_FAKEGAME_SECONDS"] = "60";
  const int game = test::startBackground({(pc.install / "game" / kExe).string()}, opts, pc.dir / "game.out");
  const std::optional<int> status = test::waitExit(launcher, 60s);
  const std::string out = slurp(pc.dir / "update.out");
  test::killChild(game);
  // The installed build still plays, so the run itself succeeds.
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << out;
  EXPECT_TRUE(contains(out, "build b2 did not install: ZORVANTIS is still running. Close the game, then start the "
                            "launcher again - build b1 plays as installed"))
      << out;
  EXPECT_TRUE(contains(slurp(pc.install / "build.json"), "\"b1\"")) << "the running build stays";
  EXPECT_FALSE(fs::exists(pc.install / "game.new"));
  EXPECT_TRUE(fs::exists(pc.install / "Zorvantis-windows.zip")) << "the verified download is kept";
  // Once the game has ended, the next start swaps the kept download in.
  EXPECT_EQ(pc.play(url, {"--no-run"}).status, 0);
  EXPECT_EQ(host.hits("/b2.zip"), 1);
  EXPECT_TRUE(contains(slurp(pc.install / "build.json"), "\"b2\""));
}

TEST_F(E2e, AKillWhileTheArchiveIsUnpackedKeepsItForTheNextStart) {
  Machine pc;
  ASSERT_EQ(pc.play(publish({.build = "b1"}), {"--no-run"}).status, 0);
  // Large enough that its unpacking is seen.
  const std::string url = publish({.build = "b2", .noise = 48 << 20});
  RunOptions opts;
  opts.env = pc.env;
  const int launcher = test::startBackground(
      {test::launcherExe(), "--no-ui", "--no-run", "--dir", pc.install.string(), "--manifest", url}, opts,
      pc.dir / "update.out");
  // Ended as the new build's folder appears: the archive is whole and verified by then.
  const bool unpacking = eventually([&] { return fs::exists(pc.install / "game.new"); }, 60s, 1ms);
  ::kill(launcher, SIGTERM);
  ASSERT_TRUE(test::waitExit(launcher, 30s).has_value());
  ASSERT_TRUE(unpacking) << slurp(pc.dir / "update.out");
  EXPECT_TRUE(contains(slurp(pc.install / "build.json"), "\"b1\""));
  EXPECT_TRUE(fs::exists(pc.install / "Zorvantis-windows.zip"));
  EXPECT_EQ(pc.play(url, {"--no-run"}).status, 0);
  EXPECT_EQ(host.hits("/b2.zip"), 1) << "the kept archive was unpacked without a second download";
  EXPECT_TRUE(contains(slurp(pc.install / "build.json"), "\"b2\""));
}

TEST_F(E2e, DownloadedLauncherStartedAgainWhileThePlacedCopyPlaysStepsAside) {
  Machine pc;
  const std::string url = publish({.build = "b1"});
  const fs::path downloaded = pc.download("downloads/ZorvantisSetup");
  const fs::path copy = pc.local / "Zorvantis" / "ZorvantisLauncher";
  auto first = std::async(std::launch::async, [&] {
    // The game plays long enough for the second start below, even on a loaded machine
    // under a sanitizer, and still ends as a run judged too short.
    return pc.launch({"--no-ui", "--manifest", url}, {{"ZORVANTIS_FAKEGAME_SECONDS", "8"}}, downloaded.string());
  });
  ASSERT_TRUE(eventually([&] { return fs::exists(pc.gameArgs); })) << "the game never started";
  const std::string holder = slurp(pc.local / "Zorvantis" / "launcher.lock");
  ASSERT_FALSE(holder.empty());
  const std::string pid = holder.substr(0, holder.size() - 1);
  EXPECT_EQ(fs::read_symlink("/proc/" + pid + "/exe"), copy) << "the placed copy runs the game";
  EXPECT_EQ(fs::read_symlink("/proc/" + pid + "/cwd"), copy.parent_path());

  // The running copy cannot be replaced, so this start carries on where it is and
  // finds the copy holding the install folder.
  const RunResult second = pc.launch({"--no-ui", "--manifest", url}, {}, downloaded.string());
  EXPECT_EQ(second.status, 1) << "in the console, a launcher that cannot go on has failed";
  EXPECT_EQ(second.out,
            "  The ZORVANTIS launcher is already open (pid " + pid + "). If the game is running, close it first.\n");
  EXPECT_EQ(slurp(copy), slurp(downloaded));

  const RunResult r = first.get();
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(matches(r.out, "  game started\n  " + tooSoonRe("b1") + "\n$")) << r.out;
}

TEST_F(E2e, NoPlacementWithDirOrCheckOrFromTheInstallFolderInOtherCase) {
  const std::string url = publish({.build = "b1"});
  struct Case {
    std::string what;
    std::string from;  // the folder the launcher runs from, under the machine's folder
    std::vector<std::string> args;
    bool withDir;
  };
  const Case cases[] = {
      {"--dir", "downloads", {"--no-run"}, true},
      {"--check", "downloads", {"--check"}, false},
      {"folder in other case", "local/ZORVANTIS", {"--no-run"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Machine pc;
    const fs::path exe = pc.download(c.from + "/ZorvantisLauncher");
    const fs::path install = c.withDir ? pc.install : pc.local / "Zorvantis";
    std::vector<std::string> args = c.args;
    if (c.withDir) args.insert(args.end(), {"--dir", install.string()});
    args.insert(args.end(), {"--manifest", url});

    const RunResult r = pc.launch(args, {}, exe.string());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_FALSE(fs::exists(install / "ZorvantisLauncher"));
    EXPECT_FALSE(fs::exists(pc.local / "Zorvantis" / "ZorvantisLauncher"));
    EXPECT_FALSE(fs::exists(pc.home / "Desktop"));
    // It ran in place: one start, and the report or the flow of its own.
    const std::string log = slurp(install / "launcher.log");
    EXPECT_EQ(countOf(log, "starting: ["), 1) << log;
    EXPECT_TRUE(contains(r.out, c.what == "--check" ? "  channel live: " : "  not starting the game")) << r.out;
  }
}

// A password or a token in the manifest address is the player's own: the banner, the
// error and the log show the address without them.
TEST_F(E2e, AddressSecretsNeverReachTheConsoleOrTheLog) {
  host.script("/ptr/latest.json", Script{.status = 503, .times = -1});
  const std::string manifest = "http://drevo:hunter2@" + host.url("/ptr/latest.json?token=s3cret").substr(7);
  for (const std::vector<std::string>& flags : {std::vector<std::string>{"--no-ui"}, {"--check"}}) {
    SCOPED_TRACE(flags[0]);
    Machine pc;
    std::vector<std::string> args = flags;
    args.insert(args.end(), {"--dir", pc.install.string(), "--manifest", manifest});
    const RunResult r = pc.launch(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.out, "HTTP 503")) << r.out;
    EXPECT_TRUE(contains(r.out + slurp(pc.install / "launcher.log"), "http://***@127.0.0.1:")) << r.out;
    for (const char* secret : {"hunter2", "s3cret"}) {
      EXPECT_FALSE(contains(r.out + r.err, secret)) << r.out << r.err;
      EXPECT_FALSE(contains(slurp(pc.install / "launcher.log"), secret));
    }
  }
}

TEST_F(E2e, ConsoleFlowErrorsEndWithStatusOne) {
  const std::string good = publish({.build = "b1"});
  const std::string broken = publish({.build = "b9", .wrongSha = true}, "/broken");
  Machine holderPc;
  fs::create_directories(holderPc.install);
  const int gameHolder = test::holdLock(holderPc.install / "game.lock");
  struct Case {
    std::string what;
    std::string manifest;
    std::vector<std::string> flags;
    std::string error;  // the start of the message
    bool gameLockHeld;
  };
  const Case cases[] = {
      {"game lock held",
       good,
       {"--no-ui"},
       strf("ZORVANTIS is already running (launcher pid %d). Close it first, or wait for it to end.", gameHolder),
       true},
      {"download fails its check",
       broken,
       {"--no-ui"},
       "download: sha256 mismatch for " + host.url("/broken/b9.zip"),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Machine pc;
    fs::create_directories(pc.install);
    if (c.gameLockHeld) pc.install = holderPc.install;
    std::vector<std::string> args = c.flags;
    args.insert(args.end(), {"--dir", pc.install.string(), "--manifest", c.manifest});
    const RunResult r = pc.launch(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.out, "\n  ERROR: " + c.error)) << r.out;
    EXPECT_TRUE(contains(r.out, "\n  Tell Drevo. Press Enter to close.\n")) << r.out;
    EXPECT_FALSE(fs::exists(pc.gameArgs)) << "the game never ran";
    EXPECT_FALSE(fs::exists(pc.install / "launcher.lock"));
    if (c.gameLockHeld) {
      EXPECT_EQ(slurp(pc.install / "game.lock"), std::to_string(gameHolder) + "\n");
    }
  }
  test::killChild(gameHolder);
}

// Text from the host (a build name, the feed, a broken manifest quoted in an error)
// reaches the console and the log with its controls escaped and its length bounded:
// it forges no log line and sends no control to the terminal.
TEST_F(E2e, OutsideTextIsEscapedAndBoundedInTheConsoleAndTheLog) {
  const std::string forged = "b1\n2024-01-01 00:00:00 forged line\x1b[2J\a";
  const std::string named = publish({.build = "b1", .name = forged}, "/named");
  host.serve("/named/news.json",
             R"({"items":[{"date":"2024-05-31\u001b[2J","title":"T\u0007\n2024-01-01 00:00:00 forged","body":"x"}]})");
  // The decoder stops at the raw escape and quotes what it read before it.
  host.serve("/broken/latest.json", R"({"build":")" + std::string(900000, 'A') + "\x1b[2J\a\"}");
  struct Case {
    std::string what;
    std::string manifest;
    int status;
    std::string line;  // a whole console line, as a pattern
    std::string logged = "";  // a pattern the log matches, "" for none
  };
  const Case cases[] = {
      {"control characters in the build name", named, 0,
       R"(  installing build b1\\n2024-01-01 00:00:00 forged line\\x1b\[2J\\x07 \(3 MB\)\n)"},
      // The player reads what was wrong; the decoder's quote goes to the log alone.
      {"a megabyte of broken JSON", host.url("/broken/latest.json"), 1,
       "\n  ERROR: the manifest from [^\n]+ was refused \\(manifest: not valid JSON\\): nothing is installed yet\n",
       "refused: manifest: bad json: [^\n]{100,300}A\xE2\x80\xA6 \\(manifest: not valid JSON\\)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Machine pc;
    const RunResult r = pc.play(c.manifest, {"--no-run"});
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_TRUE(matches(r.out, c.line)) << r.out.substr(0, 2000);
    EXPECT_LT(r.out.size(), 4000u);
    const std::string log = slurp(pc.install / "launcher.log");
    EXPECT_LT(log.size(), 8000u);
    if (!c.logged.empty()) {
      EXPECT_TRUE(matches(log, c.logged)) << log;
    }
    for (const std::string& text : {r.out, log}) {
      const bool raw = std::any_of(text.begin(), text.end(), [](char ch) {
        const auto b = static_cast<unsigned char>(ch);
        return (b < 0x20 && b != '\n' && b != '\r') || b == 0x7f;
      });
      EXPECT_FALSE(raw) << "no raw control characters";
    }
    EXPECT_EQ(log.find('\r'), std::string::npos);
    EXPECT_FALSE(matches(log, "(^|\n)2024-01-01 00:00:00 forged")) << log;
    if (c.status == 0) {
      EXPECT_EQ(readInstalled(pc.install)->Build, forged) << "the record keeps the build as the manifest names it";
    }
  }
}

TEST_F(E2e, UpdateThatDoesNotInstallNamesItsCause) {
  Machine pc;
  ASSERT_EQ(pc.play(publish({.build = "b1"}), {"--no-run"}).status, 0);
  const std::string url = publish({.build = "b2", .wrongSha = true});
  const RunResult r = pc.play(url, {"--no-run"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string line = "build b2 did not install: download: sha256 mismatch for " + reEscape(host.url("/b2.zip")) +
                           " \\(got [0-9a-f]+, manifest says 0+\\) - build b1 plays as installed\n";
  EXPECT_TRUE(matches(r.out, "\n  " + line)) << r.out;
  EXPECT_TRUE(matches(slurp(pc.install / "launcher.log"), ":\\d\\d " + line)) << "the log has the console's line";
}

TEST_F(E2e, LogThatCannotBeOpenedIsNamedOnceAndTheRunGoesOn) {
  Machine pc;
  fs::create_directories(pc.install / "launcher.log");  // opens as no file
  const RunResult r = pc.play(publish({.build = "b1"}), {"--no-run"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "  the launcher log could not be opened (open " + (pc.install / "launcher.log").string() +
                       ": is a directory); going on without it\n");
  EXPECT_TRUE(contains(r.out, "  installing build b1 (3 MB)\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "\n  not starting the game (--no-run)\n")) << r.out;
  EXPECT_EQ(readInstalled(pc.install)->Build, "b1");
}

}  // namespace
}  // namespace zorv
