#include <windows.h>

#include <string>

#include "launcher/base/format.h"
#include "launcher/os/pid.h"
#include "launcher/os/winerror.h"

namespace zorv {

bool pidAlive(int pid) {
  if (pid <= 0) return false;
  const HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  // A process of another user that this one may not query is still a live process.
  if (!h) return GetLastError() == ERROR_ACCESS_DENIED;
  DWORD code = 0;
  const bool alive = GetExitCodeProcess(h, &code) && code == STILL_ACTIVE;
  CloseHandle(h);
  return alive;
}

// Windows has no folder lock; the OS lock on the lock file itself arbitrates.
int guardFolder(const std::filesystem::path&) { return -1; }
void unguardFolder(int) {}

OsLockFile openLockFile(const std::filesystem::path& path) {
  OsLockFile f;
  // Others may read the holder's id, and a successor may delete the name while
  // this process still holds the old file open.
  HANDLE h = CreateFileW(sysPath(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    f.err = winError("open", path, GetLastError());
    return f;
  }
  f.handle = reinterpret_cast<std::intptr_t>(h);
  // The lock covers a byte range far past the end, so that readers of the id are
  // never blocked by it.
  OVERLAPPED at{};
  at.Offset = 0;
  at.OffsetHigh = 0x40000000;
  if (LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    f.locked = true;
  } else if (const DWORD code = GetLastError(); code != ERROR_LOCK_VIOLATION && code != ERROR_IO_PENDING) {
    f.err = winError("lock", path, code);
  }
  return f;
}

bool lockFileIsAt(std::intptr_t handle, const std::filesystem::path& path) {
  BY_HANDLE_FILE_INFORMATION open{}, named{};
  if (!GetFileInformationByHandle(reinterpret_cast<HANDLE>(handle), &open)) return false;
  HANDLE h = CreateFileW(sysPath(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const bool ok = GetFileInformationByHandle(h, &named) && open.dwVolumeSerialNumber == named.dwVolumeSerialNumber &&
                  open.nFileIndexHigh == named.nFileIndexHigh && open.nFileIndexLow == named.nFileIndexLow;
  CloseHandle(h);
  return ok;
}

Error writeLockFile(std::intptr_t handle, const std::filesystem::path& path, std::string_view bytes) {
  HANDLE h = reinterpret_cast<HANDLE>(handle);
  LARGE_INTEGER zero{};
  if (!SetFilePointerEx(h, zero, nullptr, FILE_BEGIN) || !SetEndOfFile(h)) return winError("write", path, GetLastError());
  DWORD wrote = 0;
  if (!WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &wrote, nullptr) || wrote != bytes.size()) {
    return winError("write", path, GetLastError());
  }
  return Error();
}

void closeLockFile(std::intptr_t handle) {
  if (handle != -1) CloseHandle(reinterpret_cast<HANDLE>(handle));
}

}  // namespace zorv
