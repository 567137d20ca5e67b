// Process and file primitives for the lock files (see pid_*.cpp).
// Safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "launcher/base/error.h"

namespace zorv {

// Whether a process with this id exists and has not ended. Ids of 0 or below are
// never alive; a process that exists but may not be inspected counts as alive.
bool pidAlive(int pid);

// Takes a lock between processes on the folder itself, for the few file operations
// that judge and replace a lock file; blocks until it is free. Gives a handle for
// unguardFolder, or -1 when the folder cannot be locked (the caller goes on without).
int guardFolder(const std::filesystem::path& folder);
void unguardFolder(int handle);

// A lock file held open with an OS lock on it (flock on POSIX, LockFileEx on
// Windows). The system drops the OS lock when its holder ends, however it ends, so
// a lock file whose OS lock is free is stale whatever process id it names.
struct OsLockFile {
  std::intptr_t handle = -1;  // -1 when the file could not be opened (err says why)
  bool locked = false;        // this process now holds the OS lock
  Error err;
};
// Opens the file at path, creating it (permission bits 0644) when it is missing,
// and tries its OS lock without waiting. A handle that is not -1 must be closed.
OsLockFile openLockFile(const std::filesystem::path& path);
// Whether the open file is still the one at path (neither removed nor replaced).
bool lockFileIsAt(std::intptr_t handle, const std::filesystem::path& path);
// Replaces the open file's content with bytes.
Error writeLockFile(std::intptr_t handle, const std::filesystem::path& path, std::string_view bytes);
// Closes the file, which drops its OS lock.
void closeLockFile(std::intptr_t handle);

}  // namespace zorv
