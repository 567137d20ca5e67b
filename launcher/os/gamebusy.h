// Whether the installed game is running, so that an update does not replace its files
// under it (see gamebusy_*.cpp). Safe from any thread; the answer may be stale as soon
// as it is given.
#pragma once

#include <filesystem>
#include <vector>

namespace zorv {

// Whether the game executable exe (game/E) is in use. A missing exe is not.
bool gameBusy(const std::filesystem::path& exe);

// The ids of the processes that run the game: on POSIX those running exe or working in
// a folder inside its folder, on Windows those whose image lies anywhere in its folder.
// Empty when none does, or none may be inspected.
std::vector<int> gameProcesses(const std::filesystem::path& exe);

}  // namespace zorv
