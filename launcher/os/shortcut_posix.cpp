#include <sys/stat.h>

#include <cstdlib>

#include "launcher/base/format.h"
#include "launcher/os/files.h"
#include "launcher/os/shortcut.h"
#include "launcher/shortcut.h"

namespace zorv {

// A Desktop Entry, ZORVANTIS.desktop in the home folder's Desktop, executable so that
// file managers start it without asking.
Error desktopShortcut(const std::filesystem::path& target) {
  const char* home = std::getenv("HOME");
  const std::filesystem::path desktop = std::filesystem::path(home ? home : "") / "Desktop";
  if (Error err = makeDirs(desktop, 0755)) return err;
  // A path that is not UTF-8 or holds other control characters cannot be written
  // so that every reader takes it as it is: better no entry than a wrong one.
  if (!desktopSafe(target.string())) {
    return errorf("shortcut: the install path %q cannot be written into a desktop entry", target.string());
  }
  const std::string folder = desktopString(target.parent_path().string());
  const std::string entry = "[Desktop Entry]\nType=Application\nName=ZORVANTIS\nComment=ZORVANTIS launcher\nExec=" +
                            desktopExecValue(target.string()) + "\nPath=" + folder + "\nTerminal=false\n";
  const std::filesystem::path file = desktop / "ZORVANTIS.desktop";
  if (Error err = writeFileAtomic(file, entry, 0755)) return err;
  ::chmod(file.c_str(), 0755);
  return Error();
}

}  // namespace zorv
