// The system's part of replacing the running launcher (see replace_*.cpp): swapping
// the executable file while it runs, asking a downloaded launcher its version, and
// starting the new launcher. The self-update calls them on the flow's thread; each
// is also safe from any other thread, as long as two calls never work on the same
// files at once.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "launcher/base/clock.h"
#include "launcher/base/error.h"

namespace zorv {

// How long the downloaded launcher has to answer --version.
inline constexpr Duration kProbeLimit = std::chrono::seconds(20);

// Puts fresh (S.new, complete and on disk) in the place of the running executable
// self (S), keeping the previous one as old (S.old, which must not exist), with
// every step on disk when this returns. On POSIX S is replaced in one step, so there
// is no moment without a whole S: old is made a second name of S, then fresh is
// renamed over S (where the file system has no hard links, S is renamed aside as on
// Windows). Windows cannot replace a running executable; there S moves aside to old
// and fresh takes its name, each rename written through. On failure aside tells
// whether keeping the old executable failed (S untouched) or placing the new one did
// (S holds the old one again).
Error replaceRunningExecutable(const std::filesystem::path& self, const std::filesystem::path& fresh,
                               const std::filesystem::path& old, bool& aside);

struct ProbeResult {
  std::string answer;  // standard output with surrounding white space trimmed; "" on error
  Error err;
};

// Runs exe with the single argument "--version" in the folder that holds it, its
// standard output captured and standard input and error on the null device. The
// process gets its own process group; when it has ended, or when limit passes first,
// the whole group is killed, so nothing it started outlives the probe. A failed
// start, a status other than 0, an ended limit or an empty answer ("empty answer")
// is an error.
ProbeResult probeLauncherVersion(const std::filesystem::path& exe, Duration limit = kProbeLimit);

// Starts exe with args in folder, sharing this launcher's standard input, output and
// error, and returns without waiting; a background thread reaps the process when it
// ends. Only a failed start is an error. started, when given, receives the process's
// id, for endStartedProcess.
Error startLauncherProcess(const std::filesystem::path& exe, const std::vector<std::string>& args,
                           const std::filesystem::path& folder, int* started = nullptr);

// Whether a process that startLauncherProcess started still runs; false for any other id.
bool startedProcessRuns(int pid);
// Ends a process that startLauncherProcess started, when it still runs; an id it did
// not start (or one that has ended) is left alone.
void endStartedProcess(int pid);

}  // namespace zorv
