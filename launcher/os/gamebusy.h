// Whether the installed game is running, so that an update does not replace its files
// under it (see gamebusy_*.cpp). Safe from any thread; the answer may be stale as soon
// as it is given.
#pragma once

#include <filesystem>

namespace zorv {

// Whether the game executable exe (game/E) is in use. A missing exe is not.
bool gameBusy(const std::filesystem::path& exe);

}  // namespace zorv
