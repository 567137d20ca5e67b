/*
 * Gives the Windows file names as string literals, which callers never free.
 */
#include "launcher/os/exenames.h"

namespace zorv {

const char* defaultGameExe() { return "Zorvantis.exe"; }
const char* launcherCopyName() { return "ZorvantisLauncher.exe"; }

}  // namespace zorv
