// The console face: the update flow with stage lines and a text progress bar, then
// the game, waited for and judged. Runs on the main thread; the change notice may
// run on the flow's, the news task's or the watch's thread, one at a time.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>

#include "launcher/base/utf8.h"
#include "launcher/flow.h"
#include "launcher/gamerun.h"
#include "launcher/log.h"
#include "launcher/main.h"
#include "launcher/manifest.h"
#include "launcher/name.h"
#include "launcher/notes.h"
#include "launcher/os/console.h"
#include "launcher/uistate.h"
#include "launcher/version.h"

namespace zorv {

namespace {

// The longest cause printed after "did not install", in bytes.
constexpr std::size_t kCauseMax = 400;

// The flow's final note as the console prints it. A build that did not install names
// its cause, which the note leaves to the window's status line.
std::string finalNote(const Snapshot& s) {
  if (s.Phase != PhaseUpdateFailed || !s.Err || !s.Available) return s.Note;
  return strf("build %s did not install: %s - build %s plays as installed", s.Available->Build,
              safeText(s.Err.message(), kCauseMax), s.Build);
}

// Prints a stage line when the phase changes and draws the bar during downloads.
// Calls may come from two threads at once; the snapshot is taken under the lock, so
// that two calls apply in the order of the changes they show and the last phase
// seen and the current bar stay together.
class ConsoleNotice {
 public:
  // keys: Enter pauses a download here (a terminal's standard input); the stage line
  // says so.
  explicit ConsoleNotice(bool keys) : keys_(keys) {}
  // Set while the console waits for a pre-load, which then draws a bar.
  std::atomic<bool> nextBar = false;
  void operator()(const State& st) {
    std::lock_guard lock(mu_);
    const Snapshot s = st.snapshot();
    if (s.Phase != lastPhase_) {
      lastPhase_ = s.Phase;
      drawn_ = {-1, -1};
      if (s.Phase == PhaseUpdatingLauncher) {
        say("updating the launcher to %s", s.Manifest ? s.Manifest->Launcher.Version : std::string());
        bar_ = progressBar("launcher");
      } else if (s.Phase == PhaseInstalling) {
        say("installing build %s (%d MB)", s.Build, s.Total / 1048576);
        if (keys_) writeConsole("  Enter pauses the download\n");
        bar_ = progressBar("game    ");
      } else if (s.Phase == PhaseUpdating) {
        say("updating to build %s (%d MB)", s.Build, s.Total / 1048576);
        if (keys_) writeConsole("  Enter pauses the download\n");
        bar_ = progressBar("game    ");
      }
    }
    // The next build's pre-load: a line when how it stands changes, and its own bar
    // when the console waits for it.
    if (!s.NextBuild.empty() && std::pair(s.NextBuild, s.NextState) != lastNext_) {
      lastNext_ = {s.NextBuild, s.NextState};
      nextDrawn_ = -1;
      say("%s", buildFacts(s, std::chrono::system_clock::now()).Next);
    }
    if (nextBar && s.NextState == Preload::Running && s.NextTotal > 0 && s.NextDone != nextDrawn_) {
      nextDrawn_ = s.NextDone;
      nextBar_(s.NextDone, s.NextTotal, "");
    }
    const bool downloading = (s.Phase == PhaseUpdatingLauncher || s.Phase == PhaseInstalling ||
                              s.Phase == PhaseUpdating) && !s.Paused;
    // Every change of the state calls the notice; a bar already on screen is not
    // drawn again (the download reports its last figures twice, for instance).
    // A finished bar has no figures: it stays on screen as it is.
    const std::string figures = transferFigures(s);
    if (downloading && s.Total > 0 && (drawn_ != std::pair(s.Done, s.Total) || figures != drawnFigures_)) {
      drawn_ = {s.Done, s.Total};
      drawnFigures_ = figures;
      bar_(s.Done, s.Total, figures);
    }
  }

 private:
  const bool keys_;
  std::mutex mu_;
  Phase lastPhase_ = PhaseChecking;                              // guarded by mu_
  std::pair<std::int64_t, std::int64_t> drawn_{-1, -1};         // guarded by mu_: the bar on screen
  std::string drawnFigures_;                                     // guarded by mu_: and its figures
  ProgressBar bar_ = progressBar("game    ");                    // guarded by mu_
  std::pair<std::string, Preload> lastNext_{"", Preload::Waiting};  // guarded by mu_: the last line said
  std::int64_t nextDrawn_ = -1;                                  // guarded by mu_
  ProgressBar nextBar_ = progressBar("next    ");                // guarded by mu_
};

// The player's keys while the flow runs on a terminal: Enter pauses a game download
// in progress, and Enter again lets the console go on with it.
class ConsoleKeys {
 public:
  explicit ConsoleKeys(State& st) : st_(st) {
    if (stdinIsTerminal()) reader_ = std::jthread([this](std::stop_token stop) { read(stop); });
  }
  bool active() const { return reader_.joinable(); }
  // Blocks until the player asks to go on.
  void awaitResume() {
    std::unique_lock lock(mu_);
    resumed_.wait(lock, [this] { return resume_; });
    resume_ = false;
  }

 private:
  void read(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      if (!enterPressed(200)) continue;
      const Snapshot s = st_.snapshot();
      if (s.Paused) {
        std::lock_guard lock(mu_);
        resume_ = true;
        resumed_.notify_one();
      } else if ((s.Phase == PhaseInstalling || s.Phase == PhaseUpdating) && (s.Total <= 0 || s.Done < s.Total)) {
        st_.pauseDownload();
      }
    }
  }

  State& st_;
  std::mutex mu_;
  std::condition_variable resumed_;
  bool resume_ = false;  // guarded by mu_
  std::jthread reader_;
};

}  // namespace

ProgressBar progressBar(const std::string& label) { return ProgressBar(label); }

void ProgressBar::operator()(std::int64_t done, std::int64_t total, std::string_view figures) {
  if (total <= 0) return;
  const std::int64_t percent = pct(done, total);
  const std::int64_t filled = std::clamp<std::int64_t>(percent / 4, 0, 25);
  std::string line = strf("\r  %s [%s%s] %3d%%  %d / %d MB", label_, std::string(static_cast<std::size_t>(filled), '#'),
                          std::string(static_cast<std::size_t>(25 - filled), '.'), percent, done / 1048576,
                          total / 1048576);
  line += figures;
  // Columns, not bytes: the figures hold middle dots.
  const auto width = static_cast<std::size_t>(
      std::count_if(line.begin(), line.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
  if (width < width_) line.append(width_ - width, ' ');
  width_ = width;
  if (done >= total) {
    line += '\n';
    width_ = 0;
  }
  drawBar(line);
}

Error runConsoleOpts(const std::vector<std::string>& gameArgs, bool noRun, const Options& o) {
  std::string banner = strf("\n  ZORV//ANTIS launcher %s   CLIMB \xC2\xB7 DIVE \xC2\xB7 HOLD THE SKY.\n", launcherVersion);
  if (o.Channel == "ptr") banner += "  channel PTR (the test build) - " + hideAddressSecrets(o.ManifestURL) + "\n";
  writeConsole(banner + "\n");

  // The notice outlives the state, whose tasks may still call it while it goes away.
  ConsoleNotice notice(stdinIsTerminal());
  State st;
  st.notifyFunc = [&notice, &st] { notice(st); };
  bool replaced = false;
  {
    ConsoleKeys keys(st);
    replaced = runFlow(st, o);
    for (Snapshot paused = st.snapshot(); !replaced && paused.Paused; paused = st.snapshot()) {
      say("download paused at %s - press Enter to go on", progressLine(paused).substr(std::string_view("paused at ").size()));
      keys.awaitResume();
      say("going on with the download");
      replaced = runFlow(st, o);
    }
  }
  if (replaced) {
    say("launcher updated; the new one is running");
    return Error();
  }
  Snapshot s = st.snapshot();
  if (s.Phase == PhaseProblem) return s.Err;
  if (!s.Note.empty()) say("%s", finalNote(s));
  if (noRun) {
    // Nothing else to wait for: the next build is pre-loaded now, in the foreground.
    notice.nextBar = true;
    st.endWatch();
    preload(st);
    notice.nextBar = false;
    say("not starting the game (--no-run)");
    return Error();
  }
  const std::vector<std::string> args = nickArgs(readSettings(s.Root).Name, gameArgs);
  if (Error err = startGame(st, args)) return err;
  say("game started");
  // Pre-loads while the game runs, slowed; ended with the state when the game ends,
  // its download kept for the next start.
  st.spawn([&st] { preload(st); });
  s = st.snapshot();
  const RunFacts facts = waitGame(*s.Game, s.Root);
  say("%s", facts.verdict.sentence);
  st.endWatch();
  return Error();
}

}  // namespace zorv
