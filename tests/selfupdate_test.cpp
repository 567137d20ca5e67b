// The self-update: version order, the attempt record, the probe and the start as
// real processes, the flow against the test host, and a whole self-update of a real
// executable that replaces itself with a launcher of another version.
#include "launcher/selfupdate.h"

#include "launcher/os/files.h"

#include <stdlib.h>
#include <time.h>
#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "launcher/base/format.h"
#include "launcher/base/json.h"
#include "launcher/base/sha256.h"
#include "launcher/manifest.h"
#include "launcher/os/pid.h"
#include "launcher/os/proc.h"
#include "launcher/version.h"
#include "tests/host.h"
#include "tests/testutil.h"

namespace zorv {
namespace {

using test::ZoneGuard;

using test::eventually;

using test::sha256Of;

using namespace std::chrono_literals;
using test::slurp;
using test::spit;
using test::TempDir;
using test::TestHost;

constexpr auto kMay31 = std::chrono::sys_days{std::chrono::year{2024} / 5 / 31};

std::chrono::system_clock::time_point at(std::chrono::nanoseconds sinceMidnight) {
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(kMay31 + sinceMidnight);
}

[[maybe_unused]] void makeScript(const std::filesystem::path& p, const std::string& body) {
  spit(p, "#!/bin/sh\n" + body + "\n");
  std::filesystem::permissions(p, std::filesystem::perms(0755));
}

[[maybe_unused]] std::vector<int> readPids(const std::filesystem::path& p) {
  std::vector<int> pids;
  std::istringstream in(slurp(p));
  for (int pid; in >> pid;) pids.push_back(pid);
  return pids;
}

// ---- versions

TEST(VersionOrder, FirstDifferingPartDecidesByNumberOrText) {
  struct Case {
    const char *a, *b;
    bool newer;
  };
  const Case cases[] = {
      {"1.2.1", "1.2.0", true},
      {"1.2.0", "1.2.1", false},
      {"1.10.0", "1.9.9", true},
      {"1.2", "1.2.0", false},
      {"1.2.0", "1.2", true},
      {"1.2.0.1", "1.2.0", true},
      {"1.2.0-beta", "1.2.0", true},
      {"01.3.0", "1.2.0", false},  // 01 and 1 differ as text but not as numbers
      {"2.0.0", "10.0.0", false},
      {"x1.3.0", "1.2.0", true},
      {"1.2.0", "1.2.0", false},
      {"", "", false},
      {"1", "", true},
      {"1.+2", "1.1", true},
      {"1.-2", "1.1", false},
      {"1.-2", "1.-3", true},
      {"1.-0", "1.+0", false},
      {"1.99999999999999999999999", "1.99999999999999999999998", true},
      {"1.99999999999999999999999", "1.100000000000000000000000", false},
      {"1.2a", "1.10", true},  // not both numbers: text order
      {"1.\xff", "1.a", true},  // bytes compare unsigned
  };
  for (const Case& c : cases) {
    EXPECT_EQ(newerVersion(c.a, c.b), c.newer) << c.a << " > " << c.b;
  }
}

TEST(VersionOrder, SelfUpdateIsWantedOnlyForANamedNewerLauncher) {
  const std::string newer = std::string(launcherVersion) + ".1";
  struct Case {
    std::string version, url;
    bool wanted;
  };
  const Case cases[] = {
      {newer, "http://h/l", true},
      {newer, "", false},
      {"", "http://h/l", false},
      {launcherVersion, "http://h/l", false},
      {"0.0.1", "http://h/l", false},
  };
  for (const Case& c : cases) {
    Manifest m;
    m.Launcher.Version = c.version;
    m.Launcher.URL = c.url;
    m.Launcher.Sha256 = "ab";
    EXPECT_EQ(wantsSelfUpdate(m), c.wanted) << c.version << " " << c.url;
  }
}

// ---- the attempt record

#ifndef _WIN32  // POSIX TZ strings stand for the zones
TEST(SelfUpdateAttempt, RecordIsOneLineOfCompactJsonInTheLocalZone) {
  struct Case {
    const char* tz;
    std::chrono::nanoseconds time;
    const char* stamp;
  };
  const Case cases[] = {
      {"UTC0", 12h + 3min + 9s + 123ms, "2024-05-31T12:03:09.123Z"},
      {"<+02>-2", 12h + 3min + 9s + 123ms, "2024-05-31T14:03:09.123+02:00"},
      {"<-0330>3:30", 12h + 3min + 9s + 1ns, "2024-05-31T08:33:09.000000001-03:30"},
      {"UTC0", 12h + 3min + 9s, "2024-05-31T12:03:09Z"},
      {"<+02>-2", 23h + 30min + 500ms, "2024-06-01T01:30:00.5+02:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stamp);
    ZoneGuard zone(c.tz);
    TempDir dir;
    SimClock sim(at(c.time));
    recordAttempt(dir.path(), "abc", sim.clock());
    EXPECT_EQ(slurp(attemptPath(dir.path())), std::string(R"({"sha256":"abc","count":1,"at":")") + c.stamp + "\"}");
    EXPECT_EQ(std::filesystem::status(attemptPath(dir.path())).permissions(), std::filesystem::perms(0644));
    const updateAttempt back = readAttempt(dir.path());
    EXPECT_EQ(back.At.wall, at(c.time));
    EXPECT_FALSE(back.At.hasMono);
  }
}
#endif

TEST(SelfUpdateAttempt, MissingOrUndecodableRecordReadsAsEmpty) {
  struct Case {
    std::optional<std::string> file;  // nullopt: no file
    std::string sha;
    std::int64_t count;
    std::chrono::system_clock::time_point when;
  };
  const std::chrono::system_clock::time_point zero{};
  const Case cases[] = {
      {std::nullopt, "", 0, zero},
      {"", "", 0, zero},
      {"not json", "", 0, zero},
      {"[1]", "", 0, zero},
      {"null", "", 0, zero},
      {R"({"SHA256":"abc","Count":2,"AT":"2024-05-31T14:03:09.5+02:00"})", "abc", 2, at(12h + 3min + 9s + 500ms)},
      {R"({"sha256":"abc","count":2,"at":"2024-05-31T12:03:09.1234567891Z"})", "abc", 2, at(12h + 3min + 9s + 123456789ns)},
      {R"({"sha256":"abc","count":2})", "abc", 2, zero},
      {R"({"sha256":"abc","count":"2","at":"2024-05-31T12:03:09Z"})", "", 0, zero},
      {R"({"sha256":"abc","count":1.5,"at":"2024-05-31T12:03:09Z"})", "", 0, zero},
      {R"({"sha256":7,"count":1,"at":"2024-05-31T12:03:09Z"})", "", 0, zero},
      {R"({"sha256":"abc","count":1,"at":"2024-02-30T12:03:09Z"})", "", 0, zero},
      {R"({"sha256":"abc","count":1,"at":"2024-05-31T24:03:09Z"})", "", 0, zero},
      {R"({"sha256":"abc","count":1,"at":"2024-05-31 12:03:09Z"})", "", 0, zero},
      {R"({"sha256":"abc","count":1,"at":"2024-05-31T12:03:09.Z"})", "", 0, zero},
      {R"({"sha256":"abc","count":1,"at":"2024-05-31T12:03:09+0200"})", "", 0, zero},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.value_or("(no file)"));
    TempDir dir;
    if (c.file) spit(attemptPath(dir.path()), *c.file);
    const updateAttempt a = readAttempt(dir.path());
    EXPECT_EQ(a.Sha, c.sha);
    EXPECT_EQ(a.Count, c.count);
    EXPECT_EQ(a.At.wall, c.when);
  }

  // Every cut of the time leaves a record that does not decode.
  TempDir dir;
  const std::string stamp = "2024-05-31T14:03:09.5+02:00";
  for (std::size_t n = 0; n < stamp.size(); n++) {
    spit(attemptPath(dir.path()), R"({"sha256":"abc","count":2,"at":")" + stamp.substr(0, n) + "\"}");
    EXPECT_EQ(readAttempt(dir.path()).Count, n == 0 ? 2 : 0) << stamp.substr(0, n);  // "" is the zero time
  }
}

TEST(SelfUpdateAttempt, CountsPerHashUntilTheWindowPasses) {
  TempDir dir;
  const auto root = dir.path();
  SimClock sim(at(12h));
  const Clock clock = sim.clock();
  EXPECT_EQ(attemptsFor(root, "aaa", clock), 0);
  recordAttempt(root, "aaa", clock);
  sim.advance(10min);
  recordAttempt(root, "aaa", clock);
  EXPECT_EQ(attemptsFor(root, "aaa", clock), 2);
  EXPECT_EQ(attemptsFor(root, "bbb", clock), 0);
  EXPECT_EQ(readAttempt(root).At.wall, at(12h + 10min));

  sim.advance(30min);  // exactly the window since the last attempt: still counted
  EXPECT_EQ(attemptsFor(root, "aaa", clock), 2);
  sim.advance(1ns);
  EXPECT_EQ(attemptsFor(root, "aaa", clock), 0);
  recordAttempt(root, "aaa", clock);
  EXPECT_EQ(readAttempt(root).Count, 1);

  recordAttempt(root, "bbb", clock);  // another hash starts its own count
  EXPECT_EQ(readAttempt(root).Sha, "bbb");
  EXPECT_EQ(readAttempt(root).Count, 1);
  EXPECT_EQ(attemptsFor(root, "aaa", clock), 0);

  clearAttempts(root);
  EXPECT_FALSE(std::filesystem::exists(attemptPath(root)));
  clearAttempts(root);  // already gone: nothing to report
  recordAttempt(root / "missing" / "folder", "aaa", clock);  // cannot be written: ignored
}

// ---- the probe and the start

#ifndef _WIN32  // shell scripts stand for the launchers
TEST(SelfUpdateProbe, AnswerIsTheTrimmedOutputOfAZeroExit) {
  TempDir dir;
  const std::string folder = std::filesystem::canonical(dir.path()).string();
  struct Case {
    std::string script;
    std::string answer, err;
  };
  const Case cases[] = {
      // One argument, run in the folder that holds the executable.
      {R"(echo "  $# $1 $(pwd)  ")", "1 --version " + folder, ""},
      {"read line; echo \"2.0.0 ${line:-nothing}\"; echo noise >&2", "2.0.0 nothing", ""},
      {"echo 2.0.0; exit 3", "", "ended with exit status 3"},
      {"echo 2.0.0; kill -TERM $$", "", "was ended by SIGTERM"},
      {"printf '\\n \\t\\n'", "", "empty answer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    makeScript(dir / "launcher", c.script);
    const ProbeResult r = probeLauncherVersion(dir / "launcher");
    EXPECT_EQ(r.answer, c.answer);
    if (c.err.empty()) EXPECT_TRUE(r.err.ok()) << r.err.message();
    else EXPECT_NE(r.err.message().find(c.err), std::string::npos) << r.err.message();
  }

  spit(dir / "plain", "echo 1\n");  // not executable
  EXPECT_EQ(probeLauncherVersion(dir / "plain").err.message(), "start " + (dir / "plain").string() + ": permission denied");
  EXPECT_NE(probeLauncherVersion(dir / "missing").err.message().find("start "), std::string::npos);
}
#endif

#ifndef _WIN32  // shell scripts stand for the launchers
TEST(SelfUpdateProbe, NothingTheProbedProcessStartedOutlivesIt) {
  TempDir dir;
  // Answers and exits, leaving a child that holds its standard output open: the
  // answer counts without waiting for the child, and the child is ended.
  makeScript(dir / "answers", "sleep 60 &\necho $! > pids\necho 9.9.9");
  const ProbeResult answered = probeLauncherVersion(dir / "answers");
  EXPECT_TRUE(answered.err.ok()) << answered.err.message();
  EXPECT_EQ(answered.answer, "9.9.9");

  // Never answers: at the limit the process and its child are ended.
  makeScript(dir / "hangs", "sleep 60 &\necho $! >> pids\necho $$ >> pids\nexec sleep 60");
  const ProbeResult hung = probeLauncherVersion(dir / "hangs", 2s);
  EXPECT_EQ(hung.err.message(), (dir / "hangs").string() + " --version gave no answer within 2s");
  EXPECT_EQ(hung.answer, "");

  const std::vector<int> pids = readPids(dir / "pids");
  ASSERT_EQ(pids.size(), 3u);
  for (int pid : pids) {
    EXPECT_TRUE(eventually([pid] { return !pidAlive(pid); })) << "process " << pid << " outlived the probe";
  }
}
#endif

#ifndef _WIN32  // shell scripts stand for the launchers
TEST(SelfUpdateStart, StartsWithTheArgumentsInTheFolderAndReapsTheProcess) {
  TempDir dir;
  std::filesystem::create_directories(dir / "bin");
  std::filesystem::create_directories(dir / "work");
  makeScript(dir / "bin" / "launcher", R"sh(echo "$$|$#|$1|$2|$(pwd)" > started.tmp && mv started.tmp started)sh");
  ASSERT_TRUE(startLauncherProcess(dir / "bin" / "launcher", {"--no-ui", "a b"}, dir / "work").ok());
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(dir / "work" / "started"); }));
  const std::string line = slurp(dir / "work" / "started");
  const std::string rest = line.substr(line.find('|'));
  EXPECT_EQ(rest, "|2|--no-ui|a b|" + std::filesystem::canonical(dir / "work").string() + "\n");
  // A child that nobody reaps stays in /proc as a zombie until this process ends.
  const std::string proc = "/proc/" + line.substr(0, line.find('|'));
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(proc); })) << proc << " was not reaped";

  const Error err = startLauncherProcess(dir / "missing", {}, dir.path());
  EXPECT_EQ(err.message(), "start " + (dir / "missing").string() + ": no such file or directory");
}
#endif

// ---- the flow against the test host

class SelfUpdateFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    spit(self, "old launcher");
    host.serve("/launcher", served);
  }
  void TearDown() override {
    probeLauncherVersionFunc = savedProbe;
    startLauncherProcessFunc = savedStart;
    awaitLauncherHealthyFunc = savedHealthy;
  }

  // A manifest naming a launcher newer than this one, served at path.
  Manifest named(const std::string& path, const std::string& sha) const {
    Manifest m;
    m.Launcher.Version = next;
    m.Launcher.URL = host.url(path);
    m.Launcher.Sha256 = sha;
    return m;
  }

  SelfUpdateResult update(const Manifest& m) {
    return selfUpdateHooks(Context::background(), self, dir.path(), m, {"--no-ui"}, {}, {},
                           [](Duration) { ADD_FAILURE() << "the download was retried"; }, clock);
  }

  // Before the swap, every failure leaves the running launcher alone and S.new gone.
  void expectOldInPlace() const {
    EXPECT_EQ(slurp(self), "old launcher");
    EXPECT_FALSE(std::filesystem::exists(newLauncherPath(self)));
    EXPECT_FALSE(std::filesystem::exists(oldLauncherPath(self)));
  }

  const ProbeFunc savedProbe = probeLauncherVersionFunc;
  const StartFunc savedStart = startLauncherProcessFunc;
  const HealthyFunc savedHealthy = awaitLauncherHealthyFunc;
  TempDir dir;
  TestHost host;
  SimClock sim{at(12h)};
  const Clock clock = sim.clock();
  const std::filesystem::path self = dir / "ZorvantisLauncher";
  const std::string next = std::string(launcherVersion) + ".1";
  const std::string served = "#!/bin/sh\necho " + next + "\n";
};

TEST_F(SelfUpdateFlow, NothingHappensUnlessANewerLauncherIsNamed) {
  Manifest same = named("/launcher", sha256Of(served));
  same.Launcher.Version = launcherVersion;
  Manifest noUrl = named("/launcher", sha256Of(served));
  noUrl.Launcher.URL = "";
  for (const Manifest& m : {Manifest{}, same, noUrl}) {
    const SelfUpdateResult r = update(m);
    EXPECT_FALSE(r.started);
    EXPECT_TRUE(r.err.ok()) << r.err.message();
  }
  EXPECT_TRUE(host.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(attemptPath(dir.path())));
  expectOldInPlace();
}

TEST_F(SelfUpdateFlow, LauncherWithoutHashIsRefused) {
  const SelfUpdateResult r = update(named("/launcher", ""));
  EXPECT_EQ(r.err.message(), "manifest names launcher " + next + " but no sha256");
  EXPECT_TRUE(host.requests().empty());
  expectOldInPlace();
}

TEST_F(SelfUpdateFlow, OnlyADigestMismatchCountsAmongDownloadFailures) {
  struct Case {
    std::string path, sha, err;
    std::int64_t counted;
  };
  const Case cases[] = {
      {"/launcher", std::string(64, 'a'), "sha256 mismatch", 1},
      {"/absent", sha256Of(served), "HTTP 404", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    clearAttempts(dir.path());
    spit(newLauncherPath(self), "left from an earlier run");
    const SelfUpdateResult r = update(named(c.path, c.sha));
    EXPECT_FALSE(r.started);
    EXPECT_NE(r.err.message().find(c.err), std::string::npos) << r.err.message();
    EXPECT_EQ(readAttempt(dir.path()).Count, c.counted);
    expectOldInPlace();
  }
}

#ifndef _WIN32  // shell scripts stand for the launchers
TEST_F(SelfUpdateFlow, LauncherThatDoesNotAnswerIsRemovedAndCounted) {
  std::filesystem::perms seenMode{};
  probeLauncherVersionFunc = [&](const std::filesystem::path& exe) {
    EXPECT_EQ(exe, newLauncherPath(self));
    seenMode = std::filesystem::status(exe).permissions();
    return ProbeResult{"", Error::make("empty answer")};
  };
  const SelfUpdateResult r = update(named("/launcher", sha256Of(served)));
  EXPECT_EQ(r.err.message(), "the downloaded launcher did not answer --version (empty answer): not updating. Tell Drevo");
  EXPECT_EQ(seenMode, std::filesystem::perms(0755));
  EXPECT_EQ(readAttempt(dir.path()).Count, 1);
  expectOldInPlace();
}
#endif

// The real launcher answers its own version, not the one the manifest names. Two
// such attempts within the window make the third one refuse to download.
#ifndef _WIN32  // shell scripts stand for the launchers
TEST_F(SelfUpdateFlow, LauncherOfAnotherVersionIsRejectedAndTheGuardStopsTheThirdTry) {
  const std::string real = slurp(test::launcherExe());
  host.serve("/real", real);
  const Manifest m = named("/real", sha256Of(real));
  const std::string rejected = "the launcher at " + m.Launcher.URL + " is " + launcherVersion +
                               " but the manifest says " + next + ": not updating. Tell Drevo";
  for (int tries = 1; tries <= 2; tries++) {
    const SelfUpdateResult r = update(m);
    EXPECT_EQ(r.err.message(), rejected);
    expectOldInPlace();
    const updateAttempt a = readAttempt(dir.path());
    EXPECT_EQ(a.Sha, m.Launcher.Sha256);
    EXPECT_EQ(a.Count, tries);
    EXPECT_EQ(a.At.wall, sim.now().wall);
    sim.advance(10min);
  }

  const SelfUpdateResult refused = update(m);
  EXPECT_EQ(refused.err.message(), "the update to " + next +
                                       " was tried 2 times in the last 30m0s and did not stick: running this "
                                       "launcher instead. Tell Drevo");
  EXPECT_EQ(host.hits("/real"), 2);

  sim.advance(21min);  // 31 minutes after the last attempt
  EXPECT_EQ(update(m).err.message(), rejected);
  EXPECT_EQ(host.hits("/real"), 3);
  EXPECT_EQ(readAttempt(dir.path()).Count, 1);
  expectOldInPlace();
}
#endif

#ifndef _WIN32  // shell scripts stand for the launchers
TEST_F(SelfUpdateFlow, FailedSwapOrStartSaysWhereEachLauncherIs) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string err;     // the message's start
    std::string atSelf;  // what S holds afterwards
  };
  const auto answer = [this](const std::filesystem::path&) { return ProbeResult{next, Error()}; };
  const Case cases[] = {
      {"S.old is a folder that cannot be replaced",
       [&] {
         std::filesystem::create_directories(oldLauncherPath(self) / "keep");
         probeLauncherVersionFunc = answer;
       },
       "self-update: cannot move the running launcher aside: link " + self.string() + " ", "old launcher"},
      {"S.new is gone when it is to be placed",
       [&] {
         probeLauncherVersionFunc = [&](const std::filesystem::path& exe) {
           std::filesystem::remove(exe);
           return ProbeResult{next, Error()};
         };
       },
       "self-update: cannot place the new launcher: open " + newLauncherPath(self).string() + ": no such file",
       "old launcher"},
      {"the new launcher does not start",
       [&] {
         probeLauncherVersionFunc = answer;
         startLauncherProcessFunc = [](const std::filesystem::path&, const std::vector<std::string>&,
                                       const std::filesystem::path&, int*) { return Error::make("start x: nope"); };
       },
       "self-update: the new launcher did not start: start x: nope", "old launcher"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(oldLauncherPath(self));
    spit(self, "old launcher");
    clearAttempts(dir.path());
    c.arrange();
    const SelfUpdateResult r = update(named("/launcher", sha256Of(served)));
    EXPECT_FALSE(r.started);
    EXPECT_EQ(r.err.message().rfind(c.err, 0), 0u) << r.err.message();
    EXPECT_EQ(slurp(self), c.atSelf);
    EXPECT_FALSE(std::filesystem::exists(newLauncherPath(self)));
    probeLauncherVersionFunc = savedProbe;
    startLauncherProcessFunc = savedStart;
  }
  // After the failed start the previous launcher is back at S, and the record says so.
  EXPECT_FALSE(std::filesystem::exists(oldLauncherPath(self)));
  EXPECT_EQ(slurp(swapRecordPath(dir.path())), "undone " + next + "\n");
}
#endif

#ifndef _WIN32  // shell scripts stand for the launchers
TEST_F(SelfUpdateFlow, AtEveryStepOfTheSwapTheLauncherIsWholeAndTheNewOneIsOnDiskFirst) {
  probeLauncherVersionFunc = [this](const std::filesystem::path&) { return ProbeResult{next, Error()}; };
  startLauncherProcessFunc = [](const std::filesystem::path&, const std::vector<std::string>&,
                                const std::filesystem::path&, int*) { return Error(); };
  awaitLauncherHealthyFunc = [](const std::filesystem::path&, const std::string&, Duration, int) { return true; };
  // A kill or a power cut can come between any two steps: S must be a whole
  // launcher, the old one or the new one, at each of them.
  std::vector<std::string> steps;
  fileTrace = [&](FileOp op, const std::filesystem::path& path, const std::filesystem::path& to) {
    const std::string at = test::slurp(self);
    EXPECT_TRUE(at == "old launcher" || at == served) << "S is \"" << at << "\" after a step on " << path;
    const auto name = [](const std::filesystem::path& p) { return p.filename().string(); };
    if (op == FileOp::FlushFile) steps.push_back("flush " + name(path));
    if (op == FileOp::FlushFolder && path == dir.path()) steps.push_back("flush folder");
    if (op == FileOp::Link) steps.push_back("link " + name(path) + " " + name(to));
    if (op == FileOp::Rename && name(to).starts_with("ZorvantisLauncher")) steps.push_back("rename " + name(path) + " " + name(to));
  };
  const SelfUpdateResult r = update(named("/launcher", sha256Of(served)));
  fileTrace = nullptr;
  ASSERT_TRUE(r.started) << r.err.message();
  EXPECT_EQ(slurp(self), served);
  EXPECT_EQ(slurp(oldLauncherPath(self)), "old launcher");
  ASSERT_GE(steps.size(), 4u);
  const std::vector<std::string> swap(steps.end() - 4, steps.end());
  EXPECT_EQ(swap, (std::vector<std::string>{"flush ZorvantisLauncher.new", "link ZorvantisLauncher ZorvantisLauncher.old",
                                            "rename ZorvantisLauncher.new ZorvantisLauncher", "flush folder"}));
}
#endif

// ---- end to end

#ifdef SELFUPDATE_DRIVER_EXE  // the Windows suite proves this under Wine, with the launcher itself
// A real launcher executable (the driver, version launcherVersion) fetches a real
// manifest and replaces itself with the launcher built as NEXT_LAUNCHER_VERSION,
// which then starts with the driver's arguments.
TEST(SelfUpdateEndToEnd, RunningLauncherIsReplacedByTheNextOneWhichStartsWithTheSameArguments) {
  ASSERT_TRUE(newerVersion(NEXT_LAUNCHER_VERSION, launcherVersion)) << "build the next launcher with a newer version";
  TempDir dir;
  // The launcher keeps its records in the install folder, where the new one looks.
  const std::filesystem::path self = dir / "ZorvantisLauncher", install = dir / "install", root = install;
  std::filesystem::create_directories(root);
  std::filesystem::copy_file(SELFUPDATE_DRIVER_EXE, self);
  spit(oldLauncherPath(self), "left from an earlier update");
  const std::string driverBytes = slurp(self), nextBytes = slurp(NEXT_LAUNCHER_EXE);

  TestHost host;
  host.serveFile("/launcher/ZorvantisLauncher", NEXT_LAUNCHER_EXE);
  Json doc = Json::object();
  doc["build"] = "1042";
  doc["zip"] = host.url("/game.zip");
  doc["sha256"] = std::string(64, '0');
  doc["launcher"] = {{"version", NEXT_LAUNCHER_VERSION},
                     {"url", host.url("/launcher/ZorvantisLauncher")},
                     {"sha256", sha256Of(nextBytes)}};
  host.serve("/latest.json", doc.dump());

  test::RunOptions opts;
  opts.env["ZORV_SELFUPDATE_MANIFEST"] = host.url("/latest.json");
  opts.env["ZORV_SELFUPDATE_ROOT"] = root.string();
  opts.timeout = 60s;
  const std::vector<std::string> args = {"--no-ui", "--dir", install.string(), "--manifest", host.url("/latest.json")};
  std::vector<std::string> argv = {self.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  const test::RunResult r = test::run(argv, opts);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The next launcher writes to the same standard output, in any order with the
  // driver; run() waits until both have closed it.
  EXPECT_NE(r.out.find("started\n"), std::string::npos) << r.out;

  EXPECT_TRUE(slurp(self) == nextBytes) << "S does not hold the next launcher";
  EXPECT_TRUE(slurp(oldLauncherPath(self)) == driverBytes) << "S.old does not hold the launcher that ran";
  EXPECT_FALSE(std::filesystem::exists(newLauncherPath(self)));
  EXPECT_EQ(host.hits("/launcher/ZorvantisLauncher"), 1);
  // The new launcher's flow finds itself named current and clears the attempt record.
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(attemptPath(root)); }));

  std::string joined;
  for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
  const std::string started = "starting: [" + joined + "]\n";
  const std::string version = std::string("launcher ") + NEXT_LAUNCHER_VERSION + " (build ";
  std::string log;
  const bool logged = eventually([&] {
    log = slurp(install / "launcher.log");
    const auto line = log.find(version);
    return line != std::string::npos && log.find(started, line) != std::string::npos;
  });
  EXPECT_TRUE(logged) << log;

  EXPECT_EQ(test::run({self.string(), "--version"}).out, std::string(NEXT_LAUNCHER_VERSION) + "\n");
  EXPECT_TRUE(eventually([&] { return slurp(swapRecordPath(root)).starts_with("healthy " NEXT_LAUNCHER_VERSION " "); }))
      << "the new launcher marked itself healthy once it held the lock";
}

// A new launcher that answers the probe but never starts properly: the old launcher
// waits for it to mark itself healthy, then puts itself back at S and carries on.
TEST(SelfUpdateEndToEnd, NewLauncherThatCrashesHangsOrIsKilledAtStartIsUndone) {
  const std::string next = NEXT_LAUNCHER_VERSION;
  struct Case {
    const char* what;
    std::string body;  // what the served launcher does when not asked its version
    std::string said;  // why the old launcher gave up on it
  };
  const std::string ended = "ended before it started properly";
  const Case cases[] = {
      {"crashes", "kill -SEGV $$", ended},
      {"hangs without taking the lock", "exec </dev/null >/dev/null 2>&1\necho $$ > \"$HANG_PID\"\nexec sleep 60",
       "did not start properly within 15s"},
      {"is killed", "kill -KILL $$", ended},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::filesystem::path self = dir / "ZorvantisLauncher", install = dir / "install";
    std::filesystem::create_directories(install);
    std::filesystem::copy_file(SELFUPDATE_DRIVER_EXE, self);
    const std::string driverBytes = slurp(self);
    const std::string served =
        "#!/bin/sh\nif [ \"$1\" = --version ]; then echo " + next + "; exit 0; fi\n" + c.body + "\n";
    TestHost host;
    host.serve("/launcher", served);
    Json doc = Json::object();
    doc["build"] = "1042";
    doc["zip"] = host.url("/game.zip");
    doc["sha256"] = std::string(64, '0');
    doc["launcher"] = {{"version", next}, {"url", host.url("/launcher")}, {"sha256", sha256Of(served)}};
    host.serve("/latest.json", doc.dump());

    test::RunOptions opts;
    opts.env["ZORV_SELFUPDATE_MANIFEST"] = host.url("/latest.json");
    opts.env["ZORV_SELFUPDATE_ROOT"] = install.string();
    opts.env["ZORV_SELFUPDATE_WAIT_MS"] = "3000";
    opts.env["HANG_PID"] = (dir / "hang.pid").string();
    opts.timeout = 60s;
    const test::RunResult r = test::run({self.string(), "--no-ui", "--dir", install.string()}, opts);
    if (std::filesystem::exists(dir / "hang.pid")) {
      // The launcher that is back ended the one that hung.
      const int pid = std::atoi(slurp(dir / "hang.pid").c_str());
      ASSERT_GT(pid, 0);
      const std::filesystem::path stat = "/proc/" + std::to_string(pid) + "/stat";
      const auto ended = [&] {
        std::error_code ec;
        const std::string line = std::filesystem::exists(stat, ec) ? slurp(stat) : "";
        const auto paren = line.rfind(')');
        return line.empty() || (paren != std::string::npos && line.compare(paren, 4, ") Z ") == 0);
      };
      EXPECT_TRUE(eventually(ended)) << "the hung launcher still runs";
      ::kill(pid, SIGKILL);
    }
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("self-update: the new launcher " + next + " " + c.said + ": the previous launcher is back\n"),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(slurp(self) == driverBytes) << "S holds the launcher that ran";
    EXPECT_FALSE(std::filesystem::exists(oldLauncherPath(self)));
    EXPECT_FALSE(std::filesystem::exists(newLauncherPath(self)));
    EXPECT_EQ(slurp(swapRecordPath(install)), "undone " + next + "\n");
    EXPECT_EQ(readAttempt(install).Count, 1) << "the attempt counts against a retry of that launcher";
    // The launcher that is back still runs and updates: asked again it starts another try.
    const test::RunResult again = test::run({self.string(), "--no-ui", "--dir", install.string()}, opts);
    EXPECT_EQ(again.status, 1) << again.out;
    if (std::filesystem::exists(dir / "hang.pid")) ::kill(std::atoi(slurp(dir / "hang.pid").c_str()), SIGKILL);
    EXPECT_EQ(readAttempt(install).Count, 2);
  }
}
#endif

#ifndef _WIN32  // shell scripts stand for the launchers
// What a starting launcher does with the swap record before it takes the lock.
TEST_F(SelfUpdateFlow, StartFindingAnUnconfirmedSwapPutsThePreviousLauncherBack) {
  // The id of a process that has ended and been reaped.
  const int dead = [] {
    const pid_t p = ::fork();
    if (p == 0) ::_exit(0);
    int status = 0;
    ::waitpid(p, &status, 0);
    return static_cast<int>(p);
  }();
  struct Case {
    std::string record;
    SwapCheck want;
    std::string atSelf;      // S afterwards
    std::string recordAfter;
    bool startsPrevious;
  };
  const std::string v = launcherVersion;
  const Case cases[] = {
      // The old launcher is gone without a confirmation (a power cut): undone, the previous one starts.
      {strf("pending %s %d\n", v, dead), SwapCheck::End, "old launcher", "undone " + v + "\n", true},
      // The old launcher still waits for this one: carry on (and confirm once the lock is held).
      {strf("pending %s %d\n", v, ownPid()), SwapCheck::Go, "new launcher", "", false},
      // Given up on while it started (it hung): end without touching anything.
      {"undone " + v + "\n", SwapCheck::End, "new launcher", "undone " + v + "\n", false},
      // Records of other versions and confirmed swaps mean nothing here.
      {strf("pending 0.9 %d\n", dead), SwapCheck::Go, "new launcher", "", false},
      {strf("healthy %s %d\n", v, dead), SwapCheck::Go, "new launcher", "", false},
      {"", SwapCheck::Go, "new launcher", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    spit(self, "new launcher");
    spit(oldLauncherPath(self), "old launcher");
    std::filesystem::remove(swapRecordPath(dir.path()));
    if (!c.record.empty()) spit(swapRecordPath(dir.path()), c.record);
    std::optional<std::vector<std::string>> started;
    startLauncherProcessFunc = [&](const std::filesystem::path& exe, const std::vector<std::string>& args,
                                   const std::filesystem::path& folder, int*) {
      EXPECT_EQ(exe, self);
      EXPECT_EQ(folder, self.parent_path());
      started = args;
      return Error();
    };
    EXPECT_EQ(checkLauncherSwap(self, dir.path(), {"--no-ui", "a b"}), c.want);
    EXPECT_EQ(slurp(self), c.atSelf);
    EXPECT_EQ(started.has_value(), c.startsPrevious);
    if (started) {
      EXPECT_EQ(*started, (std::vector<std::string>{"--no-ui", "a b"}));
    }
    if (!c.recordAfter.empty()) {
      EXPECT_EQ(slurp(swapRecordPath(dir.path())), c.recordAfter);
    }
  }
  // A pending swap of this version is confirmed by the launcher that holds the lock.
  spit(swapRecordPath(dir.path()), strf("pending %s %d\n", v, dead));
  markLauncherHealthy(dir.path(), v);
  EXPECT_EQ(slurp(swapRecordPath(dir.path())), strf("healthy %s %d\n", v, ownPid()));
  markLauncherHealthy(dir.path(), "0.9");
  EXPECT_EQ(slurp(swapRecordPath(dir.path())), strf("healthy %s %d\n", v, ownPid())) << "only a pending one";
}
#endif

}  // namespace
}  // namespace zorv
