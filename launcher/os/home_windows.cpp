/*
 * Reads folders from the wide environment, with the shell's profile folder as the fallback for
 * home, and can rewrite relative variables as absolute ones.
 */
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <cstdlib>
#include <string>

#include "launcher/os/home.h"

namespace zorv {

std::filesystem::path homeDir() {
  if (const wchar_t* home = _wgetenv(L"USERPROFILE"); home && *home) return absoluteFolder(home);
  PWSTR profile = nullptr;
  std::filesystem::path p;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &profile))) p = profile;
  CoTaskMemFree(profile);  // also when the call failed, as its documentation asks
  return p;
}

std::filesystem::path envFolder(const char* name) {
  const std::wstring wide(name, name + std::char_traits<char>::length(name));
  const wchar_t* value = _wgetenv(wide.c_str());
  return value ? absoluteFolder(value) : std::filesystem::path();
}

void absoluteEnvironmentFolders() {
  for (const wchar_t* name : {L"USERPROFILE", L"LOCALAPPDATA", L"APPDATA"}) {
    const wchar_t* value = _wgetenv(name);
    if (!value || !*value) continue;
    const std::filesystem::path given(value);
    // A path needs both a drive and a root to be absolute here: \Data and C:Data each have only
    // one, so both are rewritten.
    if (given.is_absolute()) continue;
    const std::filesystem::path abs = absoluteFolder(given);
    // This also updates the process's environment block, which child processes inherit by default.
    if (abs.is_absolute()) _wputenv_s(name, abs.c_str());
  }
}

}  // namespace zorv
