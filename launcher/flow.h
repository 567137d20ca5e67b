// The one shared launcher state and its phases.
//
// One State per process holds what the faces show and what the update flow, the
// watch, the game start and the game waiter share. Every change goes through set(),
// which logs phase changes and then calls the change notice; every reader takes a
// snapshot(). Any thread may call every method.
//
// Locks: flowMu lets one flow, re-check or applied update run at a time; mu guards
// the fields for short copies. The order is always flowMu, then mu. Nothing holds mu
// while taking flowMu, while calling the change notice or a cancel function, or
// during network work.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <optional>
#include <thread>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "launcher/base/clock.h"
#include "launcher/base/context.h"
#include "launcher/base/error.h"
#include "launcher/channel.h"

namespace zorv {

struct Manifest;
struct News;
struct GameRun;
struct Installed;
struct VerifyReport;

// The launcher's phase. The numbers are stored, compared and logged: never renumber.
enum Phase : int {
  PhaseChecking = 0,          // a flow has begun and the manifest is being fetched; a new State
  PhaseUpdatingLauncher = 1,  // replacing the launcher; stays 1 when that fails and the game goes on
  PhaseInstalling = 2,        // downloading and installing the first build (nothing installed)
  PhaseUpdating = 3,          // downloading and installing a newer build over the installed one
  PhaseReady = 4,             // the installed build is current
  PhaseOffline = 5,           // the manifest did not answer; the installed build plays as installed
  PhaseProblem = 6,           // nothing can be played; Err says why
  PhaseInGame = 7,            // the game runs, or a newer launcher was started and this one ends
  PhaseUpdateReady = 8,       // a newer build or launcher waits (Available); Play installs it
  PhaseUpdateFailed = 9,      // the newer build did not install; the installed one plays
  PhaseVerifying = 10,        // the player's repair checks the installed build; the phase
                              // before it comes back when it ends
};

// How the pre-load of the channel's next build stands.
enum class Preload : int {
  Waiting = 0,  // not begun (an update is due first, or this face does not pre-load)
  Running = 1,  // downloading or unpacking; NextDone and NextTotal tell how far
  Staged = 2,   // on disk in game.next beside game, ready for its release
  NoRoom = 3,   // the disk cannot hold it
  Failed = 4,   // the last try failed (logged); the next re-check tries again
};

// The public fields of the state: what a snapshot copies.
struct Snapshot {
  zorv::Phase Phase = PhaseChecking;
  std::string Build;                         // the build the player is shown; "" when none
  bool Installed = false;                    // an installed-build record exists
  std::int64_t Done = 0;                     // bytes received in the running download
  std::int64_t Total = 0;                    // its size; -1 when the host gives none
  Error Err;                                 // the error behind phases 6 and 9
  std::shared_ptr<const zorv::News> News;          // the channel's news feed
  std::string Note;                          // one line of status text
  std::shared_ptr<const zorv::Manifest> Manifest;  // last fetched, or its cached copy offline
  std::filesystem::path GameExe;             // the channel's game executable
  std::string LastRun;                       // the last run's problem sentence, or ""
  std::shared_ptr<const zorv::GameRun> Game;       // the game this launcher started, while it runs
  std::string Channel;                       // the channel of the current flow
  std::filesystem::path Root;                // the launcher's root folder
  std::shared_ptr<const zorv::Manifest> Available; // a newer build or launcher waiting to install
  Time Checked;                              // when the manifest last answered; zero = never
  Error CheckErr;                            // the last failed manifest fetch; none after success
  int Retry = 0;                             // the current download try (from 1), 0 when none runs
  int Tries = 0;                             // the tries allowed while a download runs, else 0
  std::int64_t Rate = -1;                    // the running download's bytes a second over the last
                                             // few seconds; -1 until it has run a second
  bool Stalled = false;                      // the running download brought nothing for seconds
  bool Paused = false;                       // the player paused the download where it stands;
                                             // cleared when the next flow begins
  std::int64_t Cap = 0;                      // the download cap in bytes a second; 0 for none
  bool Indexed = false;                      // the installed build has an index: it can be
                                             // checked and repaired file by file
  int FilesChecked = 0;                      // a repair's progress: files checked so far,
  int FilesTotal = 0;                        // of these (Done and Total count their bytes)
  bool Repairing = false;                    // the check is done and the repairs run: Done and
                                             // Total count files repaired of those to repair
  std::int64_t Fetched = 0;                  // bytes the repairs fetched so far (Rate: their speed)
  // The channel's next build, when the manifest names one, and how its pre-load stands.
  std::string NextBuild;                     // "" when the manifest names none
  std::string NextReleaseAt;                 // its release time, RFC 3339
  Preload NextState = Preload::Waiting;      // meaningful while NextBuild is set
  std::int64_t NextDone = 0;                 // bytes the pre-load has of NextTotal
  std::int64_t NextTotal = 0;                // what it downloads; 0 until known
};

class State {
 public:
  // Everything a change may read and write: the public fields and the private ones.
  struct Fields : Snapshot {
    Options opts;                      // the options of the current or last flow
    Time lastCheck;                    // when the last manifest fetch began
    std::function<void()> cancel;      // cancels the work in progress; set by beginWork
    std::string launcherSkip;          // SHA-256 of a launcher whose self-update failed
    std::shared_ptr<std::stop_source> stopWatch;  // stops the watch; made once
    std::uint64_t flowCount = 0;       // flows begun so far; a news task stores its feed only
                                       // while its flow is the latest one
    std::uint64_t switchCount = 0;     // runFlow calls so far: the last one asked for wins
    std::uint64_t switchBegun = 0;     // the number of the runFlow call whose flow began last
    bool checking = false;             // a re-check holds the flow lock
    bool preloading = false;           // a pre-load holds the flow lock
  };

  State() = default;
  // Stops the watch, cancels work in progress and waits for the state's own tasks.
  ~State();
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // Applies change under mu, logs "phase %d -> %d %s %v" when the phase moved, then
  // calls notifyFunc outside the lock. The change must not block, call back into
  // this State or do network work.
  void set(const std::function<void(Fields&)>& change);
  // Applies change under mu without logging or notifying: for the private fields
  // (opts, lastCheck, launcherSkip) that no face shows.
  void quietly(const std::function<void(Fields&)>& change);
  // A copy of the public fields, taken under mu.
  Snapshot snapshot() const;
  // A copy of the current flow's options.
  Options options() const;

  // A new work context for the holder of flowMu, and the function that ends it
  // (cancels the context and forgets it). cancelWork() cancels it meanwhile.
  struct Work {
    Context ctx;
    std::function<void()> done;
  };
  // For a re-check or an applied update: nothing when a runFlow call is waiting for
  // the flow lock, since what it asks for replaces the options this work would use.
  std::optional<Work> beginWork();
  // For the flow of the runFlow call numbered by supersede(): nothing when a later
  // call has been made meanwhile, so that only the last one asked for runs.
  std::optional<Work> beginFlow(std::uint64_t number);
  // Numbers a new runFlow call and cancels the work in progress: the flow that runs
  // stops at its next check, and flows still waiting for the lock end unrun.
  std::uint64_t supersede();
  // Cancels the work in progress, if any; harmless when there is none.
  void cancelWork();
  // The player's pause: a game download in progress (phase 2 or 3) stops where it is,
  // keeping its partial file or fetched chunks, and Paused is set until the next flow
  // begins (which resumes it). Re-checks wait meanwhile. Does nothing in other phases.
  void pauseDownload();

  // ---- Watching for new builds (see the file comment for the locks) ----

  // Starts the watch (a re-check every kWatchInterval), at most once per State.
  void startWatch();
  // Stops the watch; a second call does nothing.
  void endWatch();
  // Asks for a re-check soon, unless the last manifest fetch began less than
  // kRecheckThrottle ago; returns at once.
  void Recheck();
  // The game this launcher started has ended: phase 7 becomes 4, or 8 when an update
  // waits; then a re-check runs on the calling thread.
  void GameExited();
  // Installs the waiting update now (the full flow). Refused while the game runs. A
  // re-check that holds the flow lock gives way: it is cancelled, and the update runs
  // once it has let go; other work keeps the lock, and then this does nothing. True
  // when a newer launcher was started and this process should end.
  bool ApplyUpdate();
  // One re-check of the manifest; never downloads archives. The news feed is fetched
  // again when the manifest names another build than the last one known (or none was
  // known). False when it did not run (the flow lock was taken, or no flow has run yet).
  // A pre-load holding the lock gives way to it, and goes on after it, unless reason is
  // "timer": the watch leaves a pre-load be.
  bool check(const std::string& reason);

  // Runs task on a thread of the state's own, joined when the state goes away.
  void spawn(std::function<void()> task);
  // Cancelled first thing when the state goes away: the state's own tasks pass it
  // to their network work, so that the destructor does not wait for a slow host.
  const Context& lifetime() const { return life_; }

  // The time source: clk when set, else realClock().
  const Clock& clock() const { return clk ? *clk : realClock(); }

  // Constant after construction: set by the face before the first flow starts, never
  // changed afterwards, read without a lock.
  std::function<void()> notifyFunc;
  const Clock* clk = nullptr;
  // Whether flows and re-checks start the pre-load of a next build on a task of their
  // own (the window); the console runs preload() itself.
  bool autoPreload = false;

  // Synchronisation, guarded by nothing.
  std::mutex flowMu;
  std::once_flag watchOnce;

 private:
  struct Task {
    std::atomic<bool> finished{false};
    std::jthread thread;
  };

  const Context life_ = Context::cancellable();

  mutable std::mutex mu_;
  Fields f_;  // guarded by mu_

  std::mutex tasksMu_;
  std::list<Task> tasks_;    // guarded by tasksMu_; finished ones are dropped on the next spawn
  std::jthread watchThread_;  // started inside watchOnce
};

// What starting the game says when a copy started outside this launcher runs.
inline constexpr std::string_view kGameAlreadyRunning =
    "ZORVANTIS is already running. Close it first, or wait for it to end.";

inline constexpr Duration kWatchInterval = std::chrono::seconds(180);
inline constexpr Duration kRecheckThrottle = std::chrono::seconds(15);
// A re-check that finds a next build to pre-load starts it within this long, at a
// moment drawn at random (none while the jitter is off: base/jitter.h).
inline constexpr Duration kReleaseSpread = std::chrono::seconds(30);

// Brings the channel of the options up to date (cancelling and then waiting for any
// work in progress) and starts the watch. True when a newer launcher was started and
// this process should end. Blocks until the flow is over.
bool runFlow(State& st, const Options& o);
// The same for a flow numbered beforehand by st.supersede() on the thread that took
// the player's choice, so that choices count in the order they were made. When a
// later choice has been numbered meanwhile, nothing runs and the result is false.
bool runFlow(State& st, const Options& o, std::uint64_t number);
// The flow itself; the caller holds flowMu and made ctx with beginWork.
bool flow(const Context& ctx, State& st, const Options& o);
// Records a failed game update: phase 9 with the installed build still playing, or
// phase 6 when nothing is installed.
void failUpdate(State& st, const std::optional<Installed>& installed, const Manifest& m, const Error& err);
// Removes what a finished update leaves behind: the replaced launcher (S.old) and
// game.old. A flow that could not ask the host (checked false) keeps what an update
// cut short fetched: that update is still due.
void settled(const Options& o, bool checked = true);
void cleanupOld(const std::filesystem::path& self);
// Starts the installed game with args (the caller's own, then the channel and server
// of the manifest, behind a lone "--") under the game lock; phase 7 and Game set.
// Errors: "the game is not installed at %s", the game lock's, the start's.
Error startGame(State& st, const std::vector<std::string>& args);

// Pre-loads the next build that the current manifest names (preloadGame) when the
// installed build is current and the disk has room, on the calling thread. Waits for
// the flow lock, and gives way to every other work: a flow, the player's update, a
// repair or a re-check cancels it, and what it downloaded stays for its next run. The
// state's Next fields follow it. While the game this launcher started runs, it goes
// at a quarter of the speed it measured before (or the player's cap when lower).
void preload(State& st);

// Whether the player's repair may start: an installed build with an index, no game
// running, and the launcher at rest (phase 4, 5, 8 or 9).
bool repairable(const Snapshot& s);
// The player's repair from the window: checks the installed build against its index
// and repairs what is missing or damaged, as --verify does, on the calling thread.
// The state shows phase 10 meanwhile, with the files and bytes checked, and the phase
// before it afterwards. Refused (checked false, err saying why) when not repairable,
// while a copy of the game runs, or while other work holds the flow lock.
VerifyReport repairGame(State& st);

// The short name of what a waiting manifest brings: "launcher V" when the build is
// the same, else "build B" or "build B (N MB)" with the size rounded up.
std::string describeAvailable(const Manifest& m, const std::string& build);
// Whether the installed build may be played as things stand: a build is installed
// and the phase is 4, 5 or 9 (ready, offline, or a newer build failed to install).
bool playable(const Snapshot& s);

}  // namespace zorv
