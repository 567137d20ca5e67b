#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <cstdlib>
#include <string>
#include <thread>

#include "launcher/os/console.h"

namespace zorv {

void ignoreBrokenPipe() { ::signal(SIGPIPE, SIG_IGN); }

void openMissingStandardStreams() {
  for (int fd = 0; fd <= 2; fd++) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor is the one that is missing.
    const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) ::close(opened);
  }
}

namespace {

// The handler only passes the signal's number to the thread that acts on it.
int requestPipe[2] = {-1, -1};

std::atomic<bool> requested{false};

void onRequest(int sig) {
  requested.store(true);
  const int saved = errno;
  const unsigned char n = static_cast<unsigned char>(sig);
  (void)!::write(requestPipe[1], &n, 1);
  errno = saved;
}

}  // namespace

// Ends the children that are forked copies of this process, not programs it started:
// the windowing library shows its error box from such a copy, which would otherwise
// stay on the screen, waiting for a click, after this process has ended.
static void endForkedCopies() {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return;
  const std::string me = std::to_string(::getpid());
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos || name == me) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // The parent's id is the second field after the name, which ends at the last ')'.
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    std::string state, parent;
    rest >> state >> parent;
    if (parent != me) continue;
    std::error_code linkErr;
    if (std::filesystem::read_symlink(entry.path() / "exe", linkErr) == self && !linkErr) {
      ::kill(std::atoi(name.c_str()), SIGKILL);
    }
  }
}

bool endRequestedFromOutside() { return requested.load(); }

void awaitRequestedEnd() {
  // The thread that took the request ends the process.
  while (requested.load()) ::pause();
}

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
    endForkedCopies();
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

bool enterPressed(int waitMs) {
  if (!stdinIsTerminal()) return false;
  pollfd in{STDIN_FILENO, POLLIN, 0};
  if (::poll(&in, 1, waitMs) <= 0 || !(in.revents & (POLLIN | POLLHUP))) return false;
  // A terminal in its usual mode hands over whole lines.
  char buf[256];
  const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
  if (n <= 0) {
    ::usleep(static_cast<useconds_t>(waitMs) * 1000);  // a terminal that went away: nothing more will come
    return false;
  }
  return std::memchr(buf, '\n', static_cast<std::size_t>(n)) != nullptr;
}

}  // namespace zorv
