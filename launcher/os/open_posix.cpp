// Showing a file or an address to the player with the desktop's own tools.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <thread>

#include "launcher/os/open.h"
#include "launcher/os/process.h"

extern char** environ;

namespace zorv {

namespace {

// Runs a program without a shell, its streams on the null device; gives its exit
// status, or -1 when it did not start.
int runQuietly(std::vector<std::string> argv) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> cargs;
  for (auto& a : argv) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  pid_t pid;
  const int rc = ::posix_spawnp(&pid, cargs[0], &fa, nullptr, cargs.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  if (!waitProcess(pid, status)) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A file: address with every byte outside the unreserved set escaped.
std::string fileURI(const std::filesystem::path& p) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string uri = "file://";
  for (unsigned char c : std::filesystem::absolute(p).string()) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 15];
    }
  }
  return uri;
}

}  // namespace

// The file manager's ShowItems over D-Bus selects the file; without one, the folder
// opens. Runs on a thread of its own, which also reaps the helpers.
void revealFile(const std::filesystem::path& path) {
  std::thread([path] {
    const int shown = runQuietly({"gdbus", "call", "--session", "--dest", "org.freedesktop.FileManager1",
                                  "--object-path", "/org/freedesktop/FileManager1", "--method",
                                  "org.freedesktop.FileManager1.ShowItems", "['" + fileURI(path) + "']", ""});
    if (shown != 0) runQuietly({"xdg-open", path.parent_path().string()});
  }).detach();
}

void openURL(const std::string& url) {
  std::thread([url] { runQuietly({"xdg-open", url}); }).detach();
}

}  // namespace zorv
