#include "launcher/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>

#include "launcher/version.h"

namespace zorv {

namespace {
std::atomic<int> logFd{-1};
}

std::string localStamp(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

void openLog(const std::filesystem::path& root, const std::vector<std::string>& args) {
  const std::filesystem::path path = root / "launcher.log";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > kLogLimit) {
    if (::ftruncate(fd, 0) != 0) {
      // Keep appending to the large file rather than lose the log.
    }
  }
  const int old = logFd.exchange(fd);
  if (old >= 0) ::close(old);
  logf("launcher %s (build %s) starting: %v", launcherVersion, buildStamp, args);
}

void closeLog() {
  const int old = logFd.exchange(-1);
  if (old >= 0) ::close(old);
}

void logLine(std::string_view message) {
  const int fd = logFd.load();
  if (fd < 0) return;
  std::string line = localStamp(std::chrono::system_clock::now());
  line.reserve(line.size() + message.size() + 2);
  line += ' ';
  line += message;
  line += '\n';
  // One write: O_APPEND keeps whole lines together across threads and processes.
  // A short or failed write is ignored, as the log is best effort.
  const ssize_t n = ::write(fd, line.data(), line.size());
  (void)n;
}

}  // namespace zorv
