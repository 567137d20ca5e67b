// Process and folder primitives for the lock files (see pid_*.cpp).
// Safe from any thread.
#pragma once

#include <filesystem>

namespace zorv {

// Whether a process with this id exists and has not ended. Ids of 0 or below are
// never alive; a process that exists but may not be inspected counts as alive.
bool pidAlive(int pid);

// Takes a lock between processes on the folder itself, for the few file operations
// that judge and replace a lock file; blocks until it is free. Gives a handle for
// unguardFolder, or -1 when the folder cannot be locked (the caller goes on without).
int guardFolder(const std::filesystem::path& folder);
void unguardFolder(int handle);

}  // namespace zorv
