/*
 * Starts a server process, learns its display number through a pipe and holds one Xlib connection,
 * which the window, resource and screenshot methods all work through. The constructor returns only
 * once that connection is open, so the other methods can use it unchecked. The iconifier is a
 * second child, started on request with the same pipe handshake. Teardown runs in the reverse
 * order: iconifier, connection, server. DisplayVar is independent of this and only swaps the
 * process's own DISPLAY.
 */
#include "tests/xvfb.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

extern char** environ;

namespace zorv::test {
namespace {

// Reads the first line a child writes to fd (Xvfb's display number on its -displayfd
// descriptor once it accepts connections, the iconifier's "ready"), without the
// newline; "" when the child ends or stays silent for the whole wait.
std::string readFirstLine(int fd, std::chrono::seconds wait) {
  // The deadline is fixed once, so a line that arrives in pieces does not extend the wait. A poll
  // that times out or is interrupted goes round again and meets the deadline check.
  std::string text;
  const auto until = std::chrono::steady_clock::now() + wait;
  while (text.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return "";
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[32];
    // Gives 0 once every write end is closed. Callers must therefore close their own write end
    // before calling, or a child that died early would be noticed only when the wait runs out.
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return "";
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text.substr(0, text.find('\n'));
}

// Gives the child's pid, which the caller must reap. posix_spawn returns its error number instead
// of setting errno, hence the test against 0.
int startServer(const std::string& logPath, int displayFd) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // File actions run in the order they were added, so descriptor 1 is already the log here and
  // standard error joins it.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  // dup2 onto a fixed number clears close-on-exec there, so only the server's end of
  // the pipe survives into it.
  posix_spawn_file_actions_adddup2(&fa, displayFd, 3);
  std::vector<std::string> args = {"/usr/bin/Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24",
                                   "-nolisten",     "tcp",        "-noreset"};
  // The pointers refer into the strings of args, which must stay unchanged until the spawn. The
  // list has to end with a null pointer.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("starting /usr/bin/Xvfb failed");
  return pid;
}

// Spawns exe with DISPLAY set to display, standard output into outFd and standard
// error appended to logPath.
int startClient(const char* exe, const std::string& display, int outFd, const std::string& logPath) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, outFd, 1);
  posix_spawn_file_actions_addopen(&fa, 2, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // The inherited DISPLAY is left out of the copy below, so the child sees a single entry: the one
  // for this server.
  std::vector<std::string> env = {"DISPLAY=" + display};
  for (char** e = environ; *e; e++) {
    if (std::string_view(*e).rfind("DISPLAY=", 0) != 0) env.push_back(*e);
  }
  // Filled only after env is complete: a later push_back could move the strings and leave these
  // pointers dangling.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string path = exe;
  char* argv[] = {path.data(), nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, exe, &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error(std::string("starting ") + exe + " failed");
  return pid;
}

}  // namespace

// A constructor that throws gets no destructor call, so the failure path calls stop() itself to
// end the server. The log is read after that, when the server has finished writing to it.
Xvfb::Xvfb() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const std::string log = (dir_ / "xvfb.log").string();
  try {
    pid_ = startServer(log, fds[1]);
  } catch (...) {
    ::close(fds[0]);
    ::close(fds[1]);
    throw;
  }
  ::close(fds[1]);
  const std::string number = readFirstLine(fds[0], std::chrono::seconds(30));
  ::close(fds[0]);
  if (!number.empty()) {
    // The server writes the bare number: "7" becomes ":7".
    display_ = ":" + number;
    xlib_ = XOpenDisplay(display_.c_str());
  }
  if (!xlib_) {
    stop();
    throw std::runtime_error("Xvfb did not start: " + slurp(log));
  }
}

Xvfb::~Xvfb() { stop(); }

// A second call returns at once, because the pid is already set. When the ready line does not
// come, the pid stays set so that stop() still kills and reaps the child.
void Xvfb::startIconifier() {
  if (iconifierPid_) return;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const std::string log = (dir_ / "iconifier.log").string();
  try {
    iconifierPid_ = startClient(ICONIFY_WM_EXE, display_, fds[1], log);
  } catch (...) {
    ::close(fds[0]);
    ::close(fds[1]);
    throw;
  }
  ::close(fds[1]);
  const std::string line = readFirstLine(fds[0], std::chrono::seconds(30));
  ::close(fds[0]);
  if (line != "ready") throw std::runtime_error("the iconifier did not start: " + slurp(log));
}

// Each pid and pointer is cleared once dealt with, so a repeated call does nothing. The connection
// must be closed while the server still runs: Xlib's default handler for a broken connection exits
// the whole process.
void Xvfb::stop() {
  if (iconifierPid_ > 0) {
    ::kill(iconifierPid_, SIGKILL);
    ::waitpid(iconifierPid_, nullptr, 0);
    iconifierPid_ = 0;
  }
  if (xlib_) XCloseDisplay(xlib_);
  xlib_ = nullptr;
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // Xvfb ends promptly on SIGTERM; a server stuck for seconds is killed outright so
  // that a broken server cannot hang the test run.
  int status = 0;
  // With WNOHANG, waitpid gives 0 while the server runs and its pid once it has been reaped, so
  // success here also means no zombie is left.
  const bool ended = eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, std::chrono::seconds(10));
  if (!ended) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
  pid_ = 0;
}

void Xvfb::setResources(const std::string& text) {
  const Window root = DefaultRootWindow(xlib_);
  if (text.empty()) {
    XDeleteProperty(xlib_, root, XA_RESOURCE_MANAGER);
  } else {
    XChangeProperty(xlib_, root, XA_RESOURCE_MANAGER, XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  }
  // Waits until the server has handled the change, so a connection opened right after this call
  // already sees it.
  XSync(xlib_, False);
}

RunResult Xvfb::xdotool(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"/usr/bin/xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions opts;
  opts.env["DISPLAY"] = display_;
  return run(argv, opts);
}

std::optional<unsigned long> Xvfb::findWindow(const std::string& title, std::chrono::milliseconds timeout) const {
  unsigned long found = 0;
  // 0 is never a window's id, so it can stand for "not there yet"; the lambda leaves the id that
  // ended the wait in found.
  if (!eventually([&] { return (found = ximage::findTopLevel(xlib_, title)) != 0; }, timeout)) return std::nullopt;
  return found;
}

ximage::Image Xvfb::screenshot(unsigned long window) const {
  ximage::Image img;
  if (Error err = ximage::grab(xlib_, window ? window : DefaultRootWindow(xlib_), img)) {
    throw std::runtime_error("screenshot on " + display_ + ": " + err.message());
  }
  return img;
}

// Only sends the WM_DELETE_WINDOW message and does not wait: the program decides whether to close.
// With an empty event mask the server delivers it to the client that created the window.
void Xvfb::closeWindow(unsigned long window) const {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = window;
  e.xclient.message_type = XInternAtom(xlib_, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(xlib_, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(xlib_, window, False, NoEventMask, &e);
  XFlush(xlib_);
}

bool Xvfb::isViewable(unsigned long window) const {
  // Asking about a destroyed window raises BadWindow, which Xlib's default handler answers by
  // exiting the process; the trap covers the queries below it.
  ximage::ErrorTrap trap;
  XWindowAttributes a{};
  return XGetWindowAttributes(xlib_, window, &a) && a.map_state == IsViewable;
}

bool Xvfb::isMinimised(unsigned long window) const {
  ximage::ErrorTrap trap;
  XWindowAttributes a{};
  if (!XGetWindowAttributes(xlib_, window, &a)) return false;
  // A window that is mapped inside an unmapped parent is IsUnviewable, not IsUnmapped, so it goes
  // on to the WM_STATE check.
  if (a.map_state == IsUnmapped) return true;
  // WM_STATE is a pair of 32-bit values: the state, then the icon window.
  const Atom wmState = XInternAtom(xlib_, "WM_STATE", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  bool iconic = false;
  // The call also gives Success when the property is absent, with type None and no items, so type,
  // format and count are checked before data is read.
  if (XGetWindowProperty(xlib_, window, wmState, 0, 2, False, wmState, &type, &format, &count, &after, &data) ==
          Success &&
      type == wmState && format == 32 && count >= 1 && data) {
    // Xlib hands out 32-bit property items as an array of long, even where long has 64 bits;
    // reading them as 32-bit integers would go wrong from the second item on.
    iconic = reinterpret_cast<const long*>(data)[0] == IconicState;
  }
  if (data) XFree(data);
  return iconic;
}

unsigned long Xvfb::focusedWindow() const {
  Window focus = None;
  int revert = 0;
  XGetInputFocus(xlib_, &focus, &revert);
  return focus;
}

DisplayVar::DisplayVar(const std::optional<std::string>& value) {
  // Copied, because setenv may invalidate the pointer getenv gave. old_ stays empty when DISPLAY
  // was not set, which is how the destructor tells "unset" from "set to an empty string".
  if (const char* old = std::getenv("DISPLAY")) old_ = old;
  if (value) ::setenv("DISPLAY", value->c_str(), 1);
  else ::unsetenv("DISPLAY");
}

DisplayVar::~DisplayVar() {
  if (old_) ::setenv("DISPLAY", old_->c_str(), 1);
  else ::unsetenv("DISPLAY");
}

}  // namespace zorv::test
