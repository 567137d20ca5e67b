// A stand-in for the game, for tests of installing, starting, watching and collecting
// logs. The real game is a Godot export; this program behaves like one as far as the
// launcher can see: it takes engine arguments, then the game's own after a lone "--",
// writes engine-style logs into its per-user folder, runs for a while and ends.
//
// Arguments: everything up to the first lone "--" is engine noise and is ignored. Each
// argument after it (the launcher's --nick=NAME, --channel=ptr, --connect=ADDRESS,
// --port=N, or anything else) is printed to standard output as a line "arg: VALUE".
// Without a "--" the game has no arguments of its own. On Windows the arguments are
// read from the wide command line and kept in UTF-8, as the engine reads them, so
// letters outside the ANSI code page come through.
//
// User data goes to $HOME/.local/share/godot/app_userdata/ZORVANTIS, on Windows to
// %APPDATA%\Godot\app_userdata\ZORVANTIS, the engine's own places (created when
// missing; nothing is written when HOME, or APPDATA, is unset):
//   logs/godot.log         this run's log, written at start and finished at the end;
//                          the previous run's log is renamed godotYYYY-MM-DDTHH.MM.SS.log
//                          after its modification time, and at most five logs are kept.
//                          A first run also leaves two older logs, a day apart, so a
//                          fresh folder already looks like a player's.
//   last_session.json      this run's start time, pid, nick and arguments.
//   breadcrumbs.log        a few lines appended per run; the last 40 lines are kept.
//   settings.cfg           written once, left alone afterwards.
//
// Environment variables:
//   ZORVANTIS_FAKEGAME_ARGS     a file to write "cwd: FOLDER" and then the "arg: VALUE"
//                               lines into (replaced on each run).
//   ZORVANTIS_FAKEGAME_SECONDS  how long to run before ending, in seconds (a decimal
//                               number; default 0). SIGTERM ends the wait at once, by
//                               its default action.
//   ZORVANTIS_FAKEGAME_EXIT     the exit code (0 to 255; default 0).
//   ZORVANTIS_FAKEGAME_SIGNAL   a signal to raise on itself at the end instead of
//                               exiting: a name with or without "SIG" ("SEGV",
//                               "SIGABRT", "KILL") or a number. Core dumps are turned
//                               off first, so no core file lands in the game folder.
//                               Windows has no such signals; there the three names
//                               (or 11, 6, 9) end the process as the matching crash
//                               does, so the launcher sees the status a real one
//                               leaves: SEGV writes through a null pointer, an access
//                               violation that ends the process with 0xC0000005;
//                               ABRT calls abort(), which ends it with 3; KILL is
//                               TerminateProcess on itself with 1, as Task Manager's
//                               "End task" does. The system's crash dialog is
//                               turned off first (SetErrorMode), so no window waits
//                               for a click. (Wine starts its debugger whatever the
//                               error mode says; the tests' Wine prefix names none.)
//   ZORVANTIS_FAKEGAME_STDERR   text written to standard error at start.
//   ZORVANTIS_FAKEGAME_VERSION  when set, a run whose first argument is --version
//                               prints this text and ends with 0, and does nothing
//                               else: the stand-in then also stands for a launcher
//                               that answers the version probe and then, started
//                               for real, runs and ends as the variables above say.
//   ZORVANTIS_FAKEGAME_HOLD     Windows only: instead of playing, hold this file open
//                               as a virus scanner does (reading, shared for reading
//                               and writing but not for deletion), print "holding",
//                               and let it go ZORVANTIS_FAKEGAME_SECONDS after the path
//                               ZORVANTIS_FAKEGAME_HOLD_FROM appears (at once when
//                               unset), then exit 0. A file not there yet is waited
//                               for, for up to a minute.
// A value that cannot be read is reported on standard error and the program exits 2.
//
// Only the standard library and POSIX are used, or Win32 in the few #ifdef'd places
// where Windows differs (cmake/windows.cmake builds it there as Zorvantis.exe, a
// console program). The build keeps sanitizers out of this program, so its exit codes
// and signals are exactly the ones asked for.
#ifdef _WIN32
#include <windows.h>
#include <process.h>
#include <shellapi.h>
#include <sys/stat.h>
#include <sys/utime.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int kBadValue = 2;
constexpr std::size_t kKeptLogs = 5;
constexpr std::size_t kKeptBreadcrumbs = 40;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "fakegame: %s\n", what.c_str());
  std::exit(kBadValue);
}

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// What the run is told to do at its end.
struct Ending {
  double seconds = 0;
  int exitCode = 0;
  int signal = 0;  // 0: exit with exitCode instead
};

#ifdef _WIN32
// The signals this program stands in for on Windows, by their POSIX numbers, which
// the crash text in the log names.
constexpr int kSegv = 11, kAbrt = 6, kKill = 9;

int parseSignal(const std::string& text) {
  const std::string name = text.rfind("SIG", 0) == 0 ? text.substr(3) : text;
  if (name == "SEGV" || name == "11") return kSegv;
  if (name == "ABRT" || name == "6") return kAbrt;
  if (name == "KILL" || name == "9") return kKill;
  fail("no such signal on Windows: " + text);
}
#else
int parseSignal(const std::string& text) {
  char* end = nullptr;
  errno = 0;
  const long n = std::strtol(text.c_str(), &end, 10);
  if (!text.empty() && *end == '\0' && errno == 0) {
    if (n <= 0 || n >= NSIG) fail("no such signal: " + text);
    return static_cast<int>(n);
  }
  const std::string name = text.rfind("SIG", 0) == 0 ? text.substr(3) : text;
  for (int sig = 1; sig < NSIG; sig++) {
    const char* abbrev = sigabbrev_np(sig);
    if (abbrev && name == abbrev) return sig;
  }
  fail("no such signal: " + text);
}
#endif

Ending readEnding() {
  Ending e;
  if (auto s = env("ZORVANTIS_FAKEGAME_SECONDS")) {
    char* end = nullptr;
    e.seconds = std::strtod(s->c_str(), &end);
    if (s->empty() || *end != '\0' || !(e.seconds >= 0)) fail("bad ZORVANTIS_FAKEGAME_SECONDS: " + *s);
  }
  if (auto s = env("ZORVANTIS_FAKEGAME_EXIT")) {
    char* end = nullptr;
    const long code = std::strtol(s->c_str(), &end, 10);
    if (s->empty() || *end != '\0' || code < 0 || code > 255) fail("bad ZORVANTIS_FAKEGAME_EXIT: " + *s);
    e.exitCode = static_cast<int>(code);
  }
  if (auto s = env("ZORVANTIS_FAKEGAME_SIGNAL")) e.signal = parseSignal(*s);
  return e;
}

std::string timestamp(std::time_t t, const char* format) {
  std::tm tm{};
#ifdef _WIN32
  ::localtime_s(&tm, &t);
#else
  ::localtime_r(&t, &tm);
#endif
  char buf[64];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

std::string jsonString(const std::string& s) {
  std::string out = "\"";
  for (const unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

void writeFile(const fs::path& p, const std::string& text, std::ios::openmode mode = std::ios::trunc) {
  std::ofstream out(p, std::ios::binary | std::ios::out | mode);
  out << text;
}

#ifdef _WIN32
std::time_t mtimeOf(const fs::path& p) {
  struct _stat64 st {};
  return ::_wstat64(p.c_str(), &st) == 0 ? static_cast<std::time_t>(st.st_mtime) : std::time(nullptr);
}

void setMtime(const fs::path& p, std::time_t t) {
  struct __utimbuf64 times = {t, t};
  ::_wutime64(p.c_str(), &times);
}
#else
std::time_t mtimeOf(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mtime : std::time(nullptr);
}

void setMtime(const fs::path& p, std::time_t t) {
  const struct timespec times[2] = {{t, 0}, {t, 0}};
  ::utimensat(AT_FDCWD, p.c_str(), times, 0);
}
#endif

// The name an earlier log gets, after its time; a later second is taken if it is used.
fs::path olderLogName(const fs::path& logs, std::time_t t) {
  for (;; t++) {
    const fs::path p = logs / ("godot" + timestamp(t, "%Y-%m-%dT%H.%M.%S") + ".log");
    if (!fs::exists(p)) return p;
  }
}

std::vector<fs::path> olderLogs(const fs::path& logs) {
  std::vector<fs::path> found;
  for (const auto& e : fs::directory_iterator(logs)) {
    const std::string name = e.path().filename().string();
    if (name != "godot.log" && name.rfind("godot", 0) == 0 && e.path().extension() == ".log") found.push_back(e.path());
  }
  std::sort(found.begin(), found.end());  // the timestamps sort oldest first
  return found;
}

std::string logHeader(const std::string& when) {
  return "Godot Engine v4.2.2.stable.official.15073afe3 - https://godotengine.org\n"
         "OpenGL API 3.3.0 - Compatibility - Using Device: Mesa - llvmpipe\n"
         "ZORVANTIS: session started " + when + "\n";
}

// Moves the last run's godot.log aside, or seeds two older sessions on a first run, and
// keeps only the newest logs.
void rotateLogs(const fs::path& logs, std::time_t now) {
  const fs::path current = logs / "godot.log";
  if (fs::exists(current)) {
    fs::rename(current, olderLogName(logs, mtimeOf(current)));
  } else if (olderLogs(logs).empty()) {
    for (const int daysAgo : {2, 1}) {
      const std::time_t t = now - daysAgo * 86400;
      const fs::path p = olderLogName(logs, t);
      writeFile(p, logHeader(timestamp(t, "%Y-%m-%d %H:%M:%S")) + "ZORVANTIS: session ended, exit code 0\n");
      setMtime(p, t);
    }
  }
  auto older = olderLogs(logs);
  while (older.size() + 1 > kKeptLogs) {
    fs::remove(older.front());
    older.erase(older.begin());
  }
}

void appendBreadcrumbs(const fs::path& file, const std::vector<std::string>& lines) {
  std::deque<std::string> kept;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) kept.push_back(line);
  in.close();
  for (const auto& l : lines) kept.push_back(l);
  while (kept.size() > kKeptBreadcrumbs) kept.pop_front();
  std::string text;
  for (const auto& l : kept) text += l + "\n";
  writeFile(file, text);
}

std::string findOption(const std::vector<std::string>& args, const std::string& prefix) {
  for (const auto& a : args) {
    if (a.rfind(prefix, 0) == 0) return a.substr(prefix.size());
  }
  return "";
}

// The engine's per-user folder for the game; empty when the environment names no base.
fs::path userDataDir() {
#ifdef _WIN32
  const wchar_t* appdata = ::_wgetenv(L"APPDATA");
  if (!appdata || !*appdata) return {};
  return fs::path(appdata) / "Godot" / "app_userdata" / "ZORVANTIS";
#else
  const auto home = env("HOME");
  if (!home || home->empty()) return {};
  return fs::path(*home) / ".local/share/godot/app_userdata/ZORVANTIS";
#endif
}

// The program's arguments in UTF-8, its own name first.
std::vector<std::string> commandLine([[maybe_unused]] int argc, [[maybe_unused]] char** argv) {
#ifdef _WIN32
  int n = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  if (!wide) fail("the command line does not split");
  std::vector<std::string> out;
  for (int i = 0; i < n; i++) {
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
    std::string arg(static_cast<std::size_t>(std::max(size, 1)), '\0');  // with the closing NUL
    ::WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, arg.data(), size, nullptr, nullptr);
    arg.pop_back();
    out.push_back(arg);
  }
  ::LocalFree(wide);
  return out;
#else
  return std::vector<std::string>(argv, argv + argc);
#endif
}

int processId() {
#ifdef _WIN32
  return ::_getpid();
#else
  return ::getpid();
#endif
}

// Writes the start of this run into the user-data folder; gives the log's path, or an
// empty path when there is no such folder.
fs::path startUserData(const std::vector<std::string>& args, const Ending& ending) {
  const fs::path dir = userDataDir();
  if (dir.empty()) return {};
  const fs::path logs = dir / "logs";
  fs::create_directories(logs);
  const std::time_t now = std::time(nullptr);
  const std::string when = timestamp(now, "%Y-%m-%d %H:%M:%S");
  rotateLogs(logs, now);

  std::string log = logHeader(when);
  for (const auto& a : args) log += "ZORVANTIS: argument " + a + "\n";
  log += "ZORVANTIS: running " + std::to_string(ending.seconds) + " s\n";
  writeFile(logs / "godot.log", log);

  std::string json = "{\n  \"started\": " + jsonString(when) + ",\n  \"pid\": " + std::to_string(processId()) +
                     ",\n  \"nick\": " + jsonString(findOption(args, "--nick=")) + ",\n  \"args\": [";
  for (std::size_t i = 0; i < args.size(); i++) json += (i ? ", " : "") + jsonString(args[i]);
  writeFile(dir / "last_session.json", json + "]\n}\n");

  appendBreadcrumbs(dir / "breadcrumbs.log", {"[" + when + "] boot", "[" + when + "] main_menu",
                                              "[" + when + "] connect " + findOption(args, "--connect=")});
  if (!fs::exists(dir / "settings.cfg")) {
    writeFile(dir / "settings.cfg", "[display]\n\nwindow_mode=0\nvsync=true\n\n[audio]\n\nmaster_volume=0.8\n");
  }
  return logs / "godot.log";
}

// Sleeps for the given time; a signal whose default action ends the process ends it here.
void runFor(double seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
#ifdef _WIN32
  std::this_thread::sleep_until(until);
#else
  for (;;) {
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    struct timespec ts = {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    ::nanosleep(&ts, nullptr);
  }
#endif
}

#ifdef _WIN32
// Ends the process as the crash that stands for sig would (see the comment at the top).
void raiseDefault(int sig) {
  // No crash dialog for the unhandled exception.
  ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  std::fflush(nullptr);
  switch (sig) {
    case kSegv: {
      // Read back at run time, so the compiler cannot see the null and put a trap
      // instruction (an illegal-instruction crash) in the write's place.
      volatile int* volatile nowhere = nullptr;
      *nowhere = 1;
      break;
    }
    case kAbrt:
      std::abort();
    case kKill:
      ::TerminateProcess(::GetCurrentProcess(), 1);
      break;
  }
}
#else
// Raises sig with its default action and nothing blocking it, as a crash would end
// the process. Returns only when the signal's default action does not end a process.
void raiseDefault(int sig) {
  const struct rlimit noCore = {0, 0};
  ::setrlimit(RLIMIT_CORE, &noCore);
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  ::sigaction(sig, &sa, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
}
#endif

void finish(const fs::path& log, const Ending& ending) {
  std::string last;
  if (ending.signal) {
    last = "================================================================\n"
           "handle_crash: Program crashed with signal " + std::to_string(ending.signal) + "\n"
           "Engine version: Godot Engine v4.2.2.stable.official (15073afe3)\n"
           "Dumping the backtrace. Please include this when reporting the bug to the project developer.\n"
           "-- END OF BACKTRACE --\n"
           "================================================================\n";
    std::fputs(last.c_str(), stderr);
  } else {
    last = "ZORVANTIS: session ended, exit code " + std::to_string(ending.exitCode) + "\n";
  }
  if (!log.empty()) writeFile(log, last, std::ios::app);
  if (ending.signal) {
    raiseDefault(ending.signal);
    fail("signal " + std::to_string(ending.signal) + " did not end the process");
  }
  std::exit(ending.exitCode);
}

#ifdef _WIN32
[[noreturn]] void hold(const std::string& file, double seconds) {
  using namespace std::chrono_literals;
  const auto wait = [](auto ready) {
    for (auto until = std::chrono::steady_clock::now() + 60s; !ready(); std::this_thread::sleep_for(5ms)) {
      if (std::chrono::steady_clock::now() > until) fail("nothing to hold");
    }
  };
  HANDLE h = INVALID_HANDLE_VALUE;
  wait([&] {
    h = CreateFileW(fs::path(file).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS, nullptr);  // a folder too
    return h != INVALID_HANDLE_VALUE;
  });
  std::printf("holding\n");
  std::fflush(stdout);
  if (auto from = env("ZORVANTIS_FAKEGAME_HOLD_FROM")) {
    wait([&] {
      std::error_code ec;
      return fs::exists(*from, ec);
    });
  }
  runFor(seconds);
  CloseHandle(h);
  std::exit(0);
}
#endif

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> all = commandLine(argc, argv);
#ifdef _WIN32
  if (auto file = env("ZORVANTIS_FAKEGAME_HOLD")) hold(*file, readEnding().seconds);
#endif
  if (auto version = env("ZORVANTIS_FAKEGAME_VERSION"); version && all.size() > 1 && all[1] == "--version") {
    std::printf("%s\n", version->c_str());
    return 0;
  }
  const Ending ending = readEnding();
  std::vector<std::string> args;
  std::size_t i = 1;
  while (i < all.size() && all[i] != "--") i++;
  for (i++; i < all.size(); i++) args.push_back(all[i]);

  for (const auto& a : args) std::printf("arg: %s\n", a.c_str());
  std::fflush(stdout);
  if (auto text = env("ZORVANTIS_FAKEGAME_STDERR")) {
    std::fputs(text->c_str(), stderr);
    std::fflush(stderr);
  }
  if (auto file = env("ZORVANTIS_FAKEGAME_ARGS"); file && !file->empty()) {
    std::error_code ec;
    std::string text = "cwd: " + fs::current_path(ec).string() + "\n";
    for (const auto& a : args) text += "arg: " + a + "\n";
    writeFile(*file, text);
  }

  fs::path log;
  try {
    log = startUserData(args, ending);
  } catch (const fs::filesystem_error& e) {
    std::fprintf(stderr, "fakegame: user data: %s\n", e.what());
  }
  runFor(ending.seconds);
  finish(log, ending);
}
