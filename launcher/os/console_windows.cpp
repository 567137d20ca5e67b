#include <windows.h>

#include "launcher/os/console.h"

namespace zorv {

// Windows has no SIGPIPE: a write to a closed pipe fails with ERROR_NO_DATA.
void ignoreBrokenPipe() {}

// Only a console handle has a console mode; _isatty would also say yes for NUL,
// which is a character device too.
bool stdinIsTerminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != FALSE;
}

}  // namespace zorv
