#include <signal.h>
#include <unistd.h>

#include "launcher/os/console.h"

namespace zorv {

void ignoreBrokenPipe() { ::signal(SIGPIPE, SIG_IGN); }

void attachParentConsole() {}

void writeText(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

bool stdinIsTerminal() { return ::isatty(STDIN_FILENO) != 0; }

}  // namespace zorv
