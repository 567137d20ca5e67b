// Scenarios of the update flow and the watch, end to end against the test host: real
// archives and manifests served on 127.0.0.1, real files in a temporary install
// folder, and a simulated clock for every wait, throttle and watch tick. Each ending
// of a flow, each way a waiting update travels, channel switches that overlap, and a
// stress run of switches and re-checks from many threads.
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "launcher/base/json.h"
#include "launcher/base/sha256.h"
#include "launcher/base/signature.h"
#include "launcher/delta.h"
#include "launcher/flow.h"
#include "launcher/gamerun.h"
#include "launcher/log.h"
#include "launcher/manifest.h"
#include "launcher/news.h"
#include "launcher/selfupdate.h"
#include "launcher/update.h"
#include "launcher/version.h"
#include "tests/chunkstore.h"
#include "tests/host.h"
#include "tests/testutil.h"
#include "tests/zipmaker.h"

namespace zorv {
namespace {

using test::eventually;

using test::sha256Of;

using namespace std::chrono_literals;
using test::Script;
using test::slurp;
using test::spit;
using test::TempDir;
using test::TestHost;

const std::string kExe = "Zorvantis.x86_64";
const std::string kDot = " \xC2\xB7 ";

using test::countOf;

using test::contains;

// What a manifest on the host announces.
struct Pub {
  std::string build, zip, sha;
  long long size = 0;
  struct {
    std::string version, url, sha;
  } launcher;
};

std::string manifestJson(const Pub& p) {
  Json j = Json::object();
  j["build"] = p.build;
  j["zip"] = p.zip;
  j["size"] = p.size;
  j["sha256"] = p.sha;
  if (!p.launcher.version.empty()) {
    j["launcher"] = Json::object();
    j["launcher"]["version"] = p.launcher.version;
    j["launcher"]["url"] = p.launcher.url;
    j["launcher"]["sha256"] = p.launcher.sha;
  }
  return j.dump();
}

std::string newsJson(const std::string& title) {
  return R"({"items":[{"date":"2024-05-31","title":")" + title + R"(","body":"Notes for this channel."}]})";
}

std::string launcherScript(const std::string& answer) { return "#!/bin/sh\necho " + answer + "\n"; }

// Runs a function when the scope ends.
class Finally {
 public:
  explicit Finally(std::function<void()> f) : f_(std::move(f)) {}
  Finally(Finally&& o) noexcept : f_(std::exchange(o.f_, nullptr)) {}
  Finally(const Finally&) = delete;
  Finally& operator=(const Finally&) = delete;
  ~Finally() {
    if (f_) f_();
  }

 private:
  std::function<void()> f_;
};

class FlowScenario : public ::testing::Test {
 protected:
  FlowScenario() {
    openLog(logDir.path(), {});
    base.BaseManifest = host.url("/latest.json");
    base.Root = dir / "Zorvantis";
    base.ExeName = kExe;
    base.Self = dir / "ZorvantisLauncher";
    base.SelfArgs = {"--no-ui"};
    spit(base.Self, "old launcher");
    fresh();
  }

  ~FlowScenario() override {
    state.reset();  // joins the state's own tasks before the host and the clock go
    probeLauncherVersionFunc = savedProbe;
    startLauncherProcessFunc = savedStart;
    awaitLauncherHealthyFunc = savedHealthy;
    closeLog();
  }

  // A new State on the simulated clock, recording what every change notice sees.
  void fresh() {
    state.reset();
    {
      std::lock_guard lock(recMu);
      steps.clear();
      notes.clear();
      titles.clear();
    }
    state.emplace();
    State* s = &*state;
    s->clk = &clock;
    s->notifyFunc = [this, s] { noticed(s->snapshot()); };
  }

  State& st() { return *state; }
  // Cancels the state's work when the scope ends, so that a failed assertion does not
  // leave a flow waiting on a host that never answers.
  [[nodiscard]] Finally cancelOnExit() {
    return Finally([this] {
      if (state) state->cancelWork();
    });
  }
  Options live() const { return base.forChannel("live"); }
  Options ptr() const { return base.forChannel("ptr"); }
  std::string hostPort() const { return "127.0.0.1:" + std::to_string(host.port()); }

  // Serves the game build archive of build under prefix; gives what a manifest names.
  Pub publish(const std::string& build, const std::string& prefix = "") {
    std::string& bytes = archives[build];
    if (bytes.empty()) bytes = test::makeZip(test::gameBuild("top", kExe, build));
    const std::string path = prefix + "/" + build + ".zip";
    host.serve(path, bytes);
    return Pub{build, host.url(path), sha256Of(bytes), static_cast<long long>(bytes.size()), {}};
  }
  // Serves a launcher answering --version with answer; names it as version in p.
  Pub withLauncher(Pub p, const std::string& version, const std::string& answer,
                   const std::string& path = "/launcher") {
    const std::string bytes = launcherScript(answer);
    host.serve(path, bytes);
    p.launcher = {version, host.url(path), sha256Of(bytes)};
    return p;
  }
  void announce(const Pub& p, const std::string& prefix = "") { host.serve(prefix + "/latest.json", manifestJson(p)); }

  // An installed build as an earlier launcher left it: game/EXE and build.json.
  static void installByHand(const Options& o, const Pub& p) {
    std::filesystem::create_directories(o.Dir / "game");
    spit(o.Dir / "game" / kExe, "#!/bin/sh\n");
    ASSERT_TRUE(writeInstalled(o.Dir, p.build, p.sha, "2024-05-31T14:03:09Z").ok());
  }
  // What a finished update leaves behind, for the settle step to remove.
  void leaveOldCopies(const Options& o) const {
    std::filesystem::create_directories(o.Dir / "game.old");
    spit(o.Dir / "game.old" / kExe, "previous build");
    spit(oldLauncherPath(base.Self), "replaced launcher");
  }
  void expectSettled(const Options& o) const {
    EXPECT_FALSE(std::filesystem::exists(o.Dir / "game.old"));
    EXPECT_FALSE(std::filesystem::exists(oldLauncherPath(base.Self)));
  }

  std::string log() const { return slurp(logDir / "launcher.log"); }

  // Calls h with each notice's snapshot after it is recorded, on the notifying thread,
  // until the returned scope ends; the scope's end waits for a call in progress, so h
  // may use locals declared before the scope.
  [[nodiscard]] Finally setHook(std::function<void(const Snapshot&)> h) {
    {
      std::lock_guard lock(hookMu);
      hook = std::move(h);
    }
    return Finally([this] {
      std::lock_guard lock(hookMu);
      hook = nullptr;
    });
  }
  std::vector<Phase> phases() const {
    std::lock_guard lock(recMu);
    std::vector<Phase> out;
    for (const auto& [channel, phase] : steps) out.push_back(phase);
    return out;
  }
  std::vector<std::pair<std::string, Phase>> channelSteps() const {
    std::lock_guard lock(recMu);
    return steps;
  }
  std::vector<std::string> notesSeen() const {
    std::lock_guard lock(recMu);
    return notes;
  }
  std::vector<std::string> newsSeen() const {
    std::lock_guard lock(recMu);
    return titles;
  }

  const ProbeFunc savedProbe = probeLauncherVersionFunc;
  const StartFunc savedStart = startLauncherProcessFunc;
  const HealthyFunc savedHealthy = awaitLauncherHealthyFunc;
  TempDir dir, logDir;
  TestHost host;
  SimClock sim{std::chrono::sys_days{std::chrono::year{2024} / 5 / 31} + 12h};
  const Clock clock = sim.clock();
  const Time t0 = sim.now();
  Options base;
  const std::string next = std::string(launcherVersion) + ".1";
  std::map<std::string, std::string> archives;
  std::optional<State> state;

 private:
  void noticed(const Snapshot& s) {
    {
      std::lock_guard lock(recMu);
      if (steps.empty() || steps.back() != std::make_pair(s.Channel, s.Phase)) steps.emplace_back(s.Channel, s.Phase);
      if (notes.empty() || notes.back() != s.Note) notes.push_back(s.Note);
      if (s.News && !s.News->Items.empty()) titles.push_back(s.News->Items[0].Title);
    }
    std::lock_guard lock(hookMu);
    if (hook) hook(s);
  }

  std::mutex hookMu;  // held while the hook runs
  std::function<void(const Snapshot&)> hook;  // guarded by hookMu
  mutable std::mutex recMu;  // guards the records below
  std::vector<std::pair<std::string, Phase>> steps;  // (channel, phase), each change once
  std::vector<std::string> notes;
  std::vector<std::string> titles;  // first news title of every notice that had news
};

class WatchScenario : public FlowScenario {};

// ---- how a flow ends

TEST_F(FlowScenario, ChannelFolderThatCannotBeMadeIsAProblem) {
  spit(base.Root, "a file where the install folder should be");
  const Options o = ptr();
  EXPECT_FALSE(runFlow(st(), o));
  const Snapshot s = st().snapshot();
  EXPECT_EQ(s.Phase, PhaseProblem);
  EXPECT_EQ(s.Err.message().rfind("cannot make " + o.Dir.string() + ": ", 0), 0u) << s.Err.message();
  EXPECT_EQ(phases(), (std::vector<Phase>{PhaseProblem})) << "no phase-0 step before the folder";
  EXPECT_TRUE(host.requests().empty());
  EXPECT_TRUE(sim.waitForTickers(1, 5s)) << "the watch starts";
}

TEST_F(FlowScenario, CancelDuringTheManifestFetchLeavesPhaseZero) {
  host.script("/latest.json", Script{.times = -1, .neverAnswer = true});
  auto flow = std::async(std::launch::async, [&] { return runFlow(st(), live()); });
  const Finally stop = cancelOnExit();
  ASSERT_TRUE(eventually([&] { return host.hits("/latest.json") == 1; }));
  st().cancelWork();
  EXPECT_FALSE(flow.get());
  const Snapshot s = st().snapshot();
  EXPECT_EQ(s.Phase, PhaseChecking);
  EXPECT_TRUE(s.Note.empty() && s.Err.ok() && s.CheckErr.ok() && !s.Manifest);
  EXPECT_EQ(countOf(log(), "flow on live cancelled\n"), 1) << log();
  EXPECT_TRUE(sim.waitForTickers(1, 5s));
}

TEST_F(FlowScenario, OfflineWithABuildInstalledPlaysIt) {
  const Pub b1 = publish("B1");
  for (const bool cached : {true, false}) {
    SCOPED_TRACE(cached ? "with a cached manifest" : "without a cached manifest");
    fresh();
    const Options o = live();
    installByHand(o, b1);
    std::filesystem::remove(manifestCachePath(o.Dir));
    if (cached) writeManifestCache(o.Dir, parseManifest(manifestJson(b1)).manifest);
    leaveOldCopies(o);
    // What an update cut short left for its next try: its index and fetched chunks.
    const std::filesystem::path staged[] = {installedIndexPath(o.Dir, std::string(64, 'b')),
                                            o.Dir / "chunks" / std::string(64, 'c')};
    std::filesystem::create_directories(o.Dir / "chunks");
    for (const auto& p : staged) spit(p, "staged");
    host.script("/latest.json", Script{.status = 503});

    EXPECT_FALSE(runFlow(st(), o));
    for (const auto& p : staged) EXPECT_TRUE(std::filesystem::exists(p)) << p << " is kept: the update is still due";
    const Snapshot s = st().snapshot();
    EXPECT_EQ(s.Phase, PhaseOffline);
    EXPECT_EQ(s.Note, "offline: cannot reach " + hostPort() + " (HTTP 503) - build B1 plays as installed");
    EXPECT_TRUE(hasKind(s.CheckErr, ErrKind::HttpStatus)) << s.CheckErr.message();
    EXPECT_TRUE(s.Installed);
    EXPECT_EQ(s.Build, "B1");
    EXPECT_TRUE(s.Checked.isZero()) << "the host never answered";
    if (cached) {
      ASSERT_TRUE(s.Manifest);
      EXPECT_EQ(s.Manifest->Build, "B1");
    } else {
      EXPECT_FALSE(s.Manifest);
    }
    EXPECT_EQ(phases(), (std::vector<Phase>{PhaseChecking, PhaseOffline}));
    expectSettled(o);
    EXPECT_TRUE(sim.waitForTickers(1, 5s));
  }
}

TEST_F(FlowScenario, OfflineWithNothingPlayableIsAProblem) {
  const Pub b1 = publish("B1");
  const std::string err = "cannot reach the download host " + hostPort() +
                          " (HTTP 503): nothing is installed yet. Check the connection, then try again";
  for (const bool record : {false, true}) {
    SCOPED_TRACE(record ? "a record whose executable is missing" : "nothing installed");
    fresh();
    const Options o = live();
    std::filesystem::remove_all(o.Dir);
    if (record) {
      installByHand(o, b1);
      std::filesystem::remove(o.Dir / "game" / kExe);
    }
    host.script("/latest.json", Script{.status = 503});

    EXPECT_FALSE(runFlow(st(), o));
    Snapshot s = st().snapshot();
    EXPECT_EQ(s.Phase, PhaseProblem);
    EXPECT_EQ(s.Err.message(), err);
    EXPECT_TRUE(hasKind(s.CheckErr, ErrKind::HttpStatus)) << s.CheckErr.message();
    EXPECT_FALSE(s.Installed);
    EXPECT_EQ(s.Build, "");
    EXPECT_TRUE(sim.waitForTickers(1, 5s));
    if (!record) continue;

    // Once the host answers, the record without its executable is installed again.
    announce(b1);
    EXPECT_FALSE(runFlow(st(), o));
    s = st().snapshot();
    EXPECT_EQ(s.Phase, PhaseReady) << s.Note << " " << s.Err.message();
    EXPECT_EQ(phases(), (std::vector<Phase>{PhaseChecking, PhaseProblem, PhaseChecking, PhaseUpdating, PhaseReady}));
    EXPECT_EQ(slurp(o.Dir / "game" / kExe), slurp(test::fakegameExe()));
  }
}

TEST_F(FlowScenario, AManifestThatDoesNotServeSaysWhatWasWrongAndIsAskedForOnce) {
  const Pub b1 = publish("B1", "/builds");
  struct Case {
    const char* what;
    std::string doc;
    Script script;
    std::string phrase;  // "" when the build installs
  };
  Json j = Json::parse(manifestJson(b1));
  auto with = [&](const std::string& key, const Json& value) {
    Json d = j;
    d[key] = value;
    return d.dump();
  };
  const std::string sizeWithFraction = [&] {
    std::string d = manifestJson(b1);
    const std::string size = "\"size\":" + std::to_string(b1.size);
    d.replace(d.find(size), size.size(), size + ".0");
    return d;
  }();
  const Case cases[] = {
      {"a zip address relative to the manifest", with("zip", "../builds/B1.zip"), {}, ""},
      {"a zip address from the host's root", with("zip", "/builds/B1.zip"), {}, ""},
      {"a zip address of another scheme", with("zip", "ftp://h.example/B1.zip"), {},
       R"(manifest: the zip address "ftp://h.example/B1.zip" is not an http or https address)"},
      {"a hash that is not one", with("sha256", "sha256:" + b1.sha), {},
       R"(manifest: sha256 "sha256:)" + b1.sha + R"(" is not 64 hex digits)"},
      {"not JSON", "<html>sign in to the network</html>", {}, "manifest: not valid JSON"},
      {"a size with a fraction", sizeWithFraction, {}, R"(manifest: cannot read number "size" as an integer)"},
      {"a body in gzip", manifestJson(b1), {.headers = "Content-Encoding: gzip\r\n"},
       "the host sent the body gzip-coded, which was not asked for"},
      {"an HTTP/0.9 reply", manifestJson(b1), {.raw = manifestJson(b1)},
       "the host answered without an HTTP status line (HTTP/0.9)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    Options o = live();
    o.ManifestURL = host.url("/live/latest.json");
    std::filesystem::remove_all(o.Dir);
    host.serve("/live/latest.json", c.doc);
    host.script("/live/latest.json", c.script);
    host.clearRequests();

    EXPECT_FALSE(runFlow(st(), o));
    const Snapshot s = st().snapshot();
    if (c.phrase.empty()) {
      EXPECT_EQ(s.Phase, PhaseReady) << s.Err.message();
      EXPECT_EQ(host.hits("/builds/B1.zip"), 1);
      continue;
    }
    EXPECT_EQ(s.Phase, PhaseProblem);
    EXPECT_EQ(s.Err.message(),
              "the manifest from " + hostPort() + " was refused (" + c.phrase + "): nothing is installed yet");
    EXPECT_EQ(host.hits("/live/latest.json"), 1);
    EXPECT_EQ(host.hits("/builds/B1.zip"), 0);
  }
}

TEST_F(FlowScenario, CancelDuringTheLauncherUpdateLeavesPhaseOne) {
  const Pub b1 = publish("B1");
  installByHand(live(), b1);
  announce(withLauncher(b1, next, next));
  host.script("/launcher", Script{.times = -1, .neverAnswer = true});
  auto flow = std::async(std::launch::async, [&] { return runFlow(st(), live()); });
  const Finally stop = cancelOnExit();
  ASSERT_TRUE(eventually([&] { return host.hits("/launcher") == 1; }));
  st().cancelWork();
  EXPECT_FALSE(flow.get());
  EXPECT_EQ(st().snapshot().Phase, PhaseUpdatingLauncher);
  EXPECT_EQ(phases(), (std::vector<Phase>{PhaseChecking, PhaseUpdatingLauncher}));
  EXPECT_EQ(countOf(log(), "flow on live cancelled during the launcher update\n"), 1) << log();
  EXPECT_EQ(slurp(base.Self), "old launcher");
  EXPECT_TRUE(sim.waitForTickers(1, 5s));
}

#ifndef _WIN32  // shell scripts stand for the launchers
TEST_F(FlowScenario, NewerLauncherReplacesThisOneAndTheFlowEnds) {
  const Pub b1 = publish("B1"), b2 = publish("B2");
  installByHand(live(), b1);
  // The served launcher is a real script answering the promised version to the probe.
  announce(withLauncher(b2, next, next));
  struct Started {
    std::filesystem::path exe, folder;
    std::vector<std::string> args;
  };
  std::optional<Started> started;
  startLauncherProcessFunc = [&](const std::filesystem::path& exe, const std::vector<std::string>& args,
                                 const std::filesystem::path& folder, int*) {
    started = Started{exe, folder, args};
    return Error();
  };
  // The stand-in started nothing that could mark itself healthy: it counts as healthy.
  awaitLauncherHealthyFunc = [](const std::filesystem::path&, const std::string&, Duration, int) { return true; };

  EXPECT_TRUE(runFlow(st(), live()));
  const Snapshot s = st().snapshot();
  EXPECT_EQ(s.Phase, PhaseInGame);
  EXPECT_EQ(s.Note, "launcher updated to " + next);
  EXPECT_EQ(phases(), (std::vector<Phase>{PhaseChecking, PhaseUpdatingLauncher, PhaseInGame}));
  ASSERT_TRUE(started);
  EXPECT_EQ(started->exe, base.Self);
  EXPECT_EQ(started->folder, base.Self.parent_path());
  EXPECT_EQ(started->args, base.SelfArgs);
  EXPECT_EQ(slurp(base.Self), launcherScript(next));
  EXPECT_EQ(slurp(oldLauncherPath(base.Self)), "old launcher") << "kept until the next flow settles";
  EXPECT_EQ(host.hits("/B2.zip"), 0) << "the game is not looked at";
  EXPECT_EQ(sim.liveTickers(), 0) << "no watch for a launcher that ends";
}
#endif

#ifndef _WIN32  // shell scripts stand for the launchers
TEST_F(FlowScenario, LauncherStartedJustAsAChannelSwitchCancelsStillEndsThisOne) {
  const Pub b1 = publish("B1"), b2 = publish("B2");
  installByHand(live(), b1);
  announce(withLauncher(b2, next, next));
  startLauncherProcessFunc = [&](const std::filesystem::path&, const std::vector<std::string>&,
                                 const std::filesystem::path&, int*) {
    st().cancelWork();  // the switch arrives while the new launcher comes up
    return Error();
  };
  awaitLauncherHealthyFunc = [](const std::filesystem::path&, const std::string&, Duration, int) { return true; };
  EXPECT_TRUE(runFlow(st(), live())) << "the new launcher runs: this one must end";
  EXPECT_EQ(st().snapshot().Phase, PhaseInGame);
}
#endif

TEST_F(FlowScenario, CancelDuringTheDownloadKeepsThePartAndTheNextFlowResumesIt) {
  const Pub b1 = publish("B1"), b2 = publish("B2");
  const Options o = live();
  installByHand(o, b1);
  announce(b2);
  host.script("/B2.zip", Script{.trickleMs = 40, .trickleBytes = 8192});
  // The first progress notice of the download is the player switching channels.
  std::atomic<bool> cancelled{false};
  const auto hooked = setHook([&](const Snapshot& s) {
    if (s.Phase == PhaseUpdating && s.Done > 0 && !cancelled.exchange(true)) st().cancelWork();
  });

  EXPECT_FALSE(runFlow(st(), o));
  ASSERT_TRUE(cancelled);
  Snapshot s = st().snapshot();
  EXPECT_EQ(s.Phase, PhaseUpdating);
  EXPECT_EQ(s.Build, "B2");
  EXPECT_GT(s.Done, 0);
  EXPECT_EQ(countOf(log(), "flow on live cancelled during the download (what was fetched stays)\n"), 1) << log();
  const auto part = partPath(o.Dir / "Zorvantis-windows.zip");
  ASSERT_TRUE(std::filesystem::exists(part));
  const auto kept = static_cast<long long>(std::filesystem::file_size(part));
  EXPECT_GT(kept, 0);
  EXPECT_LT(kept, b2.size);
  EXPECT_EQ(readInstalled(o.Dir)->Build, "B1");

  host.clearRequests();
  EXPECT_FALSE(runFlow(st(), o));
  s = st().snapshot();
  EXPECT_EQ(s.Phase, PhaseReady) << s.Err.message();
  const auto reqs = host.requests();
  const auto zip = std::find_if(reqs.begin(), reqs.end(), [](const test::Seen& r) { return r.path == "/B2.zip"; });
  ASSERT_NE(zip, reqs.end());
  EXPECT_EQ(zip->headers.count("range") ? zip->headers.at("range") : "", "bytes=" + std::to_string(kept) + "-");
  EXPECT_EQ(readInstalled(o.Dir)->Build, "B2");
  EXPECT_FALSE(std::filesystem::exists(part));
}

// The player's pause: the transfer stops where it is, the state says paused until the
// next flow, re-checks leave it alone, and the resume asks for the rest by range.
TEST_F(FlowScenario, PauseStopsTheDownloadWhereItIsAndResumeAsksForTheRest) {
  const Pub b1 = publish("B1"), b2 = publish("B2");
  const Options o = live();
  installByHand(o, b1);
  announce(b2);
  // Every request trickles, so that each pause lands while bytes are still coming.
  host.script("/B2.zip", Script{.times = -1, .trickleMs = 40, .trickleBytes = 8192});
  // The click comes on the window's thread, as the first bytes are shown; the
  // second time as soon as the download is planned, before any report.
  std::atomic<int> round{1};
  std::atomic<bool> paused{false};
  std::jthread window;
  const auto hooked = setHook([&](const Snapshot& s) {
    if (s.Phase == PhaseUpdating && (round == 1 ? s.Done > 0 : s.Total > 0) && !paused.exchange(true)) {
      window = std::jthread([this] { st().pauseDownload(); });
    }
  });

  EXPECT_FALSE(runFlow(st(), o));
  ASSERT_TRUE(paused);
  Snapshot s = st().snapshot();
  EXPECT_EQ(s.Phase, PhaseUpdating);
  EXPECT_TRUE(s.Paused);
  EXPECT_EQ(s.Rate, -1);
  EXPECT_EQ(countOf(log(), "download paused by the player\n"), 1) << log();
  const auto part = partPath(o.Dir / "Zorvantis-windows.zip");
  ASSERT_TRUE(std::filesystem::exists(part));
  const auto kept = static_cast<long long>(std::filesystem::file_size(part));
  EXPECT_GT(kept, 0);
  EXPECT_LT(kept, b2.size);
  // Nothing more arrives while paused, and a re-check leaves the paused place alone.
  EXPECT_FALSE(st().check("timer"));
  EXPECT_EQ(static_cast<long long>(std::filesystem::file_size(part)), kept);
  EXPECT_TRUE(st().snapshot().Paused);

  // Paused again before a byte came: the line shows what the partial file holds.
  window = {};
  round = 2;
  paused = false;
  EXPECT_FALSE(runFlow(st(), o));
  ASSERT_TRUE(paused);
  s = st().snapshot();
  EXPECT_TRUE(s.Paused);
  const auto keptAgain = static_cast<long long>(std::filesystem::file_size(part));
  EXPECT_EQ(s.Done, keptAgain);
  EXPECT_GE(keptAgain, kept);
  round = 3;

  host.clearRequests();
  EXPECT_FALSE(runFlow(st(), o));
  s = st().snapshot();
  EXPECT_EQ(s.Phase, PhaseReady) << s.Err.message();
  EXPECT_FALSE(s.Paused);
  const auto reqs = host.requests();
  const auto zip = std::find_if(reqs.begin(), reqs.end(), [](const test::Seen& r) { return r.path == "/B2.zip"; });
  ASSERT_NE(zip, reqs.end());
  EXPECT_EQ(zip->headers.count("range") ? zip->headers.at("range") : "", "bytes=" + std::to_string(keptAgain) + "-");
  EXPECT_EQ(readInstalled(o.Dir)->Build, "B2");

  // At rest there is nothing to pause.
  st().pauseDownload();
  EXPECT_FALSE(st().snapshot().Paused);
  EXPECT_EQ(st().snapshot().Phase, PhaseReady);
}

TEST_F(FlowScenario, FailedGameUpdateKeepsAnInstalledBuildPlaying) {
  const Pub b1 = publish("B1");
  Pub bad = publish("B2");
  bad.sha = std::string(64, 'a');
  struct Case {
    bool installed;
    Phase phase;
    std::string build;
  };
  for (const Case& c : {Case{true, PhaseUpdateFailed, "B1"}, Case{false, PhaseProblem, ""}}) {
    SCOPED_TRACE(c.installed ? "installed" : "nothing installed");
    fresh();
    const Options o = live();
    std::filesystem::remove_all(o.Dir);
    if (c.installed) installByHand(o, b1);
    announce(bad);

    EXPECT_FALSE(runFlow(st(), o));
    const Snapshot s = st().snapshot();
    EXPECT_EQ(s.Phase, c.phase);
    EXPECT_TRUE(hasKind(s.Err, ErrKind::Sha256Mismatch)) << s.Err.message();
    EXPECT_EQ(s.Build, c.build);
    EXPECT_EQ(s.Installed, c.installed);
    EXPECT_EQ(s.Retry + s.Tries + s.Done + s.Total, 0);
    EXPECT_TRUE(contains(log(), "update to B2 failed: " + s.Err.message() + "\n")) << log();
    if (c.installed) {
      EXPECT_EQ(s.Note, "build B2 did not install - build B1 plays as installed");
      ASSERT_TRUE(s.Available);
      EXPECT_EQ(s.Available->Build, "B2");
      EXPECT_EQ(phases(), (std::vector<Phase>{PhaseChecking, PhaseUpdating, PhaseUpdateFailed}));
      EXPECT_EQ(readInstalled(o.Dir)->Build, "B1");
    } else {
      EXPECT_EQ(phases(), (std::vector<Phase>{PhaseChecking, PhaseInstalling, PhaseProblem}));
      EXPECT_FALSE(std::filesystem::exists(o.Dir / "game"));
    }
    EXPECT_TRUE(sim.waitForTickers(1, 5s));
  }
}

// The install takes simulated time: the retry pause goes through the state's clock,
// and the clock moves on from the first progress notice. Seconds round half to even.
TEST_F(FlowScenario, UpdatedBuildIsReadyInWholeSimulatedSeconds) {
  const Pub b1 = publish("B1"), b2 = publish("B2");
  struct Case {
    Duration atProgress;
    bool refusedOnce;  // the first try gets a 503 and the flow waits 3 s to retry
    std::string note;
  };
  const Case cases[] = {
      {500ms, false, "build B2 ready in 0 s"},
      {2500ms, false, "build B2 ready in 2 s"},
      {36600ms, false, "build B2 ready in 37 s"},
      {500ms, true, "build B2 ready in 4 s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    fresh();
    const Options o = live();
    std::filesystem::remove_all(o.Dir);
    installByHand(o, b1);
    leaveOldCopies(o);
    announce(b2);
    if (c.refusedOnce) host.script("/B2.zip", Script{.status = 503});
    std::atomic<bool> moved{false};
    std::atomic<int> retry{0};
    const auto hooked = setHook([&](const Snapshot& s) {
      if (s.Phase == PhaseUpdating && s.Retry > 1) retry = s.Retry;
      if (s.Phase == PhaseUpdating && s.Done > 0 && !moved.exchange(true)) sim.advance(c.atProgress);
    });

    EXPECT_FALSE(runFlow(st(), o));
    const Snapshot s = st().snapshot();
    EXPECT_EQ(s.Phase, PhaseReady) << s.Err.message();
    EXPECT_EQ(s.Note, c.note);
    EXPECT_EQ(phases(), (std::vector<Phase>{PhaseChecking, PhaseUpdating, PhaseReady}));
    EXPECT_TRUE(s.Installed);
    EXPECT_EQ(s.Build, "B2");
    EXPECT_FALSE(s.Available);
    EXPECT_EQ(s.Retry + s.Tries, 0);
    EXPECT_EQ(s.Done, b2.size);
    EXPECT_EQ(readInstalled(o.Dir)->Build, "B2");
    EXPECT_EQ(slurp(o.Dir / "game" / "data" / "version.txt"), "B2");
    expectSettled(o);
    if (c.refusedOnce) {
      EXPECT_EQ(retry, 2);
      const auto notes = notesSeen();
      EXPECT_NE(std::find(notes.begin(), notes.end(), "the download broke (HTTP 503); trying again in 3s (try 2 of 3)"),
                notes.end());
    }
  }
}

TEST_F(FlowScenario, CurrentBuildSettlesAndIsReady) {
  const Pub b1 = publish("B1");
  const Options o = live();
  installByHand(o, b1);
  leaveOldCopies(o);
  announce(b1);
  sim.advance(5s);

  EXPECT_FALSE(runFlow(st(), o));
  const Snapshot s = st().snapshot();
  EXPECT_EQ(s.Phase, PhaseReady);
  EXPECT_EQ(s.Note, "build B1 is current");
  EXPECT_EQ(phases(), (std::vector<Phase>{PhaseChecking, PhaseReady}));
  ASSERT_TRUE(s.Manifest);
  EXPECT_EQ(s.Manifest->Build, "B1");
  EXPECT_EQ(s.Checked.wall, sim.now().wall);
  EXPECT_EQ(s.Channel, "live");
  EXPECT_EQ(s.GameExe, o.Dir / "game" / kExe);
  EXPECT_EQ(readManifestCache(o.Dir)->Build, "B1");
  EXPECT_EQ(host.hits("/B1.zip"), 0);
  expectSettled(o);
  EXPECT_TRUE(sim.waitForTickers(1, 5s));
}

// ---- the launcher's own update inside the flow

#ifndef _WIN32  // shell scripts stand for the launchers
TEST_F(FlowScenario, FailedLauncherUpdateIsPendingBehindTheCurrentBuild) {
  const Pub b1 = publish("B1");
  installByHand(live(), b1);
  const Pub wrong = withLauncher(b1, next, "9.9.9");  // answers another version to the probe
  announce(wrong);

  EXPECT_FALSE(runFlow(st(), live()));
  const std::string why = "the launcher at " + wrong.launcher.url + " is 9.9.9 but the manifest says " + next +
                          ": not updating. Tell Drevo";
  const Snapshot s = st().snapshot();
  EXPECT_EQ(s.Phase, PhaseReady);
  EXPECT_EQ(s.Note, "build B1 is current" + kDot + "launcher " + next + " update pending: " + why);
  EXPECT_EQ(phases(), (std::vector<Phase>{PhaseChecking, PhaseUpdatingLauncher, PhaseReady}));
  EXPECT_EQ(s.Retry + s.Tries, 0);
  EXPECT_TRUE(contains(log(), "launcher update skipped: " + why + "\n")) << log();
  EXPECT_EQ(slurp(base.Self), "old launcher");
  EXPECT_EQ(readAttempt(base.Root).Count, 1);

  // A manifest naming this very launcher ends the attempts.
  Pub same = b1;
  same.launcher = {launcherVersion, wrong.launcher.url, wrong.launcher.sha};
  announce(same);
  EXPECT_FALSE(runFlow(st(), live()));
  EXPECT_EQ(st().snapshot().Note, "build B1 is current");
  EXPECT_FALSE(std::filesystem::exists(attemptPath(base.Root)));
  EXPECT_FALSE(contains(log(), "manifest names launcher")) << log();
}
#endif

TEST_F(FlowScenario, NoSelfUpdateKeepsThisLauncher) {
  const Pub b1 = publish("B1");
  Options o = live();
  o.NoSelf = true;
  installByHand(o, b1);
  announce(withLauncher(b1, next, next));

  EXPECT_FALSE(runFlow(st(), o));
  EXPECT_EQ(st().snapshot().Note, "build B1 is current");
  EXPECT_EQ(phases(), (std::vector<Phase>{PhaseChecking, PhaseReady}));
  EXPECT_EQ(host.hits("/launcher"), 0);
  EXPECT_EQ(countOf(log(), "manifest names launcher " + next + ", this is " + launcherVersion +
                               ": keeping the newer one\n"),
            1)
      << log();

  // Nor does a re-check offer it.
  EXPECT_TRUE(st().check("focus"));
  const Snapshot s = st().snapshot();
  EXPECT_EQ(s.Phase, PhaseReady);
  EXPECT_FALSE(s.Available);
}

// ---- channel switches

// Serves m as the manifest at path, written as a launcher caches it.
void announceManifest(TestHost& host, const Manifest& m, const std::string& path) {
  TempDir scratch;
  writeManifestCache(scratch.path(), m);
  host.serve(path, slurp(manifestCachePath(scratch.path())));
}

// The player clicks PTR, then Live, in one frame while a live flow is held at a step,
// some of which look at their context only between files. The last click wins at
// every step: the ptr flow never runs (its archive is never asked for), the held
// flow stops at its next check or finishes a swap it began, and the state ends on
// live with the live build.
TEST_F(FlowScenario, OfTwoSwitchesInOneFrameTheLastWinsAtEveryStep) {
  struct Case {
    const char* name;
    bool delta;         // the held flow updates B1 to B2 by chunks; else it installs B1
    std::string point;  // a checkpoint of the update, or "checking" or "downloading"
  };
  const std::vector<Case> cases = {
      {"install, fetching the manifest", false, "checking"},
      {"install, downloading", false, "downloading"},
      {"install, unpacking", false, "unpacking"},
      {"install, swapping", false, "swapping"},
      {"delta update, chunks fetched", true, "fetched"},
      {"delta update, building files", true, "building"},
  };
  const Pub p1 = publish("P1", "/ptr");
  announce(p1, "/ptr");
  test::BuildFiles b1files = {{kExe, "#!/bin/sh\necho B1\n"}, {"data/a.pck", test::randomBytes(100000, 1)},
                              {"data/b.pck", test::randomBytes(60000, 2)}};
  test::BuildFiles b2files = b1files;
  b2files["data/a.pck"][5000] ^= 1;
  b2files["data/c.pck"] = test::randomBytes(40000, 3);
  const Manifest b1 = test::publishIndexed(host, "B1", b1files, kExe);
  const Manifest b2 = test::publishIndexed(host, "B2", b2files, kExe);
  const auto saved = installCheckpoint;
  const Finally restore([&] { installCheckpoint = saved; });

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    std::filesystem::remove_all(base.Root);
    if (c.delta) {
      announceManifest(host, b1, "/latest.json");
      ASSERT_FALSE(runFlow(st(), live()));
      ASSERT_EQ(st().snapshot().Build, "B1");
      fresh();
    }
    announceManifest(host, c.delta ? b2 : b1, "/latest.json");
    host.clearRequests();

    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> held{false};
    const auto hold = [&](bool here) {
      if (here && !held.exchange(true)) released.wait();
    };
    bool letGo = false;
    const Finally onExit([&] {
      if (!letGo) release.set_value();
    });
    installCheckpoint = [&](std::string_view at) { hold(at == c.point); };
    const Finally unhook([&] { installCheckpoint = saved; });  // before what it refers to goes
    const auto hooked = setHook([&](const Snapshot& s) {
      if (s.Channel != "live") return;
      hold((c.point == "checking" && s.Phase == PhaseChecking) ||
           (c.point == "downloading" && s.Phase == PhaseInstalling && s.Done > 0));
    });

    auto first = std::async(std::launch::async, [&] { return runFlow(st(), live()); });
    ASSERT_TRUE(eventually([&] { return held.load(); }));
    const std::uint64_t toPtr = st().supersede(), toLive = st().supersede();
    auto ptrFlow = std::async(std::launch::async, [&] { return runFlow(st(), ptr(), toPtr); });
    auto liveFlow = std::async(std::launch::async, [&] { return runFlow(st(), live(), toLive); });
    letGo = true;
    release.set_value();
    EXPECT_FALSE(first.get());
    EXPECT_FALSE(ptrFlow.get());
    EXPECT_FALSE(liveFlow.get());

    EXPECT_EQ(host.hits("/ptr/P1.zip"), 0);
    EXPECT_EQ(host.hits("/ptr/latest.json"), 0) << "the ptr flow never began";
    const Snapshot s = st().snapshot();
    EXPECT_EQ(s.Channel, "live");
    EXPECT_EQ(st().options().Channel, "live");
    EXPECT_EQ(s.Phase, PhaseReady) << s.Err.message();
    EXPECT_EQ(s.Build, c.delta ? "B2" : "B1");
    EXPECT_FALSE(std::filesystem::exists(ptr().Dir / "game"));
    EXPECT_TRUE(contains(log(), "flow on ptr dropped: a later choice replaced it")) << log();
  }
}

// The live feed is slow; the player switches to ptr before it arrives. The ptr feed is
// stored although the ptr flow has long finished; the live one never is, also when
// the switch fails before the ptr flow's first step.
TEST_F(FlowScenario, FeedOfAReplacedFlowNeverReachesTheState) {
  const Pub b1 = publish("B1"), p1 = publish("P1", "/ptr");
  announce(p1, "/ptr");
  host.serve("/news.json", newsJson("live news"));
  host.serve("/ptr/news.json", newsJson("ptr news"));
  for (const bool ptrFails : {false, true}) {
    SCOPED_TRACE(ptrFails ? "the ptr folder cannot be made" : "the ptr flow runs");
    fresh();
    std::filesystem::remove_all(base.Root);
    installByHand(live(), b1);
    if (ptrFails) spit(ptr().Dir, "a file where the ptr folder should be");
    else installByHand(ptr(), p1);
    host.script("/latest.json", Script{.neverAnswer = true});
    host.script("/news.json", Script{.trickleMs = 150, .trickleBytes = 16});
    host.clearRequests();

    auto first = std::async(std::launch::async, [&] { return runFlow(st(), live()); });
    const Finally stop = cancelOnExit();
    ASSERT_TRUE(eventually([&] { return host.hits("/news.json") == 1; }));
    EXPECT_FALSE(runFlow(st(), ptr()));
    EXPECT_FALSE(first.get());
    EXPECT_EQ(st().snapshot().Phase, ptrFails ? PhaseProblem : PhaseReady);
    if (!ptrFails) {
      ASSERT_TRUE(eventually([&] {
        const Snapshot s = st().snapshot();
        return s.News && s.News->Items.at(0).Title == "ptr news";
      }));
    }
    // The live feed arrives (its cache copy is written first), then its task ends.
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(live().Dir / "news.json"); }));
    state.reset();
    const auto titles = newsSeen();
    EXPECT_EQ(std::count(titles.begin(), titles.end(), "ptr news") > 0, !ptrFails);
    EXPECT_EQ(std::count(titles.begin(), titles.end(), "live news"), 0) << "the replaced flow's feed was stored";
  }
}

// ---- signed hosts

// The manifest of p as a signed host publishes it: with its sequence and expiry, and
// the channel it names when given.
std::string signedManifest(const Pub& p, std::int64_t sequence, const std::string& expires,
                           const std::optional<std::string>& channel = std::nullopt) {
  Json j = Json::parse(manifestJson(p));
  if (channel) j["channel"] = *channel;
  j["sequence"] = sequence;
  if (!expires.empty()) j["expires"] = expires;
  return j.dump();
}

std::string rawKey(const SigningKey& k) {
  std::string raw;
  EXPECT_TRUE(decodeBase64(k.publicKey, raw));
  return raw;
}

TEST_F(FlowScenario, SignedManifestIsTakenOnlyWhenATrustedKeySignedItsExactBytesForThisChannelAndItHasNotExpired) {
  const SigningKey a = newSigningKey(), b = newSigningKey(), stranger = newSigningKey();
  const Pub b1 = publish("B1"), b2 = publish("B2");
  enum How { AsSigned, ChangedByte, NoSig, TextSequence };
  const std::string later = "2024-06-01T00:00:00Z", past = "2024-05-31T11:59:59Z";  // the clock reads 12:00
  const std::optional<std::string> none;
  struct Case {
    const char* what;
    std::vector<const SigningKey*> trusted;
    const SigningKey* signer;
    How how;
    std::string expires;
    std::string refusal;  // "" when the manifest is taken
    std::string channel = "live";                    // the channel in force
    std::optional<std::string> named = std::nullopt;  // the manifest's "channel"
    bool installed = true;                            // a build is on disk before the flow
  };
  const std::string bad = "the manifest's signature does not verify";
  const std::string expired = "manifest: expired at " + past + " by this computer's clock";
  const Case cases[] = {
      {"no keys: an unsigned host works as before", {}, nullptr, NoSig, "", ""},
      {"a good signature", {&a}, &a, AsSigned, later, ""},
      {"rotation: the old key", {&a, &b}, &a, AsSigned, "", ""},
      {"rotation: the new key", {&a, &b}, &b, AsSigned, later, ""},
      {"one byte changed after signing", {&a}, &a, ChangedByte, later, bad},
      {"an unknown key", {&a}, &stranger, AsSigned, later, bad},
      {"no .sig beside it", {&a}, &a, NoSig, later, bad},
      {"expired", {&a}, &a, AsSigned, past, expired},
      {"a sequence that is text", {&a}, &a, TextSequence, later,
       R"(manifest: bad json: cannot read string "sequence" as an integer)"},
      {"expired on a first install", {&a}, &a, AsSigned, past, expired, "live", none, false},
      {"a refusal on a first install", {&a}, &stranger, AsSigned, later, bad, "live", none, false},
      // One key signs both channels: the manifest must belong to the one in force.
      {"a live manifest naming its channel", {&a}, &a, AsSigned, later, "", "live", "live"},
      {"the test channel's manifest on live", {&a}, &a, AsSigned, later, R"(manifest: for channel "ptr", not live)",
       "live", "ptr"},
      {"the test channel's manifest on a first live install", {&a}, &a, AsSigned, later,
       R"(manifest: for channel "ptr", not live)", "live", "ptr", false},
      {"a ptr manifest on ptr", {&a}, &a, AsSigned, later, "", "ptr", "ptr"},
      {"the live manifest on ptr", {&a}, &a, AsSigned, later, R"(manifest: for channel "live", not ptr)", "ptr",
       "live"},
      {"a live manifest without channel on ptr", {&a}, &a, AsSigned, later,
       R"(manifest: for channel "live", not ptr)", "ptr", none},
      {"a channel that does not exist", {&a}, &a, AsSigned, later, R"(manifest: for channel "beta", not live)",
       "live", "beta"},
      {"ptr in capitals is no channel", {&a}, &a, AsSigned, later, R"(manifest: for channel "PTR", not ptr)", "ptr",
       "PTR"},
      // Without keys a manifest that names the other channel is refused all the same;
      // one that names none is taken on either, as unsigned hosts have published them.
      {"no keys: the test channel's manifest on live", {}, nullptr, NoSig, "",
       R"(manifest: for channel "ptr", not live)", "live", "ptr"},
      {"no keys: a ptr manifest without channel", {}, nullptr, NoSig, "", "", "ptr", none},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    std::filesystem::remove_all(base.Root);
    // Each case has a folder of its own on the host, so that no .sig lingers.
    const std::string folder = "/case" + std::to_string(++n);
    Options o = base.forChannel(c.channel);
    o.ManifestURL = host.url(folder + "/latest.json");
    for (const SigningKey* k : c.trusted) o.Keys.push_back(rawKey(*k));
    if (c.installed) {
      installByHand(o, b1);
      writeManifestCache(o.Dir, parseManifest(manifestJson(b1)).manifest);
    }
    // A refused manifest also names a newer launcher: it must never be fetched.
    const Pub p = c.refusal.empty() ? b2 : withLauncher(b2, next, next);
    std::string doc = signedManifest(p, 8, c.expires, c.named);
    if (c.how == TextSequence) doc.replace(doc.find("\"sequence\":8"), 12, "\"sequence\":\"8\"");
    const std::string sig = c.signer ? signBytes(c.signer->privatePem, doc).signature : "";
    if (c.how == ChangedByte) {
      const auto at = doc.find(p.launcher.sha);
      ASSERT_NE(at, std::string::npos);
      doc[at] = doc[at] == 'a' ? 'b' : 'a';  // another launcher's hash
    }
    host.serve(folder + "/latest.json", doc);
    if (c.how != NoSig) host.serve(folder + "/latest.json.sig", sig + "\n");
    host.clearRequests();
    const std::size_t mark = log().size();

    EXPECT_FALSE(runFlow(st(), o));
    Snapshot s = st().snapshot();
    if (c.refusal.empty()) {
      EXPECT_EQ(s.Phase, PhaseReady) << s.Note << s.Err.message();
      EXPECT_EQ(readInstalled(o.Dir)->Build, "B2");
      EXPECT_EQ(readInstalled(o.Dir)->Sequence, 8) << "the record keeps the sequence, signed or not";
      EXPECT_EQ(readManifestCache(o.Dir)->Build, "B2");
      EXPECT_EQ(host.hits(folder + "/latest.json.sig"), c.trusted.empty() ? 0 : 1);
      continue;
    }
    const std::string refused = "the manifest from " + hostPort() + " was refused (" + c.refusal + ")";
    EXPECT_TRUE(contains(log().substr(mark), "refused: " + c.refusal)) << log().substr(mark);
    EXPECT_EQ(readManifestSequence(o.Dir), 0) << "a refused manifest raises no sequence";
    EXPECT_EQ(host.hits("/B2.zip"), 0);
    EXPECT_EQ(host.hits("/launcher"), 0) << "the launcher block of a refused manifest is never downloaded";
    if (!c.installed) {
      EXPECT_EQ(s.Phase, PhaseProblem);
      EXPECT_EQ(s.Err.message(), refused + ": nothing is installed yet" +
                                     (c.refusal == expired ? ". Check this computer's clock, then try again" : ""));
      EXPECT_FALSE(std::filesystem::exists(o.Dir / "game"));
      continue;
    }
    EXPECT_EQ(s.Phase, PhaseOffline);
    EXPECT_EQ(s.Note, "offline: " + refused + " - build B1 plays as installed");
    EXPECT_TRUE(playable(s));
    EXPECT_EQ(readInstalled(o.Dir)->Build, "B1");
    EXPECT_EQ(readManifestCache(o.Dir)->Build, "B1") << "the cache is not replaced";
    // A re-check meets the same refusal and offers nothing.
    EXPECT_TRUE(st().check("test"));
    s = st().snapshot();
    EXPECT_FALSE(s.Available);
    EXPECT_EQ(s.Phase, PhaseOffline);
    EXPECT_EQ(s.Note, refused + " - build B1 plays as installed");
    EXPECT_EQ(host.hits("/B2.zip"), 0);
  }
}

TEST_F(FlowScenario, ReplayedOlderSignedManifestIsRefusedAndARollbackComesUnderANewSequence) {
  const SigningKey k = newSigningKey();
  const Pub b1 = publish("B1"), b2 = publish("B2");
  Options o = live();
  o.Keys = {rawKey(k)};
  installByHand(o, b1);
  const auto serveSigned = [&](const Pub& p, std::int64_t sequence) {
    const std::string doc = signedManifest(p, sequence, "");
    host.serve("/latest.json", doc);
    host.serve("/latest.json.sig", signBytes(k.privatePem, doc).signature);
  };

  serveSigned(b2, 2);
  EXPECT_FALSE(runFlow(st(), o));
  EXPECT_EQ(st().snapshot().Phase, PhaseReady);
  EXPECT_EQ(readManifestSequence(o.Dir), 2);

  serveSigned(b1, 1);  // the older manifest, validly signed, replayed
  EXPECT_FALSE(runFlow(st(), o));
  Snapshot s = st().snapshot();
  EXPECT_EQ(s.Phase, PhaseOffline);
  EXPECT_EQ(s.Note, "offline: the manifest from " + hostPort() +
                        " was refused (manifest: older than one already seen) - build B2 plays as installed");
  EXPECT_EQ(readManifestCache(o.Dir)->Build, "B2") << "the cache keeps the newer one";
  EXPECT_EQ(readInstalled(o.Dir)->Build, "B2");
  EXPECT_EQ(readManifestSequence(o.Dir), 2);

  serveSigned(b2, 2);  // the same manifest again is taken
  EXPECT_FALSE(runFlow(st(), o));
  EXPECT_EQ(st().snapshot().Phase, PhaseReady);

  serveSigned(b1, 3);  // a rollback: the old build under a new sequence
  EXPECT_FALSE(runFlow(st(), o));
  s = st().snapshot();
  EXPECT_EQ(s.Phase, PhaseReady) << s.Note;
  EXPECT_EQ(readInstalled(o.Dir)->Build, "B1");
  EXPECT_EQ(readManifestSequence(o.Dir), 3);
}

// The stored sequence is lost or spoiled after B2 was installed from sequence 2: the
// build's record keeps the floor, so B1's older signed manifest is still refused, and
// the next genuine manifest is taken and mends the store.
TEST_F(FlowScenario, ALostSequenceStoreFallsBackOnTheInstalledBuildsRecord) {
  const SigningKey k = newSigningKey();
  const Pub b1 = publish("B1"), b2 = publish("B2");
  const auto serveSigned = [&](const Pub& p, std::int64_t sequence) {
    const std::string doc = signedManifest(p, sequence, "");
    host.serve("/latest.json", doc);
    host.serve("/latest.json.sig", signBytes(k.privatePem, doc).signature);
  };
  const auto store = [](const Options& o) { return o.Dir / "latest.sequence"; };
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path&)> spoil;
    bool mended;               // the next accepted manifest writes the store again (not over a folder)
    bool olderRecord = false;  // B2's record was written by a launcher that kept no sequence
  };
  const Case cases[] = {
      {"deleted", [](const std::filesystem::path& f) { std::filesystem::remove(f); }, true},
      {"garbled", [](const std::filesystem::path& f) { spit(f, "2x"); }, true},
      {"empty", [](const std::filesystem::path& f) { spit(f, ""); }, true},
      {"a lower number", [](const std::filesystem::path& f) { spit(f, "1"); }, true},
      {"a folder",
       [](const std::filesystem::path& f) {
         std::filesystem::remove(f);
         std::filesystem::create_directories(f / "x");
       },
       false},
      // The record takes the sequence once a signed manifest finds its build current.
      {"deleted under an older record", [](const std::filesystem::path& f) { std::filesystem::remove(f); }, true,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    std::filesystem::remove_all(base.Root);
    Options o = live();
    o.Keys = {rawKey(k)};
    installByHand(o, c.olderRecord ? b2 : b1);
    serveSigned(b2, 2);
    EXPECT_FALSE(runFlow(st(), o));
    ASSERT_EQ(readInstalled(o.Dir)->Build, "B2");
    EXPECT_EQ(readInstalled(o.Dir)->Sequence, 2);

    c.spoil(store(o));
    EXPECT_EQ(readManifestSequence(o.Dir), 2) << "the record's number, never 0";
    serveSigned(b1, 1);
    EXPECT_FALSE(runFlow(st(), o));
    const Snapshot s = st().snapshot();
    EXPECT_EQ(s.Phase, PhaseOffline);
    EXPECT_TRUE(contains(s.Note, "(manifest: older than one already seen)")) << s.Note;
    EXPECT_EQ(readInstalled(o.Dir)->Build, "B2") << "no rollback";
    EXPECT_EQ(host.hits("/B1.zip"), 0);

    serveSigned(b2, 3);
    EXPECT_FALSE(runFlow(st(), o));
    EXPECT_EQ(st().snapshot().Phase, PhaseReady);
    EXPECT_EQ(readManifestSequence(o.Dir), 3);
    EXPECT_EQ(readInstalled(o.Dir)->Sequence, 3) << "the current build's record follows the manifest";
    if (c.mended) {
      EXPECT_EQ(slurp(store(o)), "3");
    }
    host.clearRequests();
  }
}

// ---- the watch: how a waiting update travels

TEST_F(WatchScenario, RecheckMovesAWaitingUpdateByThePhaseItFinds) {
  const Pub b1 = publish("B1");
  installByHand(live(), b1);
  announce(b1);
  ASSERT_FALSE(runFlow(st(), live()));
  ASSERT_EQ(st().snapshot().Phase, PhaseReady);
  Pub b2 = publish("B2");
  b2.size = 1048577;

  enum Host { Newer, Same, Down };
  struct Case {
    Phase before;
    Host host;
    Phase after;
    std::string note;  // "" keeps the note set before the re-check
    std::string logged;  // "" for no line
  };
  const std::string waiting = "build B2 (2 MB) is ready to install";
  const std::string current = "build B1 is current";
  const std::string down = "cannot reach " + hostPort() + " (HTTP 503) - build B1 plays as installed";
  const Case cases[] = {
      {PhaseReady, Newer, PhaseUpdateReady, waiting, "re-check (focus): build B2 (2 MB)\n"},
      {PhaseOffline, Newer, PhaseUpdateReady, waiting, "re-check (focus): build B2 (2 MB)\n"},
      {PhaseProblem, Newer, PhaseUpdateReady, waiting, "re-check (focus): build B2 (2 MB)\n"},
      {PhaseUpdateFailed, Newer, PhaseUpdateReady, waiting, "re-check (focus): build B2 (2 MB)\n"},
      {PhaseUpdateReady, Newer, PhaseUpdateReady, waiting, ""},
      {PhaseInGame, Newer, PhaseInGame, "build B2 (2 MB) is ready - it installs when the game closes", ""},
      {PhaseOffline, Same, PhaseReady, current, ""},
      {PhaseUpdateReady, Same, PhaseReady, current, ""},
      {PhaseUpdateFailed, Same, PhaseReady, current, ""},
      {PhaseProblem, Same, PhaseProblem, "", ""},
      {PhaseInGame, Same, PhaseInGame, "", ""},
      {PhaseReady, Down, PhaseReady, down, "re-check (focus): "},
      {PhaseOffline, Down, PhaseOffline, down, "re-check (focus): "},
      {PhaseUpdateReady, Down, PhaseUpdateReady, down, "re-check (focus): "},
      {PhaseUpdateFailed, Down, PhaseUpdateFailed, down, "re-check (focus): "},
      {PhaseProblem, Down, PhaseProblem, "", "re-check (focus): "},
      {PhaseReady, Same, PhaseReady, current, ""},  // after the failed fetch: the note comes back
      {PhaseReady, Same, PhaseReady, "", ""},
      // A flow cancelled part-way: the update is noted as waiting, nothing more.
      {PhaseUpdating, Newer, PhaseUpdating, "", ""},
      {PhaseChecking, Same, PhaseChecking, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "phase " << c.before << ", host " << c.host);
    const Error stale = Error::make("an earlier error");
    st().set([&](State::Fields& f) {
      f.Phase = c.before;
      f.Note = "the note before";
      f.Err = stale;
    });
    if (c.host == Newer) announce(b2);
    if (c.host == Same) announce(b1);
    if (c.host == Down) host.script("/latest.json", Script{.status = 503});
    const std::size_t mark = log().size();
    sim.advance(1s);

    EXPECT_TRUE(st().check("focus"));
    const Snapshot s = st().snapshot();
    EXPECT_EQ(s.Phase, c.after);
    EXPECT_EQ(s.Note, c.note.empty() ? "the note before" : c.note);
    const std::string lines = log().substr(mark);
    if (c.logged.empty()) EXPECT_FALSE(contains(lines, "re-check")) << lines;
    else EXPECT_EQ(countOf(lines, c.logged), 1) << lines;
    if (c.host == Down) {
      EXPECT_TRUE(hasKind(s.CheckErr, ErrKind::HttpStatus));
      EXPECT_EQ(s.Err.message(), stale.message());
      continue;
    }
    EXPECT_TRUE(s.CheckErr.ok());
    EXPECT_EQ(s.Checked.wall, sim.now().wall);
    EXPECT_EQ(s.Manifest->Build, c.host == Newer ? "B2" : "B1");
    EXPECT_EQ(s.Build, "B1");
    if (c.host == Newer) {
      ASSERT_TRUE(s.Available);
      EXPECT_EQ(s.Available->Build, "B2");
    } else {
      EXPECT_FALSE(s.Available);
    }
    const bool cleared = c.after == PhaseUpdateReady || (c.after == PhaseReady && c.before != PhaseReady);
    EXPECT_EQ(s.Err.ok(), cleared) << s.Err.message();
  }
  EXPECT_EQ(host.hits("/B2.zip"), 0) << "a re-check never downloads";
}

TEST_F(WatchScenario, RecheckThatFindsAnotherBuildFetchesTheNewsAgain) {
  const Pub b1 = publish("B1"), b2 = publish("B2");
  installByHand(live(), b1);
  announce(b1);
  host.serve("/news.json", newsJson("notes up to B1"));
  ASSERT_FALSE(runFlow(st(), live()));
  ASSERT_TRUE(eventually([&] {
    const Snapshot s = st().snapshot();
    return s.News && s.News->Items.at(0).Title == "notes up to B1";
  }));
  host.serve("/news.json", newsJson("notes up to B2"));
  sim.advance(1s);
  ASSERT_TRUE(st().check("focus"));  // the same build: the feed stands
  announce(b2);
  sim.advance(1s);
  ASSERT_TRUE(st().check("focus"));
  EXPECT_TRUE(eventually([&] {
    const Snapshot s = st().snapshot();
    return s.News && s.News->Items.at(0).Title == "notes up to B2";
  }));
  EXPECT_EQ(host.hits("/news.json"), 2);
}

TEST_F(WatchScenario, WaitingBuildInstallsWithApplyUpdate) {
  const Pub b1 = publish("B1"), b2 = publish("B2");
  installByHand(live(), b1);
  announce(b1);
  ASSERT_FALSE(runFlow(st(), live()));
  announce(b2);
  ASSERT_TRUE(st().check("focus"));
  ASSERT_EQ(st().snapshot().Phase, PhaseUpdateReady);

  EXPECT_FALSE(st().ApplyUpdate());
  const Snapshot s = st().snapshot();
  EXPECT_EQ(s.Phase, PhaseReady) << s.Err.message();
  EXPECT_EQ(s.Note, "build B2 ready in 0 s");
  EXPECT_FALSE(s.Available);
  EXPECT_EQ(readInstalled(live().Dir)->Build, "B2");
  EXPECT_EQ(host.hits("/B2.zip"), 1);
}

TEST_F(WatchScenario, UpdatePressedDuringAReCheckIsCarriedOut) {
  const Pub b1 = publish("B1"), b2 = publish("B2");
  installByHand(live(), b1);
  announce(b1);
  ASSERT_FALSE(runFlow(st(), live()));
  announce(b2);
  ASSERT_TRUE(st().check("focus"));
  ASSERT_EQ(st().snapshot().Phase, PhaseUpdateReady);

  // The host goes silent for the next re-check; UPDATE is pressed while it waits.
  host.script("/latest.json", Script{.neverAnswer = true});
  auto recheck = std::async(std::launch::async, [&] { return st().check("focus"); });
  ASSERT_TRUE(eventually([&] { return host.hits("/latest.json") == 3; }));
  EXPECT_FALSE(st().ApplyUpdate());
  EXPECT_TRUE(recheck.get());
  const Snapshot s = st().snapshot();
  EXPECT_EQ(s.Phase, PhaseReady) << s.Err.message();
  EXPECT_EQ(readInstalled(live().Dir)->Build, "B2");
  EXPECT_EQ(host.hits("/B2.zip"), 1);
  EXPECT_EQ(countOf(log(), "update pressed during a re-check: the re-check gives way\n"), 1) << log();
}

TEST_F(WatchScenario, UpdateWaitsWhileTheGameRunsAndIsOfferedWhenItEnds) {
  const Pub b1 = publish("B1");
  Pub b2 = publish("B2");
  b2.size = 0;
  installByHand(live(), b1);
  announce(b1);
  ASSERT_FALSE(runFlow(st(), live()));
  const auto game = std::make_shared<const GameRun>(GameRun{0, sim.now(), "B1"});
  st().set([&](State::Fields& f) {
    f.Phase = PhaseInGame;
    f.Game = game;
  });

  announce(b2);
  EXPECT_TRUE(st().check("focus"));
  EXPECT_EQ(st().snapshot().Phase, PhaseInGame);
  EXPECT_EQ(st().snapshot().Note, "build B2 is ready - it installs when the game closes");
  EXPECT_FALSE(st().ApplyUpdate());
  EXPECT_EQ(countOf(log(), "update refused: the game is running\n"), 1);
  EXPECT_EQ(host.hits("/B2.zip"), 0);

  // The game ends: straight to the waiting update, which the follow-up re-check confirms.
  const int fetched = host.hits("/latest.json");
  st().GameExited();
  Snapshot s = st().snapshot();
  EXPECT_EQ(host.hits("/latest.json"), fetched + 1);
  EXPECT_EQ(s.Phase, PhaseUpdateReady);
  EXPECT_EQ(s.Note, "build B2 is ready to install");
  EXPECT_FALSE(s.Game);
  const auto p = phases();
  EXPECT_EQ(std::vector<Phase>(p.end() - 2, p.end()), (std::vector<Phase>{PhaseInGame, PhaseUpdateReady}));

  // Nothing waiting: the game's end turns phase 7 back into 4.
  announce(b1);
  st().set([&](State::Fields& f) {
    f.Phase = PhaseInGame;
    f.Available = nullptr;
    f.Note = "playing";
    f.Game = game;
  });
  st().GameExited();
  s = st().snapshot();
  EXPECT_EQ(s.Phase, PhaseReady);
  EXPECT_EQ(s.Note, "playing");
  EXPECT_FALSE(s.Game);
  EXPECT_EQ(host.hits("/latest.json"), fetched + 2);

  // A game that runs outside phase 7 also refuses the update; its end changes only Game.
  st().set([&](State::Fields& f) {
    f.Phase = PhaseUpdateFailed;
    f.Game = game;
  });
  EXPECT_FALSE(st().ApplyUpdate());
  EXPECT_EQ(countOf(log(), "update refused: the game is running\n"), 2);
  host.script("/latest.json", Script{.status = 503});
  st().GameExited();
  s = st().snapshot();
  EXPECT_EQ(s.Phase, PhaseUpdateFailed);
  EXPECT_FALSE(s.Game);
}

TEST_F(WatchScenario, FailedLauncherIsNotOfferedAgainUntilItsHashChanges) {
  const Pub b1 = publish("B1");
  installByHand(live(), b1);
  announce(withLauncher(b1, next, "9.9.9"));
  ASSERT_FALSE(runFlow(st(), live()));
  ASSERT_EQ(st().snapshot().Phase, PhaseReady);
  ASSERT_EQ(host.hits("/launcher"), 1);

  sim.advance(20s);
  EXPECT_TRUE(st().check("focus"));
  EXPECT_EQ(st().snapshot().Phase, PhaseReady);
  EXPECT_FALSE(st().snapshot().Available);

  announce(withLauncher(b1, next, next));  // the same version, fixed: another hash
  EXPECT_TRUE(st().check("focus"));
  const Snapshot s = st().snapshot();
  EXPECT_EQ(s.Phase, PhaseUpdateReady);
  EXPECT_EQ(s.Note, "launcher " + next + " is ready to install");
  EXPECT_EQ(countOf(log(), "re-check (focus): launcher " + next + "\n"), 1) << log();
  EXPECT_EQ(host.hits("/launcher"), 1) << "a re-check never downloads";
}

TEST_F(WatchScenario, RecheckWaits15sAfterTheFlowBegan) {
  const Pub b1 = publish("B1");
  installByHand(live(), b1);
  announce(b1);
  EXPECT_FALSE(st().check("focus")) << "no flow has run: nothing to re-check";
  ASSERT_FALSE(runFlow(st(), live()));
  ASSERT_EQ(host.hits("/latest.json"), 1);

  sim.advance(10s);
  st().Recheck();  // too soon: nothing starts
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(host.hits("/latest.json"), 1);
  sim.advance(10s);
  st().Recheck();
  ASSERT_TRUE(eventually([&] { return st().snapshot().Checked - t0 == 20s; }));
  const Snapshot s = st().snapshot();
  EXPECT_EQ(s.Phase, PhaseReady);
  EXPECT_EQ(s.Note, "build B1 is current");
  state.reset();  // joins every re-check task
  EXPECT_EQ(host.hits("/latest.json"), 2);
  EXPECT_FALSE(contains(log(), "re-check")) << log();
}

// The flow spends 3 simulated seconds on a retry; the watch counts from its end.
TEST_F(WatchScenario, FirstTimerRecheckComes180sAfterTheFirstFlowFinished) {
  const Pub b1 = publish("B1"), b2 = publish("B2");
  installByHand(live(), b1);
  announce(b2);
  host.script("/B2.zip", Script{.status = 503});
  ASSERT_FALSE(runFlow(st(), live()));
  ASSERT_EQ(st().snapshot().Note, "build B2 ready in 3 s");
  ASSERT_TRUE(sim.waitForTickers(1, 5s));

  Pub b3 = publish("B3");
  b3.size = 0;
  announce(b3);
  sim.advance(179s);  // 182 s after the launcher started
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(host.hits("/latest.json"), 1);
  sim.advance(1s);
  ASSERT_TRUE(eventually([&] { return st().snapshot().Phase == PhaseUpdateReady; }));
  EXPECT_EQ(host.hits("/latest.json"), 2);
  EXPECT_EQ(st().snapshot().Note, "build B3 is ready to install");
  EXPECT_EQ(countOf(log(), "re-check (timer): build B3\n"), 1) << log();

  st().endWatch();
  st().endWatch();  // a second call does nothing
  ASSERT_TRUE(eventually([&] { return sim.liveTickers() == 0; }));
  sim.advance(180s);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(host.hits("/latest.json"), 2);
}

// The watch leaves a pre-load be: stopping it would cost a new request for the
// archive and a rehash of what it holds. The player's re-check stops it, runs, and the
// pre-load goes on after it.
TEST_F(WatchScenario, APreloadGivesWayToTheFocusRecheckButNotToTheTimer) {
  const Pub b1 = publish("B1"), b2 = publish("B2");
  installByHand(live(), b1);
  Json m = Json::parse(manifestJson(b1));
  m["next"] = {{"build", "B2"}, {"zip", b2.zip}, {"size", b2.size}, {"sha256", b2.sha},
               {"releaseAt", "2030-01-20T10:00:00Z"}};
  host.serve("/latest.json", m.dump());
  host.script("/B2.zip", Script{.times = -1, .neverAnswer = true});
  st().autoPreload = true;
  const Finally stop = cancelOnExit();
  ASSERT_FALSE(runFlow(st(), live()));
  ASSERT_TRUE(eventually([&] { return host.hits("/B2.zip") == 1; }));
  ASSERT_TRUE(sim.waitForTickers(1, 5s));
  sim.advance(180s);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(host.hits("/latest.json"), 1) << "the timer's re-check left the pre-load be";
  EXPECT_EQ(host.hits("/B2.zip"), 1);
  EXPECT_TRUE(st().check("focus"));
  EXPECT_EQ(host.hits("/latest.json"), 2);
  EXPECT_TRUE(eventually([&] { return host.hits("/B2.zip") == 2; })) << "the pre-load goes on after it";
}

TEST_F(WatchScenario, RechecksAndApplyUpdateStaySilentWhileADownloadRuns) {
  const Pub b1 = publish("B1"), b2 = publish("B2");
  installByHand(live(), b1);
  announce(b1);
  ASSERT_FALSE(runFlow(st(), live()));
  ASSERT_TRUE(sim.waitForTickers(1, 5s));
  announce(b2);
  host.script("/B2.zip", Script{.neverAnswer = true});
  auto flow = std::async(std::launch::async, [&] { return runFlow(st(), live()); });
  const Finally stop = cancelOnExit();
  ASSERT_TRUE(eventually([&] { return host.hits("/B2.zip") == 1; }));
  const std::size_t mark = log().size();

  EXPECT_FALSE(st().check("focus"));
  EXPECT_FALSE(st().ApplyUpdate());
  sim.advance(180s);  // a watch tick, and the focus throttle has passed
  st().Recheck();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(host.hits("/latest.json"), 2);
  EXPECT_EQ(st().snapshot().Phase, PhaseUpdating);

  st().cancelWork();
  EXPECT_FALSE(flow.get());
  const std::string lines = log().substr(mark);
  EXPECT_FALSE(contains(lines, "re-check")) << lines;
  EXPECT_FALSE(contains(lines, "update refused")) << lines;
}

// ---- many threads

// Two threads switch channels back and forth while others re-check, move the clock
// (so the throttle passes and the watch ticks) and read snapshots. Every snapshot must
// show one channel's facts only, and it all must end.
TEST_F(WatchScenario, SwitchesAndRechecksFromManyThreadsNeitherDeadlockNorMixChannels) {
  const Pub b1 = publish("B1"), p1 = publish("P1", "/ptr");
  installByHand(live(), b1);
  installByHand(ptr(), p1);
  announce(b1);
  announce(p1, "/ptr");
  host.serve("/news.json", newsJson("live news"));
  host.serve("/ptr/news.json", newsJson("ptr news"));
  std::atomic<int> mixed{0};
  const auto check = [&mixed](const Snapshot& s) {
    if (s.Channel.empty()) return;
    if (s.News && s.News->Items.at(0).Title != s.Channel + " news") mixed++;
    if (s.Phase == PhaseReady && s.Build != (s.Channel == "live" ? "B1" : "P1")) mixed++;
  };
  const auto hooked = setHook(check);

  std::mutex doneMu;
  std::condition_variable doneCv;
  bool done = false;
  std::jthread watchdog([&] {
    std::unique_lock lock(doneMu);
    if (!doneCv.wait_for(lock, 90s, [&] { return done; })) {
      std::fprintf(stderr, "switches and re-checks did not end: deadlock\n");
      std::abort();
    }
  });

  const auto until = std::chrono::steady_clock::now() + 3s;
  const auto running = [until] { return std::chrono::steady_clock::now() < until; };
  std::atomic<int> flows{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 2; t++) {
      threads.emplace_back([&, t] {
        for (int i = t; running(); i++) {
          EXPECT_FALSE(runFlow(st(), i % 2 ? ptr() : live()));
          flows++;
        }
      });
    }
    for (int t = 0; t < 2; t++) {
      threads.emplace_back([&] {
        while (running()) {
          st().Recheck();
          (void)st().check("focus");
          std::this_thread::sleep_for(1ms);
        }
      });
    }
    threads.emplace_back([&] {
      while (running()) {
        sim.advance(7s);
        std::this_thread::sleep_for(2ms);
      }
    });
    threads.emplace_back([&] {
      while (running()) check(st().snapshot());
    });
  }
  EXPECT_GT(flows, 0);

  EXPECT_FALSE(runFlow(st(), live()));
  const Snapshot s = st().snapshot();
  EXPECT_EQ(s.Phase, PhaseReady);
  EXPECT_EQ(s.Channel, "live");
  EXPECT_EQ(s.Note, "build B1 is current");
  state.reset();
  {
    std::lock_guard lock(doneMu);
    done = true;
  }
  doneCv.notify_all();
  EXPECT_EQ(mixed, 0);
}

}  // namespace
}  // namespace zorv
