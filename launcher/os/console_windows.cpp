#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "launcher/os/console.h"

namespace zorv {

// Windows has no SIGPIPE: a write to a closed pipe fails with ERROR_NO_DATA. This is
// also where the streams get their form for the whole run: the same bytes as on Linux,
// a line ending in "\n" (consoles and PowerShell take it), so the version probe and
// scripts read one form everywhere.
void ignoreBrokenPipe() {
  (void)_setmode(_fileno(stdout), _O_BINARY);
  (void)_setmode(_fileno(stderr), _O_BINARY);
}

namespace {

// Whether the standard handle leads somewhere: a GUI program started from a console
// has none, one started with its output redirected has a file or a pipe.
bool leadsSomewhere(DWORD which) {
  const HANDLE h = GetStdHandle(which);
  return h != nullptr && h != INVALID_HANDLE_VALUE && GetFileType(h) != FILE_TYPE_UNKNOWN;
}

}  // namespace

void attachParentConsole() {
  static bool done = false;
  if (done) return;
  done = true;
  const bool out = leadsSomewhere(STD_OUTPUT_HANDLE), err = leadsSomewhere(STD_ERROR_HANDLE);
  if (!(out && err) && AttachConsole(ATTACH_PARENT_PROCESS)) {
    if (!out) (void)std::freopen("CONOUT$", "w", stdout);
    if (!err) (void)std::freopen("CONOUT$", "w", stderr);
  }
  ignoreBrokenPipe();  // the reopened streams take the same form
}

// Only a console handle has a console mode; _isatty would also say yes for NUL,
// which is a character device too.
bool stdinIsTerminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != FALSE;
}

}  // namespace zorv
