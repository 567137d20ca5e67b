// The program's command line as UTF-8 text, the form every other part of the launcher
// takes. The entry point reads it once, on the main thread, before anything else runs.
#pragma once

#include <string>
#include <vector>

namespace zorv {

// The program's arguments, its own name first. On Windows they are read from the wide
// command line (GetCommandLineW split by CommandLineToArgvW) and turned into UTF-8:
// main's argv carries them in the ANSI code page, where a letter outside that page (a
// folder under "C:\Users\Zoë Łukasz") has already become "?". Elsewhere they are
// argv's bytes as given.
std::vector<std::string> programArgs(int argc, char** argv);

}  // namespace zorv
