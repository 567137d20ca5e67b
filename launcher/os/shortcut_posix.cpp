#include <sys/stat.h>

#include <cstdlib>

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
  std::string folder;
  for (const char c : target.parent_path().string()) {
    if (c == '\\') folder += "\\\\";
    else if (c == '\n') folder += "\\n";
    else folder += c;
  }
  const std::string entry = "[Desktop Entry]\nType=Application\nName=ZORVANTIS\nComment=ZORVANTIS launcher\nExec=" +
                            desktopExecValue(target.string()) + "\nPath=" + folder + "\nTerminal=false\n";
  const std::filesystem::path file = desktop / "ZORVANTIS.desktop";
  if (Error err = writeFileAtomic(file, entry, 0755)) return err;
  ::chmod(file.c_str(), 0755);
  return Error();
}

}  // namespace zorv
