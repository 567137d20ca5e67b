#include <windows.h>
#include <tlhelp32.h>

#include <string>
#include <system_error>

#include "launcher/os/gamebusy.h"
#include "launcher/os/winerror.h"

namespace zorv {

namespace {

// path as Windows names a running image: absolute, in long names, without the
// extended-length prefix. Empty when it cannot be told.
std::wstring imageFolderForm(const std::filesystem::path& path) {
  std::error_code ec;
  std::wstring p = plainPath(std::filesystem::absolute(path, ec).lexically_normal().native());
  if (ec || p.empty()) return {};
  // A short (8.3) name in the given path would never match the long one in an image's.
  // Asked in the plain form (Wine gives an extended one back unchanged), then in the
  // extended one (Windows takes a plain one only up to 260 characters).
  for (const std::wstring& asked : {p, sysPath(p)}) {
    const DWORD n = GetLongPathNameW(asked.c_str(), nullptr, 0);
    if (n == 0) continue;
    std::wstring longer(n, L'\0');
    const DWORD got = GetLongPathNameW(asked.c_str(), longer.data(), n);
    if (got == 0 || got >= n) continue;
    longer.resize(got);
    if (longer != asked) {
      p = plainPath(longer);
      break;
    }
  }
  while (!p.empty() && p.back() == L'\\') p.pop_back();
  return p;
}

// Whether image lies inside folder, at any depth; paths compare without regard to case.
bool inside(std::wstring_view image, const std::wstring& folder) {
  if (image.size() <= folder.size() || image[folder.size()] != L'\\') return false;
  return CompareStringOrdinal(image.data(), static_cast<int>(folder.size()), folder.c_str(),
                              static_cast<int>(folder.size()), TRUE) == CSTR_EQUAL;
}

}  // namespace

// Windows lets the executable of a running process be renamed, so a rename probe of
// the executable sees nothing. What it refuses is moving the game folder while an
// image inside it runs, which is the swap itself: busy when any process runs an image
// from anywhere in the game folder (the game, a crash reporter it started, a helper).
bool gameBusy(const std::filesystem::path& exe) { return !gameProcesses(exe).empty(); }

std::vector<int> gameProcesses(const std::filesystem::path& exe) {
  std::vector<int> found;
  std::error_code ec;
  if (!std::filesystem::is_directory(exe.parent_path(), ec)) return found;
  const std::wstring folder = imageFolderForm(exe.parent_path());
  if (folder.empty()) return found;
  const HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return found;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  const DWORD self = GetCurrentProcessId();
  std::wstring image(32768, L'\0');
  for (BOOL more = Process32FirstW(snap, &e); more; more = Process32NextW(snap, &e)) {
    if (e.th32ProcessID == self || e.th32ProcessID == 0) continue;
    // The limited right is granted for other users' processes too; a protected one
    // that refuses even that runs nothing of ours.
    const HANDLE p = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, e.th32ProcessID);
    if (!p) continue;
    DWORD n = static_cast<DWORD>(image.size());
    if (QueryFullProcessImageNameW(p, 0, image.data(), &n)) {
      std::wstring path(image.data(), n);
      // A program started by its short (8.3) name, as the launcher starts a game in a
      // folder past 260 characters, reads so here: compared in its long form.
      if (path.find(L'~') != std::wstring::npos) path = imageFolderForm(path);
      if (inside(path, folder)) found.push_back(static_cast<int>(e.th32ProcessID));
    }
    CloseHandle(p);
  }
  CloseHandle(snap);
  return found;
}

}  // namespace zorv
