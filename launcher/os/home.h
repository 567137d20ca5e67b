// The user's home folder, where the default install folder lies when the system names
// no per-user application folder, and the folders the environment names (see
// home_*.cpp). Safe from any thread, as long as
// nothing changes the environment meanwhile.
#pragma once

#include <filesystem>

namespace zorv {

// Every folder given is absolute: a relative one from the environment is taken against
// the working folder at the call, which the launcher never changes.

// The home folder the environment names (HOME; USERPROFILE on Windows), else the one
// the system's user record gives; empty when neither can be read.
std::filesystem::path homeDir();

// The folder the environment variable name (ASCII) holds, read in the system's own
// encoding (UTF-16 on Windows, where the C library's getenv would give the ANSI code
// page's form of a user name outside it); empty when it is unset or empty.
std::filesystem::path envFolder(const char* name);

// Makes the folders the launcher reads from the environment (HOME, LOCALAPPDATA and
// APPDATA; USERPROFILE on Windows) absolute in the environment itself, so that the
// processes it starts in other folders (a placed copy, the game) read the same
// folders. Call once at start, before other threads run.
void absoluteEnvironmentFolders();

// p made absolute against the working folder; p itself when it is empty or that fails.
inline std::filesystem::path absoluteFolder(const std::filesystem::path& p) {
  std::error_code ec;
  if (p.empty() || p.is_absolute()) return p;
  std::filesystem::path abs = std::filesystem::absolute(p, ec);
  return ec ? p : abs;
}

}  // namespace zorv
