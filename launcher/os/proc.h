// The running process: its own id, its parent's id and its executable's path.
// Safe from any thread.
#pragma once

#include <filesystem>

namespace zorv {

int ownPid();
// The id of the process that started this one (0 when unknown).
int parentPid();
// The running executable's full path with symbolic links resolved; the unresolved
// path when resolving fails; empty when it cannot be found at all.
std::filesystem::path selfExePath();

}  // namespace zorv
