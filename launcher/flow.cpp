#include "launcher/flow.h"

#include <cmath>

#include "launcher/base/jitter.h"
#include "launcher/base/rate.h"
#include "launcher/delta.h"
#include "launcher/gamerun.h"
#include "launcher/lock.h"
#include "launcher/log.h"
#include "launcher/manifest.h"
#include "launcher/news.h"
#include "launcher/os/files.h"
#include "launcher/os/gamebusy.h"
#include "launcher/selfupdate.h"
#include "launcher/update.h"
#include "launcher/version.h"

namespace zorv {

void State::set(const std::function<void(Fields&)>& change) {
  zorv::Phase before, after;
  std::string note;
  Error err;
  {
    std::lock_guard lock(mu_);
    before = f_.Phase;
    change(f_);
    after = f_.Phase;
    if (after != before) {
      note = f_.Note;
      err = f_.Err;
    }
  }
  if (after != before) logf("phase %d -> %d %s %v", static_cast<int>(before), static_cast<int>(after), note, err);
  if (notifyFunc) notifyFunc();
}

void State::quietly(const std::function<void(Fields&)>& change) {
  std::lock_guard lock(mu_);
  change(f_);
}

Snapshot State::snapshot() const {
  std::lock_guard lock(mu_);
  return static_cast<const Snapshot&>(f_);
}

Options State::options() const {
  std::lock_guard lock(mu_);
  return f_.opts;
}

namespace {

State::Work workFor(std::function<void()>& slot, std::mutex& mu) {
  Context ctx = Context::cancellable();
  slot = [ctx] { ctx.cancel(); };
  return State::Work{ctx, [&slot, &mu, ctx] {
                       ctx.cancel();
                       std::lock_guard lock(mu);
                       slot = nullptr;
                     }};
}

}  // namespace

std::optional<State::Work> State::beginWork() {
  std::lock_guard lock(mu_);
  if (f_.switchCount != f_.switchBegun) return std::nullopt;
  return workFor(f_.cancel, mu_);
}

std::optional<State::Work> State::beginFlow(std::uint64_t number) {
  std::lock_guard lock(mu_);
  if (number != f_.switchCount) return std::nullopt;
  f_.switchBegun = number;
  return workFor(f_.cancel, mu_);
}

std::uint64_t State::supersede() {
  std::uint64_t number = 0;
  std::function<void()> cancel;
  {
    std::lock_guard lock(mu_);
    number = ++f_.switchCount;
    cancel = f_.cancel;
  }
  if (cancel) cancel();
  return number;
}

void State::cancelWork() {
  std::function<void()> cancel;
  {
    std::lock_guard lock(mu_);
    cancel = f_.cancel;
  }
  if (cancel) cancel();
}

void State::pauseDownload() {
  bool paused = false;
  set([&](Fields& f) {
    if (f.Phase != PhaseInstalling && f.Phase != PhaseUpdating) return;
    paused = f.Paused = true;
    f.Rate = -1;
    f.Stalled = false;
  });
  if (!paused) return;
  logf("download paused by the player");
  cancelWork();
}

// ---- The update flow ----

namespace {

constexpr const char* kDot = " \xC2\xB7 ";  // " · " between a note and the pending-launcher text

// The speed of the download in progress, measured from its progress reports.
struct Speed {
  std::mutex mu;
  RateMeter meter;  // guarded by mu
  void reset() {
    std::lock_guard lock(mu);
    meter.reset();
  }
};

// The three callbacks the download hooks get: progress (with its speed) and retries
// go into the state, and pauses go through the state's clock. speed starts again
// with each stage and each try.
struct FlowCallbacks {
  ProgressFunc progress;
  RetryFunc retry;
  WaitFunc wait;
  std::shared_ptr<Speed> speed = std::make_shared<Speed>();
};

FlowCallbacks callbacksFor(State& st) {
  FlowCallbacks cb;
  cb.progress = [&st, speed = cb.speed](std::int64_t done, std::int64_t total) {
    const Time now = st.clock().now();
    std::int64_t rate = -1;
    bool stalled = false;
    {
      std::lock_guard lock(speed->mu);
      speed->meter.add(now, done);
      rate = speed->meter.rate(now);
      stalled = speed->meter.stalled(now);
    }
    st.set([&](State::Fields& f) {
      f.Done = done;
      f.Total = total;
      f.Rate = rate;
      f.Stalled = stalled;
    });
  };
  cb.retry = [&st, speed = cb.speed](int failed, Duration wait, const Error& err) {
    speed->reset();
    st.set([&](State::Fields& f) {
      f.Rate = -1;
      f.Stalled = false;
      f.Retry = failed + 1;
      // Whole seconds for the player; the wait itself keeps its spread.
      f.Note = strf("the download broke (%s); trying again in %s (try %d of %d)", describeNetErr(err),
                    std::chrono::round<std::chrono::seconds>(wait), failed + 1, kDownloadTries);
    });
  };
  cb.wait = [&st](Duration d) { st.clock().sleep(d); };
  return cb;
}

// Fetches the feed beside the manifest and stores it, unless a newer flow has begun
// meanwhile (its feed belongs to another channel or another pass).
void startNews(State& st, const Options& o, std::uint64_t flowNumber) {
  st.spawn([&st, url = newsURL(o.ManifestURL), dir = o.Dir, keys = o.Keys, flowNumber] {
    std::shared_ptr<const News> news = fetchNews(url, dir, st.lifetime(), keys);
    if (!news || st.lifetime().cancelled()) return;  // the state is going away
    st.set([&](State::Fields& f) {
      if (f.flowCount == flowNumber) f.News = news;
    });
  });
}

std::string withPending(std::string note, const std::string& pending) {
  if (!pending.empty()) note += kDot + pending;
  return note;
}

// Step 12: a newer launcher. Gives 1 when the new launcher runs, -1 when cancelled,
// 0 to go on with the game (pending receives the failure, if any).
int updateLauncher(const Context& ctx, State& st, const Options& o, const Manifest& m, const FlowCallbacks& cb,
                   std::string& pending) {
  st.set([](State::Fields& f) {
    f.Phase = PhaseUpdatingLauncher;
    f.Done = 0;
    f.Total = 0;
    f.Rate = -1;
    f.Stalled = false;
    f.Retry = 1;
    f.Tries = kDownloadTries;
  });
  st.quietly([](State::Fields& f) { f.launcherSkip.clear(); });
  cb.speed->reset();
  const SelfUpdateResult r =
      selfUpdateHooks(ctx, o.Self, o.root(), m, o.SelfArgs, cb.progress, cb.retry, cb.wait, st.clock());
  // A launcher that was started runs, cancelled or not: this one must end.
  if (r.started) {
    st.set([&](State::Fields& f) {
      f.Phase = PhaseInGame;
      f.Note = "launcher updated to " + m.Launcher.Version;
    });
    return 1;
  }
  if (ctx.cancelled()) {
    logf("flow on %s cancelled during the launcher update", o.Channel);
    return -1;
  }
  if (r.err) {
    logf("launcher update skipped: %v", r.err);
    pending = strf("launcher %s update pending: %s", m.Launcher.Version, r.err.message());
    st.quietly([&](State::Fields& f) { f.launcherSkip = m.Launcher.Sha256; });
    st.set([&](State::Fields& f) {
      f.Note = pending;
      f.Retry = 0;
      f.Tries = 0;
    });
    return 0;
  }
  return 0;
}

// Why the manifest did not arrive, for the notes: the host was out of reach, or it
// answered with a manifest that was refused (signature, sequence, channel, expiry).
std::string whyNoManifest(const Options& o, const Error& err) {
  if (manifestRefused(err)) return strf("the manifest from %s was refused (%s)", hostOf(o.ManifestURL), describeNetErr(err));
  return strf("cannot reach %s (%s)", hostOf(o.ManifestURL), describeNetErr(err));
}

// The error of a first install whose manifest did not arrive, with what the player
// can do about it.
Error firstInstallBlocked(const Options& o, const Error& err) {
  if (hasKind(err, ErrKind::Proxy)) {
    return errorf("cannot reach the download host %s (%s): nothing is installed yet. Check the proxy settings, then "
                  "try again",
                  hostOf(o.ManifestURL), describeNetErr(err));
  }
  if (!manifestRefused(err)) {
    return errorf("cannot reach the download host %s (%s): nothing is installed yet. Check the connection, then try again",
                  hostOf(o.ManifestURL), describeNetErr(err));
  }
  if (hasKind(err, ErrKind::Expired)) {
    return errorf("%s: nothing is installed yet. Check this computer's clock, then try again", whyNoManifest(o, err));
  }
  return errorf("%s: nothing is installed yet", whyNoManifest(o, err));
}

// The installed build is current: its record takes the signed manifest's sequence
// when it holds a lower one (a record an older launcher wrote holds none), so that
// the record keeps the floor should latest.sequence be lost.
void keepSequence(const std::filesystem::path& dir, const Installed& rec, const Manifest& m) {
  if (m.Sequence <= rec.Sequence) return;
  if (Error err = writeInstalled(dir, rec.Build, rec.Sha256, rec.When, "build.json", rec.Index, rec.IndexURL,
                                 m.Sequence)) {
    logf("cannot keep the manifest's sequence in build.json: %v", err);
  }
}

// A download paused before its first report shows what the partial file of this
// build holds, as the resume will go on from there.
void showKept(State& st, const std::filesystem::path& dir, const std::string& sha256) {
  const std::int64_t kept = keptPartBytes(dir / "Zorvantis-windows.zip", sha256);
  if (kept == 0) return;
  st.set([&](State::Fields& f) {
    if (f.Paused && f.Total > 0) f.Done = std::clamp<std::int64_t>(kept, f.Done, f.Total);
  });
}

// The state's view of the manifest's next build: named or not, staged or not. A
// staging that no longer fits the manifest goes. Called under the flow lock.
void noteNext(State& st, const Options& o, const Manifest& m) {
  dropStaleStaging(o.Dir, m);
  const std::optional<Installed> staged = readStaged(o.Dir);
  const bool ready = staged && staged->Build == m.Next.Build && sameHash(staged->Sha256, m.Next.Sha256);
  st.set([&](State::Fields& f) {
    if (f.NextBuild != m.Next.Build) {
      f.NextDone = f.NextTotal = 0;
      f.NextState = Preload::Waiting;
    }
    f.NextBuild = m.Next.Build;
    f.NextReleaseAt = m.Next.ReleaseAt;
    if (ready) f.NextState = Preload::Staged;
    else if (f.NextState == Preload::Staged) f.NextState = Preload::Waiting;
  });
}

// Seconds to whole seconds, an exact half going to the even neighbour.
long long roundHalfEven(double seconds) { return static_cast<long long>(std::nearbyint(seconds)); }

}  // namespace

std::string describeAvailable(const Manifest& m, const std::string& build) {
  if (m.Build == build) return "launcher " + m.Launcher.Version;
  if (m.Size <= 0) return "build " + m.Build;
  // Rounded up, written so that no size can overflow.
  constexpr std::int64_t kMiB = 1048576;
  return strf("build %s (%d MB)", m.Build, m.Size / kMiB + (m.Size % kMiB != 0 ? 1 : 0));
}

bool repairable(const Snapshot& s) {
  return s.Installed && s.Indexed && !s.Game &&
         (s.Phase == PhaseReady || s.Phase == PhaseOffline || s.Phase == PhaseUpdateReady ||
          s.Phase == PhaseUpdateFailed);
}

VerifyReport repairGame(State& st) {
  VerifyReport r;
  std::unique_lock flowLock(st.flowMu, std::try_to_lock);
  if (!flowLock.owns_lock() || !repairable(st.snapshot())) {
    r.err = Error::make("the launcher is busy: try again once it is ready");
    return r;
  }
  std::optional<State::Work> work = st.beginWork();
  if (!work) {
    r.err = Error::make("the launcher is busy: try again once it is ready");
    return r;
  }
  const Options o = st.options();
  if (gameBusy(o.Dir / "game" / utf8Path(o.ExeName))) {
    work->done();
    r.err = Error::make("ZORVANTIS is still running. Close the game, then repair");
    logf("repair refused: %v", r.err);
    return r;
  }
  Phase before = PhaseReady;
  st.set([&](State::Fields& f) {
    before = f.Phase;
    f.Phase = PhaseVerifying;
    f.Done = 0;
    f.Total = 0;
    f.FilesChecked = 0;
    f.FilesTotal = 0;
  });
  logf("repair: checking the installed build");
  const auto checked = [&st](int files, std::int64_t bytes, int ofFiles, std::int64_t ofBytes) {
    st.set([&](State::Fields& f) {
      f.FilesChecked = files;
      f.FilesTotal = ofFiles;
      f.Done = bytes;
      f.Total = ofBytes;
    });
  };
  RateMeter speed;
  const auto repairing = [&st, &speed](int files, int ofFiles, std::int64_t fetched) {
    const Time now = st.clock().now();
    speed.add(now, fetched);
    st.set([&](State::Fields& f) {
      f.Repairing = true;
      f.Done = files;
      f.Total = ofFiles;
      f.Fetched = fetched;
      f.Rate = speed.rate(now);
      f.Stalled = speed.stalled(now);
    });
  };
  r = verifyGame(work->ctx, o.Dir, o.ExeName, 0, o.ManifestURL, checked, repairing);
  logf("repair: %d files checked, %d repaired, %d not repaired, %d bytes fetched %v", r.files, r.repaired,
       r.unrepaired, r.downloaded, r.err);
  st.set([&](State::Fields& f) {
    f.Phase = before;
    f.Done = f.Total = 0;
    f.FilesChecked = f.FilesTotal = 0;
    f.Repairing = false;
    f.Fetched = 0;
    f.Rate = -1;
    f.Stalled = false;
  });
  work->done();
  return r;
}

bool playable(const Snapshot& s) {
  return s.Installed && (s.Phase == PhaseReady || s.Phase == PhaseOffline || s.Phase == PhaseUpdateFailed);
}

void cleanupOld(const std::filesystem::path& self) {
  if (self.empty()) return;
  std::filesystem::path old = self;
  old += ".old";
  (void)removeFile(old);
}

void settled(const Options& o, bool checked) {
  cleanupOld(o.Self);
  cleanupGame(o.Dir, o.ExeName, !checked);
}

void failUpdate(State& st, const std::optional<Installed>& installed, const Manifest& m, const Error& err) {
  logf("update to %s failed: %v", m.Build, err);
  auto available = std::make_shared<const Manifest>(m);
  st.set([&](State::Fields& f) {
    f.Retry = 0;
    f.Tries = 0;
    f.Done = 0;
    f.Total = 0;
    f.Err = err;
    if (installed) {
      f.Phase = PhaseUpdateFailed;
      f.Available = available;
      f.Build = installed->Build;
      f.Installed = true;
      f.Note = strf("build %s did not install - build %s plays as installed", m.Build, installed->Build);
    } else {
      f.Phase = PhaseProblem;
      f.Build.clear();
    }
  });
}

bool flow(const Context& ctx, State& st, const Options& o) {
  // Counted before anything can fail, so that the feed of the flow this one replaces
  // is dropped even when this one ends at the folder.
  std::uint64_t flowNumber = 0;
  st.quietly([&](State::Fields& f) { flowNumber = ++f.flowCount; });
  if (Error err = makeDirs(o.Dir, 0755)) {
    st.set([&](State::Fields& f) {
      f.Phase = PhaseProblem;
      f.Err = errorf("cannot make %s: %w", o.Dir, err);
    });
    return false;
  }
  if (recoverGame(o.Dir, o.ExeName)) logf("recovered game.old into game/ (an update did not finish)");
  const std::filesystem::path exe = o.Dir / "game" / utf8Path(o.ExeName);
  std::optional<Installed> installed = readInstalled(o.Dir);
  const std::string lastRun = readLastRun(o.root());

  st.set([&](State::Fields& f) {
    f.Phase = PhaseChecking;
    f.GameExe = exe;
    f.LastRun = lastRun;
    f.Channel = o.Channel;
    f.Root = o.root();
    f.Build = installed ? installed->Build : "";
    f.Installed = installed.has_value();
    f.Indexed = installed && !installed->Index.empty();
    f.Manifest = nullptr;
    f.News = nullptr;
    f.Available = nullptr;
    f.Note.clear();
    f.Err = Error();
    f.CheckErr = Error();
    f.Done = f.Total = 0;
    f.Retry = f.Tries = 0;
    f.Rate = -1;
    f.Stalled = false;
    f.Paused = false;
    f.Cap = o.MaxRate;
    f.NextBuild.clear();
    f.NextReleaseAt.clear();
    f.NextState = Preload::Waiting;
    f.NextDone = f.NextTotal = 0;
  });
  startNews(st, o, flowNumber);
  st.quietly([&](State::Fields& f) { f.lastCheck = st.clock().now(); });

  ManifestResult fetched = fetchTrustedManifest(ctx, o.ManifestURL, o.Channel, o.Keys, o.Dir, st.clock().now().wall);
  if (ctx.cancelled()) {
    logf("flow on %s cancelled", o.Channel);
    return false;
  }
  if (fetched.err) {
    std::error_code ec;
    const bool playable = installed && std::filesystem::exists(exe, ec) && !ec;
    if (playable) {
      std::shared_ptr<const Manifest> cached;
      // A cache left by a launcher that did not check the channel may name the other
      // one; its server and channel are not this channel's to start the game with.
      if (auto c = readManifestCache(o.Dir); c && manifestChannelFits(c->Channel, o.Channel, !o.Keys.empty())) {
        cached = std::make_shared<const Manifest>(std::move(*c));
      }
      st.set([&](State::Fields& f) {
        f.Phase = PhaseOffline;
        f.CheckErr = fetched.err;
        f.Manifest = cached;
        f.Note = strf("offline: %s - build %s plays as installed", whyNoManifest(o, fetched.err), installed->Build);
      });
      settled(o, false);
      return false;
    }
    st.set([&](State::Fields& f) {
      f.Phase = PhaseProblem;
      f.Installed = false;
      f.Build.clear();
      f.CheckErr = fetched.err;
      f.Err = firstInstallBlocked(o, fetched.err);
    });
    return false;
  }

  const Manifest& m = fetched.manifest;
  writeManifestCache(o.Dir, m);
  const auto manifest = std::make_shared<const Manifest>(m);
  st.set([&](State::Fields& f) {
    f.Manifest = manifest;
    f.Checked = st.clock().now();
    f.CheckErr = Error();
  });
  noteNext(st, o, m);
  if (m.Launcher.Version == launcherVersion) clearAttempts(o.root());

  const FlowCallbacks cb = callbacksFor(st);
  std::string pending;
  if (!o.NoSelf && wantsSelfUpdate(m)) {
    const int launcher = updateLauncher(ctx, st, o, m, cb, pending);
    if (launcher != 0) return launcher > 0;
  } else if (!m.Launcher.Version.empty() && m.Launcher.Version != launcherVersion) {
    logf("manifest names launcher %s, this is %s: keeping the newer one", m.Launcher.Version, launcherVersion);
  }

  if (needsUpdate(installed, m, exe)) {
    // The stage begins once the update knows what it will download: the archive, or
    // only the missing chunks of a delta update.
    UpdateExtras extras;
    extras.keys = o.Keys;
    extras.planned = [&](std::int64_t bytes) {
      cb.speed->reset();
      st.set([&](State::Fields& f) {
        f.Rate = -1;
        f.Stalled = false;
        f.Phase = installed ? PhaseUpdating : PhaseInstalling;
        f.Build = m.Build;
        f.Done = 0;
        f.Total = bytes;
        f.Retry = 1;
        f.Tries = kDownloadTries;
      });
    };
    const Time start = st.clock().now();
    if (Error err = updateGameHooks(ctx, o.Dir, m, o.ExeName, cb.progress, cb.retry, cb.wait, extras)) {
      if (ctx.cancelled()) {
        logf("flow on %s cancelled during the download (what was fetched stays)", o.Channel);
        showKept(st, o.Dir, m.Sha256);
        return false;
      }
      failUpdate(st, installed, m, err);
      return false;
    }
    const double seconds = std::chrono::duration<double>(st.clock().now() - start).count();
    const std::optional<Installed> now = readInstalled(o.Dir);
    st.set([&](State::Fields& f) {
      f.Phase = PhaseReady;
      f.Installed = true;
      f.Indexed = now && !now->Index.empty();
      f.Available = nullptr;
      f.Err = Error();
      f.Retry = 0;
      f.Tries = 0;
      f.Note = withPending(strf("build %s ready in %d s", m.Build, roundHalfEven(seconds)), pending);
    });
    settled(o);
    return false;
  }

  keepSequence(o.Dir, *installed, m);
  st.set([&](State::Fields& f) {
    f.Phase = PhaseReady;
    f.Build = m.Build;
    f.Available = nullptr;
    f.Note = withPending("build " + m.Build + " is current", pending);
  });
  settled(o);
  return false;
}

bool runFlow(State& st, const Options& o) { return runFlow(st, o, st.supersede()); }

bool runFlow(State& st, const Options& o, std::uint64_t number) {
  std::lock_guard flowLock(st.flowMu);
  std::optional<State::Work> work = st.beginFlow(number);
  if (!work) {
    logf("flow on %s dropped: a later choice replaced it", o.Channel);
    return false;
  }
  // The pre-load of the channel left behind goes with it.
  const Options before = st.options();
  if (!before.Dir.empty() && before.Dir != o.Dir) dropStaging(before.Dir);
  st.quietly([&](State::Fields& f) { f.opts = o; });
  const bool replaced = flow(work->ctx, st, o);
  if (!replaced) st.startWatch();
  work->done();
  if (!replaced && st.autoPreload) st.spawn([&st] { preload(st); });
  return replaced;
}

namespace {

// Whether the next build may be pre-loaded now: named, not staged, not the build
// installed, and the installed build current (an update due comes first).
bool preloadWanted(const Snapshot& s) {
  if (s.NextBuild.empty() || !s.Manifest || s.Manifest->Next.Build.empty()) return false;
  if (s.NextState == Preload::Staged || s.Paused || s.Available) return false;
  if (s.Phase != PhaseReady && s.Phase != PhaseInGame) return false;
  return s.Build == s.Manifest->Build && s.Build != s.NextBuild;
}

// The pre-load's pace: while the game this launcher started runs, the shared bucket
// holds it to a quarter of the speed it had before, or the player's cap when lower;
// otherwise to the player's cap. Put back when the pre-load ends.
class PreloadPace {
 public:
  explicit PreloadPace(std::int64_t playerCap) : playerCap_(playerCap) {}
  ~PreloadPace() {
    if (slowed_) downloadBucket().setRate(playerCap_);
  }
  PreloadPace(const PreloadPace&) = delete;
  PreloadPace& operator=(const PreloadPace&) = delete;
  // rate: the pre-load's speed now (-1 when not yet known).
  void follow(bool gameRuns, std::int64_t rate) {
    if (!gameRuns) {
      if (slowed_) {
        downloadBucket().setRate(playerCap_);
        slowed_ = false;
      } else if (rate > 0) {
        fullRate_ = rate;
      }
      return;
    }
    std::int64_t cap = std::max<std::int64_t>((fullRate_ > 0 ? fullRate_ : kUnmeasured) / 4, kMinRateCap);
    if (playerCap_ > 0) cap = std::min(cap, playerCap_);
    if (!slowed_ || cap != downloadBucket().rate()) {
      if (!slowed_) logf("the game runs: pre-loading at %d bytes a second", cap);
      downloadBucket().setRate(cap);
    }
    slowed_ = true;
  }

 private:
  // The speed taken when the game ran from the pre-load's start.
  static constexpr std::int64_t kUnmeasured = std::int64_t{4} << 20;
  const std::int64_t playerCap_;
  std::int64_t fullRate_ = 0;
  bool slowed_ = false;
};

}  // namespace

void preload(State& st) {
  std::unique_lock flowLock(st.flowMu);
  const Snapshot s = st.snapshot();
  if (!preloadWanted(s)) return;
  std::optional<State::Work> begun = st.beginWork();
  if (!begun) return;
  const State::Work& work = *begun;
  const Options o = st.options();
  const Manifest next = releasedManifest(*s.Manifest);
  st.quietly([](State::Fields& f) { f.preloading = true; });
  st.set([&](State::Fields& f) { f.NextState = Preload::Running; });
  logf("pre-loading build %s (releases at %s)", next.Build, s.NextReleaseAt);
  auto pace = std::make_shared<PreloadPace>(o.MaxRate);
  // Slowed from its first byte when the game already runs: a burst at full speed
  // before the first report would fill the socket buffers at the game's cost.
  pace->follow(s.Game != nullptr, -1);
  auto speed = std::make_shared<std::pair<std::mutex, RateMeter>>();
  const ProgressFunc progress = [&st, pace, speed](std::int64_t done, std::int64_t total) {
    const Time now = st.clock().now();
    std::int64_t rate = -1;
    {
      std::lock_guard lock(speed->first);
      speed->second.add(now, done);
      rate = speed->second.rate(now);
    }
    const Snapshot cur = st.snapshot();
    pace->follow(cur.Game != nullptr, rate);
    st.set([&](State::Fields& f) {
      f.NextDone = done;
      f.NextTotal = total;
    });
  };
  const RetryFunc retry = [speed](int, Duration wait, const Error& err) {
    {
      std::lock_guard lock(speed->first);
      speed->second.reset();
    }
    logf("pre-load: the download broke (%s); trying again in %s", describeNetErr(err), wait);
  };
  const WaitFunc wait = [&st](Duration d) { st.clock().sleep(d); };
  UpdateExtras extras;
  extras.keys = o.Keys;
  extras.planned = [&](std::int64_t bytes) {
    {
      std::lock_guard lock(speed->first);
      speed->second.reset();
    }
    st.set([&](State::Fields& f) {
      f.NextDone = 0;
      f.NextTotal = bytes;
    });
  };
  const Error err = preloadGame(work.ctx, o.Dir, next, o.ExeName, progress, retry, wait, extras);
  const bool cancelled = work.ctx.cancelled();
  st.quietly([](State::Fields& f) { f.preloading = false; });
  work.done();
  if (cancelled) {
    logf("pre-load of build %s stopped; it goes on later", next.Build);
    st.set([&](State::Fields& f) {
      if (f.NextBuild == next.Build && f.NextState == Preload::Running) f.NextState = Preload::Waiting;
    });
    return;
  }
  if (err) {
    const bool noRoom = hasKind(err, ErrKind::DiskFull) || err.message().starts_with("not enough free space");
    logf("pre-load of build %s failed: %v", next.Build, err);
    st.set([&](State::Fields& f) {
      if (f.NextBuild == next.Build) f.NextState = noRoom ? Preload::NoRoom : Preload::Failed;
    });
    return;
  }
  logf("build %s is pre-loaded", next.Build);
  st.set([&](State::Fields& f) {
    if (f.NextBuild == next.Build) f.NextState = Preload::Staged;
  });
}

Error startGame(State& st, const std::vector<std::string>& args) {
  const Snapshot s = st.snapshot();
  std::error_code ec;
  if (s.GameExe.empty() || !std::filesystem::exists(s.GameExe, ec)) {
    return errorf("the game is not installed at %s", s.GameExe);
  }
  std::vector<std::string> list = connectArgs(s.Manifest.get(), args);
  if (!list.empty() && list.front() != "--") list.insert(list.begin(), "--");
  const std::filesystem::path root = s.Root.empty() ? s.GameExe.parent_path().parent_path() : s.Root;
  if (Error err = acquireGameLock(root)) return err;
  // A copy started beside the launcher (from its folder, or by a launcher that was
  // ended while it played) holds no lock of ours.
  if (gameBusy(s.GameExe)) {
    releaseGameLock(root);
    return Error::make(std::string(kGameAlreadyRunning));
  }
  const StartResult started = startGameProcess(s.GameExe, list, s.GameExe.parent_path());
  if (started.err) {
    releaseGameLock(root);
    return started.err;
  }
  auto run = std::make_shared<const GameRun>(
      GameRun{started.pid, realClock().now(), s.Build, gameStdoutPath(s.GameExe.parent_path())});
  logf("game started: pid %d, build %s, args %v", started.pid, s.Build, list);
  st.set([&](State::Fields& f) {
    f.Phase = PhaseInGame;
    f.Game = run;
  });
  return Error();
}

// ---- Watching ----

State::~State() {
  life_.cancel();
  endWatch();
  cancelWork();
  if (watchThread_.joinable()) watchThread_.join();
  std::list<Task> tasks;
  {
    std::lock_guard lock(tasksMu_);
    tasks.swap(tasks_);
  }
  for (Task& t : tasks) {
    if (t.thread.joinable()) t.thread.join();
  }
}

void State::spawn(std::function<void()> task) {
  std::lock_guard lock(tasksMu_);
  tasks_.remove_if([](const Task& t) { return t.finished.load(); });
  Task& t = tasks_.emplace_back();
  t.thread = std::jthread([&t, task = std::move(task)] {
    task();
    t.finished = true;
  });
}

void State::startWatch() {
  std::call_once(watchOnce, [this] {
    auto stop = std::make_shared<std::stop_source>();
    {
      std::lock_guard lock(mu_);
      f_.stopWatch = stop;
    }
    // Each span is spread anew (base/jitter.h): launchers that came back from an
    // outage together drift apart instead of asking the host in step for ever.
    std::shared_ptr<Ticker> ticker = clock().tick(spreadWait(kWatchInterval));
    watchThread_ = std::jthread([this, ticker, token = stop->get_token()]() mutable {
      for (;;) {
        const bool ticked = ticker->next(token).has_value();
        ticker->stop();
        if (!ticked) return;
        check("timer");
        ticker = clock().tick(spreadWait(kWatchInterval));
      }
    });
  });
}

void State::endWatch() {
  std::shared_ptr<std::stop_source> stop;
  {
    std::lock_guard lock(mu_);
    stop.swap(f_.stopWatch);
  }
  if (stop) stop->request_stop();
}

void State::Recheck() {
  {
    std::lock_guard lock(mu_);
    if (clock().now() - f_.lastCheck < kRecheckThrottle) return;
  }
  spawn([this] { check("focus"); });
}

void State::GameExited() {
  set([](Fields& f) {
    f.Game = nullptr;
    if (f.Phase != PhaseInGame) return;
    f.Phase = PhaseReady;
    if (f.Available) {
      f.Phase = PhaseUpdateReady;
      f.Note = describeAvailable(*f.Available, f.Build) + " is ready to install";
    }
  });
  check("game exited");
}

bool State::ApplyUpdate() {
  const Snapshot s = snapshot();
  if (s.Phase == PhaseInGame || s.Game) {
    logf("update refused: the game is running");
    return false;
  }
  std::unique_lock flowLock(flowMu, std::try_to_lock);
  if (!flowLock.owns_lock()) {
    // The player's press outranks a re-check: the re-check is cancelled, and the
    // update runs as soon as it has let go, unless a flow begins in between, whose
    // outcome then stands.
    std::function<void()> cancel;
    std::uint64_t flows = 0;
    const char* what = "re-check";
    {
      std::lock_guard lock(mu_);
      if (!f_.checking && !f_.preloading) return false;
      if (f_.preloading) what = "pre-load";
      cancel = f_.cancel;
      flows = f_.flowCount;
    }
    logf("update pressed during a %s: the %s gives way", what, what);
    if (cancel) cancel();
    flowLock.lock();
    std::lock_guard lock(mu_);
    if (f_.flowCount != flows) return false;
  }
  std::optional<Work> work = beginWork();
  if (!work) return false;
  const bool replaced = flow(work->ctx, *this, options());
  work->done();
  return replaced;
}

bool State::check(const std::string& reason) {
  std::unique_lock flowLock(flowMu, std::try_to_lock);
  bool preempted = false;
  if (!flowLock.owns_lock()) {
    // A pre-load gives way to the player's re-check (a focus), and goes on after it.
    // The timer's leaves it be: each stop costs a new request for the archive and a
    // rehash of what it holds, every few minutes of a download that may take hours.
    preempted = true;
    std::function<void()> cancel;
    {
      std::lock_guard lock(mu_);
      if (!f_.preloading || reason == "timer") return false;
      cancel = f_.cancel;
    }
    if (cancel) cancel();
    flowLock.lock();
  }
  // A paused download keeps its place on screen until the player resumes it.
  if (snapshot().Paused) return false;
  const Options o = options();
  if (o.ManifestURL.empty()) return false;
  std::optional<Work> begun = beginWork();
  if (!begun) return false;
  const Work& work = *begun;
  std::string skip;
  std::shared_ptr<const Manifest> before;
  std::uint64_t flowNumber = 0;
  {
    std::lock_guard lock(mu_);
    f_.lastCheck = clock().now();
    f_.checking = true;
    skip = f_.launcherSkip;
    before = f_.Manifest;
    flowNumber = f_.flowCount;
  }
  struct Unmark {
    State& st;
    ~Unmark() { st.quietly([](Fields& f) { f.checking = false; }); }
  } unmark{*this};
  // A pre-load this re-check stopped goes on after it, whatever the host answered. One
  // of a next build the re-check found first waits a moment drawn from kReleaseSpread,
  // so that a fleet of launchers finding it together does not ask the host at once.
  struct GoOn {
    State& st;
    std::unique_lock<std::mutex>& lock;
    const bool wanted;
    Duration delay{0};
    ~GoOn() {
      if (!wanted) return;
      if (lock.owns_lock()) lock.unlock();
      if (!preloadWanted(st.snapshot())) return;
      st.spawn([s = &st, wait = delay] {
        if (wait > Duration::zero() && s->lifetime().sleep(wait)) return;
        preload(*s);
      });
    }
  } goOn{*this, flowLock, autoPreload || preempted};
  ManifestResult fetched = fetchTrustedManifest(work.ctx, o.ManifestURL, o.Channel, o.Keys, o.Dir, clock().now().wall);
  if (work.ctx.cancelled()) {
    work.done();
    return true;
  }
  if (fetched.err) {
    logf("re-check (%s): %v", reason, fetched.err);
    set([&](Fields& f) {
      f.CheckErr = fetched.err;
      if (f.Phase == PhaseReady || f.Phase == PhaseOffline || f.Phase == PhaseUpdateReady ||
          f.Phase == PhaseUpdateFailed) {
        f.Note = strf("%s - build %s plays as installed", whyNoManifest(o, fetched.err), f.Build);
      }
    });
    work.done();
    return true;
  }
  const Manifest& m = fetched.manifest;
  writeManifestCache(o.Dir, m);
  if (!m.Next.Build.empty() && (!before || before->Next.Build != m.Next.Build)) {
    goOn.delay = randomDelay(kReleaseSpread);
  }
  noteNext(*this, o, m);
  // A new build comes with its own notes: the feed the flow fetched ends before it.
  if (!before || before->Build != m.Build) startNews(*this, o, flowNumber);
  const std::optional<Installed> installed = readInstalled(o.Dir);
  const bool gameNews = needsUpdate(installed, m, o.Dir / "game" / utf8Path(o.ExeName));
  const bool launcherNews = !o.NoSelf && wantsSelfUpdate(m) && (skip.empty() || m.Launcher.Sha256 != skip);
  const auto manifest = std::make_shared<const Manifest>(m);
  set([&](Fields& f) {
    const bool failedBefore = bool(f.CheckErr);
    f.Checked = clock().now();
    f.CheckErr = Error();
    f.Manifest = manifest;
    if (installed) {
      f.Build = installed->Build;
      f.Installed = true;
      f.Indexed = !installed->Index.empty();
    }
    if (gameNews || launcherNews) {
      f.Available = manifest;
      const std::string text = describeAvailable(m, f.Build);
      if (f.Phase == PhaseInGame) {
        f.Note = text + " is ready - it installs when the game closes";
      } else if (f.Phase >= PhaseReady) {
        if (f.Phase != PhaseUpdateReady) logf("re-check (%s): %s", reason, text);
        f.Phase = PhaseUpdateReady;
        f.Err = Error();
        f.Note = text + " is ready to install";
      }
      return;
    }
    f.Available = nullptr;
    if (f.Phase == PhaseReady && failedBefore) f.Note = "build " + m.Build + " is current";
    if (f.Phase == PhaseOffline || f.Phase == PhaseUpdateReady || f.Phase == PhaseUpdateFailed) {
      f.Phase = PhaseReady;
      f.Err = Error();
      f.Note = "build " + m.Build + " is current";
    }
  });
  work.done();
  return true;
}

}  // namespace zorv
