/*
 * Judges a process by opening it and reading its exit code, through kernel32 functions looked up
 * once, on the first call with a positive id; the folder guard holds nothing here.
 */
#include <windows.h>

#include "launcher/pid.h"

namespace zorv {

bool pidAlive(int pid) {
  if (pid <= 0) return false;
  using OpenProcessFn = HANDLE(WINAPI*)(DWORD, BOOL, DWORD);
  using GetExitCodeProcessFn = BOOL(WINAPI*)(HANDLE, LPDWORD);
  using CloseHandleFn = BOOL(WINAPI*)(HANDLE);
  static HMODULE kernel32 = LoadLibraryW(L"kernel32.dll");
  static const auto openProcess = reinterpret_cast<OpenProcessFn>(GetProcAddress(kernel32, "OpenProcess"));
  static const auto getExitCode =
      reinterpret_cast<GetExitCodeProcessFn>(GetProcAddress(kernel32, "GetExitCodeProcess"));
  static const auto closeHandle = reinterpret_cast<CloseHandleFn>(GetProcAddress(kernel32, "CloseHandle"));
  if (!openProcess || !getExitCode || !closeHandle) return false;
  HANDLE h = openProcess(0x1000 /* PROCESS_QUERY_LIMITED_INFORMATION */, FALSE, static_cast<DWORD>(pid));
  // An id that no process has fails with another code, such as 87, and so counts as ended.
  if (!h) return GetLastError() == 5 /* ERROR_ACCESS_DENIED */;
  DWORD code = 0;
  // Opening is not proof enough: an ended process can still be opened while another handle to it
  // remains.
  const bool alive = getExitCode(h, &code) && code == 259 /* STILL_ACTIVE */;
  closeHandle(h);
  return alive;
}

// Windows arbitrates lock files by the exclusive create alone.
int guardFolder(const std::filesystem::path&) { return -1; }
void unguardFolder(int) {}

}  // namespace zorv
