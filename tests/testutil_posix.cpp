// The POSIX forms of the tests' process and environment helpers (see testutil.h).
#include "tests/testutil.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace zorv::test {

namespace {

// The tests run the same on every machine, whatever the shell that started them had
// set: this runs before any test, and every process a test starts inherits it.
// - No proxy: libcurl would send the tests' requests to 127.0.0.1 through it.
// - No session bus folder (XDG_RUNTIME_DIR): without it SDL cannot reach a Wayland
//   desktop, so a test without DISPLAY has no display at all.
// - No SDL, Mesa or GL driver choices, nor unzip options or the stand-in game's and
//   the launcher's own test variables left over from a demo.
// - Files made with the usual umask 022, and the end-of-process signals neither
//   blocked nor ignored.
const bool steadyEnvironment = [] {
  // A key is dropped when it starts with one of these prefixes or equals one of the names below.
  const std::vector<std::string> prefixes = {"SDL_", "MESA_", "LIBGL_", "__GLX_", "GALLIUM_", "ZORVANTIS_FAKEGAME_"};
  const std::vector<std::string> names = {
      "http_proxy", "https_proxy", "HTTPS_PROXY", "HTTP_PROXY", "all_proxy", "ALL_PROXY", "ftp_proxy", "no_proxy",
      "NO_PROXY", "XDG_RUNTIME_DIR", "UNZIP", "ZIPINFO", "ZORVANTIS_CA_BUNDLE", "ZORVANTIS_FRAME_TRACE"};
  // Keys are gathered first and removed afterwards, because unsetenv changes the environ array
  // that the loop walks.
  std::vector<std::string> drop;
  for (char** e = environ; *e; e++) {
    const std::string entry = *e;
    const std::string key = entry.substr(0, entry.find('='));
    bool unwanted = std::find(names.begin(), names.end(), key) != names.end();
    for (const std::string& p : prefixes) unwanted = unwanted || key.rfind(p, 0) == 0;
    if (unwanted) drop.push_back(key);
  }
  for (const std::string& key : drop) ::unsetenv(key.c_str());
  ::umask(022);
  // A blocked or ignored signal stays so across exec, so a child started with SIGTERM ignored
  // would outlive a polite stop. The empty mask and the default actions set here are what children
  // inherit.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) ::signal(sig, SIG_DFL);
  // The value has no use of its own; initialising the constant is what runs the code before main.
  return true;
}();

}  // namespace

// Binds a socket to port 0, which makes the kernel pick a free port, then reads the choice back
// with getsockname. The socket never listens, and it is closed before the number is returned.
int closedPort() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

int selfPid() { return static_cast<int>(::getpid()); }

// Follows symbolic links, and gives 0 when p cannot be read. The mask keeps the set-id and sticky
// bits beside the nine permission bits.
unsigned modeOf(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

void setEnv(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }
void unsetEnv(const std::string& name) { ::unsetenv(name.c_str()); }

namespace {

// Builds a child's environment as "name=value" strings. The two display names start out as
// removals, and the caller's changes overwrite them, so an env with DISPLAY set to ":1" passes
// that on. Inherited entries named in the merged map are left out, then those with a value are
// added, so no name from the map appears twice.
std::vector<std::string> environmentWith(const std::map<std::string, std::optional<std::string>>& changes) {
  std::map<std::string, std::optional<std::string>> all = {{"DISPLAY", std::nullopt},
                                                           {"WAYLAND_DISPLAY", std::nullopt}};
  for (const auto& [k, v] : changes) all[k] = v;
  std::vector<std::string> env;
  for (char** e = environ; *e; e++) {
    const std::string entry = *e;
    const std::string key = entry.substr(0, entry.find('='));
    if (!all.count(key)) env.push_back(entry);
  }
  for (const auto& [k, v] : all) {
    if (v) env.push_back(k + "=" + *v);
  }
  return env;
}

// The pointers lead into the strings of v, so v must outlive the result and stay unchanged. The
// closing null is the end mark that posix_spawn expects of both arrays.
std::vector<char*> cStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

// The child's descriptors are arranged by file actions, which run in the child in the order they
// were added; this process never opens the log itself.
int startBackground(const std::vector<std::string>& argv, const RunOptions& opts, const std::filesystem::path& log) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // Must follow the open of descriptor 1. Both streams then share one open file, so their output
  // lands in the log in the order it was written.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<std::string> args = argv, env = environmentWith(opts.env);
  std::vector<char*> cargs = cStrings(args), cenv = cStrings(env);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, cargs[0], &fa, nullptr, cargs.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  return pid;
}

// Polls waitpid without blocking, through eventually. A successful call reaps the child, so a
// second call for the same pid finds nothing and gives nullopt after the full timeout.
std::optional<int> waitExit(int pid, std::chrono::milliseconds timeout) {
  std::optional<int> result;
  eventually(
      [&] {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) != pid) return false;
        // An exit with 3 gives 3; an end by SIGKILL gives -1.
        result = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return true;
      },
      timeout);
  return result;
}

// Spawns the child on pipes, feeds its input, then collects both outputs in one poll loop until
// they close or the time is up, and reaps it last. Failure to start throws.
RunResult run(const std::vector<std::string>& argv, const RunOptions& opts) {
  int outPipe[2], errPipe[2], inPipe[2] = {-1, -1};
  // Close-on-exec keeps these descriptors out of other children, which could otherwise hold a pipe
  // open. The dup2 actions below make copies without that flag, so this child still gets its three
  // streams.
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (opts.stdinText && ::pipe2(inPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (opts.stdinText) posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0);
  else posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  std::vector<std::string> args = argv;
  std::vector<std::string> env = environmentWith(opts.env);
  auto cargs = cStrings(args);
  auto cenv = cStrings(env);
  pid_t pid;
  const int rc = ::posix_spawn(&pid, cargs[0], &fa, nullptr, cargs.data(), cenv.data());
  // The child's ends are closed here at once, even when the spawn failed. While this process held
  // a write end, the reads below would never reach end of file.
  posix_spawn_file_actions_destroy(&fa);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (inPipe[0] >= 0) ::close(inPipe[0]);
  if (rc != 0) throw std::runtime_error(std::string("spawn: ") + std::strerror(rc));
  if (opts.stdinText) {
    (void)!::write(inPipe[1], opts.stdinText->data(), opts.stdinText->size());
    ::close(inPipe[1]);
  }
  RunResult r;
  // One deadline covers the whole run; the time left is worked out again before each poll, so
  // steady output does not extend it.
  const auto until = std::chrono::steady_clock::now() + opts.timeout;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  int open = 2;
  bool timedOut = false;
  while (open > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      ::kill(pid, SIGKILL);
      break;
    }
    // An interrupted poll goes round again with the time that is then left.
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0) continue;
    for (int i = 0; i < 2; i++) {
      // A hang-up counts as readable too: data still in the pipe is read first, and the read that
      // gives 0 closes that side.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fds[i].fd);
        // poll skips negative descriptors, so the other stream can go on alone.
        fds[i].fd = -1;
        open--;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  // Finds something to close only after a timeout, when the loop left early.
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The timeout is tested first, since the SIGKILL sent above would otherwise be reported as the
  // child's own signal. An exit with 3 gives status 3 and signal 0.
  r.status = (!timedOut && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
  if (!timedOut && WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  return r;
}

// The sleep lasts 60 seconds, so a child that nobody kills still ends. It gets this process's
// environment unchanged, displays included.
int startSleeper() {
  pid_t pid;
  char sleep[] = "/bin/sleep", secs[] = "60";
  char* args[] = {sleep, secs, nullptr};
  if (::posix_spawn(&pid, "/bin/sleep", nullptr, nullptr, args, environ) != 0) throw std::runtime_error("spawn");
  return pid;
}

namespace {
std::mutex holdersMu;
std::map<int, int> holders;  // guarded by holdersMu: a holder's pid, then the pipe that keeps it waiting
}  // namespace

// The racer reads its commands on descriptor 0 and answers on descriptor 1; standard error stays
// this process's own. Close-on-exec matters here, because a copy of toChild in some other child
// would keep the racer waiting after the caller closed it.
LockRacer startLockRacer(const std::filesystem::path& path) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::string exe = LOCK_RACER_EXE, file = path.string();
  char* args[] = {exe.data(), file.data(), nullptr};
  pid_t pid;
  const int rc = ::posix_spawn(&pid, exe.c_str(), &fa, nullptr, args, environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) throw std::runtime_error("spawn");
  return {pid, in[1], out[0]};
}

// Sends the byte that lets the racer go, then blocks until its answer line is complete, so the
// lock is held by the time the pid is returned. An answer that does not start with "0 " counts as
// not taken.
int holdLock(const std::filesystem::path& path) {
  const LockRacer r = startLockRacer(path);
  std::string line;
  char c;
  if (::write(r.toChild, "g", 1) != 1) throw std::runtime_error("write");
  while (::read(r.fromChild, &c, 1) == 1 && c != '\n') line += c;
  ::close(r.fromChild);
  if (line.rfind("0 ", 0) != 0) throw std::runtime_error("the holder did not take " + path.string() + ": " + line);
  std::lock_guard lock(holdersMu);
  // toChild stays open here because closing it would let the racer give up the lock; killChild
  // closes it.
  holders[r.pid] = r.toChild;
  return r.pid;
}

// Serves sleepers, background processes and lock holders alike; a pid not in holders is simply
// killed. The final wait means the process is gone on return.
void killChild(int pid) {
  {
    std::lock_guard lock(holdersMu);
    if (const auto it = holders.find(pid); it != holders.end()) {
      ::close(it->second);
      holders.erase(it);
    }
  }
  ::kill(pid, SIGKILL);
  int status;
  ::waitpid(pid, &status, 0);
}

// old_ stays empty when TZ was unset, so the destructor can tell that from a TZ set to an empty
// text and remove the variable again.
ZoneGuard::ZoneGuard(const char* tz) {
  if (const char* old = std::getenv("TZ")) old_ = old;
  use(tz);
}

ZoneGuard::~ZoneGuard() {
  if (old_) ::setenv("TZ", old_->c_str(), 1);
  else ::unsetenv("TZ");
  ::tzset();
}

// The C library keeps its own reading of TZ, so tzset must follow the change.
void ZoneGuard::use(const char* tz) {
  ::setenv("TZ", tz, 1);
  ::tzset();
}

}  // namespace zorv::test
