/*
 * Reads folders from the environment, with the user record as the fallback for home, and can
 * rewrite relative variables as absolute ones.
 */
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "launcher/os/home.h"

namespace zorv {

std::filesystem::path homeDir() {
  if (const char* home = std::getenv("HOME"); home && *home) return absoluteFolder(home);
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[4096];
  // A missing record also returns 0, with found left null. pw_dir points into buf, so it is copied
  // into the returned path before buf goes.
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir) return found->pw_dir;
  return {};
}

std::filesystem::path envFolder(const char* name) {
  const char* value = std::getenv(name);
  return value ? absoluteFolder(value) : std::filesystem::path();
}

void absoluteEnvironmentFolders() {
  for (const char* name : {"HOME", "LOCALAPPDATA", "APPDATA"}) {
    const char* value = std::getenv(name);
    if (!value || !*value || *value == '/') continue;
    const std::filesystem::path abs = absoluteFolder(value);
    if (abs.is_absolute()) ::setenv(name, abs.c_str(), 1);
  }
}

}  // namespace zorv
