// Starting and waiting for the game on Windows: CreateProcessW with a quoted command
// line, the game folder as the working folder, and its output in game-stdout.log.
#include <windows.h>

#include <map>
#include <mutex>

#include "launcher/base/format.h"
#include "launcher/cmdline.h"
#include "launcher/os/process.h"
#include "launcher/os/regular.h"
#include "launcher/os/utf16.h"
#include "launcher/os/winerror.h"

namespace zorv {

namespace {

// p as CreateProcessW takes it. The program's path and the working folder it gets
// stop at 260 characters whatever the application manifest says, so a longer path
// goes in its short (8.3) form where the volume keeps those; the game folder's
// files are the same files under either name.
std::wstring startablePath(const std::filesystem::path& p) {
  if (p.native().size() < MAX_PATH) return p.native();
  const std::wstring full = sysPath(p);
  std::wstring shorter(full.size() + 1, L'\0');
  const DWORD n = GetShortPathNameW(full.c_str(), shorter.data(), static_cast<DWORD>(shorter.size()));
  if (n == 0 || n >= shorter.size()) return p.native();
  shorter.resize(n);
  return plainPath(shorter);
}

// The handles of the processes started here, kept until they are waited for, so that
// a process that has ended is still known by its id (which Windows may give again).
std::mutex startedMu;
std::map<int, HANDLE> started;  // guarded by startedMu

// An inheritable handle for the child's standard output (the file at log), or the
// null device when that cannot be made.
HANDLE outputHandle(const std::filesystem::path& log) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  // Opened without following a link or junction (see openOutputNoFollow), then made
  // inheritable for the game.
  Error err;
  HANDLE h = reinterpret_cast<HANDLE>(openOutputNoFollow(log, err));
  if (h != INVALID_HANDLE_VALUE && !SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
    CloseHandle(h);
    h = INVALID_HANDLE_VALUE;
  }
  if (h == INVALID_HANDLE_VALUE) {
    h = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
  }
  return h;
}

}  // namespace

StartResult startProcess(const std::filesystem::path& exe, const std::vector<std::string>& args,
                         const std::filesystem::path& cwd, const std::filesystem::path& output) {
  StartResult r;
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  const HANDLE out = outputHandle(output);
  const HANDLE in = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in;
  si.hStdOutput = out;
  si.hStdError = out;
  const std::wstring program = startablePath(exe), folder = startablePath(cwd);
  std::wstring line = toUtf16(windowsCommandLine(fromUtf16(program), args));
  PROCESS_INFORMATION pi{};
  const BOOL ok = CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                                 nullptr, folder.c_str(), &si, &pi);
  const DWORD e = GetLastError();
  if (out != INVALID_HANDLE_VALUE) CloseHandle(out);  // the game keeps its own copies
  if (in != INVALID_HANDLE_VALUE) CloseHandle(in);
  if (!ok) {
    r.err = Error::make(strf("start %s: error %d", exe, e));
    return r;
  }
  CloseHandle(pi.hThread);
  r.pid = static_cast<int>(pi.dwProcessId);
  std::lock_guard lock(startedMu);
  started[r.pid] = pi.hProcess;
  return r;
}

bool waitProcess(int pid, int& status) {
  HANDLE h = nullptr;
  {
    std::lock_guard lock(startedMu);
    if (const auto it = started.find(pid); it != started.end()) {
      h = it->second;
      started.erase(it);
    }
  }
  if (!h) h = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (!h) return false;
  DWORD code = 0;
  const bool ok = WaitForSingleObject(h, INFINITE) == WAIT_OBJECT_0 && GetExitCodeProcess(h, &code);
  CloseHandle(h);
  status = static_cast<int>(code);
  return ok;
}

ExitDetail exitDetail(int status, bool waited) {
  ExitDetail d;
  if (!waited) {
    d.code = -1;
    return d;
  }
  const auto code = static_cast<std::uint32_t>(status);
  d.code = code;
  // A process that crashed ends with its exception's status; say what it was.
  switch (code) {
    case 0xC0000005: d.signal = "access violation (0xC0000005)"; break;
    case 0xC00000FD: d.signal = "stack overflow (0xC00000FD)"; break;
    case 0xC000001D: d.signal = "illegal instruction (0xC000001D)"; break;
    case 0xC0000094: d.signal = "integer division by zero (0xC0000094)"; break;
    case 0xC0000409: d.signal = "stack buffer overrun (0xC0000409)"; break;
    case 0xC0000374: d.signal = "heap corruption (0xC0000374)"; break;
    case 0x80000003: d.signal = "breakpoint (0x80000003)"; break;
    case 0xC000013A: d.signal = "interrupted by Ctrl+C (0xC000013A)"; break;
    default: break;
  }
  return d;
}

}  // namespace zorv
