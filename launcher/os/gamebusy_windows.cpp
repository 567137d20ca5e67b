#include <windows.h>
#include <tlhelp32.h>

#include <system_error>

#include "launcher/os/gamebusy.h"

namespace zorv {

// Windows refuses to rename the executable of a running process: a rename to
// E.probe that succeeds (and is undone at once) means the game is not running.
bool gameBusy(const std::filesystem::path& exe) {
  std::error_code ec;
  if (!std::filesystem::exists(exe, ec)) return false;
  std::filesystem::path probe = exe;
  probe += ".probe";
  std::filesystem::rename(exe, probe, ec);
  if (ec) return true;
  std::filesystem::rename(probe, exe, ec);
  return false;
}

std::vector<int> gameProcesses(const std::filesystem::path& exe) {
  std::vector<int> found;
  std::error_code ec;
  const std::filesystem::path folder = std::filesystem::weakly_canonical(exe, ec).parent_path();
  if (ec || folder.empty()) return found;
  const HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return found;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  const DWORD self = GetCurrentProcessId();
  for (BOOL more = Process32FirstW(snap, &e); more; more = Process32NextW(snap, &e)) {
    if (e.th32ProcessID == self || e.th32ProcessID == 0) continue;
    const HANDLE p = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, e.th32ProcessID);
    if (!p) continue;
    wchar_t image[32768];
    DWORD n = static_cast<DWORD>(std::size(image));
    if (QueryFullProcessImageNameW(p, 0, image, &n)) {
      // Paths on Windows compare without regard to letter case.
      const std::wstring in = std::filesystem::path(std::wstring(image, n)).parent_path().native();
      if (CompareStringOrdinal(in.c_str(), -1, folder.c_str(), -1, TRUE) == CSTR_EQUAL) {
        found.push_back(static_cast<int>(e.th32ProcessID));
      }
    }
    CloseHandle(p);
  }
  CloseHandle(snap);
  return found;
}

}  // namespace zorv
