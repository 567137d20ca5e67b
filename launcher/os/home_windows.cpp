#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <cstdlib>
#include <string>

#include "launcher/os/home.h"

namespace zorv {

std::filesystem::path homeDir() {
  if (const wchar_t* home = _wgetenv(L"USERPROFILE"); home && *home) return home;
  PWSTR profile = nullptr;
  std::filesystem::path p;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &profile))) p = profile;
  CoTaskMemFree(profile);  // also when the call failed, as its documentation asks
  return p;
}

std::filesystem::path envFolder(const char* name) {
  const std::wstring wide(name, name + std::char_traits<char>::length(name));
  const wchar_t* value = _wgetenv(wide.c_str());
  return value ? std::filesystem::path(value) : std::filesystem::path();
}

}  // namespace zorv
