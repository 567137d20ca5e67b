// The running process on Windows: GetCurrentProcessId, the parent from a Toolhelp
// snapshot, and GetModuleFileNameW.
#include <windows.h>
#include <tlhelp32.h>

#include <system_error>

#include "launcher/os/proc.h"

namespace zorv {

int ownPid() { return static_cast<int>(GetCurrentProcessId()); }

int parentPid() {
  const HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return 0;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  int parent = 0;
  const DWORD self = GetCurrentProcessId();
  for (BOOL more = Process32FirstW(snap, &e); more; more = Process32NextW(snap, &e)) {
    if (e.th32ProcessID == self) {
      parent = static_cast<int>(e.th32ParentProcessID);
      break;
    }
  }
  CloseHandle(snap);
  return parent;
}

std::filesystem::path selfExePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(buf.size() * 2);  // cut short: try again with more room
  }
  std::error_code ec;
  std::filesystem::path resolved = std::filesystem::canonical(buf, ec);
  return ec ? std::filesystem::path(buf) : resolved;
}

}  // namespace zorv
