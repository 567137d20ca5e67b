// The user's home folder, where the default install folder lies when the system names
// no per-user application folder (see home_*.cpp). Safe from any thread, as long as
// nothing changes the environment meanwhile.
#pragma once

#include <filesystem>

namespace zorv {

// The home folder the environment names (HOME; USERPROFILE on Windows), else the one
// the system's user record gives; empty when neither can be read.
std::filesystem::path homeDir();

}  // namespace zorv
