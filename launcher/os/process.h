// Starting a program without a shell, waiting for it, and reading how it ended: the
// game's process (see process_*.cpp). Safe from any thread; each process has exactly
// one waiter, which reaps it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "launcher/base/error.h"

namespace zorv {

struct StartResult {
  int pid = 0;
  Error err;
};
// Starts exe without a shell: the argument vector as given, standard input from the
// null device, standard output and error into the file output (emptied first; the
// null device when it cannot be opened), cwd as the working folder. Not waited for.
StartResult startProcess(const std::filesystem::path& exe, const std::vector<std::string>& args,
                         const std::filesystem::path& cwd, const std::filesystem::path& output);

// Waits for the process to end and reaps it; false when waiting failed.
bool waitProcess(int pid, int& status);

// How a process ended: its exit code, or -1 and the signal's name ("SIGSEGV").
struct ExitDetail {
  std::int64_t code = 0;
  std::string signal;
};
// status is what waitProcess gave; waited is false when waiting failed (code -1 then).
ExitDetail exitDetail(int status, bool waited);

}  // namespace zorv
