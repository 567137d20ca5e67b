#include <signal.h>
#include <unistd.h>

#include "launcher/os/console.h"

namespace zorv {

void ignoreBrokenPipe() { ::signal(SIGPIPE, SIG_IGN); }

void attachParentConsole() {}

bool stdinIsTerminal() { return ::isatty(STDIN_FILENO) != 0; }

}  // namespace zorv
