// Replacing the running launcher on Windows: the file steps of the swap, the probe of
// the downloaded launcher's version and the start of the new launcher, both with
// CreateProcessW. The probe's process runs in a job object that is killed as a whole
// when the probe ends, so nothing it started outlives it.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>

#include "launcher/base/format.h"
#include "launcher/base/utf8.h"
#include "launcher/cmdline.h"
#include "launcher/os/replace.h"
#include "launcher/os/utf16.h"
#include "launcher/os/winerror.h"

namespace zorv {

namespace {

Error moveThrough(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (retryWhileHeld("rename", from, [&] {
        return MoveFileExW(sysPath(from).c_str(), sysPath(to).c_str(),
                           MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != FALSE;
      })) {
    return Error();
  }
  return Error::make(strf("rename %s %s: %s", from, to, winErrorText(GetLastError())));
}

// How often the probe looks at its pipe while the process runs.
constexpr DWORD kProbeTickMs = 20;

// Owns a HANDLE; closes it on destruction. INVALID_HANDLE_VALUE and null are empty.
class Handle {
 public:
  explicit Handle(HANDLE h = nullptr) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  ~Handle() { reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  HANDLE* out() { return &h_; }
  void reset() {
    if (h_) CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_;
};

// An inheritable handle to the null device, for reading or writing.
HANDLE nullDevice(DWORD access) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  return CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
}

// CreateProcessW of exe with args in folder. si holds the standard handles when
// STARTF_USESTDHANDLES is set; flags go to CreateProcessW as they are.
Error createProcess(const std::filesystem::path& exe, const std::vector<std::string>& args,
                    const std::filesystem::path& folder, STARTUPINFOW& si, DWORD flags, PROCESS_INFORMATION& pi) {
  std::wstring line = toUtf16(windowsCommandLine(fromUtf16(exe.native()), args));
  const BOOL inherit = (si.dwFlags & STARTF_USESTDHANDLES) != 0;
  if (CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, inherit, flags | CREATE_UNICODE_ENVIRONMENT, nullptr,
                     folder.c_str(), &si, &pi))
    return Error();
  return Error::make(strf("start %s: %s", exe, winErrorText(GetLastError())));
}

// Appends whatever the pipe holds now to out, without blocking.
void drain(HANDLE pipe, std::string& out) {
  char buf[4096];
  DWORD avail = 0, got = 0;
  while (PeekNamedPipe(pipe, nullptr, 0, nullptr, &avail, nullptr) && avail > 0 &&
         ReadFile(pipe, buf, std::min<DWORD>(avail, sizeof buf), &got, nullptr) && got > 0) {
    out.append(buf, got);
  }
}

}  // namespace

Error replaceRunningExecutable(const std::filesystem::path& self, const std::filesystem::path& fresh,
                               const std::filesystem::path& old, bool& aside) {
  aside = true;
  // A running executable may be renamed but not replaced or removed.
  if (Error err = moveThrough(self, old)) return err;
  aside = false;
  if (Error err = moveThrough(fresh, self)) {
    (void)moveThrough(old, self);
    return err;
  }
  return Error();
}

ProbeResult probeLauncherVersion(const std::filesystem::path& exe, Duration limit) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle readEnd, writeEnd;
  if (!CreatePipe(readEnd.out(), writeEnd.out(), &inherit, 0))
    return {"", Error::make(strf("pipe for %s: %s", exe, winErrorText(GetLastError())))};
  SetHandleInformation(readEnd.get(), HANDLE_FLAG_INHERIT, 0);
  Handle in(nullDevice(GENERIC_READ)), err(nullDevice(GENERIC_WRITE));
  // Closing the job's last handle kills every process in it.
  Handle job(CreateJobObjectW(nullptr, nullptr));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION kill{};
  kill.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (job.get()) SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &kill, sizeof kill);

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in.get();
  si.hStdOutput = writeEnd.get();
  si.hStdError = err.get();
  PROCESS_INFORMATION pi{};
  // Suspended until it is in the job, so that nothing it starts escapes.
  if (Error e = createProcess(exe, {"--version"}, exe.parent_path(), si, CREATE_SUSPENDED, pi)) return {"", e};
  Handle process(pi.hProcess), thread(pi.hThread);
  if (job.get()) AssignProcessToJobObject(job.get(), process.get());
  ResumeThread(thread.get());
  writeEnd.reset();

  // Collects output until the process ends or the limit passes. The end of the pipe
  // is no sign of the end: something the process started may hold it open.
  const auto until = std::chrono::steady_clock::now() + limit;
  std::string answer;
  bool ended = false;
  for (;;) {
    ended = WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0;
    drain(readEnd.get(), answer);
    const auto now = std::chrono::steady_clock::now();
    if (ended || now >= until) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
    WaitForSingleObject(process.get(), static_cast<DWORD>(std::min<long long>(left, kProbeTickMs)) + 1);
  }
  DWORD code = 0;
  const bool known = ended && GetExitCodeProcess(process.get(), &code);
  if (job.get()) TerminateJobObject(job.get(), 1);  // whatever it started
  if (!ended) TerminateProcess(process.get(), 1);

  if (!ended) return {"", errorf("%s --version gave no answer within %s", exe, limit)};
  if (!known) return {"", errorf("%s --version: its exit status was lost", exe)};
  if (code != 0) return {"", errorf("%s --version ended with exit status %d", exe, static_cast<int>(code))};
  const std::string_view trimmed = trimAsciiSpace(answer);
  if (trimmed.empty()) return {"", Error::make("empty answer")};
  return {std::string(trimmed), Error()};
}

namespace {

// The processes started here, by id, each with its handle: an open handle keeps the
// id from naming another process, so endStartedProcess never ends a stranger.
std::mutex startedMu;
std::map<int, HANDLE> startedHandles;  // guarded by startedMu

}  // namespace

// Windows keeps no exit status waiting for a parent, so nothing needs to wait for the
// new launcher; its process handle is kept for endStartedProcess, and the system
// closes it when this launcher ends. It inherits no handles; a console it was started
// from is still its own when it attaches to it.
Error startLauncherProcess(const std::filesystem::path& exe, const std::vector<std::string>& args,
                           const std::filesystem::path& folder, int* started) {
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (Error e = createProcess(exe, args, folder, si, 0, pi)) return e;
  CloseHandle(pi.hThread);
  std::lock_guard lock(startedMu);
  startedHandles[static_cast<int>(pi.dwProcessId)] = pi.hProcess;
  if (started) *started = static_cast<int>(pi.dwProcessId);
  return Error();
}

bool startedProcessRuns(int pid) {
  std::lock_guard lock(startedMu);
  const auto it = startedHandles.find(pid);
  return it != startedHandles.end() && WaitForSingleObject(it->second, 0) == WAIT_TIMEOUT;
}

void endStartedProcess(int pid) {
  std::lock_guard lock(startedMu);
  const auto it = startedHandles.find(pid);
  if (it == startedHandles.end()) return;
  if (WaitForSingleObject(it->second, 0) == WAIT_TIMEOUT) {
    (void)TerminateProcess(it->second, 1);
    (void)WaitForSingleObject(it->second, 5000);  // its file stays busy until it is gone
  }
  CloseHandle(it->second);
  startedHandles.erase(it);
}

}  // namespace zorv
