#include "launcher/os/exenames.h"

namespace zorv {

// The engine's Linux export name.
const char* defaultGameExe() { return "Zorvantis.x86_64"; }
const char* launcherCopyName() { return "ZorvantisLauncher"; }

}  // namespace zorv
