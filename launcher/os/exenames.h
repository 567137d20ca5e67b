// The file names the launcher gives executables on this system (see exenames_*.cpp):
// the game's, which the makers' builds export under the engine's name for the
// system, and the launcher's own placed copy in the install folder. Safe from any
// thread.
#pragma once

namespace zorv {

// The game executable inside game/ when --exe does not name another one.
const char* defaultGameExe();
// The name of the launcher's copy in the install folder.
const char* launcherCopyName();

}  // namespace zorv
