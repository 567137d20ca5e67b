#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>

#include "launcher/os/console.h"

namespace zorv {

void ignoreBrokenPipe() { ::signal(SIGPIPE, SIG_IGN); }

namespace {

// The handler only passes the signal's number to the thread that acts on it.
int requestPipe[2] = {-1, -1};

void onRequest(int sig) {
  const int saved = errno;
  const unsigned char n = static_cast<unsigned char>(sig);
  (void)!::write(requestPipe[1], &n, 1);
  errno = saved;
}

}  // namespace

void endOnTerminationRequests(std::function<void(std::string_view name)> last) {
  if (requestPipe[0] >= 0 || ::pipe2(requestPipe, O_CLOEXEC) != 0) return;
  std::thread([last = std::move(last)] {
    unsigned char n = 0;
    while (::read(requestPipe[0], &n, 1) != 1) {
      if (errno != EINTR) return;
    }
    const int sig = n;
    const char* abbrev = ::sigabbrev_np(sig);
    last(abbrev ? std::string("SIG") + abbrev : "signal " + std::to_string(sig));
    // Ended by the signal itself, as the sender expects; the exit is for the case
    // where it somehow does not end the process.
    ::signal(sig, SIG_DFL);
    ::raise(sig);
    std::_Exit(128 + sig);
  }).detach();
  struct sigaction sa {};
  sa.sa_handler = onRequest;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &sa, nullptr);
}

void attachParentConsole() {}

void writeText(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

bool stdinIsTerminal() { return ::isatty(STDIN_FILENO) != 0; }

}  // namespace zorv
