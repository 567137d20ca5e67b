// The Windows forms of the tests' process and environment helpers (see testutil.h).
// Processes are known by their ids; the handles are kept here until they are reaped.
#include <winsock2.h>
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <stdexcept>

#include "launcher/cmdline.h"
#include "tests/testutil.h"

namespace zorv::test {

namespace {

// Reads s as UTF-8, so names outside the system's code page survive the way to the wide Windows
// calls.
std::wstring wide(const std::string& s) { return std::filesystem::u8path(s).wstring(); }

// The build passes the paths of its programs as the build machine sees them. Under
// Wine, a path from / is on drive Z:, where Wine shows the whole Unix tree;
// CreateProcessW wants a drive.
std::string onDrive(const std::string& path) { return path.rfind('/', 0) == 0 ? "Z:" + path : path; }

// The reverse of wide: UTF-8 bytes, copied one by one from char8_t to char.
std::string narrow(const std::wstring& w) {
  const std::u8string u = std::filesystem::path(w).u8string();
  return std::string(u.begin(), u.end());
}

// The environment block of a child: ours with DISPLAY and WAYLAND_DISPLAY removed and
// the changes applied. Windows compares names without case.
std::wstring environmentWith(const std::map<std::string, std::optional<std::string>>& changes) {
  // The display removals go in first so that the caller's changes can overwrite them.
  std::map<std::string, std::optional<std::string>> all = {{"DISPLAY", std::nullopt},
                                                           {"WAYLAND_DISPLAY", std::nullopt}};
  for (const auto& [k, v] : changes) all[k] = v;
  auto upper = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  };
  // Names are compared in upper case: a change to "Path" must replace an inherited "PATH", or the
  // block would carry both.
  std::map<std::string, bool> named;
  for (const auto& [k, v] : all) named[upper(k)] = true;
  std::wstring block;
  wchar_t* env = GetEnvironmentStringsW();
  // The system's block is a run of null-terminated entries closed by an empty one, so the step is
  // the length plus one.
  for (const wchar_t* e = env; *e; e += wcslen(e) + 1) {
    const std::string entry = narrow(e);
    // For "=C:=C:\dir" the search from position 1 finds the second sign and gives the name "=C:";
    // from 0 the name would be empty.
    const std::size_t eq = entry.find('=', 1);  // names like "=C:" start with '='
    if (!named.count(upper(entry.substr(0, eq)))) block += std::wstring(e) + L'\0';
  }
  FreeEnvironmentStringsW(env);
  for (const auto& [k, v] : all) {
    if (v) block += wide(k + "=" + *v) + L'\0';
  }
  // This extra null ends the block, after the null that ends its last entry.
  return block + L'\0';
}

// Guards both maps below, which are used from whichever thread starts, waits for or kills a child.
std::mutex childrenMu;
std::map<int, HANDLE> children;  // guarded by childrenMu
std::map<int, int> holders;       // guarded by childrenMu: a lock holder's pid, then the pipe that keeps it waiting

// The handle is made inheritable because a child can use a standard handle only if it inherits it.
HANDLE nullDevice(DWORD access) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  return CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
}

// Starts argv with the given standard handles (inheritable); gives the process handle.
HANDLE spawn(const std::vector<std::string>& argv, const RunOptions& opts, HANDLE in, HANDLE out, HANDLE err,
             int& pid) {
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in;
  si.hStdOutput = out;
  si.hStdError = err;
  const std::string program = onDrive(argv[0]);
  // Windows passes one command line, not an array, so the arguments are joined by
  // windowsCommandLine, with the program as the first word.
  std::wstring line = wide(windowsCommandLine(program, {argv.begin() + 1, argv.end()}));
  std::wstring env = environmentWith(opts.env);
  PROCESS_INFORMATION pi{};
  // Inheritance must be on for the standard handles to reach the child, and the flag says the
  // block is wide text. CreateProcessW may write into the line, hence a buffer of our own.
  if (!CreateProcessW(wide(program).c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                      env.data(), nullptr, &si, &pi)) {
    throw std::runtime_error("cannot start " + argv[0] + ": error " + std::to_string(GetLastError()));
  }
  // The process handle is enough to wait, read the exit code and kill, so the thread's handle goes
  // now.
  CloseHandle(pi.hThread);
  pid = static_cast<int>(pi.dwProcessId);
  return pi.hProcess;
}

// Reads a pipe to its end into out, on a thread of its own.
std::thread drain(HANDLE h, std::string& out) {
  // out is captured by reference: it must stay in place until the thread is joined. The thread
  // owns h and closes it.
  return std::thread([h, &out] {
    char buf[4096];
    DWORD n = 0;
    while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
    CloseHandle(h);
  });
}

}  // namespace

// As on POSIX, port 0 lets the system choose and nothing listens. WSAStartup has to come before
// the first socket call; further calls are allowed.
int closedPort() {
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
  const SOCKET s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::closesocket(s);
  return ntohs(a.sin_port);
}

int selfPid() { return static_cast<int>(GetCurrentProcessId()); }

unsigned modeOf(const std::filesystem::path&) { return 0; }

// getenv reads the C runtime's copy, while environmentWith reads the system's, so both are
// written.
void setEnv(const std::string& name, const std::string& value) {
  SetEnvironmentVariableW(wide(name).c_str(), wide(value).c_str());
  _putenv_s(name.c_str(), value.c_str());
}

void unsetEnv(const std::string& name) {
  SetEnvironmentVariableW(wide(name).c_str(), nullptr);
  // An empty value is how _putenv_s removes a variable.
  _putenv_s(name.c_str(), "");
}

// Two threads drain the outputs while this one feeds the input and waits for the process, so a
// child that prints more than a pipe holds cannot block against the wait.
RunResult run(const std::vector<std::string>& argv, const RunOptions& opts) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE outR, outW, errR, errW, inR = nullptr, inW = nullptr;
  if (!CreatePipe(&outR, &outW, &inherit, 0) || !CreatePipe(&errR, &errW, &inherit, 0)) throw std::runtime_error("pipe");
  // Both ends were created inheritable; this side's ends are taken back so that the child gets
  // just its own.
  SetHandleInformation(outR, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(errR, HANDLE_FLAG_INHERIT, 0);
  if (opts.stdinText) {
    if (!CreatePipe(&inR, &inW, &inherit, 0)) throw std::runtime_error("pipe");
    // If the child inherited the write end of its own input, it would never see that input end.
    SetHandleInformation(inW, HANDLE_FLAG_INHERIT, 0);
  } else {
    inR = nullDevice(GENERIC_READ);
  }
  int pid = 0;
  HANDLE proc = nullptr;
  try {
    proc = spawn(argv, opts, inR, outW, errW, pid);
  } catch (...) {
    // A failed start leaves all the handles here; inW is null when no input was asked for.
    for (HANDLE h : {outR, outW, errR, errW, inR, inW}) {
      if (h) CloseHandle(h);
    }
    throw;
  }
  // The readers see the end of a pipe only when its last write handle is closed, so this side's
  // copies must go before the joins below.
  CloseHandle(outW);
  CloseHandle(errW);
  CloseHandle(inR);
  RunResult r;
  // Started before the input is written, so the child can print while it is still being fed.
  std::thread outT = drain(outR, r.out), errT = drain(errR, r.err);
  if (opts.stdinText) {
    DWORD n = 0;
    WriteFile(inW, opts.stdinText->data(), static_cast<DWORD>(opts.stdinText->size()), &n, nullptr);
    CloseHandle(inW);
  }
  const DWORD ms = static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(opts.timeout).count());
  // The limit counts from here, after the input has been written.
  const bool timedOut = WaitForSingleObject(proc, ms) != WAIT_OBJECT_0;
  if (timedOut) {
    // TerminateProcess only starts the ending, so the wait after it makes sure the process is
    // gone.
    TerminateProcess(proc, 1);
    WaitForSingleObject(proc, INFINITE);
  }
  // A grandchild that kept the pipes open would hold the readers; the process is what counts.
  DWORD code = 0;
  GetExitCodeProcess(proc, &code);
  CloseHandle(proc);
  // Both threads write into r, so they must finish before it is returned.
  outT.join();
  errT.join();
  // The code is kept whole: 3 stays 3, and 0xC0000005 becomes -1073741819. signal stays 0 on
  // Windows.
  r.status = timedOut ? -1 : static_cast<int>(code);
  return r;
}

// Both outputs share one handle opened for appending, so earlier text in the log stays and new
// text goes to its end.
int startBackground(const std::vector<std::string>& argv, const RunOptions& opts, const std::filesystem::path& log) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE out = CreateFileW(log.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           &inherit, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (out == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot open " + log.string());
  HANDLE in = nullDevice(GENERIC_READ);
  int pid = 0;
  HANDLE proc = nullptr;
  try {
    proc = spawn(argv, opts, in, out, out, pid);
  } catch (...) {
    CloseHandle(out);
    CloseHandle(in);
    throw;
  }
  // The child has inherited copies, so ours can go.
  CloseHandle(out);
  CloseHandle(in);
  std::lock_guard lock(childrenMu);
  // Windows does not give a process id to another process while a handle to the old one is open,
  // so the pid stays a valid key until the child is reaped.
  children[pid] = proc;
  return pid;
}

// The lock covers the lookup and the removal but not the wait, so other children can be started or
// killed meanwhile. An unknown pid gives nullopt at once; after a timeout the entry stays for a
// later call.
std::optional<int> waitExit(int pid, std::chrono::milliseconds timeout) {
  HANDLE h = nullptr;
  {
    std::lock_guard lock(childrenMu);
    if (const auto it = children.find(pid); it != children.end()) h = it->second;
  }
  if (!h || WaitForSingleObject(h, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) return std::nullopt;
  DWORD code = 0;
  GetExitCodeProcess(h, &code);
  CloseHandle(h);
  std::lock_guard lock(childrenMu);
  children.erase(pid);
  return static_cast<int>(code);
}

// Takes the child out of the map first, then closes a holder's pipe, then ends the process and
// waits. For a pid that was already reaped the last part is skipped.
void killChild(int pid) {
  HANDLE h = nullptr;
  {
    std::lock_guard lock(childrenMu);
    if (const auto it = children.find(pid); it != children.end()) {
      h = it->second;
      children.erase(it);
    }
  }
  {
    std::lock_guard lock(childrenMu);
    if (const auto it = holders.find(pid); it != holders.end()) {
      _close(it->second);
      holders.erase(it);
    }
  }
  if (!h) return;
  TerminateProcess(h, 1);
  WaitForSingleObject(h, INFINITE);
  CloseHandle(h);
}

namespace {

// The sleeper is this test program started again with a flag that only this file knows:
// it sleeps before GoogleTest ever sees its arguments.
const wchar_t kSleeperFlag[] = L"--zorvantis-test-sleeper";
// Runs while globals are initialised, before main. In a process started with the flag it sleeps 60
// seconds and exits there, so no test runs in it; in others it just gives true.
const bool sleeperChecked = [] {
  if (wcsstr(GetCommandLineW(), kSleeperFlag)) {
    Sleep(60 * 1000);
    ExitProcess(0);
  }
  return true;
}();

std::string selfExe() {
  wchar_t buf[MAX_PATH * 4];
  // n is the length without the closing null, so just the path is taken from the buffer.
  const DWORD n = GetModuleFileNameW(nullptr, buf, static_cast<DWORD>(std::size(buf)));
  return narrow(std::wstring(buf, n));
}

}  // namespace

int startSleeper() {
  (void)sleeperChecked;
  return startBackground({selfExe(), narrow(kSleeperFlag)}, {}, "NUL");
}

LockRacer startLockRacer(const std::filesystem::path& path) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE inR, inW, outR, outW;
  if (!CreatePipe(&inR, &inW, &inherit, 0) || !CreatePipe(&outR, &outW, &inherit, 0)) throw std::runtime_error("pipe");
  // The racer must not inherit our ends: with its own copy of inW it would never see toChild
  // close.
  SetHandleInformation(inW, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(outR, HANDLE_FLAG_INHERIT, 0);
  int pid = 0;
  HANDLE proc = nullptr;
  try {
    proc = spawn({LOCK_RACER_EXE, narrow(path.wstring())}, {}, inR, outW, outW, pid);
  } catch (...) {
    for (HANDLE h : {inR, inW, outR, outW}) CloseHandle(h);
    throw;
  }
  CloseHandle(inR);
  CloseHandle(outW);
  {
    std::lock_guard lock(childrenMu);
    children[pid] = proc;
  }
  // The C descriptors take over the handles, so closing them with _close closes the pipes as well.
  // Binary mode passes bytes without changing line ends.
  return {pid, _open_osfhandle(reinterpret_cast<intptr_t>(inW), _O_WRONLY | _O_BINARY),
          _open_osfhandle(reinterpret_cast<intptr_t>(outR), _O_RDONLY | _O_BINARY)};
}

// Blocks until the racer has answered, so the lock is held on return. toChild is kept in holders,
// since closing it would release the racer.
int holdLock(const std::filesystem::path& path) {
  const LockRacer r = startLockRacer(path);
  std::string line;
  char c;
  if (_write(r.toChild, "g", 1) != 1) throw std::runtime_error("write");
  while (_read(r.fromChild, &c, 1) == 1 && c != '\n') line += c;
  _close(r.fromChild);
  if (line.rfind("0 ", 0) != 0) throw std::runtime_error("the holder did not take " + path.string() + ": " + line);
  std::lock_guard lock(childrenMu);
  holders[r.pid] = r.toChild;
  return r.pid;
}

ZoneGuard::ZoneGuard(const char* tz) {
  if (const char* old = std::getenv("TZ")) old_ = old;
  use(tz);
}

ZoneGuard::~ZoneGuard() {
  // The empty text stands for a TZ that was not set, as _putenv_s then removes it.
  _putenv_s("TZ", old_ ? old_->c_str() : "");
  _tzset();
}

void ZoneGuard::use(const char* tz) {
  _putenv_s("TZ", tz);
  _tzset();
}

}  // namespace zorv::test
