// The user's home folder, where the default install folder lies when the system names
// no per-user application folder, and the folders the environment names (see
// home_*.cpp). Safe from any thread, as long as
// nothing changes the environment meanwhile.
#pragma once

#include <filesystem>

namespace zorv {

// The home folder the environment names (HOME; USERPROFILE on Windows), else the one
// the system's user record gives; empty when neither can be read.
std::filesystem::path homeDir();

// The folder the environment variable name (ASCII) holds, read in the system's own
// encoding (UTF-16 on Windows, where the C library's getenv would give the ANSI code
// page's form of a user name outside it); empty when it is unset or empty.
std::filesystem::path envFolder(const char* name);

}  // namespace zorv
