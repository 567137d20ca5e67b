// Helpers for tests: temporary folders, whole-file reads and writes, and running a
// real process with its output captured.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zorv::test {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

std::string slurp(const std::filesystem::path& p);
void spit(const std::filesystem::path& p, const std::string& bytes);

struct RunResult {
  int status = -1;  // exit status (on Windows the whole exit code), or -1 when killed by a signal or timed out
  int signal = 0;   // the signal that ended the process; 0 when it exited or timed out
  std::string out, err;
};

struct RunOptions {
  // Environment changes: a value sets the variable, nullopt removes it.
  std::map<std::string, std::optional<std::string>> env;
  std::optional<std::string> stdinText;  // fed through a pipe; nullopt: /dev/null
  std::chrono::seconds timeout{20};
};

// Sets or removes a variable of this process's environment.
void setEnv(const std::string& name, const std::string& value);
void unsetEnv(const std::string& name);

// Runs argv[0] with the arguments, without a shell. DISPLAY and WAYLAND_DISPLAY are
// removed unless opts.env sets them, so no window or box can block a test.
RunResult run(const std::vector<std::string>& argv, const RunOptions& opts = {});

// Starts argv[0] in the background with the environment that run would give it,
// standard input from the null device, standard output and error appended to log.
// Gives its pid; the caller reaps it with waitExit or killChild.
int startBackground(const std::vector<std::string>& argv, const RunOptions& opts, const std::filesystem::path& log);
// Waits up to timeout for the child to end and reaps it: its exit status, -1 when a
// signal ended it, nullopt when it still runs.
std::optional<int> waitExit(int pid, std::chrono::milliseconds timeout);

// Starts a process that sleeps until killed; gives its pid. killChild ends and reaps it.
int startSleeper();
// A lock_racer process for the lock file at path: it takes the lock when a byte
// arrives on toChild, prints "<holder> <error>" on fromChild, and holds on until
// toChild closes. The caller owns both descriptors and reaps the process.
struct LockRacer {
  int pid = 0;
  int toChild = -1, fromChild = -1;
};
LockRacer startLockRacer(const std::filesystem::path& path);
// Starts a process that takes the lock file at path as a launcher does and holds it
// until killChild ends it; gives its pid once it holds the lock.
int holdLock(const std::filesystem::path& path);
void killChild(int pid);

// Text checks for logs and console output.
bool contains(const std::string& text, const std::string& part);
int countOf(const std::string& text, const std::string& part);  // occurrences, overlapping ones too
std::string reEscape(const std::string& s);                      // s as a literal in a regular expression
bool matches(const std::string& text, const std::string& pattern);

// The SHA-256 of bytes as 64 lower-case hex digits.
std::string sha256Of(std::string_view bytes);

// Polls cond every step until it holds or the (real) timeout passes; gives whether it held.
template <class F>
bool eventually(F cond, std::chrono::milliseconds timeout = std::chrono::seconds(20),
                std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}

// Runs a test in a fixed time zone (a POSIX TZ string such as "UTC0" or "XST-2", so
// no zone files are needed) and puts the process's zone back afterwards.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* tz);
  ~ZoneGuard();
  ZoneGuard(const ZoneGuard&) = delete;
  ZoneGuard& operator=(const ZoneGuard&) = delete;
  // Switches to another zone; the destructor still restores the original.
  void use(const char* tz);

 private:
  std::optional<std::string> old_;
};

// A port on 127.0.0.1 where nothing listens (it was free a moment ago).
int closedPort();

// This process's id.
int selfPid();

// The permission bits of p. Windows files have none, so EXPECT_MODE checks nothing there.
unsigned modeOf(const std::filesystem::path& p);
#ifdef _WIN32
#define EXPECT_MODE(path, mode) ((void)(path), (void)(mode))
#else
#define EXPECT_MODE(path, mode) EXPECT_EQ(::zorv::test::modeOf(path), static_cast<unsigned>(mode)) << (path)
#endif

// The launcher executable under test.
std::string launcherExe();

}  // namespace zorv::test
