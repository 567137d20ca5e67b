#include "tests/nginx.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace zorv::test {

namespace {

const char* const kNginx = "/usr/sbin/nginx";

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  return addr;
}

int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = loopback(0);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("nginx: no free port on 127.0.0.1");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const sockaddr_in addr = loopback(port);
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Waits up to the given time for the child to end; true when it was reaped.
bool reap(int pid, std::chrono::milliseconds within) {
  const auto until = std::chrono::steady_clock::now() + within;
  for (;;) {
    int status;
    const int r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string quoted(const std::filesystem::path& p) { return "\"" + p.string() + "\""; }

}  // namespace

bool NginxHost::available() { return ::access(kNginx, X_OK) == 0; }

NginxHost::NginxHost(long long limitRate) : limitRate_(limitRate) { startOrThrow(); }

NginxHost::NginxHost(Site site) : site_(std::move(site)) { startOrThrow(); }

void NginxHost::startOrThrow() {
  std::filesystem::create_directories(root());
  std::filesystem::create_directories(dir_ / "tmp");
  // The port is found free and only then handed to nginx, so another process may
  // take it in between; a few tries make that race harmless.
  std::string why;
  for (int attempt = 0; attempt < 5; attempt++) {
    if (start(why)) return;
  }
  throw std::runtime_error("nginx did not start: " + why);
}

NginxHost::~NginxHost() { stop(); }

std::string NginxHost::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

bool NginxHost::start(std::string& why) {
  port_ = freePort();
  const std::filesystem::path d = dir_.path(), tmp = d / "tmp";
  // Every path nginx would otherwise take from its build (logs, pid, temporary
  // files under /var/lib/nginx) is set here, so it runs without root. As root, its
  // workers would switch to "nobody", who may not read the test's files: they stay root.
  std::string conf;
  if (::geteuid() == 0) conf += "user root;\n";
  conf += "worker_processes 1;\n";
  conf += "pid " + quoted(d / "nginx.pid") + ";\n";
  conf += "error_log " + quoted(d / "error.log") + ";\n";
  conf += "events { worker_connections 64; }\n";
  conf += "http {\n";
  conf += "  access_log " + quoted(accessLog()) + ";\n";
  for (const char* kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
    conf += std::string("  ") + kind + "_temp_path " + quoted(tmp / kind) + ";\n";
  }
  if (site_) {
    conf += site_(port_, root());
    conf += "}\n";
  } else {
    conf += "  default_type application/octet-stream;\n";
    // JSON goes out compressed to clients that ask, as most hosts and CDNs do.
    conf += "  types { application/json json; }\n";
    conf += "  gzip on;\n";
    conf += "  gzip_types application/json;\n";
    conf += "  sendfile on;\n";
    // nginx makes its validators of a file's time in whole seconds and its size, and
    // tests rewrite a document within the second it was fetched, the size unchanged:
    // the launcher would be told it had not changed. The tests of conditional fetches
    // serve a site of their own (the shipped one) and change files a second apart.
    conf += "  etag off;\n";
    conf += "  if_modified_since off;\n";
    // The cache headers a channel is served with (docs/hosting.md), so that every
    // test that fetches from here meets them.
    conf += "  include " + quoted(NGINX_CACHE_HEADERS) + ";\n";
    conf += "  server {\n";
    conf += "    listen 127.0.0.1:" + std::to_string(port_) + ";\n";
    conf += "    root " + quoted(root()) + ";\n";
    conf += "    add_header Cache-Control $zorvantis_cache_control;\n";
    if (limitRate_ > 0) conf += "    limit_rate " + std::to_string(limitRate_) + ";\n";
    conf += "  }\n}\n";
  }
  spit(d / "nginx.conf", conf);

  // nginx gets its own process group, so that its workers can be ended with it
  // should it ever fail to end them itself. Output goes to a file in the folder.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  const std::string out = (d / "stderr.log").string();
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<std::string> args = {kNginx, "-p", d.string() + "/", "-c", (d / "nginx.conf").string(),
                                   "-e", (d / "error.log").string(), "-g", "daemon off;"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  const int rc = ::posix_spawn(&pid, kNginx, &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::runtime_error(std::string("nginx: spawn: ") + std::strerror(rc));
  pid_ = pid;

  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    if (accepts(port_)) return true;
    int status;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      why = slurp(d / "error.log") + slurp(d / "stderr.log");
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  stop();
  why = "no connection accepted on port " + std::to_string(port_) + "\n" + slurp(d / "error.log");
  return false;
}

void NginxHost::stop() {
  if (pid_ < 0) return;
  // SIGTERM is nginx's fast shutdown: unlike SIGQUIT it does not wait for slow
  // transfers to finish. The master ends its workers before it exits.
  ::kill(pid_, SIGTERM);
  if (!reap(pid_, std::chrono::seconds(10))) {
    ::kill(-pid_, SIGKILL);
    reap(pid_, std::chrono::seconds(10));
  }
  pid_ = -1;
}

}  // namespace zorv::test
