// Self-update: replacing the running launcher with the newer one the manifest
// names. The new executable is downloaded beside the running one (S.new), asked for
// its version, and only when it answers the manifest's version is it swapped in
// (S becomes S.old, S.new becomes S) and started with this launcher's arguments;
// the caller then ends this launcher. A small record in the root folder
// (launcher-update.json) counts the attempts per launcher hash, so a new launcher
// that keeps failing to stick is not fetched again and again.
//
// selfUpdateHooks runs on the flow's thread while it holds the flow lock, so two
// self-updates never overlap. The attempt record functions, the version comparison,
// the probe and the start may be called from any thread; the record is read and
// rewritten whole, and only one launcher per root folder writes it (the instance
// lock sees to that). The two replaceable function values are set by tests only,
// before any self-update runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/base/clock.h"
#include "launcher/base/context.h"
#include "launcher/base/error.h"
#include "launcher/os/replace.h"
#include "launcher/update.h"

namespace zorv {

struct Manifest;

// Attempts for one launcher hash older than this no longer count.
inline constexpr Duration kAttemptWindow = std::chrono::minutes(30);
// From this many counted attempts on, the update is refused until the window passes.
inline constexpr int kAttemptLimit = 2;

// Whether version a is newer than b. Both are split at every "."; the first pair of
// parts that differ decides (a missing part is ""): by number when both parts are
// decimal integers with an optional sign (of any length), else by byte-wise text
// order. Equal texts, and texts whose parts never differ, are not newer.
bool newerVersion(std::string_view a, std::string_view b);

// Whether the manifest names a launcher (version and address) newer than this one.
bool wantsSelfUpdate(const Manifest& m);

// S.new: the downloaded launcher (its partial files sit beside it while it downloads).
std::filesystem::path newLauncherPath(const std::filesystem::path& self);
// S.old: the previous launcher after a swap.
std::filesystem::path oldLauncherPath(const std::filesystem::path& self);

// The attempt record, root/launcher-update.json: one line of compact JSON with the
// keys "sha256", "count" and "at" in that order (read without regard to case).
struct updateAttempt {
  std::string Sha;         // the manifest's launcher hash the attempts were made for
  std::int64_t Count = 0;  // attempts counted for Sha since the window began
  Time At;                 // the last attempt (wall reading only); zero in the empty record
};

std::filesystem::path attemptPath(const std::filesystem::path& root);
// The stored record; a missing or undecodable file gives the empty record.
updateAttempt readAttempt(const std::filesystem::path& root);
// The attempts counted for hash: 0 when the record is for another hash or its last
// attempt lies more than kAttemptWindow before clock.now().
std::int64_t attemptsFor(const std::filesystem::path& root, const std::string& hash, const Clock& clock);
// Counts one more attempt for hash at clock.now(), starting from 0 when the stored
// record does not count (see attemptsFor), and rewrites the file. Failures are ignored.
void recordAttempt(const std::filesystem::path& root, const std::string& hash, const Clock& clock);
// Removes the record; errors are ignored.
void clearAttempts(const std::filesystem::path& root);

// The probe and the start selfUpdateHooks uses; the defaults are probeLauncherVersion
// and startLauncherProcess (os/replace.h). Tests put stand-ins here and restore the
// defaults afterwards.
using ProbeFunc = std::function<ProbeResult(const std::filesystem::path& exe)>;
using StartFunc = std::function<Error(const std::filesystem::path& exe, const std::vector<std::string>& args,
                                      const std::filesystem::path& folder, int* started)>;
extern ProbeFunc probeLauncherVersionFunc;
extern StartFunc startLauncherProcessFunc;

// ---- the swap record: a new launcher counts as installed only once it has started
//
// root/launcher-swap.txt, one line: "pending VERSION PID" from the moment the old
// launcher (process PID) swaps VERSION in until the new one has started properly;
// "healthy VERSION PID" once the new launcher (PID) holds the instance lock; "undone
// VERSION" once the previous launcher was put back. Written whole (writeFileAtomic).
std::filesystem::path swapRecordPath(const std::filesystem::path& root);

// How long the old launcher waits for the new one to mark itself healthy.
inline constexpr Duration kHealthyWait = std::chrono::seconds(15);
// Waits up to limit for root's swap record to say "healthy VERSION"; true when it
// does. The default (awaitLauncherHealthy) looks every 50 ms, and stops waiting once
// the process started (from startLauncherProcess; 0 when unknown) has ended. Tests
// whose started launcher is a stand-in replace it, and restore it afterwards.
using HealthyFunc = std::function<bool(const std::filesystem::path& root, const std::string& version, Duration limit,
                                       int started)>;
extern HealthyFunc awaitLauncherHealthyFunc;
bool awaitLauncherHealthy(const std::filesystem::path& root, const std::string& version, Duration limit,
                          int started = 0);

// Called by a launcher that has just taken the instance lock: when the swap record
// says "pending" for this version, the swap is confirmed ("healthy", with this
// process's id).
void markLauncherHealthy(const std::filesystem::path& root, const std::string& version);

// What a starting launcher does about the swap record before it takes the instance
// lock. End: this launcher must end at once (status 0) because the swap that put it
// in place was undone, or because it has just put the previous launcher back (an
// unconfirmed swap whose old launcher no longer waits, as after a power cut) and
// started it with args.
enum class SwapCheck {
  Go = 0,   // carry on
  End = 1,  // end this process
};
SwapCheck checkLauncherSwap(const std::filesystem::path& self, const std::filesystem::path& root,
                            const std::vector<std::string>& args);

struct SelfUpdateResult {
  bool started = false;  // the new launcher is in place and was started: end this one
  Error err;             // why the update did not happen; the old launcher goes on
};

// Replaces self (the running launcher's full path, not empty) with the manifest's
// launcher and starts it with ownArgs in self's folder. Not wanted (see wantsSelfUpdate): not started, no
// error. Refused without a hash, or when kAttemptLimit attempts for the hash were
// counted within kAttemptWindow. A digest mismatch, a launcher that does not answer
// --version, or one that answers another version counts an attempt. Until the swap
// begins, every failure leaves self untouched and S.new removed. After the swap the
// new launcher must mark itself healthy within kHealthyWait; when it does not start,
// exits or hangs, the previous launcher is put back at self the same crash-safe way
// (the record then says "undone") and the error says so: this launcher carries on. progress, retry and
// wait go to downloadRetry; clock dates the attempts.
SelfUpdateResult selfUpdateHooks(const Context& ctx, const std::filesystem::path& self,
                                 const std::filesystem::path& root, const Manifest& m,
                                 const std::vector<std::string>& ownArgs, const ProgressFunc& progress,
                                 const RetryFunc& retry, const WaitFunc& wait, const Clock& clock);

}  // namespace zorv
