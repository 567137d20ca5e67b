#include <system_error>

#include "launcher/os/gamebusy.h"

namespace zorv {

// Windows refuses to rename the executable of a running process: a rename to
// E.probe that succeeds (and is undone at once) means the game is not running.
bool gameBusy(const std::filesystem::path& exe) {
  std::error_code ec;
  if (!std::filesystem::exists(exe, ec)) return false;
  std::filesystem::path probe = exe;
  probe += ".probe";
  std::filesystem::rename(exe, probe, ec);
  if (ec) return true;
  std::filesystem::rename(probe, exe, ec);
  return false;
}

}  // namespace zorv
