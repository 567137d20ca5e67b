// Replacing the running launcher on Windows: the file steps of the swap.
#include <windows.h>

#include "launcher/base/format.h"
#include "launcher/os/replace.h"

namespace zorv {

namespace {

Error moveThrough(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return Error();
  return errorf("rename %s %s: system error %d", from, to, static_cast<int>(GetLastError()));
}

}  // namespace

Error replaceRunningExecutable(const std::filesystem::path& self, const std::filesystem::path& fresh,
                               const std::filesystem::path& old, bool& aside) {
  aside = true;
  // A running executable may be renamed but not replaced or removed.
  if (Error err = moveThrough(self, old)) return err;
  aside = false;
  if (Error err = moveThrough(fresh, self)) {
    (void)moveThrough(old, self);
    return err;
  }
  return Error();
}

}  // namespace zorv
