// Starting and waiting for the game over posix_spawn and waitpid.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "launcher/os/files.h"
#include "launcher/os/process.h"
#include "launcher/os/regular.h"

// Prepares the child's folder, descriptors and arguments, hands them to posix_spawn, and later
// turns the wait status into an exit code or a signal name. The pid from startProcess goes to
// waitProcess, whose status and result then go together to exitDetail. Nothing is remembered here
// between those calls.
extern char** environ;

namespace zorv {

StartResult startProcess(const std::filesystem::path& exe, const std::vector<std::string>& args,
                         const std::filesystem::path& cwd, const std::filesystem::path& output) {
  StartResult r;
  // Opened without following a link: a link named like the output must not get its
  // target emptied and filled by the game.
  Error outErr;
  const int out = static_cast<int>(openOutputNoFollow(output, outErr));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child runs these actions in the order added, so a relative exe is looked up from cwd.
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (out >= 0) {
    // out itself closes on exec; the copies dup2 makes stay open in the game.
    posix_spawn_file_actions_adddup2(&fa, out, 1);
    posix_spawn_file_actions_adddup2(&fa, out, 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
  }
  std::vector<std::string> argv = {exe.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargs;
  // These pointers reach into argv, so it must not change until the spawn.
  for (auto& a : argv) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, exe.c_str(), &fa, nullptr, cargs.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (out >= 0) ::close(out);  // the game keeps its own copy
  // posix_spawn returns the error number instead of setting errno.
  if (rc != 0) {
    r.err = osError("start", exe, rc);
    return r;
  }
  r.pid = static_cast<int>(pid);
  return r;
}

bool waitProcess(int pid, int& status) {
  for (;;) {
    if (::waitpid(static_cast<pid_t>(pid), &status, 0) >= 0) return true;
    if (errno != EINTR) return false;
  }
}

ExitDetail exitDetail(int status, bool waited) {
  ExitDetail d;
  if (!waited) {
    d.code = -1;
  } else if (WIFEXITED(status)) {
    d.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    d.code = -1;
    // The abbreviation comes without its prefix, so "SEGV" becomes "SIGSEGV"; a real-time signal
    // has none and is given by number.
    const char* abbrev = ::sigabbrev_np(WTERMSIG(status));
    d.signal = abbrev ? std::string("SIG") + abbrev : "signal " + std::to_string(WTERMSIG(status));
  }
  return d;
}

}  // namespace zorv
