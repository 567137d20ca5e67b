// Replacing the running launcher on POSIX systems: the swap by hard link and rename,
// and the probe and the start over posix_spawn.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>
#include <thread>

#include "launcher/os/files.h"
#include "launcher/base/utf8.h"
#include "launcher/base/format.h"
#include "launcher/log.h"
#include "launcher/os/replace.h"

extern char** environ;

namespace zorv {

namespace {

// More standard output than this is read and dropped: a version is a short line.
constexpr std::size_t kProbeOutputLimit = 1 << 16;
// How often the probe looks whether the process has ended.
constexpr auto kProbeTick = std::chrono::milliseconds(10);

// The spawn attributes both starts share: no blocked signals, and SIGPIPE (which
// the launcher ignores, and exec would pass on) back to its default. With group,
// the process also leads a new process group.
class SpawnAttr {
 public:
  explicit SpawnAttr(bool group) {
    posix_spawnattr_init(&attr_);
    sigset_t none, def;
    sigemptyset(&none);
    sigemptyset(&def);
    sigaddset(&def, SIGPIPE);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setsigdefault(&attr_, &def);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (group) {
      flags |= POSIX_SPAWN_SETPGROUP;
      posix_spawnattr_setpgroup(&attr_, 0);
    }
    posix_spawnattr_setflags(&attr_, flags);
  }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr_); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&fa_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
};

// Starts exe (made absolute, since the working folder changes before the exec) with
// args after its name. Gives the process id, or -1 with err set.
pid_t spawnIn(const std::filesystem::path& exe, const std::vector<std::string>& args,
              const std::filesystem::path& folder, posix_spawn_file_actions_t* fa, const SpawnAttr& attr,
              Error& err) {
  std::error_code ec;
  const std::filesystem::path abs = std::filesystem::absolute(exe, ec);
  const std::string program = ec ? exe.string() : abs.string();
  if (!folder.empty()) posix_spawn_file_actions_addchdir_np(fa, folder.c_str());
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargs;
  for (auto& a : argv) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), fa, attr.get(), cargs.data(), environ);
  if (rc != 0) {
    err = osError("start", exe, rc);
    return -1;
  }
  return pid;
}

// Reads what the pipe holds now, keeping up to the output limit. eof turns true
// when every writer has closed it.
void drain(int fd, std::string& out, bool& eof) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, std::min(static_cast<std::size_t>(n), kProbeOutputLimit - std::min(out.size(), kProbeOutputLimit)));
      continue;
    }
    if (n == 0) eof = true;
    if (n < 0 && errno == EINTR) continue;
    return;
  }
}

// Whether the process has ended, without reaping it: while it is not reaped its id
// cannot be reused, so its process group can still be killed safely.
bool hasEnded(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
  return info.si_pid == pid;
}

int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

std::string signalName(int sig) {
  const char* abbrev = ::sigabbrev_np(sig);
  return abbrev ? std::string("SIG") + abbrev : strf("signal %d", sig);
}

}  // namespace

Error replaceRunningExecutable(const std::filesystem::path& self, const std::filesystem::path& fresh,
                               const std::filesystem::path& old, bool& aside) {
  aside = true;
  bool linked = true;
  if (Error err = linkPath(self, old)) {
    // A file system without hard links (exFAT, some shared folders) gets the
    // rename-aside that Windows has, with its moment without S.
    if (renamePath(self, old)) return err;
    linked = false;
  }
  aside = false;
  if (Error err = renamePath(fresh, self)) {
    if (!linked) (void)renamePath(old, self);
    return err;
  }
  const std::filesystem::path folder = self.parent_path();
  // The new launcher is in place: a folder that cannot be flushed does not undo that.
  if (Error err = flushFolder(folder.empty() ? std::filesystem::path(".") : folder)) logf("self-update: %v", err);
  return Error();
}

ProbeResult probeLauncherVersion(const std::filesystem::path& exe, Duration limit) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {"", osError("pipe for", exe, errno)};
  FileActions fa;
  posix_spawn_file_actions_addopen(fa.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(fa.get(), out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(fa.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  Error err;
  const pid_t pid = spawnIn(exe, {"--version"}, exe.parent_path(), fa.get(), SpawnAttr(true), err);
  ::close(out[1]);
  if (pid < 0) {
    ::close(out[0]);
    return {"", err};
  }
  ::fcntl(out[0], F_SETFL, O_NONBLOCK);

  // Collects output until the process ends or the limit passes. The end of the pipe
  // is no sign of the end: something the process started may hold it open.
  const auto until = std::chrono::steady_clock::now() + limit;
  std::string answer;
  bool eof = false, ended = false;
  for (;;) {
    ended = hasEnded(pid);
    drain(out[0], answer, eof);
    if (ended || std::chrono::steady_clock::now() >= until) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{out[0], POLLIN, 0};
    ::poll(&p, eof ? 0 : 1, static_cast<int>(std::min<std::chrono::milliseconds>(left, kProbeTick).count()) + 1);
  }
  ::close(out[0]);
  ::killpg(pid, SIGKILL);  // the process if it still runs, and whatever it started
  const int status = reap(pid);

  if (!ended) return {"", errorf("%s --version gave no answer within %s", exe, limit)};
  if (status < 0) return {"", errorf("%s --version: its exit status was lost", exe)};
  if (WIFSIGNALED(status)) return {"", errorf("%s --version was ended by %s", exe, signalName(WTERMSIG(status)))};
  if (WEXITSTATUS(status) != 0) return {"", errorf("%s --version ended with exit status %d", exe, WEXITSTATUS(status))};
  const std::string_view trimmed = trimAsciiSpace(answer);
  if (trimmed.empty()) return {"", Error::make("empty answer")};
  return {std::string(trimmed), Error()};
}

// The started processes that have not been reaped: only those may be signalled, as
// the id of a reaped one may already name another process. Made once and never
// destroyed: a reaper thread may still wait on its process while this one exits.
namespace {
struct Started {
  std::mutex mu;
  std::set<pid_t> live;  // guarded by mu
};
Started& startedRegistry() {
  static Started* const s = new Started;
  return *s;
}
}  // namespace

Error startLauncherProcess(const std::filesystem::path& exe, const std::vector<std::string>& args,
                           const std::filesystem::path& folder, int* started) {
  FileActions fa;
  Error err;
  Started& reg = startedRegistry();
  std::lock_guard lock(reg.mu);
  const pid_t pid = spawnIn(exe, args, folder, fa.get(), SpawnAttr(false), err);
  if (pid < 0) return err;
  reg.live.insert(pid);
  if (started) *started = static_cast<int>(pid);
  // Nobody waits for the new launcher, but its exit status must still be collected,
  // or it would stay a zombie for as long as this process lives. Until it is
  // collected its id stays its own: the reaper takes the id out of the set, under
  // the lock, before it collects the status.
  try {
    std::thread([pid, &reg] {
      siginfo_t info{};
      while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
      }
      {
        std::lock_guard lock(reg.mu);
        reg.live.erase(pid);
      }
      (void)reap(pid);
    }).detach();
  } catch (const std::system_error& e) {
    logf("self-update: no thread to reap process %d: %s", static_cast<int>(pid), e.what());
  }
  return Error();
}

bool startedProcessRuns(int pid) {
  Started& reg = startedRegistry();
  std::lock_guard lock(reg.mu);
  return reg.live.count(static_cast<pid_t>(pid)) != 0;
}

void endStartedProcess(int pid) {
  Started& reg = startedRegistry();
  std::lock_guard lock(reg.mu);
  if (reg.live.count(static_cast<pid_t>(pid))) (void)::kill(static_cast<pid_t>(pid), SIGKILL);
}

}  // namespace zorv
